import { DOCUMENT, DestroyRef, Injectable, inject, signal } from '@angular/core';
import { NavigationEnd, Router } from '@angular/router';
import { filter } from 'rxjs';

import { APP_ENVIRONMENT } from '../app-environment';
import { AnalyticsSink } from './analytics-sink';

/** Property keys that are never recorded. */
const STRIPPED_KEYS = ['password', 'otp', 'code', 'token', 'email'];

/** A copy of `properties` without the stripped keys, with `timestamp` added. */
export function cleanProperties(properties: Record<string, unknown> | null | undefined, now: Date): Record<string, unknown> {
  const copy: Record<string, unknown> = { ...(properties ?? {}) };
  for (const key of STRIPPED_KEYS) delete copy[key];
  copy['timestamp'] = now.toISOString();
  return copy;
}

/** An in-app address without its query and fragment: a one-time code never becomes a page path. */
export function pathOnly(address: string): string {
  return address.split(/[?#]/, 1)[0];
}

/** The part of an e-mail address after the at sign, or "unknown". */
export function getEmailDomain(email: string | null | undefined): string {
  const at = email ? email.indexOf('@') : -1;
  return email && at >= 0 ? email.slice(at + 1) : 'unknown';
}

/** The interface's one door for product-usage records. */
@Injectable({ providedIn: 'root' })
export class AnalyticsService {
  private readonly sink = inject(AnalyticsSink);
  private readonly router = inject(Router);
  private readonly document = inject(DOCUMENT);
  private readonly destroyRef = inject(DestroyRef);
  private pageViewsTracked = false;

  readonly isEnabled = signal(false);

  constructor() {
    if (inject(APP_ENVIRONMENT).analytics.enabled) this.isEnabled.set(true);
  }

  isTracking(): boolean {
    return this.isEnabled();
  }

  capture(event: string, properties?: Record<string, unknown>): void {
    if (!this.isEnabled()) return;
    this.sink.record({ kind: 'event', event, properties: cleanProperties(properties, new Date()) });
  }

  capturePageView(path?: string): void {
    if (!this.isEnabled()) return;
    this.capture('page_view', {
      page_path: pathOnly(path || this.document.defaultView?.location.pathname || '') || '/',
      page_title: this.document.title || '',
      referrer: this.document.referrer || '',
    });
  }

  enablePageViewTracking(): void {
    if (this.pageViewsTracked) return;
    this.pageViewsTracked = true;
    const subscription = this.router.events
      .pipe(filter((e): e is NavigationEnd => e instanceof NavigationEnd))
      .subscribe((e) => this.capturePageView(e.urlAfterRedirects));
    this.destroyRef.onDestroy(() => subscription.unsubscribe());
  }

  identify(userId: string, properties?: Record<string, unknown>): void {
    if (!this.isEnabled()) return;
    this.sink.record({ kind: 'identify', userId, properties: { ...(properties ?? {}) } });
  }

  setUserProperties(properties: Record<string, unknown>): void {
    if (!this.isEnabled()) return;
    this.sink.record({ kind: 'user-properties', properties: { ...properties } });
  }

  reset(): void {
    if (!this.isEnabled()) return;
    this.sink.record({ kind: 'reset' });
  }

  getEmailDomain(email: string | null | undefined): string {
    return getEmailDomain(email);
  }
}
