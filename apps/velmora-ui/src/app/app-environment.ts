import { InjectionToken } from '@angular/core';

import { Environment, environment } from '../environments/environment';

/** The environment configuration, injectable so that tests can swap it. */
export const APP_ENVIRONMENT = new InjectionToken<Environment>('APP_ENVIRONMENT', {
  providedIn: 'root',
  factory: () => environment,
});
