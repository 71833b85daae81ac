import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { errorText } from '../bridge/error-text';
import { CoverArtBoxComponent } from '../cover-art/cover-art-box';
import { CoverArtEditor, CoverStore, coverChoices } from '../cover-art/cover-art-editor';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { ToastService } from '../overlays/toast-service';
import { formatShortDate } from '../shared/calendar-day';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { onRouteId } from '../shared/route-id';
import { Spark } from '../spark-model/spark';
import { artTypeIcon, artTypeLabel, formatSlug, phasesOf, progressClass } from './art-types';
import { ProjectArtifactsTabComponent } from './project-artifacts-tab';
import { DETAIL_TEXTS, DetailTab, ProjectDetailStore } from './project-detail-store';
import { ProjectMasterLinks } from './project-master-links';
import { ProjectMastersTabComponent } from './project-masters-tab';
import { ProjectTasks } from './project-tasks';
import { ProjectTasksTabComponent } from './project-tasks-tab';

/** Phase progress on the detail page: (position + 1) over the count, in percent; 0 when the phase is not found. */
export function detailProgress(type: string | null | undefined, phase: string | null | undefined): number {
  const phases = phasesOf(type);
  const at = phase ? phases.indexOf(phase) : -1;
  return at < 0 ? 0 : Math.round(((at + 1) / phases.length) * 100);
}

/**
 * One project: header with cover and phase, and the tabs overview,
 * sub-projects, masters, tasks, artifacts and sparks. What it shows is held
 * by the screen's store, which resets and loads again when the route's id
 * changes; the tabs with actions of their own are child components.
 */
@Component({
  selector: 'velmora-project-detail',
  imports: [PixelIcon, CoverArtBoxComponent, CoverArtThumbnailComponent, ProjectMastersTabComponent, ProjectTasksTabComponent, ProjectArtifactsTabComponent],
  providers: [ProjectDetailStore, ProjectMasterLinks, ProjectTasks, CoverArtEditor],
  templateUrl: './project-detail.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectDetailComponent {
  private readonly store = inject(ProjectDetailStore);
  private readonly links = inject(ProjectMasterLinks);
  private readonly board = inject(ProjectTasks);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly router = inject(Router);
  protected readonly cover = inject(CoverArtEditor);

  protected readonly project = this.store.project;
  protected readonly loading = this.store.loading;
  protected readonly failed = this.store.failed;
  protected readonly ancestors = this.store.ancestors;
  protected readonly tasks = this.store.tasks;
  protected readonly sparks = this.store.sparks;
  protected readonly tab = this.store.tab;
  protected readonly phaseBusy = signal(false);

  protected readonly canUpdate = this.store.canUpdate;
  protected readonly canDelete = this.store.canDelete;
  protected readonly canCreate = this.store.canCreate;
  protected readonly phases = this.store.phases;
  protected readonly phaseAt = computed(() => this.phases().indexOf(this.project()?.currentPhase ?? ''));
  protected readonly nextPhase = computed(() => (this.phaseAt() >= 0 ? (this.phases()[this.phaseAt() + 1] ?? null) : null));
  protected readonly onLastPhase = computed(() => this.phaseAt() >= 0 && this.phaseAt() === this.phases().length - 1);
  protected readonly progress = computed(() => detailProgress(this.project()?.artType, this.project()?.currentPhase));
  protected readonly progressClass = computed(() => progressClass(this.progress()));
  protected readonly children = this.store.children;
  protected readonly doneCount = this.board.doneCount;

  protected readonly slug = formatSlug;
  protected readonly typeIcon = artTypeIcon;
  protected readonly typeLabel = artTypeLabel;
  protected readonly date = (d: string | null | undefined) => formatShortDate(d);

  constructor() {
    onRouteId((id) => {
      this.links.reset();
      this.board.reset();
      this.store.open(id);
    });
  }

  protected selectTab(tab: DetailTab): void {
    this.store.selectTab(tab);
  }

  // Navigation

  protected back(): void {
    void this.router.navigate(['/projects']);
  }

  protected openProject(id: string): void {
    void this.router.navigate(['/projects', id]);
  }

  protected createSubProject(): void {
    const id = this.store.id();
    if (id) void this.router.navigate(['/projects', 'new'], { queryParams: { parentId: id } });
  }

  // Phases

  protected advance(): Promise<void> {
    const next = this.nextPhase();
    if (!next) return Promise.resolve();
    return this.changePhase(next, DETAIL_TEXTS.advanceFailed);
  }

  protected setPhase(phase: string): Promise<void> {
    return this.changePhase(phase, DETAIL_TEXTS.setPhaseFailed);
  }

  private async changePhase(phase: string, failText: string): Promise<void> {
    const id = this.store.id();
    if (!id || !this.canUpdate() || this.phaseBusy()) return;
    this.phaseBusy.set(true);
    try {
      await this.store.api.setPhase(id, phase);
      await this.store.loadProject();
      this.toasts.success(`Moved to ${formatSlug(phase)}`);
    } catch (e) {
      console.error('[ProjectDetail] Failed to change phase:', errorText(e));
      this.toasts.error(failText);
    }
    this.phaseBusy.set(false);
  }

  // Sparks

  protected async unlinkSpark(spark: Spark): Promise<void> {
    const id = this.store.id();
    if (!id) return;
    if (await this.store.act(DETAIL_TEXTS.sparkUnlinkFailed, () => this.store.api.unlinkSpark(id, spark.id), DETAIL_TEXTS.sparkUnlinked)) {
      void this.store.loadProject();
    }
  }

  // Cover art

  protected async chooseCover(): Promise<void> {
    const project = this.project();
    if (!project || !this.canUpdate()) return;
    const covers = (this.store.masterArtifacts() ?? []).flatMap((g) => coverChoices(g.artifacts, (a) => `${a.artifactType} (${g.master.title})`));
    const request = {
      mode: 'project' as const,
      title: project.title,
      artifacts: covers,
      subProjects: (project.children ?? []).filter((c) => !!c.coverFileId).map((c) => ({ id: c.id, title: c.title, coverFileId: c.coverFileId })),
    };
    if (await this.cover.choose(this.coverStore(project.id), request, () => project.id === this.store.id())) this.reloadAfterCover();
  }

  protected async removeCover(): Promise<void> {
    const id = this.store.id();
    if (id && (await this.cover.remove(this.coverStore(id)))) this.reloadAfterCover();
  }

  private coverStore(id: string): CoverStore {
    return {
      where: 'ProjectDetail',
      set: (fileId) => this.store.api.update(id, { coverFileId: fileId }),
      clear: () => this.store.api.update(id, { coverFileId: null }),
    };
  }

  private reloadAfterCover(): void {
    void this.store.loadProject();
    if (this.store.artifacts() !== null) void this.store.loadArtifacts();
  }

  // Delete

  protected async remove(): Promise<void> {
    const project = this.project();
    if (!project || !this.canDelete()) return;
    if (!(await this.confirmer.confirm(`Delete "${project.title}"? This cannot be undone.`))) return;
    if (await this.store.act(DETAIL_TEXTS.deleteFailed, () => this.store.api.delete(project.id), DETAIL_TEXTS.deleted)) {
      void this.router.navigate(['/projects']);
    }
  }
}
