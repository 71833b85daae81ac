import { TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { UserRecord } from '../auth/user-record';
import { ServiceAddresses } from '../service-addresses';
import { AccountOverviewComponent } from './account-overview';

const USER: UserRecord = {
  id: 'u1',
  email: 'ada@example.org',
  handle: 'ada',
  displayName: null,
  bio: null,
  avatarUrl: null,
  isEmailVerified: false,
  createdAt: '2025-01-02T12:00:00Z',
  appRole: 'admin',
};

describe('AccountOverviewComponent', () => {
  beforeEach(() => TestBed.configureTestingModule({ providers: [provideRouter([])] }));

  async function render(user: UserRecord | null, identityUrl: string | null): Promise<HTMLElement> {
    if (user) TestBed.inject(AuthState).setUser(user);
    TestBed.inject(ServiceAddresses).identityUrl.set(identityUrl);
    const fixture = TestBed.createComponent(AccountOverviewComponent);
    await fixture.whenStable();
    return fixture.nativeElement as HTMLElement;
  }

  function rows(el: HTMLElement): Record<string, string> {
    const names = [...el.querySelectorAll('dt')].map((d) => d.textContent!.trim());
    const values = [...el.querySelectorAll('dd')].map((d) => d.textContent!.replace(/\s+/g, ' ').trim());
    return Object.fromEntries(names.map((n, i) => [n, values[i]]));
  }

  it.each([
    { name: 'an ISO date', createdAt: '2025-01-02T12:00:00Z', memberSince: 'Jan 2, 2025' },
    { name: 'a date it cannot read', createdAt: 'not a date', memberSince: 'Unknown' },
    { name: 'an empty text', createdAt: '', memberSince: 'Unknown' },
    { name: 'no value at all', createdAt: null as unknown as string, memberSince: 'Unknown' },
  ])('shows the profile with $name as member-since date', async ({ createdAt, memberSince }) => {
    const el = await render({ ...USER, createdAt }, 'https://id.example.org');
    expect(rows(el)).toEqual({
      'Display Name': '—',
      Handle: '@ada',
      Email: 'ada@example.org Unverified',
      Role: 'Admin',
      'Member Since': memberSince,
    });
    expect(el.querySelector('.identity .name')?.textContent).toBe('ada');
  });

  it.each([
    { identityUrl: 'https://id.example.org', links: ['https://id.example.org/profile/edit', 'https://id.example.org/profile/security'] },
    { identityUrl: null, links: [] },
  ])('links to the identity site $identityUrl', async ({ identityUrl, links }) => {
    const el = await render(USER, identityUrl);
    expect([...el.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(links);
  });

  it('says so when no user is signed in', async () => {
    const el = await render(null, null);
    expect(el.querySelector('.empty')?.textContent).toBe('No user information available.');
    expect(el.querySelector('dl')).toBeNull();
  });
});
