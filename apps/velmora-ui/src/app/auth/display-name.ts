import { UserRecord } from './user-record';

const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

type NamedUser = Partial<Pick<UserRecord, 'displayName' | 'email' | 'handle'>> | null | undefined;

/**
 * The name of the user menu: the display name; else the e-mail's local part
 * with a capital first letter; else the handle unless it is a UUID; else "User".
 */
export function displayName(user: NamedUser): string {
  if (user?.displayName) return user.displayName;
  const local = user?.email ? user.email.split('@')[0] : '';
  if (local) return local.charAt(0).toUpperCase() + local.slice(1);
  if (user?.handle && !UUID_FORM.test(user.handle)) return user.handle;
  return 'User';
}

/** The name of the account screen: display name, else handle, else e-mail, else "User". */
export function accountDisplayName(user: NamedUser): string {
  return user?.displayName || user?.handle || user?.email || 'User';
}

/** The role with a capital first letter; "User" when there is none. */
export function roleLabel(role: string | null | undefined): string {
  return role ? role.charAt(0).toUpperCase() + role.slice(1) : 'User';
}
