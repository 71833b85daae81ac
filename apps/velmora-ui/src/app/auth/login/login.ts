import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, computed, inject, signal } from '@angular/core';
import { ActivatedRoute } from '@angular/router';

import { APP_ENVIRONMENT } from '../../app-environment';
import { Bridge } from '../../bridge/bridge';
import { errorText } from '../../bridge/error-text';
import { PixelIcon } from '../../shared/icon';
import { RETURN_URL_KEY, safeReturnUrl } from '../return-url';
import { SIGN_IN_RETURN_ADDRESS } from '../deep-link';

export const CLIENT_ID = 'velmora-app';
export const OPEN_URL_COMMAND = 'plugin:opener|open_url';
export const OPEN_BROWSER_FAILED = 'Failed to open browser for login. Please try again.';
export const SIGN_IN_NOT_CONFIGURED = 'Sign-in is not configured: this installation has no Tarnic ID address.';
/** The shell's event for a browser that started and ended with an error at once. */
export const LAUNCH_FAILED_EVENT = 'opener://launch-failed';
export const OPEN_BY_HAND = 'Open this address in a web browser yourself to finish signing in:';
export const WAITING_BY_HAND = 'No browser window? Open this address in your browser:';

/** What the shell tells of a browser that ended at once. */
export interface LaunchFailure {
  readonly url: string;
  readonly app: string;
  readonly exitStatus: number;
  readonly reason: string;
}

/** The shell's reason for not opening `url`, without the address that its text repeats. */
export function openFailureReason(error: unknown, url: string): string {
  const text = errorText(error);
  const prefix = `Failed to open url ${url}: `;
  return text.startsWith(prefix) ? text.slice(prefix.length) : text;
}

/** The identity site's login address with the return address and client id. */
export function loginAddress(identityUrl: string): string {
  const query = new URLSearchParams({ returnUrl: SIGN_IN_RETURN_ADDRESS, client_id: CLIENT_ID });
  return `${identityUrl}/login?${query.toString()}`;
}

/** Sends the user to the identity site in the system browser and waits for the return. */
@Component({
  selector: 'pixel-velmora-login',
  imports: [PixelIcon],
  templateUrl: './login.html',
  styleUrl: './login.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class LoginComponent implements OnInit {
  private readonly bridge = inject(Bridge);
  private readonly route = inject(ActivatedRoute);
  private readonly env = inject(APP_ENVIRONMENT);
  private readonly destroyRef = inject(DestroyRef);

  readonly error = signal<string | null>(null);
  /** Why the browser could not show the sign-in page; null unless opening it failed. */
  readonly reason = signal<string | null>(null);
  readonly waiting = signal(false);
  /** The address the browser was asked to open, for opening it by hand. */
  readonly address = signal('');
  readonly copied = signal(false);
  /** The address with Copy and Cancel: while waiting, and after the browser failed to open it. */
  protected readonly byHand = computed(() => this.waiting() || this.reason() !== null);
  protected readonly byHandNote = computed(() => (this.waiting() ? WAITING_BY_HAND : OPEN_BY_HAND));

  ngOnInit(): void {
    this.storeReturnUrl();
    void this.watchBrowserLaunch();
  }

  async startSignIn(): Promise<void> {
    this.error.set(null);
    this.reason.set(null);
    this.waiting.set(false);
    const identityUrl = this.env.identityUrl;
    if (identityUrl === null) {
      console.error('[Login] The identity service address is not set (VELMORA_IDENTITY_URL)');
      this.error.set(SIGN_IN_NOT_CONFIGURED);
      return;
    }
    const url = loginAddress(identityUrl);
    this.address.set(url);
    this.copied.set(false);
    try {
      await this.bridge.invoke(OPEN_URL_COMMAND, { url });
      this.waiting.set(true);
    } catch (e) {
      console.error('[Login] Failed to open browser:', errorText(e));
      this.showOpenFailure(openFailureReason(e, url));
    }
  }

  /** Back to the sign-in button; a browser that opens later still signs in through the callback. */
  cancel(): void {
    this.error.set(null);
    this.reason.set(null);
    this.waiting.set(false);
    this.copied.set(false);
  }

  /** Copies the sign-in address; without clipboard access the field's text is selected for copying by hand. */
  async copyAddress(field: HTMLInputElement): Promise<void> {
    try {
      await navigator.clipboard.writeText(this.address());
      this.copied.set(true);
    } catch (e) {
      console.warn('[Login] Could not copy the sign-in address:', errorText(e));
      field.focus();
      field.select();
    }
  }

  /** A browser that started and ended at once never shows the page: say so instead of waiting. */
  private async watchBrowserLaunch(): Promise<void> {
    try {
      await this.bridge.listenUntilDestroyed<LaunchFailure>(LAUNCH_FAILED_EVENT, this.destroyRef, (failure) => {
        if (!this.waiting() || failure.url !== this.address()) return;
        console.error('[Login] The browser ended right after it started:', failure.reason);
        this.showOpenFailure(failure.reason);
      });
    } catch (e) {
      console.warn('[Login] Cannot hear of browser failures:', errorText(e));
    }
  }

  private showOpenFailure(reason: string): void {
    this.waiting.set(false);
    this.reason.set(reason);
    this.error.set(OPEN_BROWSER_FAILED);
  }

  private storeReturnUrl(): void {
    const requested = this.route.snapshot.queryParamMap.get('returnUrl');
    sessionStorage.setItem(RETURN_URL_KEY, safeReturnUrl(requested ?? '/'));
  }
}
