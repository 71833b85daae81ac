import { ChangeDetectionStrategy, Component, OnInit, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { ToastService } from '../overlays/toast-service';
import { PixelIcon } from '../shared/icon';
import { PermissionsService } from './permissions-service';
import { WAITLIST_FLAG_KEY, WaitlistService, isAlreadySubscribed } from './waitlist-service';

export type WaitlistState = 'idle' | 'subscribing' | 'success' | 'already_subscribed' | 'error';

export const WAITLIST_TEXTS = {
  noEmail: 'User email not found. Unable to add to waitlist.',
  active: 'You are now on our waitlist',
  pending: 'Please check your email to confirm your subscription',
  already: 'You are already subscribed to our waitlist',
  failed: 'There was an issue adding you to the waitlist. Please try again.',
} as const;

/** Stands for the cloud screens a user cannot open yet, and puts the user on the waitlist. */
@Component({
  selector: 'pixel-coming-soon',
  imports: [PixelIcon],
  templateUrl: './coming-soon.html',
  styleUrl: './coming-soon.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ComingSoonComponent implements OnInit {
  private readonly permissions = inject(PermissionsService);
  private readonly waitlist = inject(WaitlistService);
  private readonly auth = inject(AuthState);
  private readonly toasts = inject(ToastService);
  private readonly router = inject(Router);

  readonly state = signal<WaitlistState>('idle');
  readonly hasAccess = signal<boolean | null>(null);

  ngOnInit(): void {
    void this.checkAccess();
    if (localStorage.getItem(WAITLIST_FLAG_KEY) === 'true') this.state.set('already_subscribed');
    else void this.joinWaitlist();
  }

  async joinWaitlist(): Promise<void> {
    const email = this.auth.currentUser()?.email;
    if (!email) {
      console.warn('No user email available for waitlist subscription');
      this.toasts.error(WAITLIST_TEXTS.noEmail);
      this.state.set('error');
      return;
    }
    this.state.set('subscribing');
    try {
      const reply = await this.waitlist.subscribe(email);
      this.state.set('success');
      localStorage.setItem(WAITLIST_FLAG_KEY, 'true');
      if (reply?.status === 'active') this.toasts.success(WAITLIST_TEXTS.active);
      else if (reply?.status === 'pending') this.toasts.info(WAITLIST_TEXTS.pending);
    } catch (e) {
      if (isAlreadySubscribed(e)) {
        this.state.set('already_subscribed');
        localStorage.setItem(WAITLIST_FLAG_KEY, 'true');
        this.toasts.info(WAITLIST_TEXTS.already);
        return;
      }
      console.error('Waitlist subscription error:', errorText(e));
      this.state.set('error');
      this.toasts.error(WAITLIST_TEXTS.failed);
    }
  }

  private async checkAccess(): Promise<void> {
    try {
      const access = await this.permissions.hasVelmoraAccess();
      this.hasAccess.set(access);
      if (access) await this.router.navigateByUrl('/sparks');
    } catch (e) {
      console.error('Failed to check access:', errorText(e));
      this.hasAccess.set(false);
    }
  }
}
