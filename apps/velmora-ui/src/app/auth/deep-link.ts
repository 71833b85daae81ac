import { Injectable, inject } from '@angular/core';
import { NavigationEnd, Router } from '@angular/router';
import { filter, firstValueFrom } from 'rxjs';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { ShelterService } from '../shelter/shelter-service';

const ONBOARDING_PATH = '/shelter-onboarding';

export const DEEP_LINK_EVENT = 'deep-link://new-url';
export const DEEP_LINK_CURRENT_COMMAND = 'plugin:deep-link|get_current';

/** The one address of the URL scheme that the interface follows. */
export const SIGN_IN_RETURN_ADDRESS = 'velmora://auth/callback';

/**
 * The in-app navigation for an opened address, or null when the address is
 * not the sign-in return address (or cannot be parsed).
 */
export function deepLinkTarget(address: string): { path: string; queryParams: Record<string, string> } | null {
  const url = new URL(address);
  if (url.protocol !== 'velmora:' || url.host !== 'auth' || url.pathname !== '/callback') return null;
  if (url.username !== '' || url.password !== '' || url.port !== '') return null;
  const queryParams: Record<string, string> = {};
  url.searchParams.forEach((value, key) => (queryParams[key] = value));
  return { path: `/${url.host}${url.pathname}`, queryParams };
}

/** Turns addresses of the URL scheme that opened the application into in-app navigation. */
@Injectable({ providedIn: 'root' })
export class DesktopDeepLink {
  private readonly bridge = inject(Bridge);
  private readonly router = inject(Router);
  private readonly shelter = inject(ShelterService);
  private initialized = false;

  async initialize(): Promise<void> {
    if (this.initialized || !this.bridge.isDesktop) return;
    this.initialized = true;
    try {
      let launched: string[] = [];
      try {
        launched = (await this.bridge.invoke<string[] | null>(DEEP_LINK_CURRENT_COMMAND)) ?? [];
      } catch {
        launched = [];
      }
      if (launched.length > 0) {
        if (window.location.pathname === '/logout') {
          console.info('[DeepLink] Ignoring launch addresses on /logout');
        } else {
          this.handleDeepLinkUrls(launched);
        }
      }
      await this.bridge.listen<string[]>(DEEP_LINK_EVENT, (urls) => this.handleDeepLinkUrls(urls));
    } catch (e) {
      console.error('[DeepLink] Set-up failed; running without deep links:', errorText(e));
    }
  }

  handleDeepLinkUrls(urls: readonly string[] | null | undefined): void {
    for (const address of Array.isArray(urls) ? urls : []) {
      let target: ReturnType<typeof deepLinkTarget>;
      try {
        target = deepLinkTarget(address);
      } catch (e) {
        console.warn('[DeepLink] Skipping an address that cannot be parsed:', address, errorText(e));
        continue;
      }
      if (!target) {
        console.warn('[DeepLink] Ignoring an address other than the sign-in return address:', address);
        continue;
      }
      void this.navigate(target.path, target.queryParams);
    }
  }

  private async navigate(path: string, queryParams: Record<string, string>): Promise<void> {
    await this.whenStoreOpen();
    await this.router.navigate([path], { queryParams });
  }

  /**
   * The code exchange needs the open store, and the onboarding's own
   * navigation would replace ours. Whether the store is open is asked of the
   * application when the address arrives: after a sign-out or a reload the
   * page's own flag is not set until the onboarding runs again, although the
   * store is open. An address that arrives before the store is open waits
   * until the onboarding has opened it; one that arrives while the onboarding
   * shows waits until it has moved on.
   */
  private async whenStoreOpen(): Promise<void> {
    if (!this.shelter.ready() && !(await this.storeOpenInApplication())) await this.shelter.whenReady();
    if (this.router.navigated && !this.onOnboarding(this.router.url)) return;
    await firstValueFrom(
      this.router.events.pipe(
        filter((e): e is NavigationEnd => e instanceof NavigationEnd && !this.onOnboarding(e.urlAfterRedirects)),
      ),
    );
  }

  private async storeOpenInApplication(): Promise<boolean> {
    try {
      const status = await this.bridge.invoke<{ ready?: unknown } | null>('get_shelter_status');
      return status?.ready === true;
    } catch (e) {
      console.warn('[DeepLink] Could not ask whether the store is open:', errorText(e));
      return false;
    }
  }

  private onOnboarding(url: string): boolean {
    return url === ONBOARDING_PATH || url.startsWith(ONBOARDING_PATH + '?') || url.startsWith(ONBOARDING_PATH + '/');
  }
}
