import { ChangeDetectionStrategy, Component, HostListener, computed, inject, output, signal } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { UploadEntry } from './upload-entry';
import { expiryText, formatPanelBytes, formatTimeLeft, shortName, uploadIcon } from './upload-format';
import { UploadState } from './upload-state';

export const LEAVE_WARNING = 'You have uploads in progress. Are you sure you want to leave?';

export interface ResumeRequest {
  readonly id: string;
  readonly file: File;
}

/** The upload panel of the cloud files screen: every queued file, interrupted uploads, and their actions. */
@Component({
  selector: 'pixel-upload-manager',
  imports: [PixelIcon],
  templateUrl: './upload-panel.html',
  styleUrl: './upload-panel.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class UploadPanelComponent {
  protected readonly uploads = inject(UploadState);

  readonly cancel = output<string>();
  readonly retry = output<string>();
  readonly remove = output<string>();
  readonly clearCompleted = output<void>();
  readonly resume = output<ResumeRequest>();

  protected readonly expanded = signal(true);
  protected readonly minimized = signal(false);
  private readonly resuming = signal<string | null>(null);

  protected readonly interrupted = computed(() => this.uploads.entries().filter((e) => e.status === 'interrupted'));
  protected readonly listed = computed(() => this.uploads.entries().filter((e) => e.status !== 'interrupted'));
  protected readonly uploadingCount = computed(() => this.uploads.active().length);
  protected readonly completedCount = computed(() => this.uploads.completed().length);
  protected readonly failedCount = computed(() => this.uploads.failed().length);
  protected readonly showMinimized = computed(() => this.minimized() && this.uploadingCount() > 0);

  protected readonly shortName = shortName;
  protected readonly icon = uploadIcon;
  protected readonly bytes = formatPanelBytes;
  protected readonly timeLeft = formatTimeLeft;

  protected expiry(entry: UploadEntry): string | null {
    return entry.uploadExpiresAt ? expiryText(entry.uploadExpiresAt, new Date()) : null;
  }

  protected canCancel(entry: UploadEntry): boolean {
    return entry.status === 'pending' || entry.status === 'initializing' || entry.status === 'uploading';
  }

  protected canRemove(entry: UploadEntry): boolean {
    return entry.status === 'completed' || entry.status === 'cancelled';
  }

  protected toggleExpanded(): void {
    this.expanded.update((v) => !v);
  }

  protected minimize(): void {
    this.minimized.set(true);
  }

  protected restore(): void {
    this.minimized.set(false);
    this.expanded.set(true);
  }

  /** Asks for the file again; any file may be picked (the stored type says nothing reliable). */
  protected pickForResume(entry: UploadEntry, input: HTMLInputElement): void {
    this.resuming.set(entry.id);
    input.value = '';
    input.click();
  }

  protected picked(input: HTMLInputElement): void {
    const id = this.resuming();
    const file = input.files?.[0];
    this.resuming.set(null);
    input.value = '';
    if (id && file) this.resume.emit({ id, file });
  }

  @HostListener('window:beforeunload', ['$event'])
  protected confirmLeave(event: BeforeUnloadEvent): string | undefined {
    if (this.uploadingCount() === 0) return undefined;
    event.preventDefault();
    event.returnValue = LEAVE_WARNING;
    return LEAVE_WARNING;
  }
}
