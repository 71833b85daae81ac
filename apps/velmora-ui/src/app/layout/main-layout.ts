import { ChangeDetectionStrategy, Component, computed, effect, inject, signal } from '@angular/core';
import { Router, RouterOutlet } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { APP_ENVIRONMENT } from '../app-environment';
import { AuthService } from '../auth/auth-service';
import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { KernelService } from '../kernel/kernel-service';
import { DevModeService, isDevModeRole } from '../settings/dev-mode-service';
import { DriveCommands } from '../settings/drive-commands';
import { ContextLoaderService } from '../workspace/context-loader-service';
import { PixelBreadcrumb } from './breadcrumb';
import { PixelDock } from './dock';
import { PixelNavSidebar } from './nav-sidebar';
import { NavItem, desktopDock, primaryNavigation, visibleDockItems } from './navigation';
import { PixelStatusBar } from './status-bar';
import { StorageDrive, mergeProbe, storageDrive } from './storage-drives';
import { StorageQuotaWidget } from './storage-quota-widget';

/**
 * The frame of every signed-in screen: status bar, navigation with the
 * storage widget, breadcrumbs, the screen, dock and footer. It reads the
 * permissions, the drives and the work-space context when it is created.
 */
@Component({
  selector: 'pixel-velmora-main-layout',
  imports: [RouterOutlet, PixelStatusBar, PixelNavSidebar, PixelBreadcrumb, PixelDock, StorageQuotaWidget],
  templateUrl: './main-layout.html',
  styleUrl: './main-layout.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MainLayoutComponent {
  private readonly authState = inject(AuthState);
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  private readonly permissions = inject(PermissionsService);
  private readonly drivesApi = inject(DriveCommands);
  private readonly contextLoader = inject(ContextLoaderService);
  private readonly env = inject(APP_ENVIRONMENT);
  protected readonly devMode = inject(DevModeService);
  protected readonly kernel = inject(KernelService);

  readonly hasVelmoraAccess = signal(false);
  readonly hasToolsAccess = signal(false);
  readonly hasFilesAccess = computed(() => this.permissions.can('read', 'File'));
  readonly storageDrives = signal<readonly StorageDrive[]>([]);
  readonly isSuperAdmin = computed(() => isDevModeRole(this.authState.currentUser()?.appRole));
  readonly navItems = computed<readonly NavItem[]>(() =>
    primaryNavigation(this.hasVelmoraAccess(), this.hasToolsAccess()),
  );
  readonly dockItems = computed(() => visibleDockItems(desktopDock(this.env), this.isSuperAdmin()));

  protected readonly primaryCollapsed = signal(true);
  protected readonly secondaryCollapsed = signal(true);

  constructor() {
    this.devMode.setEligible(this.isSuperAdmin());
    effect(() => this.devMode.setEligible(this.isSuperAdmin()));
    void this.devMode.loadState();
    effect(() => {
      this.navItems();
      console.info('[MainLayout] Setting nav items for desktop mode');
    });
    void this.checkAccess();
    void this.loadDrives();
    void this.contextLoader.load();
  }

  protected togglePrimary(): void {
    this.primaryCollapsed.update((c) => !c);
  }

  protected toggleDevMode(): void {
    void this.devMode.toggle();
  }

  /** Ends the session; the user menu has already opened the sign-out page. */
  protected async signOut(): Promise<void> {
    this.authState.clearUser();
    console.info('[Velmora Logout] Starting logout process');
    try {
      await this.auth.signout();
      console.info('[Velmora Logout] Backend logout successful');
    } catch (e) {
      console.warn('[Velmora Logout] Backend logout error (non-blocking):', errorText(e));
    }
    await this.router.navigateByUrl('/auth/login');
  }

  private async checkAccess(): Promise<void> {
    await Promise.all([
      this.permissions.hasVelmoraAccess().then(
        (access) => {
          console.info('[MainLayout] Velmora access check:', access);
          this.hasVelmoraAccess.set(access);
        },
        (e: unknown) => {
          console.error('[MainLayout] Error checking Velmora access:', errorText(e));
          this.hasVelmoraAccess.set(false);
        },
      ),
      this.permissions.hasToolsAccess().then(
        (access) => {
          console.info('[MainLayout] Tools access check:', access);
          this.hasToolsAccess.set(access);
        },
        (e: unknown) => {
          console.error('[MainLayout] Error checking Tools access:', errorText(e));
          this.hasToolsAccess.set(false);
        },
      ),
    ]);
  }

  /** The drives at once, their sizes once the probe answers; failures keep what is shown. */
  private async loadDrives(): Promise<void> {
    let listed: StorageDrive[];
    try {
      listed = (await this.drivesApi.list()).map(storageDrive);
    } catch {
      return;
    }
    this.storageDrives.set(listed);
    this.drivesApi.probe().then(
      (probed) => this.storageDrives.set(mergeProbe(listed, probed)),
      () => undefined,
    );
  }
}
