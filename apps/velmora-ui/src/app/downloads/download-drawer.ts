import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import {
  DOWNLOAD_PROGRESS_EVENT,
  DownloadEntry,
  DownloadTaskRecord,
  detailText,
  entryFromRecord,
  headerText,
  isBusy,
  modelDisplayName,
  orderEntries,
  progressPercent,
} from './download-entries';

export const AUTO_DISMISS_MS = 8000;

/** Model downloads and their progress in the lower right corner of every screen. */
@Component({
  selector: 'vel-download-drawer',
  templateUrl: './download-drawer.html',
  styleUrl: './download-drawer.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelDownloadDrawer implements OnInit {
  private readonly bridge = inject(Bridge);
  private readonly destroyRef = inject(DestroyRef);

  /** Entries by task id, in order of arrival; a later entry for an id replaces the earlier. */
  private readonly byTask = signal<ReadonlyMap<string, DownloadEntry>>(new Map());
  private dismissTimer: ReturnType<typeof setTimeout> | null = null;

  readonly collapsed = signal(false);
  protected readonly entries = computed(() => orderEntries([...this.byTask().values()]));
  protected readonly busy = computed(() => this.entries().some(isBusy));
  protected readonly header = computed(() => headerText(this.entries()));
  protected readonly detail = detailText;
  protected readonly percent = progressPercent;
  protected readonly displayName = modelDisplayName;

  constructor() {
    this.destroyRef.onDestroy(() => this.stopDismissTimer());
  }

  ngOnInit(): void {
    void this.follow();
  }

  protected toggle(): void {
    this.collapsed.update((c) => !c);
  }

  /**
   * Subscribes before listing, so that a download that changes in between is
   * not missed; a listed record never replaces what an event already said.
   */
  private async follow(): Promise<void> {
    try {
      await this.bridge.listenUntilDestroyed<DownloadEntry>(DOWNLOAD_PROGRESS_EVENT, this.destroyRef, (e) =>
        this.onProgress(e),
      );
    } catch {
      // Without events the drawer shows what the listing finds.
    }
    let records: DownloadTaskRecord[];
    try {
      records = (await this.bridge.invoke<DownloadTaskRecord[]>('get_quib_download_tasks')) ?? [];
    } catch {
      return;
    }
    this.byTask.update((held) => {
      const next = new Map(held);
      for (const record of records) {
        const entry = entryFromRecord(record);
        if (entry && !next.has(entry.taskId)) next.set(entry.taskId, entry);
      }
      return next;
    });
  }

  private onProgress(e: DownloadEntry): void {
    const taskId = String(e.taskId);
    this.byTask.update((held) => {
      const modelName = e.modelName || held.get(taskId)?.modelName || taskId;
      return new Map(held).set(taskId, { ...e, taskId, modelName });
    });
    this.stopDismissTimer();
    if (!this.busy()) this.dismissTimer = setTimeout(() => this.dismiss(), AUTO_DISMISS_MS);
  }

  private dismiss(): void {
    this.dismissTimer = null;
    this.byTask.set(new Map());
  }

  private stopDismissTimer(): void {
    if (this.dismissTimer !== null) clearTimeout(this.dismissTimer);
    this.dismissTimer = null;
  }
}
