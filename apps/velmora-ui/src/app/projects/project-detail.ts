import { ChangeDetectionStrategy, Component, DestroyRef, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { CoverArtPicker } from '../cover-art/cover-art-picker';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { Master, MasterArtifact, masterArtifactIcon } from '../masters/master';
import { MastersService } from '../masters/masters-service';
import { ToastService } from '../overlays/toast-service';
import { formatShortDate } from '../shared/calendar-day';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { screenAction } from '../shared/screen-action';
import { LatestRequest } from '../shared/latest-request';
import { onRouteId } from '../shared/route-id';
import { Spark } from '../spark-model/spark';
import { SparksService } from '../sparks/sparks-service';
import { ContextService } from '../workspace/context-service';
import { artTypeIcon, artTypeLabel, formatSlug, phasesOf, progressClass } from './art-types';
import { VelmoraProjectTasksService } from './project-tasks-service';
import { ProjectAncestor, ProjectArtifact, ProjectDetail, ProjectTask } from './project';
import { ProjectDialogs } from './project-dialogs';
import { VelmoraProjectsService } from './projects-service';

export const DETAIL_TABS = ['overview', 'sub-projects', 'masters', 'tasks', 'artifacts', 'sparks'] as const;
export type DetailTab = (typeof DETAIL_TABS)[number];

export const SEARCH_DELAY_MS = 300;

export const DETAIL_TEXTS = {
  advanceFailed: 'Failed to advance phase',
  setPhaseFailed: 'Failed to set phase',
  linkFailed: 'Failed to link master',
  unlinkFailed: 'Failed to unlink master',
  taskAdded: 'Task added',
  taskAddFailed: 'Failed to add task',
  taskUpdateFailed: 'Failed to update task',
  taskDeleted: 'Task deleted',
  taskDeleteFailed: 'Failed to delete task',
  artifactAdded: 'Artifact added',
  artifactAddFailed: 'Failed to add artifact',
  artifactRemoved: 'Artifact removed',
  artifactRemoveFailed: 'Failed to remove artifact',
  noWorkspace: 'No active workspace',
  sparkUnlinked: 'Spark unlinked',
  sparkUnlinkFailed: 'Failed to unlink spark',
  coverUpdated: 'Cover art updated',
  coverFailed: 'Failed to set cover art',
  coverRemoved: 'Cover art removed',
  coverRemoveFailed: 'Failed to remove cover art',
  deleted: 'Project deleted',
  deleteFailed: 'Failed to delete project',
} as const;

/** Phase progress on the detail page: (position + 1) over the count, in percent; 0 when the phase is not found. */
export function detailProgress(type: string | null | undefined, phase: string | null | undefined): number {
  const phases = phasesOf(type);
  const at = phase ? phases.indexOf(phase) : -1;
  return at < 0 ? 0 : Math.round(((at + 1) / phases.length) * 100);
}

export function taskStatusIcon(status: string): string {
  return ({ done: 'check_circle', in_progress: 'pending', cancelled: 'cancel' } as Record<string, string>)[status] ?? 'radio_button_unchecked';
}

export function projectArtifactIcon(type: string): string {
  return ({ file: 'insert_drive_file', spark: 'lightbulb', veldoc: 'description', link: 'link' } as Record<string, string>)[type] ?? 'attach_file';
}

export function tabOfFragment(fragment: string | null | undefined): DetailTab | null {
  return DETAIL_TABS.find((t) => t === fragment) ?? null;
}

/** The search text worth sending: at least 2 characters once trimmed, else null (and the results cleared). */
export function masterSearchText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed.length >= 2 ? trimmed : null;
}

interface MasterArtifacts {
  readonly master: Master;
  readonly artifacts: readonly MasterArtifact[];
}

/**
 * One project: header with cover and phase, and the tabs overview,
 * sub-projects, masters, tasks, artifacts and sparks. Everything is reset and
 * loaded again when the route's id changes; replies for an earlier id are dropped.
 */
