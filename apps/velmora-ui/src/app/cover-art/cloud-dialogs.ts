import { Dialog } from '@angular/cdk/dialog';
import { Injectable, Type, inject } from '@angular/core';
import { firstValueFrom } from 'rxjs';

import { MasterDialogData, MasterDialogResult, MasterFormDialogComponent } from '../masters/master-form-dialog';
import { StemSelectionData, StemSelectionDialogComponent } from '../masters/stem-selection-dialog';
import { StemSelectionResult } from '../masters/stem-selection';
import { StemSourceData, StemSourceDialogComponent } from '../masters/stem-source-dialog';
import { AddArtifactData, AddArtifactDialogComponent, AddArtifactResult } from '../projects/add-artifact-dialog';
import { CoverArtPickerDialogComponent, CoverPickerData } from './cover-art-picker-dialog';

/** Opens the dialogs of the project and master screens; each answers its result, null (or cancelled) when closed without one. */
@Injectable({ providedIn: 'root' })
export class CloudDialogs {
  private readonly dialog = inject(Dialog);

  coverPicker(data: CoverPickerData): Promise<string | null> {
    return this.open(CoverArtPickerDialogComponent, data, '580px', 'Select Cover Art');
  }

  stemSource(data: StemSourceData): Promise<string | null> {
    return this.open(StemSourceDialogComponent, data, '580px', 'Select Source Audio');
  }

  stemSelection(data: StemSelectionData): Promise<StemSelectionResult | null> {
    return this.open(StemSelectionDialogComponent, data, '560px', 'Stem Separation');
  }

  async masterForm(data: MasterDialogData): Promise<MasterDialogResult> {
    return (await this.open<MasterDialogResult>(MasterFormDialogComponent, data, '600px', 'Master')) ?? { cancelled: true };
  }

  addArtifact(data: AddArtifactData): Promise<AddArtifactResult | null> {
    return this.open(AddArtifactDialogComponent, data, '580px', 'Add Artifact');
  }

  private async open<R>(component: Type<unknown>, data: unknown, width: string, ariaLabel: string): Promise<R | null> {
    const ref = this.dialog.open<R>(component, { data, width, maxWidth: '95vw', maxHeight: '90vh', ariaLabel });
    return (await firstValueFrom(ref.closed)) ?? null;
  }
}
