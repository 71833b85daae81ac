import { Dialog } from '@angular/cdk/dialog';
import { Injectable, inject } from '@angular/core';

import { openDialog } from '../shared/open-dialog';
import { AddArtifactData, AddArtifactDialogComponent, AddArtifactResult } from './add-artifact-dialog';

/** Opens the dialogs of the project screen; each answers its result, null when closed without one. */
@Injectable({ providedIn: 'root' })
export class ProjectDialogs {
  private readonly dialog = inject(Dialog);

  addArtifact(data: AddArtifactData): Promise<AddArtifactResult | null> {
    return openDialog(this.dialog, AddArtifactDialogComponent, data, '580px', 'Add Artifact');
  }
}
