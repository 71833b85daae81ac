import { DestroyRef, Injectable, computed, inject, signal } from '@angular/core';

import { ConfirmService } from '../shared/confirm-service';
import { MASTER_TEXTS, MasterDetailStore } from './master-detail-store';
import { MasterDialogs } from './master-dialogs';
import { StemJobPoller } from './stem-job-poller';
import { extractedStems, isActiveJob } from './stem-job';
import { StemsService } from './stems-service';

/**
 * The stem jobs the server runs on the open master: polled while one is
 * active (a new master stops the polling of the previous one, leaving the
 * screen stops it all), a new separation and the cancel of a job.
 */
@Injectable()
export class MasterStemJobs {
  private readonly store = inject(MasterDetailStore);
  private readonly stemsApi = inject(StemsService);
  private readonly dialogs = inject(MasterDialogs);
  private readonly confirmer = inject(ConfirmService);

  private readonly poller = signal<StemJobPoller | null>(null);

  readonly jobs = computed(() => this.poller()?.jobs() ?? []);
  readonly activeJobs = computed(() => this.jobs().filter(isActiveJob));
  readonly completedJobs = computed(() => this.jobs().filter((j) => j.status === 'completed'));

  constructor() {
    inject(DestroyRef).onDestroy(() => this.poller()?.stop());
  }

  /** Follows the jobs of master `id` (none for a null id). */
  open(id: string | null): void {
    this.poller()?.stop();
    if (!id) {
      this.poller.set(null);
      return;
    }
    const poller = new StemJobPoller(() => this.stemsApi.jobs(id));
    this.poller.set(poller);
    void poller.refresh();
  }

  async newSeparation(): Promise<void> {
    const picked = await this.store.pickSource();
    if (!picked) return;
    const { master, fileId: sourceFileId } = picked;
    const choice = await this.dialogs.stemSelection({ masterTitle: master.title, existing: extractedStems(this.jobs()) });
    if (!choice || master.id !== this.store.id()) return;
    if (await this.store.act(MASTER_TEXTS.jobStartFailed, () => this.stemsApi.start(master.id, choice.stems, choice.force, sourceFileId), MASTER_TEXTS.jobStarted)) {
      void this.poller()?.refresh();
    }
  }

  async cancel(jobId: string): Promise<void> {
    const id = this.store.id();
    if (!id || !(await this.confirmer.confirm('Cancel this stem separation job?'))) return;
    if (await this.store.act(MASTER_TEXTS.jobCancelFailed, () => this.stemsApi.cancel(id, jobId), MASTER_TEXTS.jobCancelled)) {
      void this.poller()?.refresh();
    }
  }
}
