import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { STEM_CHOICES } from './stem-job';
import { StemSelection, StemSelectionResult } from './stem-selection';

export interface StemSelectionData {
  readonly masterTitle: string;
  readonly existing: readonly string[];
}

/** Chooses the stems of a new job. Closes with {stems, force} or null. */
@Component({
  selector: 'pixel-stem-selection-dialog',
  imports: [PixelIcon],
  template: `
    <section class="vel-dialog" role="document">
      <h2><pixel-icon name="graphic_eq" size="small" /> Stem Separation </h2>
      <p class="lead"> Select stems to extract from <strong>{{ data.masterTitle }}</strong></p>
      <div class="presets">
        <button type="button" title="Vocals + Instrumental" (click)="selection.basic()"> Basic (2-stem) </button>
        <button type="button" title="All available stems" (click)="selection.all()"> Full Multi-stem </button>
        <button type="button" title="Clear all selections" (click)="selection.clear()">Clear</button>
      </div>
      <ul class="stems">
        @for (stem of choices; track stem.name) {
          <li [class.extracted]="selection.isExtracted(stem.name)">
            <label>
              <input type="checkbox" [checked]="selection.isSelected(stem.name)" (change)="selection.toggle(stem.name)" />
              <pixel-icon [name]="stem.icon" size="small" />
              <span class="name">{{ stem.label }}</span>
              <span class="muted">{{ stem.description }}</span>
              @if (selection.isExtracted(stem.name)) {
                <span class="badge">Already extracted</span>
              }
            </label>
          </li>
        }
      </ul>
      @if (data.existing.length) {
        <label class="force">
          <input type="checkbox" [checked]="selection.force()" (change)="selection.force.set($any($event.target).checked)" />
          Force re-extraction
          <span class="muted">Re-extract even if stems already exist for this master</span>
        </label>
      }
      <p class="count">{{ selection.countText() }}</p>
      <div class="vel-dialog-actions">
        <button type="button" (click)="ref.close(null)">Cancel</button>
        <button type="button" class="primary" [disabled]="!selection.canStart()" (click)="ref.close(selection.result())"> Start Separation </button>
      </div>
    </section>
  `,
  styleUrl: '../pickers/picker.css',
  styles: [
    `
      .presets { display: flex; gap: 6px; margin-bottom: 8px; }
      .stems { list-style: none; margin: 0; padding: 0; }
      .stems label { display: flex; gap: 8px; align-items: center; padding: 4px 0; }
      .extracted { opacity: 0.8; }
      .badge { font-size: 11px; padding: 1px 6px; border-radius: 8px; background: rgba(80, 200, 120, 0.2); }
      .force { display: flex; gap: 8px; align-items: center; margin-top: 8px; }
    `,
  ],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class StemSelectionDialogComponent {
  protected readonly data = inject<StemSelectionData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<StemSelectionResult | null>>(DialogRef);
  protected readonly selection = new StemSelection(this.data.existing);
  protected readonly choices = STEM_CHOICES;
}
