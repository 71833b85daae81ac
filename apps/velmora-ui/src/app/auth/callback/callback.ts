import { Location } from '@angular/common';
import { ChangeDetectionStrategy, Component, DestroyRef, OnInit, inject, signal } from '@angular/core';
import { ActivatedRoute, ParamMap, Router } from '@angular/router';

import { LatestRequest } from '../../shared/latest-request';
import { AuthService } from '../auth-service';
import { AuthState } from '../auth-state';
import { RETURN_URL_KEY, safeReturnUrl } from '../return-url';

export const CALLBACK_TEXTS = {
  initialStatus: 'Please wait while we complete your authentication.',
  verifying: 'Verifying authentication...',
  exchanging: 'Exchanging authorization code...',
  complete: 'Authentication complete!',
  userInfoFailed: 'Authentication succeeded but failed to load user info. Please try again.',
  exchangeFailed: 'Failed to complete authentication. Please try again.',
} as const;

/** Finishes a sign-in that came back through the URL scheme. */
@Component({
  selector: 'pixel-velmora-callback',
  template: `
    <main class="auth-screen">
      <div class="panel">
        @if (error()) {
          <h1>Authentication Failed</h1>
          <p class="error" role="alert">{{ error() }}</p>
          <button type="button" class="primary" (click)="tryAgain()">Try Again</button>
        } @else {
          <h1>Completing login...</h1>
          <p class="status" role="status">{{ status() }}</p>
        }
      </div>
    </main>
  `,
  styleUrl: '../login/login.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CallbackComponent implements OnInit {
  private readonly auth = inject(AuthService);
  private readonly state = inject(AuthState);
  private readonly route = inject(ActivatedRoute);
  private readonly router = inject(Router);
  private readonly location = inject(Location);
  private readonly destroyRef = inject(DestroyRef);
  /** One ticket per address handled: only the latest may show an error. */
  private readonly attempts = new LatestRequest();

  readonly status = signal<string>(CALLBACK_TEXTS.initialStatus);
  readonly error = signal<string | null>(null);

  ngOnInit(): void {
    // Every new callback address lands on this same screen: handle each one,
    // also one that arrives while the screen shows the error of an earlier one.
    const subscription = this.route.queryParamMap.subscribe((params) => void this.complete(params));
    this.destroyRef.onDestroy(() => subscription.unsubscribe());
  }

  protected tryAgain(): void {
    void this.router.navigateByUrl('/auth/login');
  }

  private async complete(params: ParamMap): Promise<void> {
    const attempt = this.attempts.begin();
    // A failure shows only while no newer address has taken over; a success always goes on.
    const showError = (text: string) => {
      if (this.attempts.isLatest(attempt)) this.error.set(text);
    };
    this.error.set(null);
    this.status.set(CALLBACK_TEXTS.initialStatus);
    if (this.state.isAuthenticated()) {
      await this.goToDestination();
      return;
    }
    const siteError = params.get('error');
    if (siteError !== null) {
      showError(`Authentication failed: ${params.get('error_description') ?? siteError}`);
      return;
    }
    const code = params.get('code');
    if (code === null) {
      this.status.set(CALLBACK_TEXTS.verifying);
      try {
        await this.auth.me();
      } catch {
        showError(CALLBACK_TEXTS.userInfoFailed);
        return;
      }
      this.attempts.begin(); // the sign-in is done: a late failure of an earlier address shows nothing
      await this.goToDestination();
      return;
    }
    this.status.set(CALLBACK_TEXTS.exchanging);
    try {
      await this.auth.exchangeAuthCode({ code });
    } catch {
      showError(CALLBACK_TEXTS.exchangeFailed);
      return;
    }
    this.attempts.begin(); // the sign-in is done: a late failure of an earlier address shows nothing
    this.location.replaceState('/auth/callback');
    this.status.set(CALLBACK_TEXTS.complete);
    await this.goToDestination();
  }

  private async goToDestination(): Promise<void> {
    const stored = sessionStorage.getItem(RETURN_URL_KEY);
    sessionStorage.removeItem(RETURN_URL_KEY);
    await this.router.navigateByUrl(safeReturnUrl(stored ?? '/'));
  }
}
