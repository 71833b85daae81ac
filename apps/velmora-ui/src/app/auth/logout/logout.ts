import { ChangeDetectionStrategy, Component, OnInit, inject } from '@angular/core';
import { Router } from '@angular/router';

import { AuthService } from '../auth-service';

/** Ends the session, then shows the sign-in screen whatever the outcome. */
@Component({
  selector: 'pixel-velmora-logout',
  template: `<main class="auth-screen"><p class="status">Signing out...</p></main>`,
  styleUrl: '../login/login.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class LogoutComponent implements OnInit {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);

  ngOnInit(): void {
    void this.signOut();
  }

  private async signOut(): Promise<void> {
    try {
      await this.auth.signout();
    } catch {
      // The state is cleared either way; the sign-in screen follows.
    }
    await this.router.navigateByUrl('/auth/login');
  }
}
