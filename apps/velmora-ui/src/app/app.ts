import { ChangeDetectionStrategy, Component, OnDestroy, OnInit, inject } from '@angular/core';
import { Router, RouterOutlet } from '@angular/router';

import { AnalyticsService } from './analytics/analytics-service';
import { AuthService } from './auth/auth-service';
import { AuthState } from './auth/auth-state';
import { Bridge } from './bridge/bridge';
import { VelDownloadDrawer } from './downloads/download-drawer';
import { OvriAiWarmup } from './downloads/warmup-service';
import { KernelService } from './kernel/kernel-service';
import { VelContextMenu } from './overlays/context-menu';
import { PixelToastContainer } from './overlays/toast-container';
import { STORAGE_STATUS_FAILED, StartupState } from './startup/startup-state';
import { ThemeService } from './theme/theme-service';
import { VelUpdateToast } from './updates/update-toast';

export const SESSION_EXPIRED_EVENT = 'auth:session-expired';

@Component({
  selector: 'pixel-root',
  imports: [RouterOutlet, PixelToastContainer, VelContextMenu, VelUpdateToast, VelDownloadDrawer],
  templateUrl: './app.html',
  styleUrl: './app.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class App implements OnInit, OnDestroy {
  private readonly bridge = inject(Bridge);
  private readonly theme = inject(ThemeService);
  private readonly analytics = inject(AnalyticsService);
  private readonly authState = inject(AuthState);
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  private readonly kernel = inject(KernelService);
  private readonly warmup = inject(OvriAiWarmup);
  protected readonly startup = inject(StartupState);
  protected readonly storageStatusFailed = STORAGE_STATUS_FAILED;

  private unlistenSessionExpired: (() => void) | null = null;
  private destroyed = false;

  ngOnInit(): void {
    this.theme.setMode('dark');
    this.theme.setBaseTheme('tarnic');
    this.startAnalytics();
    void this.watchSessionExpiry();
    void this.warmup.start();
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    this.analytics.capture('app_session_end', this.sessionProperties());
    this.unlistenSessionExpired?.();
    this.unlistenSessionExpired = null;
  }

  protected retryStartup(): void {
    void this.startup.retry();
  }

  private startAnalytics(): void {
    this.analytics.enablePageViewTracking();
    const user = this.authState.currentUser();
    if (user) {
      this.analytics.identify(user.id, {
        email_domain: this.analytics.getEmailDomain(user.email),
        app_role: user.appRole,
      });
    }
    // Recorded once the application has told its version (not the placeholder before it).
    void this.kernel.loaded.then(() => {
      if (!this.destroyed) this.analytics.capture('app_session_start', this.sessionProperties());
    });
  }

  private sessionProperties(): Record<string, unknown> {
    return { platform: 'desktop', app_version: this.kernel.version() };
  }

  private async watchSessionExpiry(): Promise<void> {
    try {
      const unlisten = await this.bridge.listen(SESSION_EXPIRED_EVENT, () => void this.onSessionExpired());
      if (this.destroyed) unlisten();
      else this.unlistenSessionExpired = unlisten;
    } catch {
      // Without the event the next command simply fails; nothing to show.
    }
  }

  private async onSessionExpired(): Promise<void> {
    console.warn('[Auth] Session expired — redirecting to login');
    try {
      await this.auth.signout();
    } catch {
      // Signed out locally either way.
    }
    await this.router.navigateByUrl('/auth/login');
  }
}
