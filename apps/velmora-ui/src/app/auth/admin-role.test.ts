import { isAdminRole } from './admin-role';

describe('isAdminRole', () => {
  it.each([
    { role: 'superadmin', admin: true },
    { role: 'admin', admin: true },
    { role: 'support', admin: false },
    { role: 'user', admin: false },
    { role: 'Admin', admin: false },
    { role: '', admin: false },
    { role: null, admin: false },
    { role: undefined, admin: false },
  ])('$role -> $admin', ({ role, admin }) => {
    expect(isAdminRole(role)).toBe(admin);
  });
});
