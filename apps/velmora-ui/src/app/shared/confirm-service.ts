import { Injectable, inject } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { ConfirmButtons, NativeDialogs } from './native-dialogs';

/**
 * Asks the user before an action, in the shell's native message dialog
 * (`plugin:dialog|message`). Only an explicit yes counts: a dialog that
 * cannot be shown answers no, so nothing happens unasked.
 */
@Injectable({ providedIn: 'root' })
export class ConfirmService {
  private readonly dialogs = inject(NativeDialogs);

  async confirm(message: string, buttons: ConfirmButtons = 'OkCancel'): Promise<boolean> {
    return (await this.ask(message, buttons)) === true;
  }

  /** The user's answer, or null when the dialog could not be shown (neither yes nor no). */
  async ask(message: string, buttons: ConfirmButtons = 'OkCancel'): Promise<boolean | null> {
    try {
      return await this.dialogs.confirm(message, 'Velmora', buttons);
    } catch (e) {
      console.error('[ConfirmService] The dialog could not be shown:', errorText(e));
      return null;
    }
  }
}
