import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, DestroyRef, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { CoverArtPicker } from '../cover-art/cover-art-picker';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { FilesAdminService } from '../files/files-admin-service';
import { ToastService } from '../overlays/toast-service';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { LatestRequest } from '../shared/latest-request';
import { screenAction } from '../shared/screen-action';
import { onRouteId } from '../shared/route-id';
import { formatMinutes } from '../shared/time-format';
import { UploadManager } from '../uploads/upload-manager';
import { ContextService } from '../workspace/context-service';
import { MASTER_ARTIFACT_TYPES, MasterArtifact, MasterDetail, isAudioArtifact, masterArtifactIcon, masterStatusIcon } from './master';
import { MasterDialogs } from './master-dialogs';
import { MastersService } from './masters-service';
import { StemJobPoller } from './stem-job-poller';
import { extractedStems, isActiveJob, jobStatusIcon, stemNames } from './stem-job';
import { StemsService } from './stems-service';
import { AUDIO_ACCEPT } from './stem-source-dialog';

export const MASTER_TEXTS = {
  noId: 'No master ID provided',
  loadFailed: 'Failed to load master',
  noWorkspace: 'No active workspace',
  audioFailed: 'Failed to load audio',
  uploadFailed: 'File upload failed',
  artifactAdded: 'Artifact added',
  artifactAddFailed: 'Failed to add artifact',
  artifactRemoved: 'Artifact removed',
  artifactRemoveFailed: 'Failed to remove artifact',
  jobStarted: 'Stem separation job started',
  jobStartFailed: 'Failed to start stem separation',
  jobCancelled: 'Stem job cancelled',
  jobCancelFailed: 'Failed to cancel stem job',
  updated: 'Master updated',
  updateFailed: 'Failed to update master',
  deleted: 'Master deleted',
  deleteFailed: 'Failed to delete master',
  coverUpdated: 'Cover art updated',
  coverFailed: 'Failed to set cover art',
  coverRemoved: 'Cover art removed',
  coverRemoveFailed: 'Failed to remove cover art',
} as const;

export const UPLOAD_ACCEPT = `audio/*,video/*,image/*,${AUDIO_ACCEPT.replace('audio/*,', '')}`;

/** The rows of "Music Metadata", in order, each only when set. */
export function metadataRows(master: MasterDetail | null): { label: string; value: string }[] {
  const m = master?.musicMetadata;
  if (!m) return [];
  const rows: [string, unknown][] = [
    ['Artist', m.artist],
    ['Album', m.album],
    ['Track Title', m.title],
    ['Genre', m.genre],
    ['Year', m.year],
    ['Track #', m.trackNumber],
    ['BPM', m.bpm],
    ['Key', m.key],
    ['Duration', typeof m.duration === 'number' ? formatMinutes(m.duration) : undefined],
  ];
  return rows.filter(([, v]) => v !== undefined && v !== null && v !== '').map(([label, value]) => ({ label, value: String(value) }));
}

/**
 * One master: metadata, artifacts with upload and playback, the stem jobs
 * the server runs on it (polled while one is active) and cover art. A new
 * route id resets the page and stops the polling of the previous master.
 */
