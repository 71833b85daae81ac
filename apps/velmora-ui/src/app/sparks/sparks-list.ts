import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { SparkDialogResult } from '../notes/spark-dialog-data';
import { ToastService } from '../overlays/toast-service';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { screenAction } from '../shared/screen-action';
import { PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { UploadManager } from '../uploads/upload-manager';
import { ContextService } from '../workspace/context-service';
import { onWorkspace } from '../workspace/on-workspace';
import { AudioBlackbox } from './audio-blackbox';
import { AudioRecorder } from './audio-recorder';
import { Spark, SparkContent, SparkMetadata, canDeleteSparks, canEditSparks, formatClock, sparkPreview, sparkType, voiceNoteName } from '../spark-model/spark';
import { NoWorkspaceComponent } from '../workspace/no-workspace';
import { SparkDialogs } from './spark-dialogs';
import { SparksService } from './sparks-service';

export const SPARKS_TEXTS = {
  loadFailed: 'Failed to load sparks',
  micUpdated: 'Microphone updated',
  micGranted: 'Microphone access granted',
  micDenied: 'Microphone access denied',
  startFailed: 'Failed to start recording',
  stopFailed: 'Failed to stop recording',
  selectWorkspace: 'Please select a workspace first',
  uploading: 'Uploading recording...',
  uploadFailed: 'Failed to upload recording',
  created: 'Spark created!',
  createFailed: 'Failed to create spark',
  updated: 'Spark updated',
  updateFailed: 'Failed to update spark',
  deleted: 'Spark deleted',
  deleteFailed: 'Failed to delete spark',
  recoverFailed: 'Failed to recover recording',
} as const;

/** A recording that goes with a new note: its audio and the stored session it came from. */
interface PendingAudio {
  readonly blob: Blob;
  readonly mimeType: string;
  readonly sessionId: string;
  /** A recovered session is deleted once its spark exists; a fresh one is marked completed. */
  readonly recovered: boolean;
}

/** The sparks list with voice capture and recovery of unfinished recordings. */
@Component({
  selector: 'pixel-velmora-sparks-list',
  imports: [NoWorkspaceComponent, DatePipe, PixelIcon],
  templateUrl: './sparks-list.html',
  styleUrls: ['../shared/screen.css', './sparks.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SparksListComponent implements OnInit {
  private readonly sparksApi = inject(SparksService);
  private readonly context = inject(ContextService);
  private readonly auth = inject(AuthState);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly uploads = inject(UploadManager);
  private readonly blackbox = inject(AudioBlackbox);
  private readonly dialogs = inject(SparkDialogs);
  private readonly router = inject(Router);
  protected readonly recorder = inject(AudioRecorder);

  protected readonly search = signal('');
  protected readonly typeFilter = signal<'' | 'true' | 'false'>('');
  protected readonly list = new PagedList<Spark>(
    (offset) =>
      this.sparksApi.list({
        search: this.search(),
        workspaceId: this.workspaceId() ?? '',
        hasRecording: this.typeFilter() || undefined,
        limit: PAGE_SIZE,
        offset,
        orderBy: 'createdAt',
        orderDir: 'desc',
      }),
    (e) => {
      console.error('[SparksList] Failed to load sparks:', errorText(e));
      this.toasts.error(SPARKS_TEXTS.loadFailed);
    },
  );
  protected readonly workspaceId = this.context.selectedWorkspaceId;
  protected readonly recording = computed(() => this.recorder.status() === 'recording');
  protected readonly clock = computed(() => formatClock(this.recorder.duration()));
  protected readonly canEdit = computed(() => canEditSparks(this.auth.currentUser()?.appRole));
  protected readonly canDelete = computed(() => canDeleteSparks(this.auth.currentUser()?.appRole));

  protected readonly type = sparkType;
  protected readonly preview = sparkPreview;

  constructor() {
    onWorkspace(() => void this.list.goTo(1));
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'SparksList', failed, work, done);
  }

  ngOnInit(): void {
    void this.offerRecovery();
    void this.recorder.readMicrophones();
  }

  load(): Promise<void> {
    return this.workspaceId() ? this.list.load() : Promise.resolve();
  }

  protected setSearch(value: string): void {
    this.search.set(value);
    void this.list.goTo(1);
  }

  protected setType(value: string): void {
    this.typeFilter.set(value === 'true' || value === 'false' ? value : '');
    void this.list.goTo(1);
  }

  protected chooseMicrophone(value: string): void {
    this.recorder.setPreferredDevice(value === '' ? null : value);
    this.toasts.success(SPARKS_TEXTS.micUpdated);
  }

  protected async enableMic(): Promise<void> {
    if (await this.recorder.requestPermission()) this.toasts.success(SPARKS_TEXTS.micGranted);
    else this.toasts.error(SPARKS_TEXTS.micDenied);
  }

  protected open(spark: Spark): void {
    void this.router.navigate(['/sparks', spark.id]);
  }

  protected async toggleRecording(): Promise<void> {
    if (!this.recording()) {
      await this.act(SPARKS_TEXTS.startFailed, () => this.recorder.start());
      return;
    }
    let audio;
    try {
      audio = await this.recorder.stop();
    } catch (e) {
      console.error('[SparksList] Failed to stop recording:', errorText(e));
      this.toasts.error(SPARKS_TEXTS.stopFailed);
      return;
    }
    const result = await this.dialogs.sparkForm(
      { mode: 'create', audio: audio.blob, duration: audio.duration, mimeType: audio.mimeType, metadata: audio.metadata },
      '65vw',
      '90vh',
    );
    await this.finishNote(result, { blob: audio.blob, mimeType: audio.mimeType, sessionId: audio.sessionId, recovered: false });
  }

  protected async newTextNote(): Promise<void> {
    const result = await this.dialogs.sparkForm({ mode: 'create' }, '75vw', '90vh');
    await this.finishNote(result, null);
  }

  protected async edit(spark: Spark, event?: Event): Promise<void> {
    event?.stopPropagation();
    const result = await this.dialogs.sparkForm(
      { mode: 'edit', sparkId: spark.id, title: spark.title, content: spark.content, metadata: spark.metadata },
      '75vw',
      '90vh',
    );
    if (result.cancelled) return;
    const update = { title: result.title, content: result.content, metadata: result.metadata };
    if (await this.act(SPARKS_TEXTS.updateFailed, () => this.sparksApi.update(spark.id, update), SPARKS_TEXTS.updated)) void this.load();
  }

  protected async remove(spark: Spark, event?: Event): Promise<void> {
    event?.stopPropagation();
    if (!(await this.confirmer.confirm(`Delete "${spark.title}"?`))) return;
    if (await this.act(SPARKS_TEXTS.deleteFailed, () => this.sparksApi.delete(spark.id), SPARKS_TEXTS.deleted)) void this.load();
  }

  /**
   * Saves a new note from the dialog. Its recording stays in the browser
   * database until the spark exists: a failed upload or a crash before that
   * brings it back the next time the list opens. A cancelled dialog drops it.
   */
  private async finishNote(result: SparkDialogResult, audio: PendingAudio | null): Promise<void> {
    if (result.cancelled) {
      if (audio) await this.dropSession(audio.sessionId);
      return;
    }
    const workspaceId = this.workspaceId();
    if (!workspaceId) {
      this.toasts.warning(SPARKS_TEXTS.selectWorkspace);
      return;
    }
    let content: SparkContent | null = result.content;
    let recordingId: string | null = null;
    if (audio) {
      this.toasts.info(SPARKS_TEXTS.uploading);
      try {
        const file = new File([audio.blob], voiceNoteName(audio.mimeType), { type: audio.mimeType });
        recordingId = await this.uploads.uploadAndWait(file, workspaceId);
      } catch (e) {
        console.error('[SparksList] Failed to upload recording:', errorText(e));
        this.toasts.error(SPARKS_TEXTS.uploadFailed);
        return;
      }
      if (content?.type === 'recording' || content?.type === 'mixed') content = { ...content, recordingId };
    }
    const create = { workspaceId, title: result.title, content, recordingId, metadata: result.metadata };
    if (!(await this.act(SPARKS_TEXTS.createFailed, () => this.sparksApi.create(create), SPARKS_TEXTS.created))) return;
    if (audio) await (audio.recovered ? this.dropSession(audio.sessionId) : this.completeSession(audio.sessionId));
    void this.load();
  }

  private async offerRecovery(): Promise<void> {
    let found;
    try {
      found = await this.blackbox.recoverable();
    } catch (e) {
      console.warn('[SparksList] Could not look for unfinished recordings:', errorText(e));
      return;
    }
    // Logged also when nothing is found: the line marks that the look is done.
    console.info(`[SparksList] Unfinished recordings found: ${found.length}`);
    const first = found[0];
    if (!first) return;
    const when = new Date(first.startedAt).toLocaleString();
    const answer = await this.confirmer.ask(
      `Found a recording from ${when} (~${first.chunkCount} seconds). Would you like to recover it?`,
      'YesNo',
    );
    if (answer === null) return;
    if (!answer) {
      await this.dropSession(first.sessionId);
      return;
    }
    let recovered;
    try {
      recovered = await this.blackbox.recover(first.sessionId);
    } catch (e) {
      console.error('[SparksList] Failed to recover recording:', errorText(e));
      this.toasts.error(SPARKS_TEXTS.recoverFailed);
      return;
    }
    const metadata: SparkMetadata = {
      capturedAt: recovered.metadata?.capturedAt,
      capturedTimezone: recovered.metadata?.capturedTimezone,
    };
    const result = await this.dialogs.sparkForm(
      { mode: 'create', audio: recovered.blob, duration: recovered.chunkCount, mimeType: recovered.mimeType, metadata },
      '65vw',
      '90vh',
    );
    await this.finishNote(result, { blob: recovered.blob, mimeType: recovered.mimeType, sessionId: first.sessionId, recovered: true });
  }

  private async dropSession(sessionId: string): Promise<void> {
    await this.blackbox.discard(sessionId).catch((e: unknown) => console.error('[SparksList] Could not discard a recording:', errorText(e)));
  }

  private async completeSession(sessionId: string): Promise<void> {
    await this.blackbox
      .completeSession(sessionId)
      .catch((e: unknown) => console.error('[SparksList] Could not complete a recording:', errorText(e)));
  }
}
