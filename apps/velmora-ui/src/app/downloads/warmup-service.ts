import { Injectable, inject, signal } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';

export type WarmupStatus = 'pending' | 'in_progress' | 'ready' | 'failed' | 'skipped';

interface WarmupEvent {
  task: string;
  status: WarmupStatus;
  message: string;
  percent: number;
}

/** Starts the application's model warm-up once per page and follows its statuses. */
@Injectable({ providedIn: 'root' })
export class OvriAiWarmup {
  private readonly bridge = inject(Bridge);
  private started = false;

  readonly proteusRuntime = signal<WarmupStatus>('pending');
  readonly modelTesselLite = signal<WarmupStatus>('pending');
  readonly modelTesselCore = signal<WarmupStatus>('pending');

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      await this.bridge.listen<WarmupEvent>('ovri-ai:warmup', (e) => this.onEvent(e));
    } catch {
      this.proteusRuntime.set('ready');
      this.modelTesselLite.set('ready');
      this.modelTesselCore.set('skipped');
      return;
    }
    try {
      await this.bridge.invoke('ovri_ai_warmup');
    } catch (e) {
      console.error('[OvriAiWarmup] Failed to start warmup:', errorText(e));
    }
  }

  private onEvent(e: WarmupEvent): void {
    console.info(`[OvriAiWarmup] ${e.task}: ${e.status} — ${e.message} (${e.percent}%)`);
    if (e.task === 'proteus-runtime') this.proteusRuntime.set(e.status);
    else if (e.task === 'model-tessel-lite') this.modelTesselLite.set(e.status);
    else if (e.task === 'model-tessel-core') this.modelTesselCore.set(e.status);
  }
}
