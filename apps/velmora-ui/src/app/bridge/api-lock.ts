import { Injectable, signal } from '@angular/core';

/**
 * Whether this release may still call the service API. The update store
 * raises the lock when the service requires a newer release (and lowers it
 * once that release is installed); the API tunnel reads it before every
 * request and fails at once while it is up.
 */
@Injectable({ providedIn: 'root' })
export class ApiLock {
  readonly locked = signal(false);
  /** The release the service requires; null when unknown. */
  readonly since = signal<string | null>(null);
}
