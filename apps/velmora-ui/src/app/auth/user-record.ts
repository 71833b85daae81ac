/** The signed-in user as the application reports it. */
export interface UserRecord {
  id: string;
  email: string;
  handle: string;
  displayName: string | null;
  bio: string | null;
  avatarUrl: string | null;
  isEmailVerified: boolean;
  createdAt: string;
  appRole: string | null;
}

const USER_FIELDS = [
  'id',
  'email',
  'handle',
  'displayName',
  'bio',
  'avatarUrl',
  'isEmailVerified',
  'createdAt',
  'appRole',
] as const;

export const INVALID_USER_REPLY = 'Invalid user record';

/**
 * Keeps only the fields of the user record, as received, so that nothing else
 * a reply might carry (a token above all) is ever held by the page.
 */
export function toUserRecord(reply: unknown): UserRecord {
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
    throw new Error(INVALID_USER_REPLY);
  }
  const source = reply as Record<string, unknown>;
  const user: Record<string, unknown> = {};
  for (const field of USER_FIELDS) {
    if (field in source) user[field] = source[field];
  }
  return user as unknown as UserRecord;
}
