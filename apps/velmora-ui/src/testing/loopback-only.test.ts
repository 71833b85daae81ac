import { takeRefused } from './loopback-only';

describe('unit tests stay on this machine', () => {
  it.each([
    { url: 'https://service-api.invalid/id/me', refused: true },
    { url: 'wss://example.org/socket', refused: true },
    { url: 'http://127.0.0.1:9/files', refused: false },
    { url: 'http://localhost:9/files', refused: false },
    { url: '/assets/icons.svg', refused: false },
  ])('XMLHttpRequest to $url: refused $refused', ({ url, refused }) => {
    const open = () => new XMLHttpRequest().open('GET', url);
    if (refused) expect(open).toThrow(/unit tests may not reach/);
    else expect(open).not.toThrow();
    expect(takeRefused()).toEqual(refused ? [new URL(url).href] : []);
  });

  it('refuses fetch off this machine before anything is sent', async () => {
    await expect(fetch('https://service-api.invalid/id/me')).rejects.toThrow(/unit tests may not reach service-api.invalid/);
    expect(takeRefused()).toEqual(['https://service-api.invalid/id/me']);
  });
});
