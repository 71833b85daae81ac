import { InjectionToken, inject } from '@angular/core';

import { Environment, UNSET_API_URL, environment } from '../environments/environment';
import { ServiceAddresses } from './service-addresses';

/**
 * The environment configuration, injectable so that tests can swap it. The
 * service addresses are read from the application when asked for
 * (`ServiceAddresses`, loaded at start-up); the rest is compiled in.
 */
export const APP_ENVIRONMENT = new InjectionToken<Environment>('APP_ENVIRONMENT', {
  providedIn: 'root',
  factory: () => {
    const addresses = inject(ServiceAddresses);
    return {
      ...environment,
      get apiUrl() {
        return addresses.apiUrl() ?? UNSET_API_URL;
      },
      get identityUrl() {
        return addresses.identityUrl();
      },
    };
  },
});
