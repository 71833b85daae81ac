import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { ToastService } from '../overlays/toast-service';
import { formatShortDate } from '../shared/calendar-day';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { screenAction } from '../shared/screen-action';
import { PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { SortOrder, nextSort } from '../shared/sort-order';
import { ContextService } from '../workspace/context-service';
import { onWorkspace } from '../workspace/on-workspace';
import { NoWorkspaceComponent } from '../workspace/no-workspace';
import { ART_TYPES, artTypeIcon, artTypeLabel, formatSlug, phaseProgress, phasesOf, progressClass } from './art-types';
import { Project } from './project';
import { ProjectOrder, VelmoraProjectsService } from './projects-service';

export const PROJECTS_TEXTS = {
  loadFailed: 'Failed to load projects',
  deleted: 'Project deleted',
  deleteFailed: 'Failed to delete project',
} as const;

export const SORTS: readonly { value: ProjectOrder; label: string }[] = [
  { value: 'updatedAt', label: 'Updated' },
  { value: 'createdAt', label: 'Created' },
  { value: 'title', label: 'Title' },
];

/** The projects of the selected work space, by art type, phase and level, sorted and paged. */
@Component({
  selector: 'velmora-projects-list',
  imports: [NoWorkspaceComponent, PixelIcon, CoverArtThumbnailComponent],
  templateUrl: './projects-list.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectsListComponent {
  private readonly api = inject(VelmoraProjectsService);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly router = inject(Router);

  protected readonly types = ART_TYPES;
  protected readonly sorts = SORTS;
  protected readonly tab = signal<string>('');
  protected readonly phase = signal('');
  protected readonly search = signal('');
  protected readonly rootOnly = signal(false);
  protected readonly sort = signal<SortOrder<ProjectOrder>>({ orderBy: 'updatedAt', orderDir: 'desc' });
  protected readonly failed = signal(false);
  protected readonly list = new PagedList<Project>(
    (offset) =>
      this.api.list({
        workspaceId: this.workspaceId() ?? '',
        artType: this.tab() || undefined,
        phase: this.phase() || undefined,
        search: this.search() || undefined,
        parentId: this.rootOnly() ? 'null' : undefined,
        limit: PAGE_SIZE,
        offset: offset || undefined,
        orderBy: this.sort().orderBy,
        orderDir: this.sort().orderDir,
      }),
    (e) => {
      console.error('[ProjectsList] Failed to load projects:', errorText(e));
      this.failed.set(true);
      this.toasts.error(PROJECTS_TEXTS.loadFailed);
    },
    () => this.failed.set(false),
  );
  protected readonly workspaceId = this.context.selectedWorkspaceId;
  protected readonly tabPhases = computed(() => phasesOf(this.tab()));
  protected readonly tabLabel = computed(() => (this.tab() ? artTypeLabel(this.tab()) : ''));
  protected readonly filtered = computed(() => !!this.search() || !!this.phase());
  protected readonly canCreate = computed(() => this.permissions.can('create', 'Project'));
  protected readonly canUpdate = computed(() => this.permissions.can('update', 'Project'));
  protected readonly canDelete = computed(() => this.permissions.can('delete', 'Project'));
  protected readonly menuOpen = signal<string | null>(null);

  protected readonly slug = formatSlug;
  protected readonly icon = artTypeIcon;
  protected readonly label = artTypeLabel;
  protected readonly progress = (p: Project) => phaseProgress(p.artType, p.currentPhase);
  protected readonly progressClass = (p: Project) => progressClass(phaseProgress(p.artType, p.currentPhase));
  protected readonly date = (d: string | null | undefined) => formatShortDate(d);

  constructor() {
    onWorkspace(() => void this.list.goTo(1));
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'ProjectsList', failed, work, done);
  }

  protected reload(): Promise<void> {
    return this.workspaceId() ? this.list.load() : Promise.resolve();
  }

  private firstPage(): void {
    if (this.workspaceId()) void this.list.goTo(1);
  }

  protected chooseTab(type: string): void {
    this.tab.set(type);
    this.phase.set('');
    this.firstPage();
  }

  protected setSearch(text: string): void {
    this.search.set(text);
    this.firstPage();
  }

  protected setPhase(phase: string): void {
    this.phase.set(phase);
    this.firstPage();
  }

  protected toggleRoot(): void {
    this.rootOnly.update((v) => !v);
    this.firstPage();
  }

  protected sortBy(order: ProjectOrder): void {
    this.sort.set(nextSort(this.sort(), order));
    this.firstPage();
  }

  protected clearFilters(): void {
    this.search.set('');
    this.phase.set('');
    this.firstPage();
  }

  protected create(): void {
    void this.router.navigate(['/projects', 'new'], this.tab() ? { queryParams: { artType: this.tab() } } : {});
  }

  protected open(project: Project, event?: Event): void {
    event?.stopPropagation();
    this.menuOpen.set(null);
    void this.router.navigate(['/projects', project.id]);
  }

  protected toggleMenu(project: Project, event: Event): void {
    event.stopPropagation();
    this.menuOpen.update((id) => (id === project.id ? null : project.id));
  }

  protected async remove(project: Project, event: Event): Promise<void> {
    event.stopPropagation();
    this.menuOpen.set(null);
    if (!(await this.confirmer.confirm(`Delete "${project.title}"? This action cannot be undone.`))) return;
    if (await this.act(PROJECTS_TEXTS.deleteFailed, () => this.api.delete(project.id), PROJECTS_TEXTS.deleted)) {
      void this.reload();
    }
  }
}
