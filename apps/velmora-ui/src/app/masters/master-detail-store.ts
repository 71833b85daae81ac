import { Injectable, computed, inject, signal } from '@angular/core';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { ToastService } from '../overlays/toast-service';
import { LatestRequest } from '../shared/latest-request';
import { screenAction } from '../shared/screen-action';
import { formatMinutes } from '../shared/time-format';
import { ContextService } from '../workspace/context-service';
import { MasterDetail } from './master';
import { MasterDialogs } from './master-dialogs';
import { MastersService } from './masters-service';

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
} as const;

export type MasterTab = 'overview' | 'artifacts' | 'stems';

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
 * What the master screen shows of one master and the open tab. Everything is
 * reset and loaded again for each route id; replies for an earlier id are
 * dropped. Lives as long as the screen.
 */
@Injectable()
export class MasterDetailStore {
  readonly api = inject(MastersService);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly dialogs = inject(MasterDialogs);

  readonly id = signal<string | null>(null);
  readonly master = signal<MasterDetail | null>(null);
  readonly loading = signal(true);
  readonly error = signal<string | null>(null);
  readonly tab = signal<MasterTab>('overview');

  readonly artifacts = computed(() => this.master()?.artifacts ?? []);
  readonly canUpdate = computed(() => this.permissions.can('update', 'Master'));
  readonly canDelete = computed(() => this.permissions.can('delete', 'Master'));
  readonly canCreateStems = computed(() => this.permissions.can('create', 'Stem'));

  /** One ticket per route id: replies for an older one are dropped. */
  private readonly opened = new LatestRequest();

  /** Runs one write of the screen: toasts `done` or `failed`, answers whether it succeeded. */
  act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'MasterDetail', failed, work, done);
  }

  open(id: string | null): void {
    this.opened.begin();
    this.id.set(id);
    this.master.set(null);
    this.error.set(null);
    this.tab.set('overview');
    if (!id) {
      this.loading.set(false);
      this.error.set(MASTER_TEXTS.noId);
      return;
    }
    void this.load(true);
  }

  async load(first = false): Promise<void> {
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

  /**
   * The open master and the audio file chosen for it in the source dialog;
   * null without a master, without a work space (toasted), without a choice
   * or when another master opened meanwhile.
   */
  async pickSource(): Promise<{ master: MasterDetail; fileId: string } | null> {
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
}
