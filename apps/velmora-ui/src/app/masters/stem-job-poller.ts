import { signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { StemJob, isActiveJob } from './stem-job';

export const JOB_POLL_MS = 8000;

/**
 * Keeps the stem jobs of one master up to date: after every load it reloads
 * them every 8 seconds while the last known list has an active job. A failed
 * load keeps the last list (and so the polling) as it was. At most one load
 * runs at a time: a reload asked while one runs follows it. After `stop`
 * nothing is loaded and a late reply is dropped.
 */
export class StemJobPoller {
  readonly jobs = signal<readonly StemJob[]>([]);
  readonly loaded = signal(false);
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private again = false;
  private stopped = false;

  constructor(
    private readonly fetch: () => Promise<readonly StemJob[]>,
    private readonly intervalMs = JOB_POLL_MS,
  ) {}

  async refresh(): Promise<void> {
    if (this.stopped) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.clearTimer();
    this.running = true;
    try {
      const jobs = await this.fetch();
      if (!this.stopped) {
        this.jobs.set(jobs);
        this.loaded.set(true);
      }
    } catch (e) {
      if (!this.stopped) console.error('[StemJobs] Failed to load stem jobs:', errorText(e));
    } finally {
      this.running = false;
    }
    if (this.stopped) return;
    if (this.again) {
      this.again = false;
      return this.refresh();
    }
    if (this.jobs().some(isActiveJob)) {
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.refresh();
      }, this.intervalMs);
    }
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
