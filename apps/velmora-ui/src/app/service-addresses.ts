import { Injectable, inject, signal } from '@angular/core';

import { Bridge } from './bridge/bridge';
import { errorText } from './bridge/error-text';

export const SERVICE_ADDRESSES_COMMAND = 'get_service_addresses';

/** An absolute http(s) base address without trailing "/", or null. */
export function baseAddress(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return null;
  return value.replace(/\/+$/, '');
}

/**
 * The addresses of the maker's web API and identity site, as the application's
 * settings name them (the same settings the application itself reads). Null
 * while unknown or when the application has none: the screens then say that
 * the service is not configured instead of opening a dead address.
 */
@Injectable({ providedIn: 'root' })
export class ServiceAddresses {
  private readonly bridge = inject(Bridge);

  readonly apiUrl = signal<string | null>(null);
  readonly identityUrl = signal<string | null>(null);

  async load(): Promise<void> {
    try {
      const reply = await this.bridge.invoke<{ apiUrl?: unknown; identityUrl?: unknown } | null>(
        SERVICE_ADDRESSES_COMMAND,
      );
      this.apiUrl.set(baseAddress(reply?.apiUrl));
      this.identityUrl.set(baseAddress(reply?.identityUrl));
    } catch (e) {
      console.warn('[ServiceAddresses] The application did not name its service addresses:', errorText(e));
    }
    if (this.identityUrl() === null) console.warn('[ServiceAddresses] The identity service is not configured');
  }
}
