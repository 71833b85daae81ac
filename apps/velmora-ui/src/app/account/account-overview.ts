import { formatDate } from '@angular/common';
import { ChangeDetectionStrategy, Component, LOCALE_ID, computed, inject } from '@angular/core';

import { APP_ENVIRONMENT } from '../app-environment';
import { AuthState } from '../auth/auth-state';
import { accountDisplayName, roleLabel } from '../auth/display-name';
import { PixelAvatar } from '../shared/avatar';
import { PixelPageHeader } from '../shared/page-header';

export const UNKNOWN_DATE = 'Unknown';

/** `createdAt` in the locale's medium date format, or "Unknown" when it is not a date. */
export function memberSince(createdAt: unknown, locale: string): string {
  if (typeof createdAt !== 'string' || createdAt.trim() === '') return UNKNOWN_DATE;
  try {
    return formatDate(createdAt, 'mediumDate', locale);
  } catch {
    return UNKNOWN_DATE;
  }
}

@Component({
  selector: 'pixel-account-overview',
  imports: [PixelAvatar, PixelPageHeader],
  template: `
    <pixel-page-header title="Account" subtitle="Your Tarnic ID profile" />
    @if (user(); as user) {
      <section class="profile">
        <div class="identity">
          <pixel-avatar [src]="user.avatarUrl" [name]="name()" size="large" />
          <span class="name">{{ name() }}</span>
        </div>
        <dl>
          <dt>Display Name</dt>
          <dd>{{ user.displayName || '—' }}</dd>
          <dt>Handle</dt>
          <dd>&#64;{{ user.handle }}</dd>
          <dt>Email</dt>
          <dd>
            {{ user.email }}
            <span class="badge" [class.verified]="user.isEmailVerified">{{ user.isEmailVerified ? 'Verified' : 'Unverified' }}</span>
          </dd>
          <dt>Role</dt>
          <dd>{{ role() }}</dd>
          <dt>Member Since</dt>
          <dd>{{ memberSince() }}</dd>
        </dl>
        @if (identityUrl; as identityUrl) {
          <div class="links">
            <a [href]="identityUrl + '/profile/edit'" target="_blank" rel="noopener noreferrer"> Edit Profile on Identity </a>
            <a [href]="identityUrl + '/profile/security'" target="_blank" rel="noopener noreferrer"> Security Settings </a>
          </div>
        }
      </section>
    } @else {
      <p class="empty">No user information available.</p>
    }
  `,
  styles: `
    :host {
      display: block;
      padding: 24px;
    }
    .profile {
      max-width: 560px;
      padding: 20px;
      border-radius: 12px;
      background: rgba(255, 255, 255, 0.04);
    }
    .identity {
      display: flex;
      flex-direction: column;
      align-items: center;
      gap: 8px;
      margin-bottom: 16px;
    }
    .name {
      font-weight: 600;
    }
    dl {
      display: grid;
      grid-template-columns: 140px 1fr;
      gap: 10px;
      margin: 0;
    }
    dt {
      color: var(--text-muted);
    }
    dd {
      margin: 0;
    }
    .badge {
      margin-left: 6px;
      font-size: 11px;
      padding: 1px 6px;
      border-radius: 999px;
      background: rgba(239, 68, 68, 0.15);
    }
    .badge.verified {
      background: rgba(34, 197, 94, 0.15);
    }
    .links {
      display: flex;
      gap: 16px;
      margin-top: 18px;
    }
    a {
      color: #00d2d3;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class AccountOverviewComponent {
  private readonly auth = inject(AuthState);
  private readonly locale = inject(LOCALE_ID);

  protected readonly identityUrl = inject(APP_ENVIRONMENT).identityUrl;
  protected readonly user = this.auth.currentUser;
  protected readonly name = computed(() => accountDisplayName(this.user()));
  protected readonly role = computed(() => roleLabel(this.user()?.appRole));
  protected readonly memberSince = computed(() => memberSince(this.user()?.createdAt, this.locale));
}
