import { inject } from '@angular/core';
import { CanActivateFn, Router } from '@angular/router';

import { AuthState } from './auth-state';

/** Keeps a signed-out user on the sign-in screen, remembering the address asked for. */
export const SignInGuard: CanActivateFn = (_route, routerState) => {
  if (inject(AuthState).isAuthenticated()) return true;
  return inject(Router).createUrlTree(['/auth/login'], { queryParams: { returnUrl: routerState.url } });
};
