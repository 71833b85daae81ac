import { Injectable, computed, inject, signal } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';

export type WarmupStatus = 'pending' | 'in_progress' | 'ready' | 'failed' | 'skipped';

export const WARMUP_EVENT = 'ovri-ai:warmup';

export interface WarmupEvent {
  task: string;
  status: WarmupStatus;
  message: string;
  percent: number;
}

interface WarmupStatusReply {
  proteusRuntime: WarmupStatus;
  modelTesselLite: WarmupStatus;
  modelTesselCore: WarmupStatus;
}

/**
 * Starts the application's model warm-up once per page and follows the
 * statuses, messages and percents of the proteus runtime and both models.
 */
@Injectable({ providedIn: 'root' })
export class OvriAiWarmup {
  private readonly bridge = inject(Bridge);
  private started = false;

  readonly proteusRuntime = signal<WarmupStatus>('pending');
  readonly proteusMessage = signal('');
  readonly modelTesselLite = signal<WarmupStatus>('pending');
  readonly modelTesselLiteMessage = signal('');
  readonly modelTesselLitePercent = signal(0);
  readonly modelTesselCore = signal<WarmupStatus>('pending');
  readonly modelTesselCoreMessage = signal('');
  readonly modelTesselCorePercent = signal(0);

  readonly liteModelReady = computed(() => this.modelTesselLite() === 'ready');
  readonly coreModelReady = computed(() => this.modelTesselCore() === 'ready');
  readonly anyInProgress = computed(
    () => this.modelTesselLite() === 'in_progress' || this.modelTesselCore() === 'in_progress',
  );
  readonly allDone = computed(() => !isOpen(this.modelTesselLite()) && !isOpen(this.modelTesselCore()));
  readonly tesselLiteReady = this.liteModelReady;
  readonly tesselCoreReady = computed(() => this.modelTesselCore() === 'ready' || this.modelTesselCore() === 'skipped');

  /** Subscribes first, so that no event of the warm-up is missed, then starts it. */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      await this.bridge.listen<WarmupEvent>(WARMUP_EVENT, (e) => this.onEvent(e));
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

  /**
   * Starts the warm-up again after a failure (the application repeats only
   * what is not ready yet). The failed models show as waiting until their
   * next event; a refused start marks them failed with the reason.
   */
  async retry(): Promise<void> {
    const failed = (
      [
        [this.modelTesselLite, this.modelTesselLiteMessage],
        [this.modelTesselCore, this.modelTesselCoreMessage],
      ] as const
    ).filter(([status]) => status() === 'failed');
    for (const [status, message] of failed) {
      status.set('pending');
      message.set('');
    }
    try {
      await this.bridge.invoke('ovri_ai_warmup');
    } catch (e) {
      const reason = errorText(e);
      console.error('[OvriAiWarmup] Failed to start warmup:', reason);
      for (const [status, message] of failed) {
        if (status() !== 'pending') continue;
        status.set('failed');
        message.set(`Warm-up could not start: ${reason}`);
      }
    }
  }

  /** Reads the three statuses again; messages and percents keep their values. */
  async refreshStatus(): Promise<void> {
    try {
      const reply = await this.bridge.invoke<WarmupStatusReply>('ovri_ai_warmup_status');
      this.proteusRuntime.set(reply.proteusRuntime);
      this.modelTesselLite.set(reply.modelTesselLite);
      this.modelTesselCore.set(reply.modelTesselCore);
    } catch (e) {
      console.error('[OvriAiWarmup] Failed to get status:', errorText(e));
    }
  }

  private onEvent(e: WarmupEvent): void {
    console.info(`[OvriAiWarmup] ${e.task}: ${e.status} — ${e.message} (${e.percent}%)`);
    switch (e.task) {
      case 'proteus-runtime':
        this.proteusRuntime.set(e.status);
        this.proteusMessage.set(e.message);
        break;
      case 'model-tessel-lite':
        this.modelTesselLite.set(e.status);
        this.modelTesselLiteMessage.set(e.message);
        this.modelTesselLitePercent.set(e.percent);
        break;
      case 'model-tessel-core':
        this.modelTesselCore.set(e.status);
        this.modelTesselCoreMessage.set(e.message);
        this.modelTesselCorePercent.set(e.percent);
        break;
    }
  }
}

function isOpen(status: WarmupStatus): boolean {
  return status === 'pending' || status === 'in_progress';
}
