import { Dialog } from '@angular/cdk/dialog';
import { Injectable, inject } from '@angular/core';

import { openDialog } from '../shared/open-dialog';
import { MasterDialogData, MasterDialogResult, MasterFormDialogComponent } from './master-form-dialog';
import { StemSelectionResult } from './stem-selection';
import { StemSelectionData, StemSelectionDialogComponent } from './stem-selection-dialog';
import { StemSourceData, StemSourceDialogComponent } from './stem-source-dialog';

/** Opens the dialogs of the master screens; each answers its result, null (or cancelled) when closed without one. */
@Injectable({ providedIn: 'root' })
export class MasterDialogs {
  private readonly dialog = inject(Dialog);

  stemSource(data: StemSourceData): Promise<string | null> {
    return openDialog(this.dialog, StemSourceDialogComponent, data, '580px', 'Select Source Audio');
  }

  stemSelection(data: StemSelectionData): Promise<StemSelectionResult | null> {
    return openDialog(this.dialog, StemSelectionDialogComponent, data, '560px', 'Stem Separation');
  }

  async masterForm(data: MasterDialogData): Promise<MasterDialogResult> {
    return (await openDialog<MasterDialogResult>(this.dialog, MasterFormDialogComponent, data, '600px', 'Master')) ?? { cancelled: true };
  }
}
