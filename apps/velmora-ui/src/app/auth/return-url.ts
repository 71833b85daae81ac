/** Session storage key of the in-app address to open after sign-in. */
export const RETURN_URL_KEY = 'velmora_return_url';

/**
 * True only for an address inside the interface: it starts with one "/" and
 * is not a scheme-relative address ("//host" or "/\host").
 */
export function isInAppPath(url: unknown): url is string {
  return (
    typeof url === 'string' &&
    url.startsWith('/') &&
    !url.startsWith('//') &&
    !url.startsWith('/\\')
  );
}

/** The address to follow: `url` when it is an in-app path, else "/". */
export function safeReturnUrl(url: unknown): string {
  return isInAppPath(url) ? url : '/';
}
