import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { masterArtifactIcon } from '../masters/master';
import { ToastService } from '../overlays/toast-service';
import { PixelIcon } from '../shared/icon';
import { ContextService } from '../workspace/context-service';
import { formatSlug } from './art-types';
import { ProjectArtifact } from './project';
import { DETAIL_TEXTS, ProjectDetailStore } from './project-detail-store';
import { ProjectDialogs } from './project-dialogs';

export function projectArtifactIcon(type: string): string {
  return ({ file: 'insert_drive_file', spark: 'lightbulb', veldoc: 'description', link: 'link' } as Record<string, string>)[type] ?? 'attach_file';
}

/** The Artifacts tab of the project screen: the project's own files and those of its linked masters. */
@Component({
  selector: 'velmora-project-artifacts-tab',
  imports: [PixelIcon],
  templateUrl: './project-artifacts-tab.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectArtifactsTabComponent {
  private readonly store = inject(ProjectDetailStore);
  private readonly context = inject(ContextService);
  private readonly toasts = inject(ToastService);
  private readonly dialogs = inject(ProjectDialogs);

  protected readonly canUpdate = this.store.canUpdate;
  protected readonly artifacts = this.store.artifacts;
  protected readonly masterArtifacts = this.store.masterArtifacts;
  protected readonly artifactsLoading = this.store.artifactsLoading;
  protected readonly masterArtifactsLoading = this.store.masterArtifactsLoading;
  protected readonly masters = this.store.masters;
  protected readonly slug = formatSlug;
  protected readonly artifactIcon = projectArtifactIcon;
  protected readonly masterIcon = masterArtifactIcon;

  protected async addArtifact(): Promise<void> {
    const id = this.store.id();
    const workspaceId = this.context.selectedWorkspaceId();
    if (!id) return;
    if (!workspaceId) {
      this.toasts.error(DETAIL_TEXTS.noWorkspace);
      return;
    }
    const result = await this.dialogs.addArtifact({ workspaceId, attached: (this.artifacts() ?? []).map((a) => a.referenceId) });
    if (!result || id !== this.store.id()) return;
    if (
      await this.store.act(
        DETAIL_TEXTS.artifactAddFailed,
        () => this.store.api.addArtifact(id, { referenceId: result.referenceId, artifactType: 'file', label: result.label }),
        DETAIL_TEXTS.artifactAdded,
      )
    ) {
      void this.store.loadArtifacts();
    }
  }

  protected async removeArtifact(artifact: ProjectArtifact): Promise<void> {
    const id = this.store.id();
    if (!id) return;
    if (await this.store.act(DETAIL_TEXTS.artifactRemoveFailed, () => this.store.api.removeArtifact(id, artifact.id), DETAIL_TEXTS.artifactRemoved)) {
      this.artifacts.update((list) => (list ?? []).filter((a) => a.id !== artifact.id));
    }
  }
}