@Component({
  selector: 'velmora-project-detail',
  imports: [PixelIcon, CoverArtThumbnailComponent],
  templateUrl: './project-detail.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectDetailComponent {
  private readonly api = inject(VelmoraProjectsService);
  private readonly tasksApi = inject(VelmoraProjectTasksService);
  private readonly mastersApi = inject(MastersService);
  private readonly sparksApi = inject(SparksService);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly dialogs = inject(ProjectDialogs);
  private readonly coverArt = inject(CoverArtPicker);
  private readonly router = inject(Router);

  protected readonly tabs = DETAIL_TABS;
  protected readonly id = signal<string | null>(null);
  protected readonly project = signal<ProjectDetail | null>(null);
  protected readonly loading = signal(true);
  protected readonly failed = signal(false);
  protected readonly ancestors = signal<readonly ProjectAncestor[]>([]);
  protected readonly tasks = signal<readonly ProjectTask[]>([]);
  protected readonly sparks = signal<readonly Spark[]>([]);
  protected readonly masters = signal<readonly Master[]>([]);
  protected readonly mastersTotal = signal(0);
  protected readonly artifacts = signal<readonly ProjectArtifact[] | null>(null);
  protected readonly masterArtifacts = signal<readonly MasterArtifacts[] | null>(null);
  protected readonly artifactsLoading = signal(false);
  protected readonly masterArtifactsLoading = signal(false);
  protected readonly tab = signal<DetailTab>('overview');
  protected readonly taskFormOpen = signal(false);
  protected readonly taskTitle = signal('');
  protected readonly taskPhase = signal('');
  protected readonly addingTask = signal(false);
  protected readonly searchOpen = signal(false);
  protected readonly searchText = signal('');
  protected readonly results = signal<readonly Master[]>([]);
  protected readonly phaseBusy = signal(false);
  protected readonly coverBusy = signal(false);
  protected readonly statusMenu = signal<string | null>(null);

  protected readonly canUpdate = computed(() => this.permissions.can('update', 'Project'));
  protected readonly canDelete = computed(() => this.permissions.can('delete', 'Project'));
  protected readonly canCreate = computed(() => this.permissions.can('create', 'Project'));
  protected readonly phases = computed(() => phasesOf(this.project()?.artType));
  protected readonly phaseAt = computed(() => this.phases().indexOf(this.project()?.currentPhase ?? ''));
  protected readonly nextPhase = computed(() => (this.phaseAt() >= 0 ? (this.phases()[this.phaseAt() + 1] ?? null) : null));
  protected readonly onLastPhase = computed(() => this.phaseAt() >= 0 && this.phaseAt() === this.phases().length - 1);
  protected readonly progress = computed(() => detailProgress(this.project()?.artType, this.project()?.currentPhase));
  protected readonly progressClass = computed(() => progressClass(this.progress()));
  protected readonly children = computed(() => this.project()?.children ?? []);
  protected readonly doneCount = computed(() => this.tasks().filter((t) => t.status === 'done').length);
  protected readonly todoCount = computed(() => this.tasks().filter((t) => t.status === 'todo').length);
  protected readonly inProgressCount = computed(() => this.tasks().filter((t) => t.status === 'in_progress').length);

  protected readonly slug = formatSlug;
  protected readonly typeIcon = artTypeIcon;
  protected readonly typeLabel = artTypeLabel;
  protected readonly date = (d: string | null | undefined) => formatShortDate(d);
  protected readonly taskIcon = taskStatusIcon;
  protected readonly artifactIcon = projectArtifactIcon;
  protected readonly masterIcon = masterArtifactIcon;
  protected readonly artistAlbum = (m: Master) => [m.musicMetadata?.artist, m.musicMetadata?.album].filter((x) => !!x).join(' · ');

  /** Bumped for each route id: replies for an older one are dropped. */
  private generation = 0;
  private readonly search = new LatestRequest();
  private searchTimer: ReturnType<typeof setTimeout> | null = null;
  private lastSearched: string | null = null;

  constructor() {
    onRouteId((id) => this.open(id));
    inject(DestroyRef).onDestroy(() => this.clearSearchTimer());
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'ProjectDetail', failed, work, done);
  }

  private open(id: string | null): void {
    this.generation++;
    this.clearSearchTimer();
    this.search.begin();
    this.id.set(id);
    this.project.set(null);
    this.ancestors.set([]);
    this.tasks.set([]);
    this.sparks.set([]);
    this.masters.set([]);
    this.mastersTotal.set(0);
    this.artifacts.set(null);
    this.masterArtifacts.set(null);
    this.artifactsLoading.set(false);
    this.masterArtifactsLoading.set(false);
    this.taskFormOpen.set(false);
    this.taskTitle.set('');
    this.taskPhase.set('');
    this.searchOpen.set(false);
    this.searchText.set('');
    this.results.set([]);
    this.lastSearched = null;
    this.failed.set(false);
    this.tab.set(tabOfFragment(this.router.parseUrl(this.router.url).fragment) ?? 'overview');
    if (!id) {
      this.loading.set(false);
      this.failed.set(true);
      return;
    }
    void this.loadProject(true);
    void this.loadTasks();
    void this.loadAncestors();
  }

  /** Runs `work` for the current id; its result is dropped when the id changed meanwhile. */
  private async current<T>(work: (id: string) => Promise<T>): Promise<{ value: T } | null> {
    const id = this.id();
    const generation = this.generation;
    if (!id) return null;
    const value = await work(id);
    return generation === this.generation ? { value } : null;
  }

  private async loadProject(first = false): Promise<void> {
    const id = this.id();
    const generation = this.generation;
    if (!id) return;
    if (first) this.loading.set(true);
    try {
      const project = await this.api.get(id);
      if (generation !== this.generation) return;
      this.project.set(project);
      this.loading.set(false);
      void this.loadSparks(project);
      if (first) void this.loadMasters();
      if (this.tab() === 'artifacts') this.loadArtifactsOnce();
    } catch (e) {
      if (generation !== this.generation) return;
      console.error('[ProjectDetail] Failed to load project:', errorText(e));
      if (first) {
        this.loading.set(false);
        this.failed.set(true);
      }
    }
  }

  private async loadSparks(project: ProjectDetail): Promise<void> {
    const links = project.sparks ?? [];
    const generation = this.generation;
    const found = await Promise.all(links.map((l) => this.sparksApi.get(l.sparkId).catch(() => null)));
    if (generation === this.generation) this.sparks.set(found.filter((s): s is Spark => s !== null));
  }

  private async loadTasks(): Promise<void> {
    try {
      const reply = await this.current((id) => this.tasksApi.list(id, 100));
      if (reply) this.tasks.set(reply.value);
    } catch (e) {
      console.error('[ProjectDetail] Failed to load tasks:', errorText(e));
    }
  }

  private async loadAncestors(): Promise<void> {
    try {
      const reply = await this.current((id) => this.api.ancestors(id));
      if (reply) this.ancestors.set(reply.value);
    } catch (e) {
      console.error('[ProjectDetail] Failed to load ancestors:', errorText(e));
    }
  }

  private async loadMasters(): Promise<void> {
    const recursive = (this.project()?.children?.length ?? 0) > 0;
    try {
      const reply = await this.current((id) => this.api.masters(id, 200, recursive));
      if (!reply) return;
      this.masters.set(reply.value?.data ?? []);
      this.mastersTotal.set(reply.value?.total ?? 0);
      if (this.tab() === 'artifacts') this.loadArtifactsOnce();
    } catch (e) {
      console.error('[ProjectDetail] Failed to load masters:', errorText(e));
    }
  }

  protected selectTab(tab: DetailTab): void {
    this.tab.set(tab);
    void this.router.navigate([], { fragment: tab, replaceUrl: true, queryParamsHandling: 'preserve' });
    if (tab === 'artifacts') this.loadArtifactsOnce();
  }

  private loadArtifactsOnce(): void {
    if (this.artifacts() === null && !this.artifactsLoading()) void this.loadArtifacts();
    if (this.masterArtifacts() === null && this.masters().length > 0 && !this.masterArtifactsLoading()) void this.loadMasterArtifacts();
  }

  private async loadArtifacts(): Promise<void> {
    this.artifactsLoading.set(true);
    try {
      const reply = await this.current((id) => this.api.artifacts(id));
      if (reply) this.artifacts.set(reply.value);
    } catch (e) {
      console.error('[ProjectDetail] Failed to load artifacts:', errorText(e));
      this.artifacts.set([]);
    }
    this.artifactsLoading.set(false);
  }

  private async loadMasterArtifacts(): Promise<void> {
    this.masterArtifactsLoading.set(true);
    const generation = this.generation;
    const groups = await Promise.all(
      this.masters().map((master) =>
        this.mastersApi
          .artifacts(master.id)
          .then((artifacts) => ({ master, artifacts }))
          .catch(() => ({ master, artifacts: [] as readonly MasterArtifact[] })),
      ),
    );
    if (generation !== this.generation) return;
    this.masterArtifacts.set(groups.filter((g) => g.artifacts.length > 0));
    this.masterArtifactsLoading.set(false);
  }

  // Navigation

  protected back(): void {
    void this.router.navigate(['/projects']);
  }

  protected openProject(id: string): void {
    void this.router.navigate(['/projects', id]);
  }

  protected openMaster(id: string): void {
    void this.router.navigate(['/masters', id]);
  }

  protected createSubProject(): void {
    const id = this.id();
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
    const id = this.id();
    if (!id || !this.canUpdate() || this.phaseBusy()) return;
    this.phaseBusy.set(true);
    try {
      await this.api.setPhase(id, phase);
      await this.loadProject();
      this.toasts.success(`Moved to ${formatSlug(phase)}`);
    } catch (e) {
      console.error('[ProjectDetail] Failed to change phase:', errorText(e));
      this.toasts.error(failText);
    }
    this.phaseBusy.set(false);
  }

  // Masters

  protected toggleSearch(): void {
    this.searchOpen.update((v) => !v);
    this.searchText.set('');
    this.results.set([]);
    this.lastSearched = null;
    this.clearSearchTimer();
  }

  protected typeSearch(text: string): void {
    this.searchText.set(text);
    this.clearSearchTimer();
    const query = masterSearchText(text);
    if (query === null) {
      this.search.begin();
      this.results.set([]);
      this.lastSearched = null;
      return;
    }
    this.searchTimer = setTimeout(() => {
      this.searchTimer = null;
      if (query !== this.lastSearched) void this.runSearch(query);
    }, SEARCH_DELAY_MS);
  }

  private async runSearch(query: string): Promise<void> {
    this.lastSearched = query;
    const ticket = this.search.begin();
    try {
      const reply = await this.mastersApi.list({ workspaceId: this.context.selectedWorkspaceId() ?? undefined, search: query, limit: 20 });
      if (!this.search.isLatest(ticket)) return;
      const id = this.id();
      this.results.set((reply?.data ?? []).filter((m) => m.projectId !== id));
    } catch (e) {
      if (this.search.isLatest(ticket)) console.error('[ProjectDetail] Master search failed:', errorText(e));
    }
  }

  protected async link(master: Master): Promise<void> {
    const id = this.id();
    if (!id) return;
    if (await this.act(DETAIL_TEXTS.linkFailed, () => this.mastersApi.update(master.id, { projectId: id }), `Linked "${master.title}"`)) {
      this.searchOpen.set(false);
      this.searchText.set('');
      this.results.set([]);
      void this.loadMasters();
      void this.loadProject();
    }
  }

  protected async unlink(master: Master, event: Event): Promise<void> {
    event.stopPropagation();
    if (await this.act(DETAIL_TEXTS.unlinkFailed, () => this.mastersApi.update(master.id, { projectId: null }), `Unlinked "${master.title}"`)) {
      void this.loadMasters();
      void this.loadProject();
    }
  }

  protected isLinkedElsewhere(master: Master): boolean {
    return !!master.projectId && master.projectId !== this.id();
  }

  // Tasks

  protected toggleTaskForm(): void {
    this.taskFormOpen.update((v) => !v);
    this.taskTitle.set('');
    this.taskPhase.set('');
  }

  protected async addTask(): Promise<void> {
    const id = this.id();
    const title = this.taskTitle().trim();
    if (!id || !title || this.addingTask()) return;
    this.addingTask.set(true);
    if (await this.act(DETAIL_TEXTS.taskAddFailed, () => this.tasksApi.create(id, title, this.taskPhase() || null), DETAIL_TEXTS.taskAdded)) {
      this.taskFormOpen.set(false);
      this.taskTitle.set('');
      this.taskPhase.set('');
      void this.loadTasks();
    }
    this.addingTask.set(false);
  }

  protected async setTaskStatus(task: ProjectTask, status: string): Promise<void> {
    this.statusMenu.set(null);
    const id = this.id();
    if (!id || task.status === status) return;
    if (await this.act(DETAIL_TEXTS.taskUpdateFailed, () => this.tasksApi.setStatus(id, task.id, status))) void this.loadTasks();
  }

  protected async deleteTask(task: ProjectTask): Promise<void> {
    const id = this.id();
    if (!id) return;
    if (await this.act(DETAIL_TEXTS.taskDeleteFailed, () => this.tasksApi.delete(id, task.id), DETAIL_TEXTS.taskDeleted)) void this.loadTasks();
  }

  // Artifacts

  protected async addArtifact(): Promise<void> {
    const id = this.id();
    const workspaceId = this.context.selectedWorkspaceId();
    if (!id) return;
    if (!workspaceId) {
      this.toasts.error(DETAIL_TEXTS.noWorkspace);
      return;
    }
    const result = await this.dialogs.addArtifact({ workspaceId, attached: (this.artifacts() ?? []).map((a) => a.referenceId) });
    if (!result || id !== this.id()) return;
    if (await this.act(DETAIL_TEXTS.artifactAddFailed, () => this.api.addArtifact(id, { referenceId: result.referenceId, artifactType: 'file', label: result.label }), DETAIL_TEXTS.artifactAdded)) {
      void this.loadArtifacts();
    }
  }

  protected async removeArtifact(artifact: ProjectArtifact): Promise<void> {
    const id = this.id();
    if (!id) return;
    if (await this.act(DETAIL_TEXTS.artifactRemoveFailed, () => this.api.removeArtifact(id, artifact.id), DETAIL_TEXTS.artifactRemoved)) {
      this.artifacts.update((list) => (list ?? []).filter((a) => a.id !== artifact.id));
    }
  }

  // Sparks

  protected async unlinkSpark(spark: Spark): Promise<void> {
    const id = this.id();
    if (!id) return;
    if (await this.act(DETAIL_TEXTS.sparkUnlinkFailed, () => this.api.unlinkSpark(id, spark.id), DETAIL_TEXTS.sparkUnlinked)) void this.loadProject();
  }

  // Cover art

  protected async chooseCover(): Promise<void> {
    const project = this.project();
    const workspaceId = this.context.selectedWorkspaceId();
    if (!project || !this.canUpdate()) return;
    if (!workspaceId) {
      this.toasts.error(DETAIL_TEXTS.noWorkspace);
      return;
    }
    const covers = (this.masterArtifacts() ?? []).flatMap((g) =>
      g.artifacts
        .filter((a) => a.artifactType === 'cover_art' && !!a.fileId)
        .map((a) => ({ fileId: a.fileId!, label: a.label || a.artifactType, type: `${a.artifactType} (${g.master.title})` })),
    );
    const fileId = await this.coverArt.pick({
      mode: 'project',
      title: project.title,
      workspaceId,
      artifacts: covers,
      subProjects: (project.children ?? []).filter((c) => !!c.coverFileId).map((c) => ({ id: c.id, title: c.title, coverFileId: c.coverFileId })),
    });
    if (!fileId || project.id !== this.id()) return;
    await this.setCover(project.id, fileId, DETAIL_TEXTS.coverUpdated, DETAIL_TEXTS.coverFailed);
  }

  protected removeCover(): Promise<void> {
    const id = this.id();
    return id ? this.setCover(id, null, DETAIL_TEXTS.coverRemoved, DETAIL_TEXTS.coverRemoveFailed) : Promise.resolve();
  }

  private async setCover(id: string, fileId: string | null, done: string, failed: string): Promise<void> {
    this.coverBusy.set(true);
    if (await this.act(failed, () => this.api.update(id, { coverFileId: fileId }), done)) {
      void this.loadProject();
      if (this.artifacts() !== null) void this.loadArtifacts();
    }
    this.coverBusy.set(false);
  }

  // Delete

  protected async remove(): Promise<void> {
    const project = this.project();
    if (!project || !this.canDelete()) return;
    if (!(await this.confirmer.confirm(`Delete "${project.title}"? This cannot be undone.`))) return;
    if (await this.act(DETAIL_TEXTS.deleteFailed, () => this.api.delete(project.id), DETAIL_TEXTS.deleted)) {
      void this.router.navigate(['/projects']);
    }
  }

  private clearSearchTimer(): void {
    if (this.searchTimer !== null) clearTimeout(this.searchTimer);
    this.searchTimer = null;
  }
}
