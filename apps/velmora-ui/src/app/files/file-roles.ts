/** What the user's role (`appRole`) allows on the file screens. */
export function canDeleteFiles(role: string | null | undefined): boolean {
  return role === 'superadmin';
}

export function canRestoreFiles(role: string | null | undefined): boolean {
  return role === 'superadmin' || role === 'admin' || role === 'support';
}

export function canDeletePermanently(role: string | null | undefined): boolean {
  return role === 'superadmin' || role === 'admin';
}
