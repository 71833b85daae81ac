import { Injectable, computed, inject, signal } from '@angular/core';

import { ProjectTask } from './project';
import { DETAIL_TEXTS, ProjectDetailStore } from './project-detail-store';

export function taskStatusIcon(status: string): string {
  return ({ done: 'check_circle', in_progress: 'pending', cancelled: 'cancel' } as Record<string, string>)[status] ?? 'radio_button_unchecked';
}

/**
 * The tasks of the open project: the counts by status, the new-task form
 * (kept while another tab is open) and the task actions.
 */
@Injectable()
export class ProjectTasks {
  private readonly store = inject(ProjectDetailStore);

  readonly formOpen = signal(false);
  readonly title = signal('');
  readonly phase = signal('');
  readonly adding = signal(false);
  readonly statusMenu = signal<string | null>(null);

  readonly doneCount = computed(() => this.store.tasks().filter((t) => t.status === 'done').length);
  readonly todoCount = computed(() => this.store.tasks().filter((t) => t.status === 'todo').length);
  readonly inProgressCount = computed(() => this.store.tasks().filter((t) => t.status === 'in_progress').length);

  /** Closes the form (another project opens). */
  reset(): void {
    this.formOpen.set(false);
    this.title.set('');
    this.phase.set('');
  }

  toggleForm(): void {
    this.formOpen.update((v) => !v);
    this.title.set('');
    this.phase.set('');
  }

  async add(): Promise<void> {
    const id = this.store.id();
    const title = this.title().trim();
    if (!id || !title || this.adding()) return;
    this.adding.set(true);
    if (await this.store.act(DETAIL_TEXTS.taskAddFailed, () => this.store.tasksApi.create(id, title, this.phase() || null), DETAIL_TEXTS.taskAdded)) {
      this.reset();
      void this.store.loadTasks();
    }
    this.adding.set(false);
  }

  async setStatus(task: ProjectTask, status: string): Promise<void> {
    this.statusMenu.set(null);
    const id = this.store.id();
    if (!id || task.status === status) return;
    if (await this.store.act(DETAIL_TEXTS.taskUpdateFailed, () => this.store.tasksApi.setStatus(id, task.id, status))) void this.store.loadTasks();
  }

  async delete(task: ProjectTask): Promise<void> {
    const id = this.store.id();
    if (!id) return;
    if (await this.store.act(DETAIL_TEXTS.taskDeleteFailed, () => this.store.tasksApi.delete(id, task.id), DETAIL_TEXTS.taskDeleted)) void this.store.loadTasks();
  }
}
