import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';

import { PixelIcon } from '../shared/icon';
import { MASTER_STATUSES, Master, MasterStatus } from './master';
import { MasterChanges, MasterFormFields, NewMaster, createRequest, updateRequest } from './master-form';

export interface MasterDialogData {
  readonly mode: 'create' | 'edit';
  readonly workspaceId: string;
  readonly master?: Master;
}

export type MasterDialogResult =
  | { readonly cancelled: true }
  | { readonly cancelled: false; readonly create: NewMaster }
  | { readonly cancelled: false; readonly update: MasterChanges };

/** Creates or edits a master: title, description, status (edit) and the music metadata. */
@Component({
  selector: 'pixel-master-form-dialog',
  imports: [PixelIcon, FormsModule],
  template: `
    <section class="vel-dialog" role="document">
      <h2><pixel-icon [name]="edit ? 'edit' : 'add'" size="small" /> {{ edit ? 'Edit Master' : 'Create Master' }}</h2>
      <div class="grid">
        <label class="wide">Title <input name="title" required [(ngModel)]="f.title" (ngModelChange)="touch()" /></label>
        <label class="wide">Description <textarea name="description" rows="3" [(ngModel)]="f.description"></textarea></label>
        @if (edit) {
          <label class="wide">Status
            <select name="status" [(ngModel)]="f.status">
              @for (s of statuses; track s.value) {
                <option [value]="s.value">{{ s.label }}</option>
              }
            </select>
          </label>
        }
        <h3 class="wide">Music Metadata</h3>
        <label>Artist <input name="artist" [(ngModel)]="f.artist" /></label>
        <label>Album <input name="album" [(ngModel)]="f.album" /></label>
        <label>Track Title <input name="trackTitle" [(ngModel)]="f.trackTitle" /></label>
        <label>Genre <input name="genre" [(ngModel)]="f.genre" /></label>
        <label>Year <input name="year" type="number" [(ngModel)]="f.year" /></label>
        <label>Track # <input name="trackNumber" type="number" [(ngModel)]="f.trackNumber" /></label>
        <label>BPM <input name="bpm" type="number" [(ngModel)]="f.bpm" /></label>
        <label>Key <input name="key" [(ngModel)]="f.key" /></label>
      </div>
      <div class="vel-dialog-actions">
        <button type="button" (click)="ref.close({ cancelled: true })">Cancel</button>
        <button type="button" class="primary" [disabled]="!valid()" (click)="save()">{{ edit ? 'Save Changes' : 'Create Master' }}</button>
      </div>
    </section>
  `,
  styles: `
    h2 { margin: 0 0 12px; font-size: 17px; display: flex; gap: 8px; align-items: center; }
    h3 { margin: 8px 0 0; font-size: 14px; }
    .grid { display: grid; grid-template-columns: 1fr 1fr; gap: 8px 12px; }
    .wide { grid-column: 1 / -1; }
    label { display: flex; flex-direction: column; gap: 2px; font-size: 12px; }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MasterFormDialogComponent {
  protected readonly data = inject<MasterDialogData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<MasterDialogResult>>(DialogRef);
  protected readonly edit = this.data.mode === 'edit';
  protected readonly statuses = MASTER_STATUSES;
  protected readonly f: { -readonly [K in keyof MasterFormFields]: MasterFormFields[K] } = fieldsOf(this.data.master);
  private readonly titleText = signal(this.f.title);
  protected readonly valid = computed(() => this.titleText().trim().length > 0);

  protected touch(): void {
    this.titleText.set(this.f.title);
  }

  protected save(): void {
    if (!this.valid()) return;
    this.ref.close(
      this.edit ? { cancelled: false, update: updateRequest(this.f) } : { cancelled: false, create: createRequest(this.data.workspaceId, this.f) },
    );
  }
}

function fieldsOf(master: Master | undefined): { -readonly [K in keyof MasterFormFields]: MasterFormFields[K] } {
  const m = master?.musicMetadata ?? {};
  return {
    title: master?.title ?? '',
    description: master?.description ?? '',
    status: (master?.status as MasterStatus) ?? 'draft',
    artist: m.artist ?? '',
    album: m.album ?? '',
    trackTitle: m.title ?? '',
    genre: m.genre ?? '',
    year: m.year ?? null,
    trackNumber: m.trackNumber ?? null,
    bpm: m.bpm ?? null,
    key: m.key ?? '',
  };
}
