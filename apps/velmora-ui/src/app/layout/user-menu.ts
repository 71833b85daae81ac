import { ChangeDetectionStrategy, Component, ElementRef, computed, inject, output, signal } from '@angular/core';
import { Router, RouterLink } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { displayName, roleLabel } from '../auth/display-name';
import { PixelAvatar } from '../shared/avatar';
import { PixelIcon } from '../shared/icon';
import { USER_MENU_ITEMS } from './navigation';

/** The signed-in user's avatar with a drop-down: who, where to go, and Sign out. */
@Component({
  selector: 'pixel-user-menu',
  imports: [PixelAvatar, PixelIcon, RouterLink],
  template: `
    <button type="button" class="avatar-button" aria-haspopup="menu" [attr.aria-expanded]="open()" aria-label="User menu" (click)="toggle()">
      <pixel-avatar [src]="user()?.avatarUrl" [name]="name()" size="small" />
    </button>
    @if (open()) {
      <div class="menu" role="menu">
        <div class="who">
          <span class="name">{{ name() }}</span>
          <span class="email">{{ user()?.email }}</span>
          <span class="role">{{ role() }}</span>
        </div>
        @for (item of items; track item.route) {
          <a role="menuitem" [routerLink]="item.route" (click)="close()">
            <pixel-icon [name]="item.icon" size="small" /> {{ item.label }}
          </a>
        }
        <button type="button" role="menuitem" class="sign-out" (click)="signOutClicked()">
          <pixel-icon name="logout" size="small" /> Sign out
        </button>
      </div>
    }
  `,
  styles: `
    :host {
      position: relative;
      display: inline-flex;
    }
    .avatar-button {
      padding: 0;
      border: none;
      border-radius: 50%;
      background: none;
      cursor: pointer;
    }
    .menu {
      position: absolute;
      right: 0;
      top: calc(100% + 6px);
      z-index: 100;
      min-width: 220px;
      padding: 6px;
      border-radius: 10px;
      background: #111827;
      border: 1px solid rgba(255, 255, 255, 0.1);
      box-shadow: 0 10px 30px rgba(0, 0, 0, 0.45);
    }
    .who {
      display: flex;
      flex-direction: column;
      padding: 6px 8px 8px;
      border-bottom: 1px solid rgba(255, 255, 255, 0.08);
      margin-bottom: 4px;
    }
    .name {
      font-weight: 600;
    }
    .email,
    .role {
      color: var(--text-muted);
      font-size: 12px;
    }
    a,
    button[role='menuitem'] {
      display: flex;
      align-items: center;
      gap: 8px;
      width: 100%;
      padding: 7px 8px;
      border: none;
      border-radius: 6px;
      background: none;
      color: inherit;
      font: inherit;
      text-decoration: none;
      cursor: pointer;
    }
    a:hover,
    button[role='menuitem']:hover {
      background: rgba(255, 255, 255, 0.08);
    }
  `,
  host: { '(document:click)': 'closeIfOutside($event)' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelUserMenu {
  private readonly auth = inject(AuthState);
  private readonly router = inject(Router);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);

  readonly signOut = output<void>();

  protected readonly open = signal(false);
  protected readonly items = USER_MENU_ITEMS;
  protected readonly user = this.auth.currentUser;
  protected readonly name = computed(() => displayName(this.user()));
  protected readonly role = computed(() => roleLabel(this.user()?.appRole));

  protected toggle(): void {
    this.open.update((o) => !o);
  }

  protected close(): void {
    this.open.set(false);
  }

  closeIfOutside(event: Event): void {
    if (!this.host.nativeElement.contains(event.target as Node)) this.close();
  }

  protected signOutClicked(): void {
    this.close();
    this.signOut.emit();
    void this.router.navigateByUrl('/logout');
  }
}
