import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';
import { Router } from '@angular/router';

import { CoverArtBoxComponent } from '../cover-art/cover-art-box';
import { CoverArtEditor, CoverStore, coverChoices } from '../cover-art/cover-art-editor';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { onRouteId } from '../shared/route-id';
import { ContextService } from '../workspace/context-service';
import { masterStatusIcon } from './master';
import { MasterArtifacts } from './master-artifacts';
import { MasterArtifactsTabComponent } from './master-artifacts-tab';
import { MASTER_TEXTS, MasterDetailStore, metadataRows } from './master-detail-store';
import { MasterDialogs } from './master-dialogs';
import { MasterPlayback } from './master-playback';
import { MasterStemJobs } from './master-stem-jobs';
import { MasterStemsTabComponent } from './master-stems-tab';

/**
 * One master: header with cover, the overview with its metadata, and the
 * tabs artifacts (upload and playback) and stems (the jobs the server runs on
 * it, polled while one is active). What it shows is held by the screen's
 * store; a new route id resets the page, stops the playback and the polling
 * of the previous master.
 */
@Component({
  selector: 'pixel-velmora-master-detail',
  imports: [PixelIcon, DatePipe, CoverArtBoxComponent, CoverArtThumbnailComponent, MasterArtifactsTabComponent, MasterStemsTabComponent],
  providers: [MasterDetailStore, MasterPlayback, MasterArtifacts, MasterStemJobs, CoverArtEditor],
  templateUrl: './master-detail.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MasterDetailComponent {
  private readonly stemJobs = inject(MasterStemJobs);
  private readonly context = inject(ContextService);
  private readonly confirmer = inject(ConfirmService);
  private readonly dialogs = inject(MasterDialogs);
  private readonly router = inject(Router);
  protected readonly store = inject(MasterDetailStore);
  protected readonly playback = inject(MasterPlayback);
  protected readonly cover = inject(CoverArtEditor);

  protected readonly metadata = computed(() => metadataRows(this.store.master()));
  protected readonly statusIcon = masterStatusIcon;

  constructor() {
    onRouteId((id) => {
      this.playback.stop();
      this.store.open(id);
      this.stemJobs.open(id);
    });
  }

  protected back(): void {
    void this.router.navigate(['/masters']);
  }

  // Edit, delete, cover

  protected async edit(): Promise<void> {
    const master = this.store.master();
    if (!master) return;
    const result = await this.dialogs.masterForm({ mode: 'edit', workspaceId: this.context.selectedWorkspaceId() ?? '', master });
    if (result.cancelled || !('update' in result) || master.id !== this.store.id()) return;
    if (await this.store.act(MASTER_TEXTS.updateFailed, () => this.store.api.update(master.id, result.update), MASTER_TEXTS.updated)) {
      void this.store.load();
    }
  }

  protected async remove(): Promise<void> {
    const master = this.store.master();
    if (!master) return;
    if (!(await this.confirmer.confirm(`Delete "${master.title}"? This action moves the master to trash.`))) return;
    if (await this.store.act(MASTER_TEXTS.deleteFailed, () => this.store.api.delete(master.id), MASTER_TEXTS.deleted)) {
      void this.router.navigate(['/masters']);
    }
  }

  protected async chooseCover(): Promise<void> {
    const master = this.store.master();
    if (!master) return;
    const request = { mode: 'master' as const, title: master.title, artifacts: coverChoices(this.store.artifacts()) };
    if (await this.cover.choose(this.coverStore(master.id), request, () => master.id === this.store.id())) void this.store.load();
  }

  protected async removeCover(): Promise<void> {
    const id = this.store.id();
    if (id && (await this.cover.remove(this.coverStore(id)))) void this.store.load();
  }

  private coverStore(id: string): CoverStore {
    return {
      where: 'MasterDetail',
      set: (fileId) => this.store.api.addArtifact(id, { fileId, artifactType: 'cover_art', label: 'Cover Art' }),
      clear: () => this.store.api.update(id, { coverFileId: null }),
    };
  }
}
