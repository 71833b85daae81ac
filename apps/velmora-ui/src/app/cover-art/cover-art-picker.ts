import { Dialog } from '@angular/cdk/dialog';
import { Injectable, inject } from '@angular/core';

import { openDialog } from '../shared/open-dialog';
import { CoverArtPickerDialogComponent, CoverPickerData } from './cover-art-picker-dialog';

/** Opens the cover art picker of a master or project. */
@Injectable({ providedIn: 'root' })
export class CoverArtPicker {
  private readonly dialog = inject(Dialog);

  /** The chosen file's id; null when closed without a choice. */
  pick(data: CoverPickerData): Promise<string | null> {
    return openDialog(this.dialog, CoverArtPickerDialogComponent, data, '580px', 'Select Cover Art');
  }
}
