import { HttpErrorResponse } from '@angular/common/http';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { ApiReply, fakeApi, ok, permissionsReply, provideTunnelledHttp } from '../../testing/fake-api';
import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { testUser } from '../../testing/test-user';
import { AuthState } from '../auth/auth-state';
import { ToastService } from '../overlays/toast-service';
import { UpdateService } from '../updates/update-service';
import { ComingSoonComponent, WAITLIST_TEXTS } from './coming-soon';
import { WAITLIST_FLAG_KEY, isAlreadySubscribed, pathSegment } from './waitlist-service';

const USER = testUser();

describe('pathSegment', () => {
  it.each([
    ['wl-1', 'wl-1'],
    ['list.v2', 'list.v2'],
    ['../../id/auth/logout?', '..%2F..%2Fid%2Fauth%2Flogout%3F'],
    ['..', '%2E%2E'],
    ['.', '%2E'],
    ['a b#c', 'a%20b%23c'],
  ])('%j → %j', (id, segment) => {
    expect(pathSegment(id)).toBe(segment);
  });
});

describe('isAlreadySubscribed', () => {
  it.each([
    { name: '409', error: new HttpErrorResponse({ status: 409, error: null }), already: true },
    { name: 'message says so', error: new HttpErrorResponse({ status: 400, error: { message: 'Email already subscribed' } }), already: true },
    { name: 'other 400', error: new HttpErrorResponse({ status: 400, error: { message: 'Invalid email' } }), already: false },
    { name: 'bridge failure', error: new HttpErrorResponse({ status: 0, error: 'Network error' }), already: false },
    { name: 'not an HTTP failure', error: new Error('already subscribed'), already: false },
  ])('$name', ({ error, already }) => {
    expect(isAlreadySubscribed(error)).toBe(already);
  });
});

