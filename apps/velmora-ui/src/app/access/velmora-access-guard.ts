import { inject } from '@angular/core';
import { CanActivateFn, Router } from '@angular/router';

import { errorText } from '../bridge/error-text';
import { PermissionsService } from './permissions-service';

/** Lets a navigation into a cloud work-space screen through only with a work-space permission. */
export const VelmoraAccessGuard: CanActivateFn = async () => {
  const permissions = inject(PermissionsService);
  const comingSoon = inject(Router).createUrlTree(['/coming-soon']);
  try {
    if (await permissions.hasVelmoraAccess()) {
      console.info('[VelmoraAccessGuard] User has Velmora access, allowing navigation');
      return true;
    }
    console.warn('[VelmoraAccessGuard] User does not have Velmora access, redirecting to coming-soon');
  } catch (e) {
    console.error('[VelmoraAccessGuard] Error checking access:', errorText(e));
  }
  return comingSoon;
};
