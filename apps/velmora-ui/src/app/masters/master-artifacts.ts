import { Injectable, inject, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { ToastService } from '../overlays/toast-service';
import { ConfirmService } from '../shared/confirm-service';
import { UploadManager } from '../uploads/upload-manager';
import { ContextService } from '../workspace/context-service';
import { MasterArtifact } from './master';
import { MASTER_TEXTS, MasterDetailStore } from './master-detail-store';
import { AUDIO_ACCEPT } from './stem-source-dialog';

export const UPLOAD_ACCEPT = `audio/*,video/*,image/*,${AUDIO_ACCEPT.replace('audio/*,', '')}`;

/**
 * The artifacts of the open master: the type a new one gets, an upload (kept
 * going while another tab is open), linking a file already stored, removal.
 */
@Injectable()
export class MasterArtifacts {
  private readonly store = inject(MasterDetailStore);
  private readonly uploads = inject(UploadManager);
  private readonly context = inject(ContextService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);

  readonly uploadType = signal('source');
  readonly uploading = signal(false);

  async upload(event: Event): Promise<void> {
    const input = event.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    const id = this.store.id();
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
    await this.add(id, { fileId, artifactType: this.uploadType(), label: file.name });
    this.uploading.set(false);
  }

  async linkExisting(): Promise<void> {
    const picked = await this.store.pickSource();
    if (picked) await this.add(picked.master.id, { fileId: picked.fileId, artifactType: this.uploadType() });
  }

  async remove(artifact: MasterArtifact): Promise<void> {
    const id = this.store.id();
    if (!id) return;
    if (!(await this.confirmer.confirm(`Remove artifact "${artifact.label || artifact.artifactType}"?`))) return;
    if (await this.store.act(MASTER_TEXTS.artifactRemoveFailed, () => this.store.api.removeArtifact(id, artifact.id), MASTER_TEXTS.artifactRemoved)) {
      void this.store.load();
    }
  }

  private async add(id: string, artifact: { fileId: string; artifactType: string; label?: string }): Promise<void> {
    if (await this.store.act(MASTER_TEXTS.artifactAddFailed, () => this.store.api.addArtifact(id, artifact), MASTER_TEXTS.artifactAdded)) {
      void this.store.load();
    }
  }
}
