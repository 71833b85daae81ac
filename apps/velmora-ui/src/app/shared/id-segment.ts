export const INVALID_ID = 'Invalid id';

/**
 * A record id as one path segment of the service API: percent-encoded, and
 * never empty, "." or "..", which would name the path around it instead.
 */
export function idSegment(id: string): string {
  if (typeof id !== 'string' || id === '' || id === '.' || id === '..') throw new Error(`${INVALID_ID}: ${JSON.stringify(id)}`);
  return encodeURIComponent(id);
}
