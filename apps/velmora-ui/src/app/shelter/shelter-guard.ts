import { inject } from '@angular/core';
import { CanActivateFn, Router } from '@angular/router';

import { ShelterService } from './shelter-service';

/** Keeps the user on the keychain onboarding until the store is open. */
export const ShelterGuard: CanActivateFn = (_route, routerState) => {
  if (inject(ShelterService).ready()) return true;
  return inject(Router).createUrlTree(['/shelter-onboarding'], { queryParams: { returnUrl: routerState.url } });
};
