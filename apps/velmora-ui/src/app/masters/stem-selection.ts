import { computed, signal } from '@angular/core';

import { ALL_STEMS, BASIC_STEMS } from './stem-job';

export interface StemSelectionResult {
  readonly stems: readonly string[];
  readonly force: boolean;
}

/** The choice of stems for a new job: starts with vocals and instrumental, kept in the order chosen. */
export class StemSelection {
  readonly selected = signal<readonly string[]>(BASIC_STEMS);
  readonly force = signal(false);
  readonly canStart = computed(() => this.selected().length > 0);
  readonly countText = computed(() => `${this.selected().length} ${this.selected().length === 1 ? 'stem' : 'stems'} selected`);

  constructor(readonly existing: readonly string[] = []) {}

  isSelected(stem: string): boolean {
    return this.selected().includes(stem);
  }

  isExtracted(stem: string): boolean {
    return this.existing.includes(stem);
  }

  toggle(stem: string): void {
    this.selected.update((s) => (s.includes(stem) ? s.filter((x) => x !== stem) : [...s, stem]));
  }

  basic(): void {
    this.selected.set(BASIC_STEMS);
  }

  all(): void {
    this.selected.set(ALL_STEMS);
  }

  clear(): void {
    this.selected.set([]);
  }

  result(): StemSelectionResult | null {
    return this.canStart() ? { stems: this.selected(), force: this.existing.length > 0 && this.force() } : null;
  }
}
