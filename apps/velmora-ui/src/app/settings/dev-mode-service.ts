import { Injectable, computed, signal } from '@angular/core';

/** Developer mode: eligible administrators may switch it on. */
@Injectable({ providedIn: 'root' })
export class DevModeService {
  readonly eligible = signal(false);
  readonly active = signal(false);
  readonly enabled = computed(() => this.eligible() && this.active());

  setEligible(eligible: boolean): void {
    this.eligible.set(eligible);
    if (!eligible) this.active.set(false);
  }
}
