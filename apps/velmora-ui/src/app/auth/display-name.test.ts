import { accountDisplayName, displayName, roleLabel } from './display-name';

describe('displayName (user menu)', () => {
  it.each([
    { name: 'display name wins', user: { displayName: 'Ada L', email: 'ada@x.io', handle: 'ada' }, expected: 'Ada L' },
    { name: 'e-mail local part, first letter upper case', user: { displayName: null, email: 'first.last@x.io', handle: 'fl' }, expected: 'First.last' },
    { name: 'e-mail without at sign', user: { email: 'solo' }, expected: 'Solo' },
    { name: 'empty local part falls to the handle', user: { email: '@x.io', handle: 'hh' }, expected: 'hh' },
    { name: 'handle when no e-mail', user: { displayName: '', email: '', handle: 'beatmaker' }, expected: 'beatmaker' },
    { name: 'UUID handle is never shown', user: { handle: '3f2b9c1e-0a4d-4f8e-9b7a-1c2d3e4f5a6b' }, expected: 'User' },
    { name: 'UUID handle in upper case', user: { handle: '3F2B9C1E-0A4D-4F8E-9B7A-1C2D3E4F5A6B' }, expected: 'User' },
    { name: 'almost a UUID is a handle', user: { handle: '3f2b9c1e-0a4d-4f8e-9b7a-1c2d3e4f5a6' }, expected: '3f2b9c1e-0a4d-4f8e-9b7a-1c2d3e4f5a6' },
    { name: 'no user', user: null, expected: 'User' },
    { name: 'nothing set', user: {}, expected: 'User' },
  ])('$name', ({ user, expected }) => {
    expect(displayName(user)).toBe(expected);
  });
});

describe('accountDisplayName', () => {
  it.each([
    { user: { displayName: 'D', handle: 'h', email: 'e@x.io' }, expected: 'D' },
    { user: { displayName: null, handle: 'h', email: 'e@x.io' }, expected: 'h' },
    { user: { displayName: null, handle: '', email: 'only@mail.io' }, expected: 'only@mail.io' },
    { user: { displayName: null, handle: '', email: '' }, expected: 'User' },
    { user: null, expected: 'User' },
  ])('$expected', ({ user, expected }) => {
    expect(accountDisplayName(user)).toBe(expected);
  });
});

describe('roleLabel', () => {
  it.each([
    ['superadmin', 'Superadmin'],
    ['admin', 'Admin'],
    ['support', 'Support'],
    ['user', 'User'],
    ['', 'User'],
    [null, 'User'],
    [undefined, 'User'],
  ])('%s -> %s', (role, expected) => {
    expect(roleLabel(role)).toBe(expected);
  });
});
