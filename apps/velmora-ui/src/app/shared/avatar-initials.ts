/** "?" for a blank name; one word: its first letter; more: first and last word's first letters. */
export function avatarInitials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '?';
  const first = words[0].charAt(0);
  const last = words.length > 1 ? words[words.length - 1].charAt(0) : '';
  return (first + last).toUpperCase();
}

/** The theme colours an avatar circle can take, indexed by `avatarColorIndex`. */
export const AVATAR_PALETTE = [
  'var(--color-primary-500)',
  'var(--color-primary-600)',
  'var(--color-primary-700)',
  'var(--color-secondary-500)',
  'var(--color-secondary-600)',
  'var(--color-accent-500)',
  'var(--color-accent-600)',
  'var(--color-info-500)',
  'var(--color-success-500)',
  'var(--color-warning-500)',
] as const;

/** hash = code + hash × 31 in 32-bit signed arithmetic over the name; |hash| mod 10. */
export function avatarColorIndex(name: string | null | undefined): number {
  let hash = 0;
  const text = name ?? '';
  for (let i = 0; i < text.length; i++) {
    hash = (text.charCodeAt(i) + Math.imul(hash, 31)) | 0;
  }
  return Math.abs(hash) % AVATAR_PALETTE.length;
}
