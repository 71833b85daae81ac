/** Roles of the user record that count as administrators. */
export const ADMIN_ROLES: readonly string[] = ['superadmin', 'admin'];

/** True for an administrator's role ("superadmin" or "admin"): developer mode, the staff site. */
export function isAdminRole(role: string | null | undefined): boolean {
  return typeof role === 'string' && ADMIN_ROLES.includes(role);
}
