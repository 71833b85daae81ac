import { ChangeDetectionStrategy, Component, OnInit, inject, signal } from '@angular/core';
import { MatProgressSpinner } from '@angular/material/progress-spinner';
import { ActivatedRoute, Router } from '@angular/router';

import { AuthService } from '../auth/auth-service';
import { safeReturnUrl } from '../auth/return-url';
import { errorText } from '../bridge/error-text';
import { PixelIcon } from '../shared/icon';
import { ShelterService } from '../shelter/shelter-service';
import { UpdateService } from '../updates/update-service';

/** Explains the system keyring request, opens the store, then sends the user on. */
@Component({
  selector: 'pixel-shelter-onboarding',
  imports: [MatProgressSpinner, PixelIcon],
  templateUrl: './shelter-onboarding.html',
  styleUrl: './shelter-onboarding.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ShelterOnboardingComponent implements OnInit {
  protected readonly shelter = inject(ShelterService);
  private readonly auth = inject(AuthService);
  private readonly updates = inject(UpdateService);
  private readonly router = inject(Router);
  private readonly route = inject(ActivatedRoute);

  readonly autoInitializing = signal(false);

  /** Set once the store is open and the screen has started to move on. */
  private proceeding = false;

  ngOnInit(): void {
    void this.tryAutoInit();
  }

  async tryAutoInit(): Promise<void> {
    if (!(await this.shelter.isKeychainAuthorized())) return;
    // A click during the probe has already started the opening; that road goes on.
    if (this.shelter.initializing() || this.proceeding) return;
    this.autoInitializing.set(true);
    if (await this.shelter.initialize()) {
      await this.initAuthAndNavigate();
    } else {
      this.autoInitializing.set(false);
    }
  }

  async grantAccess(): Promise<void> {
    if (this.shelter.initializing()) return;
    if (await this.shelter.initialize()) await this.initAuthAndNavigate();
  }

  private async initAuthAndNavigate(): Promise<void> {
    if (this.proceeding) return;
    this.proceeding = true;
    try {
      await this.auth.initializeAuth();
      console.info('[ShelterOnboarding] Auth initialized after shelter');
    } catch (e) {
      console.warn('[ShelterOnboarding] Auth init failed (user may need to login):', errorText(e));
    }
    try {
      await this.updates.init();
      console.info('[ShelterOnboarding] Update service initialized');
    } catch (e) {
      console.warn('[ShelterOnboarding] Update service init failed (non-fatal):', errorText(e));
    }
    const returnUrl = this.route.snapshot.queryParamMap.get('returnUrl');
    await this.router.navigateByUrl(safeReturnUrl(returnUrl ?? '/'));
  }
}