describe('ComingSoonComponent', () => {
  let bridge: FakeBridge;
  let subscribeReply: () => ApiReply;
  let permissions: ApiReply;
  let config: ApiReply;

  beforeEach(() => {
    localStorage.clear();
    permissions = permissionsReply([]);
    config = ok({ waitlistId: 'wl-1' });
    subscribeReply = () => ok({ status: 'active' });
    bridge = new FakeBridge({
      api_request: fakeApi({
        'GET /guardian/permissions/me': () => permissions,
        'GET /api/config': () => config,
        'POST /api/mailing-lists/wl-1/subscribe': () => subscribeReply(),
      }),
    }).install();
    TestBed.configureTestingModule({ providers: [provideRouter([]), ...provideTunnelledHttp()] });
    TestBed.inject(AuthState).setUser(USER);
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
    localStorage.clear();
  });

  async function open() {
    const fixture = TestBed.createComponent(ComingSoonComponent);
    fixture.autoDetectChanges();
    await fixture.whenStable();
    await flushPromises(30);
    await fixture.whenStable();
    return fixture;
  }

  function text(fixture: { nativeElement: HTMLElement }): string {
    return fixture.nativeElement.textContent!.replace(/\s+/g, ' ');
  }

  function apiCalls(): { method: string; path: string; body: unknown }[] {
    return bridge.calls.filter((c) => c.cmd === 'api_request').map((c) => c.args as never);
  }

  function toasts() {
    return TestBed.inject(ToastService)
      .toasts()
      .map((t) => [t.type, t.message]);
  }

  it.each([
    { name: 'active', reply: ok({ status: 'active' }), toast: [['success', WAITLIST_TEXTS.active]] },
    { name: 'pending', reply: ok({ status: 'pending' }), toast: [['info', WAITLIST_TEXTS.pending]] },
    { name: 'no status', reply: ok(null), toast: [] },
  ])('subscribes once with the user: $name', async ({ reply, toast }) => {
    subscribeReply = () => reply;
    const fixture = await open();
    expect(fixture.componentInstance.state()).toBe('success');
    expect(text(fixture)).toContain('Thank you for your interest in Velmora!');
    expect(localStorage.getItem(WAITLIST_FLAG_KEY)).toBe('true');
    expect(toasts()).toEqual(toast);
    const post = apiCalls().find((c) => c.method === 'POST')!;
    expect(post.path).toBe('/api/mailing-lists/wl-1/subscribe');
    const body = post.body as Record<string, unknown> & { metadata: Record<string, unknown> };
    expect({ ...body, metadata: undefined }).toEqual({ email: 'ada@example.org', source: 'coming_soon_page', priority: 10, metadata: undefined });
    expect(body.metadata['app']).toBe('velmora');
    expect(body.metadata['referrer']).toBe('direct');
    expect(body.metadata['origin']).toBe(window.location.origin);
    expect(body.metadata['userAgent']).toBe(navigator.userAgent);
    expect(new Date(body.metadata['timestamp'] as string).toISOString()).toBe(body.metadata['timestamp']);
  });

  it.each([
    { name: '409', reply: { status: 409, body: null }, state: 'already_subscribed', flag: 'true', toast: [['info', WAITLIST_TEXTS.already]] },
    {
      name: '"already subscribed" in the message',
      reply: { status: 400, body: { message: 'This email is already subscribed' } },
      state: 'already_subscribed',
      flag: 'true',
      toast: [['info', WAITLIST_TEXTS.already]],
    },
    { name: 'server error', reply: { status: 500, body: { message: 'boom' } }, state: 'error', flag: null, toast: [['error', WAITLIST_TEXTS.failed]] },
  ])('a failed subscription: $name', async ({ reply, state, flag, toast }) => {
    subscribeReply = () => reply;
    const fixture = await open();
    expect(fixture.componentInstance.state()).toBe(state);
    expect(localStorage.getItem(WAITLIST_FLAG_KEY)).toBe(flag);
    expect(toasts()).toEqual(toast);
  });

  it('Try Again subscribes again, reading the configuration only once', async () => {
    subscribeReply = () => ({ status: 503, body: null });
    const fixture = await open();
    expect(text(fixture)).toContain('There was an issue adding you to our waitlist.');
    subscribeReply = () => ok({ status: 'active' });
    (fixture.nativeElement as HTMLElement).querySelector('button')!.click();
    await flushPromises(30);
    await fixture.whenStable();
    expect(fixture.componentInstance.state()).toBe('success');
    expect(apiCalls().map((c) => `${c.method} ${c.path}`).filter((c) => !c.includes('permissions'))).toEqual([
      'GET /api/config',
      'POST /api/mailing-lists/wl-1/subscribe',
      'POST /api/mailing-lists/wl-1/subscribe',
    ]);
  });

  it('a second visit after subscribing sends nothing and thanks the user', async () => {
    localStorage.setItem(WAITLIST_FLAG_KEY, 'true');
    const fixture = await open();
    expect(fixture.componentInstance.state()).toBe('already_subscribed');
    expect(text(fixture)).toContain('Thank you for your interest in Velmora!');
    expect(apiCalls().map((c) => c.path)).toEqual(['/guardian/permissions/me']);
  });

  it('without an e-mail address: an error toast and no request', async () => {
    TestBed.inject(AuthState).setUser({ ...USER, email: '' });
    const fixture = await open();
    expect(fixture.componentInstance.state()).toBe('error');
    expect(toasts()).toEqual([['error', WAITLIST_TEXTS.noEmail]]);
    expect(apiCalls().map((c) => c.path)).toEqual(['/guardian/permissions/me']);
  });

  it('a user with access is sent to sparks', async () => {
    permissions = permissionsReply([['read', 'Spark']]);
    localStorage.setItem(WAITLIST_FLAG_KEY, 'true');
    const router = TestBed.inject(Router);
    const navigate = vi.spyOn(router, 'navigateByUrl').mockResolvedValue(true);
    const fixture = await open();
    expect(fixture.componentInstance.hasAccess()).toBe(true);
    expect(navigate).toHaveBeenCalledWith('/sparks');
  });

  it('a waitlist id that reads like a path stays one path segment', async () => {
    config = ok({ waitlistId: '../../id/auth/logout?' });
    await open();
    const post = apiCalls().find((c) => c.method === 'POST')!;
    expect(post.path).toBe('/api/mailing-lists/..%2F..%2Fid%2Fauth%2Flogout%3F/subscribe');
    expect(apiCalls().some((c) => c.path.startsWith('/id/'))).toBe(false);
  });

  it('the waitlist obeys the API lock like every service-API call', async () => {
    TestBed.inject(UpdateService).apiLocked.set(true);
    const fixture = await open();
    expect(fixture.componentInstance.state()).toBe('error');
    expect(apiCalls()).toEqual([]);
  });
});
