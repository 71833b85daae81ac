import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Routes, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { PermissionsService } from '../app/access/permissions-service';
import { ToastService } from '../app/overlays/toast-service';
import { ContextService } from '../app/workspace/context-service';
import { textParts } from './dom-text';
import { ApiReply, provideTunnelledHttp } from './fake-api';
import { FakeBridge, flushPromises } from './fake-bridge';

/** One request that reached the fake API: the path without its query, the query read, the body. */
export interface ApiCall {
  readonly method: string;
  readonly path: string;
  readonly query: Readonly<Record<string, string>>;
  readonly body: unknown;
}

export type CloudRoute = (call: ApiCall) => ApiReply | Promise<ApiReply>;

/**
 * A fake service API for the cloud screens: routes keyed "METHOD /path" (no
 * query), a log of every call with its query read back from the raw path,
 * and faults for the next call of a route (`failNext`) or a held reply
 * (`hold`). Unknown routes answer 404.
 */
export class CloudApi {
  readonly calls: ApiCall[] = [];
  private readonly failures = new Map<string, ApiReply>();
  private readonly held = new Map<string, Promise<void>>();

  constructor(readonly routes: Record<string, CloudRoute> = {}) {}

  handle = async (args: Record<string, unknown>): Promise<ApiReply> => {
    const raw = String(args['path']);
    const [path, search = ''] = raw.split('?');
    const call: ApiCall = {
      method: String(args['method']),
      path,
      query: Object.fromEntries(new URLSearchParams(search)),
      body: args['body'],
    };
    this.calls.push(call);
    const key = `${call.method} ${path}`;
    const hold = this.held.get(key);
    if (hold) {
      this.held.delete(key);
      await hold;
    }
    const failure = this.failures.get(key);
    if (failure) {
      this.failures.delete(key);
      return failure;
    }
    const route = this.routes[key];
    return route ? route(call) : { status: 404, body: { message: 'Not found' } };
  };

  failNext(key: string, status: number, body: unknown = { message: `status ${status}` }): void {
    this.failures.set(key, { status, body });
  }

  /** Holds the next reply of `key` until the returned function is called. */
  hold(key: string): () => void {
    let release!: () => void;
    this.held.set(key, new Promise<void>((r) => (release = r)));
    return () => release();
  }

  /** The calls of one "METHOD /path". */
  of(key: string): ApiCall[] {
    return this.calls.filter((c) => `${c.method} ${c.path}` === key);
  }
}

export function ok(body: unknown = {}): ApiReply {
  return { status: 200, body };
}

/**
 * Installs the fake bridge with `api` as its `api_request`, reads the
 * permissions granted by `grants` ([action, subject] pairs) and selects
 * work space "w1". Call after TestBed is configured with the tunnelled HTTP client.
 */
export async function signInToWorkspace(api: CloudApi, grants: readonly (readonly [string, string])[]): Promise<void> {
  api.routes['GET /guardian/permissions/me'] = () => ok({ computedPermissions: grants.map(([action, subject]) => ({ action, subject })) });
  await TestBed.inject(PermissionsService).refreshPermissions();
  const context = TestBed.inject(ContextService);
  context.setAvailable([{ id: 't1', name: 'Ada', slug: 'ada', ownerId: 'u1' }], [{ id: 'w1', name: 'Main', slug: 'main', tenantId: 't1', ownerId: 'u1' }]);
  context.selectTenant('t1');
}

/** The grants of a user who may read, create, update and delete `subject`. */
export function editorOf(subject: string): readonly (readonly [string, string])[] {
  return ['read', 'create', 'update', 'delete'].map((action) => [action, subject] as const);
}

export function installBridge(api: CloudApi, more: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeBridge {
  return new FakeBridge({ api_request: api.handle, ...more }).install();
}

@Component({ template: 'elsewhere' })
class Elsewhere {}

/**
 * Sets up the test of a cloud screen: the fake bridge with `api` as its
 * `api_request` (and the commands in `more`), and a router with `routes`
 * and every other address on a page of its own, over the tunnelled HTTP client.
 */
export function setUpCloudScreen(
  api: CloudApi,
  routes: Routes,
  more: Record<string, (args: Record<string, unknown>) => unknown> = {},
): FakeBridge {
  const bridge = installBridge(api, more);
  TestBed.configureTestingModule({
    providers: [provideRouter([...routes, { path: '**', component: Elsewhere }]), ...provideTunnelledHttp()],
  });
  return bridge;
}

/** Ends the test of a cloud screen: real timers again, the bridge and the spies removed. */
export function tearDownCloudScreen(): void {
  vi.useRealTimers();
  FakeBridge.uninstall();
  vi.restoreAllMocks();
}

/** The text of an element without its icons' ligature names, blanks made single. */
export function labelOf(element: Element): string {
  const copy = element.cloneNode(true) as Element;
  copy.querySelectorAll('pixel-icon').forEach((icon) => icon.remove());
  return textParts(copy).join(' ');
}

/** The first button under `root` whose label (icons left out) is `text`. */
export function buttonNamed(root: Element, text: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => labelOf(b) === text);
}

/** Lets replies arrive and renders, a few rounds (a reply may start the next request). */
export async function settleRoute(h: { detectChanges(): void }): Promise<void> {
  for (let i = 0; i < 4; i++) {
    await flushPromises(30);
    h.detectChanges();
  }
}

/** Signs in with `grants`, opens `url` in a router harness and lets it load. */
export async function openRoute(api: CloudApi, url: string, grants: readonly (readonly [string, string])[]): Promise<RouterTestingHarness> {
  await signInToWorkspace(api, grants);
  const h = await RouterTestingHarness.create();
  await h.navigateByUrl(url);
  await settleRoute(h);
  return h;
}

/** Clicks the button labelled `text` on the routed page and lets the page settle; fails when there is none. */
export async function clickButton(h: RouterTestingHarness, text: string): Promise<void> {
  const b = buttonNamed(h.routeNativeElement as HTMLElement, text);
  if (!b) throw new Error(`no button "${text}"`);
  b.click();
  await settleRoute(h);
}

/** Types `text` into the element at `selector` on the routed page. */
export async function typeInto(h: RouterTestingHarness, selector: string, text: string): Promise<void> {
  const input = (h.routeNativeElement as HTMLElement).querySelector<HTMLInputElement>(selector)!;
  input.value = text;
  input.dispatchEvent(new Event('input'));
  await settleRoute(h);
}

/** The toasts shown, as "type: message". */
export function shownToasts(): string[] {
  return TestBed.inject(ToastService)
    .toasts()
    .map((t) => `${t.type}: ${t.message}`);
}
