import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, input, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { RouterLink } from '@angular/router';
import { debounceTime } from 'rxjs';

import { errorText } from '../bridge/error-text';
import { formatStorageSize } from '../shared/byte-format';
import { PixelIcon } from '../shared/icon';
import { ServiceApi } from '../shared/service-api';
import { ContextService } from '../workspace/context-service';
import { QUOTA_REFRESH_DEBOUNCE_MS, QuotaRefresh } from './quota-refresh';
import { CloudQuota, StorageDrive, defaultDrive } from './storage-drives';
import { QUOTA_COLORS, clampPercent, driveUsedPercent, quotaColor } from './storage-format';

export const CONTEXT_POLL_MS = 100;
export const CONTEXT_WAIT_MS = 5000;
export const QUOTA_INTERVAL_MS = 30 * 60 * 1000;
const RING_RADIUS = 16;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

/**
 * The sidebar's storage summary: the default drive's space and, for users
 * with file access, the cloud quota. Whether the quota is read is decided
 * once, when the widget starts.
 */
@Component({
  selector: 'pixel-storage-quota-widget',
  imports: [PixelIcon, RouterLink],
  templateUrl: './storage-quota-widget.html',
  styleUrl: './storage-quota-widget.css',
  host: { '(mouseenter)': 'popoverOpen.set(true)', '(mouseleave)': 'popoverOpen.set(false)' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class StorageQuotaWidget implements OnInit {
  private readonly api = inject(ServiceApi);
  private readonly context = inject(ContextService);
  private readonly refresh = inject(QuotaRefresh);
  private readonly destroyRef = inject(DestroyRef);
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private contextPoll: ReturnType<typeof setInterval> | null = null;
  private contextWait: ReturnType<typeof setTimeout> | null = null;
  private quotaStarted = false;

  readonly collapsed = input(false);
  readonly drives = input<readonly StorageDrive[]>([]);
  readonly hasFilesAccess = input(false);

  readonly quota = signal<CloudQuota | null>(null);
  readonly loading = signal(false);
  readonly popoverOpen = signal(false);

  protected readonly defaultDrive = computed(() => defaultDrive(this.drives()));
  protected readonly showQuota = computed(() => this.hasFilesAccess() && this.quota() !== null);
  protected readonly quotaPercent = computed(() => clampPercent(this.quota()?.usedPercentage ?? 0));
  protected readonly quotaColor = computed(() => QUOTA_COLORS[quotaColor(this.quotaPercent())]);
  protected readonly ringLength = RING_LENGTH;
  protected readonly ringOffset = computed(() => RING_LENGTH * (1 - (this.showQuota() ? this.quotaPercent() : 0) / 100));
  protected readonly tooltip = computed(() => this.tooltipLines().join('\n'));
  protected readonly size = formatStorageSize;
  protected readonly usedPercent = driveUsedPercent;

  constructor() {
    this.destroyRef.onDestroy(() => this.stopTimers());
  }

  ngOnInit(): void {
    if (!this.hasFilesAccess()) {
      this.loading.set(false);
      return;
    }
    this.loading.set(true);
    this.refresh.requests
      .pipe(debounceTime(QUOTA_REFRESH_DEBOUNCE_MS), takeUntilDestroyed(this.destroyRef))
      .subscribe(() => void this.loadQuota());
    if (this.context.isInitialized()) {
      this.startQuota();
      return;
    }
    this.contextPoll = setInterval(() => {
      if (this.context.isInitialized()) this.startQuota();
    }, CONTEXT_POLL_MS);
    this.contextWait = setTimeout(() => {
      this.contextWait = null;
      if (this.quotaStarted || !this.loading()) return;
      console.warn('[StorageQuotaWidget] Context not initialized after 5s, loading quota anyway');
      this.startQuota();
    }, CONTEXT_WAIT_MS);
  }

  /** True when a drive's size is known. */
  protected hasSize(drive: StorageDrive): boolean {
    return (drive.totalBytes ?? 0) > 0;
  }

  private tooltipLines(): string[] {
    const lines: string[] = [];
    const drive = this.defaultDrive();
    if (drive) {
      lines.push(
        drive.totalBytes
          ? `${drive.label}: ${formatStorageSize(drive.freeBytes)} free of ${formatStorageSize(drive.totalBytes)}`
          : drive.label,
      );
    }
    const quota = this.quota();
    if (this.hasFilesAccess() && quota) {
      lines.push(`VelFS: ${formatStorageSize(quota.usedBytes)} / ${formatStorageSize(quota.quotaBytes)}`);
    }
    if (this.drives().length > 1) lines.push(`${this.drives().length} drives total`);
    return lines.length > 0 ? lines : ['Storage'];
  }

  private startQuota(): void {
    if (this.quotaStarted) return;
    this.quotaStarted = true;
    this.stopContextWait();
    void this.loadQuota();
    const every = setInterval(() => void this.loadQuota(), QUOTA_INTERVAL_MS);
    this.timers.add(every);
  }

  private async loadQuota(): Promise<void> {
    try {
      const quota = await this.api.get<CloudQuota>('/velmora/files/quota');
      this.quota.set(quota);
    } catch (e) {
      console.error('Failed to load storage quota:', errorText(e));
    } finally {
      this.loading.set(false);
    }
  }

  private stopContextWait(): void {
    if (this.contextPoll !== null) clearInterval(this.contextPoll);
    if (this.contextWait !== null) clearTimeout(this.contextWait);
    this.contextPoll = null;
    this.contextWait = null;
  }

  private stopTimers(): void {
    this.stopContextWait();
    for (const timer of this.timers) clearInterval(timer);
    this.timers.clear();
  }
}
