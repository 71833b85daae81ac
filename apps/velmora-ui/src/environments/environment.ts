/**
 * Build-time settings of the desktop interface. The page never contacts the
 * service addresses directly: API calls go through the `api_request` command
 * and the identity site opens in the system browser. The web API and identity
 * addresses are not compiled in: they come from the application's settings
 * (see `ServiceAddresses`); the values here stand for "not configured".
 */
export interface Environment {
  readonly production: boolean;
  /** Base address of the service API (an origin, no trailing slash). */
  readonly apiUrl: string;
  /** Base address of the identity web site; null when not configured. */
  readonly identityUrl: string | null;
  readonly staffUrl: string;
  readonly productUrl: string;
  readonly analytics: { readonly enabled: boolean };
}

/**
 * The API base address while the application names none: a reserved name that
 * never resolves. The service-API tunnel still takes every request under it to
 * the application, which answers that the web API is not configured.
 */
export const UNSET_API_URL = 'https://service-api.invalid';

export const environment: Environment = {
  production: true,
  apiUrl: UNSET_API_URL,
  identityUrl: null,
  staffUrl: 'https://staff.tarnic.example',
  productUrl: 'https://velmora.tarnic.example',
  analytics: { enabled: true },
};
