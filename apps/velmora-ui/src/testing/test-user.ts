import { UserRecord } from '../app/auth/user-record';

/** A signed-in user record for tests, with `changes` applied. */
export function testUser(changes: Partial<UserRecord> = {}): UserRecord {
  return {
    id: 'u1',
    email: 'ada@example.org',
    handle: 'ada',
    displayName: 'Ada',
    bio: null,
    avatarUrl: null,
    isEmailVerified: true,
    createdAt: '2025-01-02T03:04:05Z',
    appRole: 'user',
    ...changes,
  };
}
