import { HttpClient, HttpErrorResponse, HttpParams, HttpRequest, provideHttpClient, withInterceptors } from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { TestBed } from '@angular/core/testing';
import { firstValueFrom } from 'rxjs';

import { FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { APP_ENVIRONMENT } from '../app-environment';
import { environment } from '../../environments/environment';
import { ApiLock } from '../bridge/api-lock';
import { BRIDGE_FAILED_STATUS_TEXT, INVALID_TUNNEL_REPLY, apiTunnelInterceptor, isApiUrl, tunnelArgs } from './api-tunnel';

const API = 'https://api.test.example';

describe('tunnelArgs', () => {
  it.each([
    {
      name: 'list with limit and offset',
      req: new HttpRequest('GET', `${API}/velmora/masters`, { params: new HttpParams({ fromObject: { limit: 20, offset: 0 } }) }),
      path: '/velmora/masters?limit=20&offset=0',
      body: null,
    },
    {
      name: 'address that already has a query',
      req: new HttpRequest('GET', `${API}/velmora/files?x=1`, { params: new HttpParams().set('limit', 20) }),
      path: '/velmora/files?x=1&limit=20',
      body: null,
    },
    {
      name: 'no parameters',
      req: new HttpRequest('DELETE', `${API}/velmora/files/abc`),
      path: '/velmora/files/abc',
      body: null,
    },
    {
      name: 'parameters encoded as the HTTP client encodes them',
      req: new HttpRequest('GET', `${API}/velmora/sparks`, { params: new HttpParams().set('search', 'a b&c').set('orderBy', 'createdAt') }),
      path: '/velmora/sparks?search=a%20b%26c&orderBy=createdAt',
      body: null,
    },
    {
      name: 'repeated parameter',
      req: new HttpRequest('GET', `${API}/velmora/files`, { params: new HttpParams().append('id', 'a').append('id', 'b') }),
      path: '/velmora/files?id=a&id=b',
      body: null,
    },
    {
      name: 'unset parameters are left out',
      req: new HttpRequest('GET', `${API}/velmora/files`, {
        params: new HttpParams({ fromObject: { limit: 20, search: undefined as unknown as string, workspaceId: null as unknown as string, offset: 0 } }),
      }),
      path: '/velmora/files?limit=20&offset=0',
      body: null,
    },
    {
      name: 'unset values of a repeated parameter are left out, the rest keep their place',
      req: new HttpRequest('GET', `${API}/velmora/files`, {
        params: new HttpParams().append('id', null as unknown as string).append('id', 'b').set('x', '1'),
      }),
      path: '/velmora/files?id=b&x=1',
      body: null,
    },
    {
      name: 'only unset parameters: no query at all',
      req: new HttpRequest('GET', `${API}/velmora/files`, { params: new HttpParams().set('search', undefined as unknown as string) }),
      path: '/velmora/files',
      body: null,
    },
    { name: 'empty object body is sent', req: new HttpRequest('POST', `${API}/velmora/files/x/restore`, {}), path: '/velmora/files/x/restore', body: {} },
    { name: 'object body', req: new HttpRequest('PATCH', `${API}/velmora/projects/p`, { name: 'N', due: null }), path: '/velmora/projects/p', body: { name: 'N', due: null } },
    { name: 'null body', req: new HttpRequest('POST', `${API}/velmora/x`, null), path: '/velmora/x', body: null },
    { name: 'false body becomes null', req: new HttpRequest('PUT', `${API}/velmora/x`, false), path: '/velmora/x', body: null },
    { name: 'empty text body becomes null', req: new HttpRequest('PUT', `${API}/velmora/x`, ''), path: '/velmora/x', body: null },
    { name: 'zero body becomes null', req: new HttpRequest('PUT', `${API}/velmora/x`, 0), path: '/velmora/x', body: null },
  ])('$name', ({ req, path, body }) => {
    const args = tunnelArgs(req, API);
    expect(args.method).toBe(req.method);
    expect(args.path).toBe(path);
    expect(args.body).toEqual(body);
  });

  it.each([
    [`${API}/velmora/files`, true],
    [API, true],
    [`${API}?a=1`, true],
    [`${API}.evil.example/x`, false],
    ['/app.manifest.json', false],
    ['https://other.example/velmora/files', false],
  ])('isApiUrl(%s) = %s', (url, expected) => {
    expect(isApiUrl(url, API)).toBe(expected);
  });
});

describe('apiTunnelInterceptor', () => {
  let bridge: FakeBridge;
  let http: HttpClient;

  beforeEach(() => {
    bridge = new FakeBridge().install();
    TestBed.configureTestingModule({
      providers: [
        provideHttpClient(withInterceptors([apiTunnelInterceptor])),
        provideHttpClientTesting(),
        { provide: APP_ENVIRONMENT, useValue: { ...environment, apiUrl: API } },
      ],
    });
    http = TestBed.inject(HttpClient);
  });

  afterEach(() => FakeBridge.uninstall());

  async function failure(observable: ReturnType<HttpClient['get']>): Promise<HttpErrorResponse> {
    try {
      await firstValueFrom(observable);
    } catch (e) {
      return e as HttpErrorResponse;
    }
    throw new Error('request unexpectedly succeeded');
  }

  it('answers a 2xx reply as a response with the status and body', async () => {
    bridge.commands['api_request'] = () => ({ status: 201, body: { id: 'm1' } });
    const res = await firstValueFrom(http.post(`${API}/velmora/masters`, { title: 'T' }, { observe: 'response' }));
    expect(res.status).toBe(201);
    expect(res.body).toEqual({ id: 'm1' });
    expect(res.url).toBe(`${API}/velmora/masters`);
    expect(bridge.calls).toEqual([{ cmd: 'api_request', args: { method: 'POST', path: '/velmora/masters', body: { title: 'T' } } }]);
  });

  it.each([
    { name: 'service error status', handler: () => ({ status: 404, body: { message: 'Not found' } }), status: 404, error: { message: 'Not found' } },
    { name: 'status 300 is a failure', handler: () => ({ status: 300, body: null }), status: 300, error: null },
    { name: 'command rejected', handler: rejectWith('Network error: connection refused'), status: 0, error: 'Network error: connection refused' },
    { name: 'reply that is not an object', handler: () => null, status: 0, error: INVALID_TUNNEL_REPLY },
    { name: 'reply without a status', handler: () => ({ body: {} }), status: 0, error: INVALID_TUNNEL_REPLY },
    { name: 'reply with a text status', handler: () => ({ status: '200', body: {} }), status: 0, error: INVALID_TUNNEL_REPLY },
  ])('fails on $name', async ({ handler, status, error }) => {
    bridge.commands['api_request'] = handler;
    const params = { limit: 20, search: undefined as unknown as string };
    const e = await failure(http.get(`${API}/velmora/files`, { params }));
    expect(e).toBeInstanceOf(HttpErrorResponse);
    expect(e.status).toBe(status);
    expect(e.error).toEqual(error);
    expect(e.url).toBe(`${API}/velmora/files?limit=20`);
    if (status === 0) expect(e.statusText).toBe(BRIDGE_FAILED_STATUS_TEXT);
    expect(bridge.count('api_request')).toBe(1);
  });

  it.each([
    { since: '0.5.0', text: 'Velmora requires an update to v0.5.0. Online features are disabled until you update.' },
    { since: null, text: 'Velmora requires an update to vlatest. Online features are disabled until you update.' },
  ])('fails at once with 503 while the API is locked (required $since)', async ({ since, text }) => {
    bridge.commands['api_request'] = () => ({ status: 200, body: {} });
    const lock = TestBed.inject(ApiLock);
    lock.locked.set(true);
    lock.since.set(since);
    const e = await failure(http.get(`${API}/velmora/files`));
    expect(e.status).toBe(503);
    expect(e.statusText).toBe('Update Required');
    expect(e.error).toBe(text);
    expect(bridge.count('api_request')).toBe(0);

    // Other addresses still pass; releasing the lock lets the next request through.
    const backend = TestBed.inject(HttpTestingController);
    const asset = firstValueFrom(http.get('/app.manifest.json'));
    backend.expectOne('/app.manifest.json').flush({ version: '1.0.0' });
    expect(await asset).toEqual({ version: '1.0.0' });
    lock.locked.set(false);
    expect(await firstValueFrom(http.get(`${API}/velmora/files`))).toEqual({});
  });

  it('passes requests outside the API base address to the HTTP client unchanged', async () => {
    const backend = TestBed.inject(HttpTestingController);
    const reply = firstValueFrom(http.get('/app.manifest.json', { headers: { 'X-Test': '1' } }));
    const req = backend.expectOne('/app.manifest.json');
    expect(req.request.headers.get('X-Test')).toBe('1');
    req.flush({ version: '2.0.0' });
    expect(await reply).toEqual({ version: '2.0.0' });
    expect(bridge.calls).toEqual([]);
    backend.verify();
  });
});
