import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';

/**
 * Opens outside addresses in the system's browser through the shell. The
 * window itself never navigates away from the interface.
 */
@Injectable({ providedIn: 'root' })
export class ExternalLinks {
  private readonly bridge = inject(Bridge);

  async open(url: string): Promise<void> {
    try {
      await this.bridge.invoke('plugin:opener|open_url', { url });
    } catch (e) {
      console.warn('[ExternalLinks] Could not open', url, errorText(e));
    }
  }
}