@Component({
  selector: 'pixel-velmora-master-detail',
  imports: [PixelIcon, DatePipe, CoverArtThumbnailComponent],
  templateUrl: './master-detail.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MasterDetailComponent {
  private readonly api = inject(MastersService);
  private readonly stemsApi = inject(StemsService);
  private readonly files = inject(FilesAdminService);
  private readonly uploads = inject(UploadManager);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly dialogs = inject(MasterDialogs);
  private readonly coverArt = inject(CoverArtPicker);
  private readonly router = inject(Router);

  protected readonly id = signal<string | null>(null);
  protected readonly master = signal<MasterDetail | null>(null);
  protected readonly loading = signal(true);
  protected readonly error = signal<string | null>(null);
  protected readonly tab = signal<'overview' | 'artifacts' | 'stems'>('overview');
  protected readonly uploadType = signal('source');
  protected readonly uploading = signal(false);
  protected readonly coverBusy = signal(false);
  protected readonly playing = signal<string | null>(null);
  protected readonly audioUrl = signal<string | null>(null);
  protected readonly audioLoading = signal(false);
  protected readonly poller = signal<StemJobPoller | null>(null);

  protected readonly jobs = computed(() => this.poller()?.jobs() ?? []);
  protected readonly activeJobs = computed(() => this.jobs().filter(isActiveJob));
  protected readonly completedJobs = computed(() => this.jobs().filter((j) => j.status === 'completed'));
  protected readonly artifacts = computed(() => this.master()?.artifacts ?? []);
  protected readonly metadata = computed(() => metadataRows(this.master()));
  protected readonly canUpdate = computed(() => this.permissions.can('update', 'Master'));
  protected readonly canDelete = computed(() => this.permissions.can('delete', 'Master'));
  protected readonly canCreateStems = computed(() => this.permissions.can('create', 'Stem'));

  protected readonly artifactTypes = MASTER_ARTIFACT_TYPES;
  protected readonly accept = UPLOAD_ACCEPT;
  protected readonly statusIcon = masterStatusIcon;
  protected readonly jobIcon = jobStatusIcon;
  protected readonly artifactIcon = masterArtifactIcon;
  protected readonly isAudio = isAudioArtifact;
  protected readonly names = stemNames;

  /** One ticket per route id: replies for an older one are dropped. */
  private readonly opened = new LatestRequest();

  constructor() {
    onRouteId((id) => this.open(id));
    inject(DestroyRef).onDestroy(() => this.poller()?.stop());
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'MasterDetail', failed, work, done);
  }

  private open(id: string | null): void {
    this.opened.begin();
    this.poller()?.stop();
    this.id.set(id);
    this.master.set(null);
    this.error.set(null);
    this.playing.set(null);
    this.audioUrl.set(null);
    this.tab.set('overview');
    if (!id) {
      this.poller.set(null);
      this.loading.set(false);
      this.error.set(MASTER_TEXTS.noId);
      return;
    }
    const poller = new StemJobPoller(() => this.stemsApi.jobs(id));
    this.poller.set(poller);
    void this.load(true);
    void poller.refresh();
  }

  private async load(first = false): Promise<void> {
    const id = this.id();
    const ticket = this.opened.latest();
    if (!id) return;
    if (first) this.loading.set(true);
    try {
      const master = await this.api.detail(id);
      if (!this.opened.isLatest(ticket)) return;
      this.master.set(master);
    } catch (e) {
      if (!this.opened.isLatest(ticket)) return;
      console.error('[MasterDetail] Failed to load master:', errorText(e));
      if (first) this.error.set(MASTER_TEXTS.loadFailed);
    }
    this.loading.set(false);
  }

  protected back(): void {
    void this.router.navigate(['/masters']);
  }

  // Playback

  protected async play(fileId: string | null | undefined): Promise<void> {
    if (!fileId) return;
    if (this.playing() === fileId) {
      this.stop();
      return;
    }
    this.playing.set(fileId);
    this.audioUrl.set(null);
    this.audioLoading.set(true);
    try {
      const reply = await this.files.viewAddress(fileId);
      if (this.playing() !== fileId) return;
      this.audioUrl.set(reply.url);
    } catch (e) {
      console.error('[MasterDetail] Failed to load audio:', errorText(e));
      this.toasts.error(MASTER_TEXTS.audioFailed);
      if (this.playing() === fileId) this.stop();
    }
    this.audioLoading.set(false);
  }

  protected stop(): void {
    this.playing.set(null);
    this.audioUrl.set(null);
    this.audioLoading.set(false);
  }

  protected audioFailed(): void {
    this.toasts.error(MASTER_TEXTS.audioFailed);
    this.stop();
  }

  // Artifacts

  protected async upload(event: Event): Promise<void> {
    const input = event.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    const id = this.id();
    if (!file || !id) return;
    const workspaceId = this.context.selectedWorkspaceId();
    if (!workspaceId) {
      this.toasts.error(MASTER_TEXTS.noWorkspace);
      return;
    }
    this.uploading.set(true);
    let fileId: string;
    try {
      fileId = await this.uploads.uploadAndWait(file, workspaceId);
    } catch (e) {
      console.error('[MasterDetail] Upload failed:', errorText(e));
      this.toasts.error(MASTER_TEXTS.uploadFailed);
      this.uploading.set(false);
      return;
    }
    await this.addArtifact(id, { fileId, artifactType: this.uploadType(), label: file.name });
    this.uploading.set(false);
  }

  protected async linkExisting(): Promise<void> {
    const picked = await this.pickSource();
    if (picked) await this.addArtifact(picked.master.id, { fileId: picked.fileId, artifactType: this.uploadType() });
  }

  /**
   * The open master and the audio file chosen for it in the source dialog;
   * null without a master, without a work space (toasted), without a choice
   * or when another master opened meanwhile.
   */
  private async pickSource(): Promise<{ master: MasterDetail; fileId: string } | null> {
    const master = this.master();
    const workspaceId = this.context.selectedWorkspaceId();
    if (!master) return null;
    if (!workspaceId) {
      this.toasts.error(MASTER_TEXTS.noWorkspace);
      return null;
    }
    const fileId = await this.dialogs.stemSource({ masterTitle: master.title, workspaceId, artifacts: this.artifacts() });
    return fileId && master.id === this.id() ? { master, fileId } : null;
  }

  private async addArtifact(id: string, artifact: { fileId: string; artifactType: string; label?: string }): Promise<void> {
    if (await this.act(MASTER_TEXTS.artifactAddFailed, () => this.api.addArtifact(id, artifact), MASTER_TEXTS.artifactAdded)) {
      void this.load();
    }
  }

  protected async removeArtifact(artifact: MasterArtifact): Promise<void> {
    const id = this.id();
    if (!id) return;
    if (!(await this.confirmer.confirm(`Remove artifact "${artifact.label || artifact.artifactType}"?`))) return;
    if (await this.act(MASTER_TEXTS.artifactRemoveFailed, () => this.api.removeArtifact(id, artifact.id), MASTER_TEXTS.artifactRemoved)) {
      void this.load();
    }
  }

  // Stem jobs

  protected async newSeparation(): Promise<void> {
    const picked = await this.pickSource();
    if (!picked) return;
    const { master, fileId: sourceFileId } = picked;
    const choice = await this.dialogs.stemSelection({ masterTitle: master.title, existing: extractedStems(this.jobs()) });
    if (!choice || master.id !== this.id()) return;
    if (await this.act(MASTER_TEXTS.jobStartFailed, () => this.stemsApi.start(master.id, choice.stems, choice.force, sourceFileId), MASTER_TEXTS.jobStarted)) {
      void this.poller()?.refresh();
    }
  }

  protected async cancelJob(jobId: string): Promise<void> {
    const id = this.id();
    if (!id || !(await this.confirmer.confirm('Cancel this stem separation job?'))) return;
    if (await this.act(MASTER_TEXTS.jobCancelFailed, () => this.stemsApi.cancel(id, jobId), MASTER_TEXTS.jobCancelled)) {
      void this.poller()?.refresh();
    }
  }

  // Edit, delete, cover

  protected async edit(): Promise<void> {
    const master = this.master();
    if (!master) return;
    const result = await this.dialogs.masterForm({ mode: 'edit', workspaceId: this.context.selectedWorkspaceId() ?? '', master });
    if (result.cancelled || !('update' in result) || master.id !== this.id()) return;
    if (await this.act(MASTER_TEXTS.updateFailed, () => this.api.update(master.id, result.update), MASTER_TEXTS.updated)) {
      void this.load();
    }
  }

  protected async remove(): Promise<void> {
    const master = this.master();
    if (!master) return;
    if (!(await this.confirmer.confirm(`Delete "${master.title}"? This action moves the master to trash.`))) return;
    if (await this.act(MASTER_TEXTS.deleteFailed, () => this.api.delete(master.id), MASTER_TEXTS.deleted)) {
      void this.router.navigate(['/masters']);
    }
  }

  protected async chooseCover(): Promise<void> {
    const master = this.master();
    const workspaceId = this.context.selectedWorkspaceId();
    if (!master) return;
    if (!workspaceId) {
      this.toasts.error(MASTER_TEXTS.noWorkspace);
      return;
    }
    const covers = this.artifacts()
      .filter((a) => a.artifactType === 'cover_art' && !!a.fileId)
      .map((a) => ({ fileId: a.fileId!, label: a.label || a.artifactType, type: a.artifactType }));
    const fileId = await this.coverArt.pick({ mode: 'master', title: master.title, workspaceId, artifacts: covers });
    if (!fileId || master.id !== this.id()) return;
    this.coverBusy.set(true);
    if (await this.act(MASTER_TEXTS.coverFailed, () => this.api.addArtifact(master.id, { fileId, artifactType: 'cover_art', label: 'Cover Art' }), MASTER_TEXTS.coverUpdated)) {
      void this.load();
    }
    this.coverBusy.set(false);
  }

  protected async removeCover(): Promise<void> {
    const id = this.id();
    if (!id) return;
    this.coverBusy.set(true);
    if (await this.act(MASTER_TEXTS.coverRemoveFailed, () => this.api.update(id, { coverFileId: null }), MASTER_TEXTS.coverRemoved)) {
      void this.load();
    }
    this.coverBusy.set(false);
  }
}
