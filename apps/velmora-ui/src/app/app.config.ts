import { provideHttpClient, withInterceptors } from '@angular/common/http';
import {
  ApplicationConfig,
  InjectionToken,
  inject,
  provideAppInitializer,
  provideBrowserGlobalErrorListeners,
  provideZonelessChangeDetection,
} from '@angular/core';
import { provideRouter } from '@angular/router';

import { APP_ENVIRONMENT } from './app-environment';
import { routes } from './app.routes';
import { AuthService, NullTokenStorage } from './auth/auth-service';
import { DesktopDeepLink } from './auth/deep-link';
import { DesktopAuthService } from './auth/desktop-auth-service';
import { apiTunnelInterceptor } from './shared/api-tunnel';
import { ServiceAddresses } from './service-addresses';
import { StartupState } from './startup/startup-state';
import { ThemeService, setUpTheme } from './theme/theme-service';

export interface AuthConfig {
  readonly apiUrl: string;
  readonly identityUrl: string | null;
}

export const AUTH_CONFIG = new InjectionToken<AuthConfig>('AUTH_CONFIG');
export const TOKEN_STORAGE = new InjectionToken<NullTokenStorage>('TOKEN_STORAGE');

export const appConfig: ApplicationConfig = {
  providers: [
    provideBrowserGlobalErrorListeners(),
    provideZonelessChangeDetection(),
    provideRouter(routes),
    provideHttpClient(withInterceptors([apiTunnelInterceptor])),
    {
      provide: AUTH_CONFIG,
      useFactory: () => {
        const env = inject(APP_ENVIRONMENT);
        // Read when asked: the addresses come from the application at start-up.
        return {
          get apiUrl() {
            return env.apiUrl;
          },
          get identityUrl() {
            return env.identityUrl;
          },
        };
      },
    },
    { provide: TOKEN_STORAGE, useClass: NullTokenStorage },
    { provide: AuthService, useExisting: DesktopAuthService },
    // Started in this order, then run side by side; the first navigation waits for all three.
    provideAppInitializer(() => inject(DesktopDeepLink).initialize()),
    provideAppInitializer(() => inject(StartupState).restoreSession()),
    provideAppInitializer(() => setUpTheme(inject(ThemeService))),
    // The service addresses from the application's settings, before any screen needs them.
    provideAppInitializer(() => inject(ServiceAddresses).load()),
  ],
};
