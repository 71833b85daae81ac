import { Dialog } from '@angular/cdk/dialog';
import { Injectable, inject } from '@angular/core';
import { firstValueFrom } from 'rxjs';

import { SparkDialogData, SparkDialogResult, CANCELLED_RESULT } from '../notes/spark-dialog-data';

/** Opens the note dialogs; a click outside never closes them. Answers the dialog's result. */
@Injectable({ providedIn: 'root' })
export class SparkDialogs {
  private readonly dialog = inject(Dialog);

  /** The spark dialog: `width` of the window (65 % with audio, 75 % without, 90 % from the detail page). */
  async sparkForm(data: SparkDialogData, width: string, height: string): Promise<SparkDialogResult> {
    const { SparkFormDialogComponent } = await import('../notes/spark-form-dialog');
    const ref = this.dialog.open<SparkDialogResult>(SparkFormDialogComponent, {
      data,
      width,
      height,
      maxWidth: '95vw',
      maxHeight: '95vh',
      disableClose: true,
      ariaLabel: 'Spark',
    });
    return (await firstValueFrom(ref.closed)) ?? CANCELLED_RESULT;
  }

  /** The markdown note dialog, 800 px wide (at most 90 % either way). */
  async textNote(data: SparkDialogData): Promise<SparkDialogResult> {
    const { TextSparkDialogComponent } = await import('../notes/text-spark-dialog');
    const ref = this.dialog.open<SparkDialogResult>(TextSparkDialogComponent, {
      data,
      width: '800px',
      maxWidth: '90vw',
      maxHeight: '90vh',
      disableClose: true,
      ariaLabel: 'Note',
    });
    return (await firstValueFrom(ref.closed)) ?? CANCELLED_RESULT;
  }
}
