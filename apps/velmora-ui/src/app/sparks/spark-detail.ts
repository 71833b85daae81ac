import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { ActivatedRoute, Router } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { FilesAdminService } from '../files/files-admin-service';
import { MarkdownViewComponent } from '../notes/markdown-view';
import { ToastService } from '../overlays/toast-service';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { screenAction } from '../shared/screen-action';
import { LatestRequest } from '../shared/latest-request';
import {
  Spark,
  canDeleteSparks,
  canEditSparks,
  formatDuration,
  sparkRecordingId,
  sparkText,
  sparkType,
} from '../spark-model/spark';
import { SparkDialogs } from './spark-dialogs';
import { SPARKS_TEXTS } from './sparks-list';
import { SparksService } from './sparks-service';

export const DETAIL_TEXTS = {
  noId: 'No spark ID provided',
  loadFailed: 'Failed to load spark',
} as const;

/** One spark: its recording, its text, tags and details, with edit, delete and "Start Project". */
@Component({
  selector: 'pixel-velmora-spark-detail',
  imports: [DatePipe, PixelIcon, MarkdownViewComponent],
  templateUrl: './spark-detail.html',
  styleUrls: ['../shared/screen.css', './sparks.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SparkDetailComponent {
  private readonly route = inject(ActivatedRoute);
  private readonly router = inject(Router);
  private readonly sparksApi = inject(SparksService);
  private readonly files = inject(FilesAdminService);
  private readonly auth = inject(AuthState);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly dialogs = inject(SparkDialogs);
  private readonly loads = new LatestRequest();

  protected readonly spark = signal<Spark | null>(null);
  protected readonly loading = signal(true);
  protected readonly error = signal<string | null>(null);
  protected readonly audioUrl = signal<string | null>(null);
  protected readonly canEdit = computed(() => canEditSparks(this.auth.currentUser()?.appRole));
  protected readonly canDelete = computed(() => canDeleteSparks(this.auth.currentUser()?.appRole));
  protected readonly type = computed(() => sparkType(this.spark()?.content));
  protected readonly text = computed(() => sparkText(this.spark()?.content));
  protected readonly recordingId = computed(() => sparkRecordingId(this.spark()?.content));
  protected readonly hasDuration = computed(() => ['recording', 'mixed'].includes(this.spark()?.content?.type ?? ''));
  protected readonly duration = computed(() => {
    const content = this.spark()?.content;
    return content?.type === 'recording' || content?.type === 'mixed' ? formatDuration(content.duration) : '';
  });
  protected readonly capturedAt = computed(() => this.spark()?.metadata?.capturedAt || this.spark()?.createdAt);

  constructor() {
    this.route.paramMap.pipe(takeUntilDestroyed()).subscribe((params) => void this.load(params.get('id')));
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'SparkDetail', failed, work, done);
  }

  async load(id: string | null): Promise<void> {
    const ticket = this.loads.begin();
    this.audioUrl.set(null);
    this.error.set(null);
    if (!id) {
      this.loading.set(false);
      this.error.set(DETAIL_TEXTS.noId);
      return;
    }
    this.loading.set(true);
    try {
      const spark = await this.sparksApi.get(id);
      if (!this.loads.isLatest(ticket)) return;
      this.show(spark);
    } catch (e) {
      if (!this.loads.isLatest(ticket)) return;
      console.error('[SparkDetail] Failed to load spark:', errorText(e));
      this.error.set(DETAIL_TEXTS.loadFailed);
    } finally {
      if (this.loads.isLatest(ticket)) this.loading.set(false);
    }
  }

  protected back(): void {
    void this.router.navigateByUrl('/sparks');
  }

  protected startProject(): void {
    const spark = this.spark();
    if (spark) void this.router.navigate(['/projects/new'], { queryParams: { sparkId: spark.id } });
  }

  protected async edit(): Promise<void> {
    const spark = this.spark();
    if (!spark) return;
    const data = { mode: 'edit' as const, sparkId: spark.id, title: spark.title, content: spark.content, metadata: spark.metadata };
    const rich = ['recording', 'mixed', 'veldoc'].includes(spark.content?.type ?? '');
    const result = rich ? await this.dialogs.sparkForm(data, '90vw', '95vh') : await this.dialogs.textNote(data);
    if (result.cancelled) return;
    const update = { title: result.title, content: result.content, metadata: result.metadata };
    await this.act(SPARKS_TEXTS.updateFailed, async () => this.show(await this.sparksApi.update(spark.id, update)), SPARKS_TEXTS.updated);
  }

  protected async remove(): Promise<void> {
    const spark = this.spark();
    if (!spark) return;
    if (!(await this.confirmer.confirm(`Delete "${spark.title}"? This cannot be undone.`))) return;
    if (await this.act(SPARKS_TEXTS.deleteFailed, () => this.sparksApi.delete(spark.id), SPARKS_TEXTS.deleted)) {
      void this.router.navigateByUrl('/sparks');
    }
  }

  private show(spark: Spark): void {
    this.spark.set(spark);
    const recordingId = sparkRecordingId(spark.content);
    this.audioUrl.set(null);
    if (!recordingId) return;
    this.files.viewAddress(recordingId).then(
      ({ url }) => {
        if (this.spark()?.id === spark.id) this.audioUrl.set(url);
      },
      (e: unknown) => console.warn('[SparkDetail] No address for the recording:', errorText(e)),
    );
  }
}
