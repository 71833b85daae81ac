import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { ActivatedRoute, Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { ToastService } from '../overlays/toast-service';
import { formatFullDate, isCalendarDay } from '../shared/calendar-day';
import { PixelIcon } from '../shared/icon';
import { Spark } from '../spark-model/spark';
import { SparksService } from '../sparks/sparks-service';
import { ContextService } from '../workspace/context-service';
import { NoWorkspaceComponent } from '../workspace/no-workspace';
import { ART_TYPES, TITLE_MAX, artTypeIcon, artTypeLabel, creativePathsOf, formatSlug, isArtType, isValidTitle, phasesOf } from './art-types';
import { NewProject, VelmoraProjectsService } from './projects-service';

export const CREATE_TEXTS = {
  created: 'Project created successfully',
  createFailed: 'Failed to create project',
} as const;

export const STEPS = ['Art Type', 'Basic Info', 'Details', 'Review'] as const;

/** The step the page opens on: the second when the query names a known art type, else the first. */
export function startStep(artType: string | null | undefined): number {
  return isArtType(artType) ? 1 : 0;
}

/** The four-step creation of a project, optionally from a spark or as a sub-project. */
@Component({
  selector: 'velmora-project-create',
  imports: [NoWorkspaceComponent, PixelIcon],
  templateUrl: './project-create.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ProjectCreateComponent {
  private readonly api = inject(VelmoraProjectsService);
  private readonly sparks = inject(SparksService);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly router = inject(Router);
  private readonly route = inject(ActivatedRoute);

  protected readonly steps = STEPS;
  protected readonly types = ART_TYPES;
  protected readonly titleMax = TITLE_MAX;
  protected readonly step = signal(0);
  protected readonly artType = signal<string>('');
  protected readonly title = signal('');
  protected readonly description = signal('');
  protected readonly creativePath = signal('');
  protected readonly releaseDate = signal('');
  protected readonly spark = signal<Spark | null>(null);
  protected readonly sending = signal(false);
  private readonly sparkId: string | null;
  private readonly parentId: string | null;

  protected readonly workspaceId = this.context.selectedWorkspaceId;
  protected readonly canCreate = computed(() => this.permissions.can('create', 'Project'));
  protected readonly titleValid = computed(() => isValidTitle(this.title()));
  protected readonly phases = computed(() => phasesOf(this.artType()));
  protected readonly paths = computed(() => creativePathsOf(this.artType()));
  protected readonly typeLabel = computed(() => artTypeLabel(this.artType()));
  protected readonly typeIcon = computed(() => artTypeIcon(this.artType()));
  protected readonly releaseText = computed(() => formatFullDate(this.releaseDate()));
  protected readonly canSubmit = computed(() => !!this.artType() && this.titleValid() && this.canCreate() && !this.sending());
  protected readonly slug = formatSlug;

  constructor() {
    const query = this.route.snapshot.queryParamMap;
    this.sparkId = query.get('sparkId');
    this.parentId = query.get('parentId');
    const type = query.get('artType');
    if (isArtType(type)) {
      this.artType.set(type);
      this.step.set(startStep(type));
    }
    if (this.sparkId) void this.loadSpark(this.sparkId);
  }

  protected chooseType(type: string): void {
    this.artType.set(type);
    this.creativePath.set('');
  }

  protected next(): void {
    if (this.step() === 0 && !this.artType()) return;
    if (this.step() === 1 && !this.titleValid()) return;
    this.step.update((s) => Math.min(s + 1, STEPS.length - 1));
  }

  protected back(): void {
    this.step.update((s) => Math.max(0, s - 1));
  }

  protected cancel(): void {
    void this.router.navigate(['/projects']);
  }

  protected async create(): Promise<void> {
    const workspaceId = this.workspaceId();
    if (!this.artType() || !workspaceId || !this.titleValid() || !this.canCreate() || this.sending()) return;
    const description = this.description().trim();
    const date = this.releaseDate();
    const body: NewProject = {
      workspaceId,
      title: this.title().trim(),
      artType: this.artType(),
      ...(description ? { description } : {}),
      ...(this.creativePath() ? { creativePath: this.creativePath() } : {}),
      ...(isCalendarDay(date) ? { targetReleaseDate: date } : {}),
      ...(this.parentId ? { parentId: this.parentId } : {}),
      ...(this.sparkId ? { metadata: { sourceSparkId: this.sparkId } } : {}),
    };
    this.sending.set(true);
    let id: string;
    try {
      id = (await this.api.create(body)).id;
    } catch (e) {
      console.error('[ProjectCreate] Failed to create project:', errorText(e));
      this.toasts.error(CREATE_TEXTS.createFailed);
      this.sending.set(false);
      return;
    }
    this.toasts.success(CREATE_TEXTS.created);
    if (this.sparkId) {
      await this.api.linkSpark(id, this.sparkId).catch((e: unknown) => console.error('[ProjectCreate] Failed to link spark:', errorText(e)));
    }
    this.sending.set(false);
    void this.router.navigate(['/projects', id]);
  }

  private async loadSpark(id: string): Promise<void> {
    try {
      const spark = await this.sparks.get(id);
      this.spark.set(spark);
      this.title.set(spark.title ?? '');
      const content = spark.content;
      if (content && (content.type === 'markdown' || content.type === 'mixed')) this.description.set(content.text ?? '');
    } catch (e) {
      console.error('[ProjectCreate] Failed to load spark:', errorText(e));
    }
  }
}
