import { ChangeDetectionStrategy, Component, computed, effect, inject } from '@angular/core';
import { RouterLink, RouterLinkActive, RouterOutlet } from '@angular/router';

import { isAdminRole } from '../auth/admin-role';
import { AuthState } from '../auth/auth-state';
import { DevModeService } from '../settings/dev-mode-service';
import { PixelAvatar } from '../shared/avatar';
import { displayName } from '../shared/display-name';

/** The frame of the signed-in screens: navigation, the user and the screen itself. */
@Component({
  selector: 'pixel-main-layout',
  imports: [RouterOutlet, RouterLink, RouterLinkActive, PixelAvatar],
  template: `
    <div class="layout">
      <nav class="sidebar">
        <a routerLink="/tools" routerLinkActive="active">Tools</a>
        <a routerLink="/settings" routerLinkActive="active">Settings</a>
        <a routerLink="/account" routerLinkActive="active">Account</a>
        <div class="spacer"></div>
        <div class="user">
          <pixel-avatar [src]="user()?.avatarUrl" [name]="userName()" size="small" />
          <span class="user-name">{{ userName() }}</span>
        </div>
        <a href="/logout" class="sign-out">Sign out</a>
      </nav>
      <main class="screen"><router-outlet /></main>
    </div>
  `,
  styles: `
    .layout {
      display: flex;
      min-height: 100vh;
    }
    .sidebar {
      width: 200px;
      display: flex;
      flex-direction: column;
      gap: 4px;
      padding: 16px 12px;
      background: rgba(255, 255, 255, 0.03);
      border-right: 1px solid rgba(255, 255, 255, 0.06);
    }
    .sidebar a {
      padding: 8px 10px;
      border-radius: 6px;
      color: inherit;
      text-decoration: none;
    }
    .sidebar a.active {
      background: rgba(0, 210, 211, 0.12);
      color: #00d2d3;
    }
    .spacer {
      flex: 1;
    }
    .user {
      display: flex;
      align-items: center;
      gap: 8px;
      padding: 8px 10px;
    }
    .screen {
      flex: 1;
      min-width: 0;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MainLayoutComponent {
  private readonly auth = inject(AuthState);
  private readonly devMode = inject(DevModeService);

  protected readonly user = this.auth.currentUser;
  protected readonly userName = computed(() => displayName(this.user()));

  constructor() {
    // Developer mode is offered to administrators ("admin" and "superadmin").
    effect(() => this.devMode.setEligible(isAdminRole(this.user()?.appRole)));
  }
}
