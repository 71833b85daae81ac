import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';

/** The button pairs the shell's message dialog offers. */
export type ConfirmButtons = 'OkCancel' | 'YesNo';

/** The desktop shell's native file and message dialogs. */
@Injectable({ providedIn: 'root' })
export class NativeDialogs {
  private readonly bridge = inject(Bridge);

  /** Lets the user pick one folder; null when the dialog was cancelled. */
  async chooseFolder(title: string): Promise<string | null> {
    const chosen = await this.bridge.invoke<string | string[] | null>('plugin:dialog|open', {
      options: { title, directory: true, multiple: false },
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    return typeof path === 'string' && path !== '' ? path : null;
  }

  /** Asks with OK and Cancel (or Yes and No); true only for OK (or Yes). */
  async confirm(message: string, title: string, buttons: ConfirmButtons = 'OkCancel'): Promise<boolean> {
    const answer = await this.bridge.invoke<boolean>('plugin:dialog|message', {
      message,
      title,
      kind: 'warning',
      buttons,
    });
    return answer === true;
  }
}
