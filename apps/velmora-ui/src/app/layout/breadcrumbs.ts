import { NavItem } from './navigation';

export interface Crumb {
  readonly label: string;
  /** Null for the "..." stand-in of hidden crumbs. */
  readonly route: string | null;
  readonly icon?: string;
}

export const MAX_CRUMBS = 5;

/** "local-stems" → "Local Stems": each part between "-" and "_" with a capital first letter. */
export function segmentLabel(segment: string): string {
  return segment
    .split(/[-_]/)
    .filter((part) => part !== '')
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

function decodeSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/**
 * The trail for an address: "Home", then one crumb per path segment; a crumb
 * whose route is a top-level navigation entry's takes its label and icon.
 * Longer trails keep the first crumb, "..." and the last four.
 */
export function buildBreadcrumbs(url: string, nav: readonly NavItem[]): Crumb[] {
  const path = url.split(/[?#]/)[0];
  const crumbs: Crumb[] = [{ label: 'Home', route: '/', icon: 'home' }];
  let route = '';
  for (const raw of path.split('/').filter((s) => s !== '')) {
    const segment = decodeSegment(raw.split(';')[0]);
    route += `/${raw.split(';')[0]}`;
    const entry = nav.find((item) => item.route === route);
    crumbs.push(entry ? { label: entry.label, route, icon: entry.icon } : { label: segmentLabel(segment), route });
  }
  if (crumbs.length <= MAX_CRUMBS) return crumbs;
  return [crumbs[0], { label: '...', route: null }, ...crumbs.slice(-(MAX_CRUMBS - 1))];
}
