import { Injectable, computed, signal } from '@angular/core';

import { UploadChanges, UploadEntry, isActive } from './upload-entry';

/** The uploads of the whole interface; kept while the user moves between screens. */
@Injectable({ providedIn: 'root' })
export class UploadState {
  private readonly list = signal<readonly UploadEntry[]>([]);

  readonly entries = this.list.asReadonly();
  readonly active = computed(() => this.list().filter(isActive));
  readonly completed = computed(() => this.list().filter((e) => e.status === 'completed'));
  readonly failed = computed(() => this.list().filter((e) => e.status === 'failed'));
  readonly resumable = computed(() => this.list().filter((e) => e.status === 'interrupted' && e.canResume));
  /** The mean progress of the active entries, rounded; 0 when none is active. */
  readonly overallProgress = computed(() => {
    const active = this.active();
    if (active.length === 0) return 0;
    return Math.round(active.reduce((sum, e) => sum + e.progress, 0) / active.length);
  });

  add(entry: UploadEntry): void {
    this.list.update((list) => [...list, entry]);
  }

  /** Merges `changes` into the entry with `id`; nothing when it is gone. */
  update(id: string, changes: UploadChanges): void {
    this.list.update((list) => list.map((e) => (e.id === id ? { ...e, ...changes } : e)));
  }

  remove(id: string): void {
    this.list.update((list) => list.filter((e) => e.id !== id));
  }

  find(id: string): UploadEntry | undefined {
    return this.list().find((e) => e.id === id);
  }

  /** Removes every completed, failed and cancelled entry. */
  clearCompleted(): void {
    this.list.update((list) => list.filter((e) => !['completed', 'failed', 'cancelled'].includes(e.status)));
  }
}
