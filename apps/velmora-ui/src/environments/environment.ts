/**
 * Build-time settings of the desktop interface. The addresses are deployment
 * settings of the product; the page never contacts them directly: API calls go
 * through the `api_request` command and the identity site opens in the system
 * browser.
 */
export interface Environment {
  readonly production: boolean;
  /** Base address of the service API (an origin, no trailing slash). */
  readonly apiUrl: string;
  /** Base address of the identity web site. */
  readonly identityUrl: string;
  readonly staffUrl: string;
  readonly productUrl: string;
  readonly analytics: { readonly enabled: boolean };
}

export const environment: Environment = {
  production: true,
  apiUrl: 'https://api.tarnic.example',
  identityUrl: 'https://id.tarnic.example',
  staffUrl: 'https://staff.tarnic.example',
  productUrl: 'https://velmora.tarnic.example',
  analytics: { enabled: true },
};
