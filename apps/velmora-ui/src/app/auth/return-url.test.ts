import { isInAppPath, safeReturnUrl } from './return-url';

describe('safeReturnUrl', () => {
  it.each([
    ['/settings', '/settings'],
    ['/', '/'],
    ['/projects/p1?tab=notes#top', '/projects/p1?tab=notes#top'],
    ['//evil.example/x', '/'],
    ['/\\evil.example', '/'],
    ['https://evil.example', '/'],
    ['javascript:alert(1)', '/'],
    ['settings', '/'],
    ['', '/'],
    [null, '/'],
    [undefined, '/'],
  ])('%s -> %s', (input, expected) => {
    expect(safeReturnUrl(input)).toBe(expected);
    expect(isInAppPath(input)).toBe(expected === input);
  });
});
