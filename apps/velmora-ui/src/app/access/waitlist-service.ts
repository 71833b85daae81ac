import { HttpErrorResponse } from '@angular/common/http';
import { Injectable, inject } from '@angular/core';

import { ServiceApi } from '../shared/service-api';

export const WAITLIST_FLAG_KEY = 'velmora_waitlist_subscribed';
export const MISSING_WAITLIST_ID = 'The interface configuration names no waitlist';

export interface WaitlistReply {
  readonly status?: string;
}

/**
 * One path segment: percent-encoded, and never "." or "..", which an HTTP
 * client would resolve against the path around it.
 */
export function pathSegment(value: string): string {
  const encoded = encodeURIComponent(value);
  return encoded === '.' || encoded === '..' ? encoded.replaceAll('.', '%2E') : encoded;
}

/** True when a failed subscription means the address is already on the list. */
export function isAlreadySubscribed(error: unknown): boolean {
  if (!(error instanceof HttpErrorResponse)) return false;
  if (error.status === 409) return true;
  const message = (error.error as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message.toLowerCase().includes('already subscribed');
}

/**
 * The product waitlist on the service API. Its requests go through the
 * service-API tunnel like every other call, so the API lock holds for them too.
 */
@Injectable({ providedIn: 'root' })
export class WaitlistService {
  private readonly api = inject(ServiceApi);
  private config: Promise<{ waitlistId?: unknown }> | null = null;

  async subscribe(email: string): Promise<WaitlistReply | null> {
    const { waitlistId } = await this.interfaceConfig();
    if (typeof waitlistId !== 'string' || waitlistId === '') throw new Error(MISSING_WAITLIST_ID);
    const body = {
      email,
      source: 'coming_soon_page',
      priority: 10,
      metadata: {
        app: 'velmora',
        timestamp: new Date().toISOString(),
        referrer: document.referrer || 'direct',
        origin: window.location.origin,
        userAgent: navigator.userAgent,
      },
    };
    return this.api.post<WaitlistReply | null>(`/api/mailing-lists/${pathSegment(waitlistId)}/subscribe`, body);
  }

  /** The interface configuration, read once; a failed read is tried again next time. */
  private interfaceConfig(): Promise<{ waitlistId?: unknown }> {
    this.config ??= this.api.get<{ waitlistId?: unknown } | null>('/api/config').then(
      (config) => config ?? {},
      (e: unknown) => {
        this.config = null;
        throw e;
      },
    );
    return this.config;
  }
}
