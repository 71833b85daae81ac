import { TestBed } from '@angular/core/testing';

import { fakeApi, ok, provideTunnelledHttp } from '../../testing/fake-api';
import { FakeBridge } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { testUser } from '../../testing/test-user';
import { AuthState } from '../auth/auth-state';
import { ContextLoaderService } from './context-loader-service';
import { ContextService, TENANT_KEY, WORKSPACE_KEY } from './context-service';

const ME = 'user-me';
const TENANTS = [
  { id: 't1', name: 'First', slug: 'first', ownerId: 'someone' },
  { id: 't2', name: 'Mine', slug: 'mine', ownerId: ME },
];
const WORKSPACES = [
  { id: 'w1', name: 'Main  Room', tenantId: 't1', ownerId: 'someone' },
  { id: 'w2', name: 'Side', tenantId: 't2', ownerId: 'someone' },
  { id: 'w3', name: 'My Desk', tenantId: 't2', ownerId: ME },
  { id: 'w4', name: 'Other', tenantId: 't1', ownerId: ME },
];

describe('work-space context', () => {
  let bridge: FakeBridge;
  let reply: () => { status: number; body: unknown };

  beforeEach(() => {
    localStorage.clear();
    reply = () => ok({ tenants: TENANTS, workspaces: WORKSPACES });
    bridge = new FakeBridge({ api_request: fakeApi({ 'GET /id/me/context': () => reply() }) }).install();
    TestBed.configureTestingModule({ providers: provideTunnelledHttp() });
    TestBed.inject(AuthState).setUser(testUser({ id: ME }));
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it.each([
    { name: 'nothing stored: the tenant and work space the user owns', stored: {}, tenant: 't2', workspace: 'w3' },
    { name: 'stored ids on offer are kept', stored: { t: 't1', w: 'w1' }, tenant: 't1', workspace: 'w1' },
    { name: 'stored work space of another tenant: the owned one of the stored tenant', stored: { t: 't1', w: 'w3' }, tenant: 't1', workspace: 'w4' },
    { name: 'stored tenant no longer on offer', stored: { t: 'gone', w: 'w1' }, tenant: 't2', workspace: 'w3' },
    { name: 'stored work space alone, without a tenant', stored: { w: 'w1' }, tenant: 't2', workspace: 'w3' },
  ])('$name', async ({ stored, tenant, workspace }) => {
    if ('t' in stored) localStorage.setItem(TENANT_KEY, stored.t as string);
    if ('w' in stored) localStorage.setItem(WORKSPACE_KEY, stored.w as string);
    await TestBed.inject(ContextLoaderService).load();
    const context = TestBed.inject(ContextService);
    expect(context.isInitialized()).toBe(true);
    expect(context.selectedTenantId()).toBe(tenant);
    expect(context.selectedWorkspaceId()).toBe(workspace);
    expect(localStorage.getItem(TENANT_KEY)).toBe(tenant);
    expect(localStorage.getItem(WORKSPACE_KEY)).toBe(workspace);
  });

  it('without owned entries the first tenant and its first work space are chosen; slugs come from names', async () => {
    TestBed.inject(AuthState).setUser(testUser({ id: 'stranger' }));
    await TestBed.inject(ContextLoaderService).load();
    const context = TestBed.inject(ContextService);
    expect([context.selectedTenantId(), context.selectedWorkspaceId()]).toEqual(['t1', 'w1']);
    expect(context.workspaces().map((w) => [w.id, w.slug])).toEqual([
      ['w1', 'main-room'],
      ['w4', 'other'],
    ]);
  });

  it('changing tenant selects its first work space; a foreign work space is refused; none removes the key', async () => {
    await TestBed.inject(ContextLoaderService).load();
    const context = TestBed.inject(ContextService);
    context.selectTenant('t1');
    expect([context.selectedTenantId(), context.selectedWorkspaceId()]).toEqual(['t1', 'w1']);
    context.selectWorkspace('w3');
    expect(context.selectedWorkspaceId()).toBe('w1');
    expect(console.warn).toHaveBeenCalledWith('[ContextService] Workspace does not belong to selected tenant, ignoring');
    context.selectTenant('t1');
    context.selectWorkspace('w4');
    expect(context.selectedWorkspaceId()).toBe('w4');
    context.selectTenant(null);
    expect([context.selectedTenantId(), context.selectedWorkspaceId()]).toEqual([null, null]);
    expect([localStorage.getItem(TENANT_KEY), localStorage.getItem(WORKSPACE_KEY)]).toEqual([null, null]);
  });

  it('loads once; a failure leaves it uninitialised and the next load tries again; signed out sends nothing', async () => {
    const loader = TestBed.inject(ContextLoaderService);
    const context = TestBed.inject(ContextService);
    reply = () => ({ status: 500, body: { message: 'down' } });
    await loader.load();
    expect(context.isInitialized()).toBe(false);
    expect(console.error).toHaveBeenCalledWith('[ContextLoaderService] Failed to load context:', expect.any(String));
    reply = () => ok({ tenants: TENANTS, workspaces: WORKSPACES });
    await Promise.all([loader.load(), loader.load()]);
    await loader.load();
    expect(context.isInitialized()).toBe(true);
    expect(bridge.count('api_request')).toBe(2);

    TestBed.resetTestingModule();
    TestBed.configureTestingModule({ providers: provideTunnelledHttp() });
    await TestBed.inject(ContextLoaderService).load();
    expect(bridge.count('api_request')).toBe(2);
  });
});
