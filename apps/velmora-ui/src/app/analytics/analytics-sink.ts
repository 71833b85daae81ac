import { Injectable } from '@angular/core';

export type AnalyticsRecord =
  | { kind: 'event'; event: string; properties: Record<string, unknown> }
  | { kind: 'identify'; userId: string; properties: Record<string, unknown> }
  | { kind: 'user-properties'; properties: Record<string, unknown> }
  | { kind: 'reset' };

const KEEP = 500;

/**
 * Where product-usage records go: a local, in-memory sink that keeps the last
 * records of this page. Nothing leaves the machine.
 */
@Injectable({ providedIn: 'root' })
export class AnalyticsSink {
  private readonly kept: AnalyticsRecord[] = [];

  record(entry: AnalyticsRecord): void {
    this.kept.push(entry);
    if (this.kept.length > KEEP) this.kept.splice(0, this.kept.length - KEEP);
  }

  records(): readonly AnalyticsRecord[] {
    return this.kept;
  }
}
