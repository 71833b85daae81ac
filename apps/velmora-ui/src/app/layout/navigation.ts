import { IconProvider } from '../shared/icon';

export interface NavItem {
  readonly label: string;
  readonly icon: string;
  readonly route: string;
  readonly children?: readonly NavItem[];
}

export const TOOLS_NAV: NavItem = { label: 'VelTools', icon: 'construction', route: '/tools' };
export const SETTINGS_NAV: NavItem = {
  label: 'Settings',
  icon: 'settings',
  route: '/settings',
  children: [
    { label: 'General', icon: 'tune', route: '/settings' },
    { label: 'Account', icon: 'person', route: '/account' },
  ],
};

export const USER_MENU_ITEMS: readonly NavItem[] = [
  { label: 'Account', icon: 'person', route: '/account' },
  { label: 'Settings', icon: 'settings', route: '/settings' },
];

/** The primary navigation: nothing without work-space access, VelTools only with tools access. */
export function primaryNavigation(hasVelmoraAccess: boolean, hasToolsAccess: boolean): NavItem[] {
  if (!hasVelmoraAccess) return [];
  return hasToolsAccess ? [TOOLS_NAV, SETTINGS_NAV] : [SETTINGS_NAV];
}

export interface DockItem {
  readonly id: string;
  readonly label: string;
  readonly icon: string;
  readonly provider: IconProvider;
  /** Null when the deployment names no address; such an item is not shown. */
  readonly url: string | null;
  /** Shown only for staff when set. */
  readonly staffOnly?: boolean;
}

export function desktopDock(env: { readonly identityUrl: string | null; readonly staffUrl: string | null }): DockItem[] {
  return [
    { id: 'identity', label: 'Identity', icon: 'identity-logo.svg', provider: 'image', url: env.identityUrl },
    { id: 'staff', label: 'Staff', icon: 'users-three', provider: 'phosphor', url: env.staffUrl, staffOnly: true },
  ];
}

/** The dock items a user sees. */
export function visibleDockItems(items: readonly DockItem[], isStaff: boolean): DockItem[] {
  return items.filter((item) => item.url && (!item.staffOnly || isStaff));
}
