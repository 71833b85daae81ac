import { Injectable, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { Master, MasterArtifact } from '../masters/master';
import { MastersService } from '../masters/masters-service';
import { ToastService } from '../overlays/toast-service';
import { LatestRequest } from '../shared/latest-request';
import { screenAction } from '../shared/screen-action';
import { Spark } from '../spark-model/spark';
import { SparksService } from '../sparks/sparks-service';
import { phasesOf } from './art-types';
import { ProjectAncestor, ProjectArtifact, ProjectDetail, ProjectTask } from './project';
import { VelmoraProjectTasksService } from './project-tasks-service';
import { VelmoraProjectsService } from './projects-service';

export const DETAIL_TABS = ['overview', 'sub-projects', 'masters', 'tasks', 'artifacts', 'sparks'] as const;
export type DetailTab = (typeof DETAIL_TABS)[number];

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
  deleted: 'Project deleted',
  deleteFailed: 'Failed to delete project',
} as const;

export function tabOfFragment(fragment: string | null | undefined): DetailTab | null {
  return DETAIL_TABS.find((t) => t === fragment) ?? null;
}

export interface MasterArtifacts {
  readonly master: Master;
  readonly artifacts: readonly MasterArtifact[];
}

/**
 * What the project screen shows of one project (the project, its ancestors,
 * tasks, sparks, masters and artifacts) and the open tab. Everything is reset
 * and loaded again for each route id; replies for an earlier id are dropped.
 * Lives as long as the screen.
 */
@Injectable()
export class ProjectDetailStore {
  readonly api = inject(VelmoraProjectsService);
  readonly tasksApi = inject(VelmoraProjectTasksService);
  readonly mastersApi = inject(MastersService);
  private readonly sparksApi = inject(SparksService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly router = inject(Router);

  readonly id = signal<string | null>(null);
  readonly project = signal<ProjectDetail | null>(null);
  readonly loading = signal(true);
  readonly failed = signal(false);
  readonly ancestors = signal<readonly ProjectAncestor[]>([]);
  readonly tasks = signal<readonly ProjectTask[]>([]);
  readonly sparks = signal<readonly Spark[]>([]);
  readonly masters = signal<readonly Master[]>([]);
  readonly mastersTotal = signal(0);
  readonly artifacts = signal<readonly ProjectArtifact[] | null>(null);
  readonly masterArtifacts = signal<readonly MasterArtifacts[] | null>(null);
  readonly artifactsLoading = signal(false);
  readonly masterArtifactsLoading = signal(false);
  readonly tab = signal<DetailTab>('overview');

  readonly canUpdate = computed(() => this.permissions.can('update', 'Project'));
  readonly canDelete = computed(() => this.permissions.can('delete', 'Project'));
  readonly canCreate = computed(() => this.permissions.can('create', 'Project'));
  readonly phases = computed(() => phasesOf(this.project()?.artType));
  readonly children = computed(() => this.project()?.children ?? []);

  /** One ticket per route id: replies for an older one are dropped. */
  private readonly opened = new LatestRequest();

  /** Runs one write of the screen: toasts `done` or `failed`, answers whether it succeeded. */
  act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'ProjectDetail', failed, work, done);
  }

  open(id: string | null): void {
    this.opened.begin();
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
    const ticket = this.opened.latest();
    if (!id) return null;
    const value = await work(id);
    return this.opened.isLatest(ticket) ? { value } : null;
  }

  async loadProject(first = false): Promise<void> {
    const id = this.id();
    const ticket = this.opened.latest();
    if (!id) return;
    if (first) this.loading.set(true);
    try {
      const project = await this.api.get(id);
      if (!this.opened.isLatest(ticket)) return;
      this.project.set(project);
      this.loading.set(false);
      void this.loadSparks(project);
      if (first) void this.loadMasters();
      if (this.tab() === 'artifacts') this.loadArtifactsOnce();
    } catch (e) {
      if (!this.opened.isLatest(ticket)) return;
      console.error('[ProjectDetail] Failed to load project:', errorText(e));
      if (first) {
        this.loading.set(false);
        this.failed.set(true);
      }
    }
  }

  private async loadSparks(project: ProjectDetail): Promise<void> {
    const links = project.sparks ?? [];
    const ticket = this.opened.latest();
    const found = await Promise.all(links.map((l) => this.sparksApi.get(l.sparkId).catch(() => null)));
    if (this.opened.isLatest(ticket)) this.sparks.set(found.filter((s): s is Spark => s !== null));
  }

  async loadTasks(): Promise<void> {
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

  async loadMasters(): Promise<void> {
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

  selectTab(tab: DetailTab): void {
    this.tab.set(tab);
    void this.router.navigate([], { fragment: tab, replaceUrl: true, queryParamsHandling: 'preserve' });
    if (tab === 'artifacts') this.loadArtifactsOnce();
  }

  private loadArtifactsOnce(): void {
    if (this.artifacts() === null && !this.artifactsLoading()) void this.loadArtifacts();
    if (this.masterArtifacts() === null && this.masters().length > 0 && !this.masterArtifactsLoading()) void this.loadMasterArtifacts();
  }

  async loadArtifacts(): Promise<void> {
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
    const ticket = this.opened.latest();
    const groups = await Promise.all(
      this.masters().map((master) =>
        this.mastersApi
          .artifacts(master.id)
          .then((artifacts) => ({ master, artifacts }))
          .catch(() => ({ master, artifacts: [] as readonly MasterArtifact[] })),
      ),
    );
    if (!this.opened.isLatest(ticket)) return;
    this.masterArtifacts.set(groups.filter((g) => g.artifacts.length > 0));
    this.masterArtifactsLoading.set(false);
  }
}
