// The application behind the bridge, faked for browser tests: the commands the
// interface calls, with the application's own rules (the store opens through
// init_shelter, tokens stay here and never go into a reply), a log of every
// call and reply, and commands that can be held back until the test lets go.
import { AppCalls } from './app-calls.mjs';

export const STORE_NOT_READY = 'Secure storage not initialized. Please grant keychain access.';

export const USER = {
  id: '0190f2a4-7c1e-7b3a-9d2e-5f6a7b8c9d0e',
  email: 'ada.lovelace@example.org',
  handle: 'ada',
  displayName: 'Ada Lovelace',
  bio: null,
  avatarUrl: null,
  isEmailVerified: true,
  createdAt: '2025-01-02T03:04:05Z',
  appRole: 'user',
};

export class FakeApp extends AppCalls {
  constructor({
    marker = false,
    storeOpen = false,
    signedIn = false,
    accessExpired = false,
    launchUrls = null,
    apiUrl = null,
    identityUrl = 'https://id.example.org',
    user = USER,
  } = {}) {
    super();
    this.identityUrl = identityUrl;
    this.user = user;
    this.marker = marker;
    this.storeOpen = storeOpen;
    this.tokens = signedIn ? { access: 'at-secret-0', refresh: 'rt-secret-0' } : null;
    this.accessValid = !accessExpired;
    this.launchUrls = launchUrls;
    this.apiUrl = apiUrl;
    this.validCode = 'one-time-code-42';
    this.opened = [];
    this.overrides = {};
    this.generation = 0;
  }

  /** Every secret this fake application holds or has held. */
  secrets() {
    return [`at-secret-`, `rt-secret-`];
  }

  async invoke(cmd, args) {
    this.calls.push({ cmd, args });
    if (this.gates[cmd]) await this.gates[cmd];
    const handler = this.overrides[cmd] ?? this.commands()[cmd];
    try {
      if (!handler) throw `Command ${cmd} not found`;
      const value = (await handler(args)) ?? null;
      this.replies.push({ cmd, ok: true, value });
      return { ok: true, value };
    } catch (error) {
      this.replies.push({ cmd, ok: false, value: error });
      return { ok: false, error };
    }
  }

  requireStore() {
    if (!this.storeOpen) throw STORE_NOT_READY;
  }

  newTokens() {
    this.generation += 1;
    this.tokens = { access: `at-secret-${this.generation}`, refresh: `rt-secret-${this.generation}` };
    this.accessValid = true;
  }

  commands() {
    return {
      get_shelter_status: () => ({ ready: this.storeOpen }),
      is_keychain_authorized: () => this.marker,
      init_shelter: () => {
        this.storeOpen = true;
        this.marker = true;
        return { ready: true };
      },
      is_authenticated: () => this.storeOpen && this.tokens !== null,
      get_me: () => {
        this.requireStore();
        if (!this.tokens) throw 'Not authenticated';
        if (!this.accessValid) throw 'API error 401: token expired';
        return { ...this.user };
      },
      refresh_auth: () => {
        this.requireStore();
        if (!this.tokens) throw 'Not authenticated';
        this.newTokens();
        return null;
      },
      exchange_auth_code: ({ code }) => {
        this.requireStore();
        if (code !== this.validCode) throw 'API error 400: invalid_grant';
        this.newTokens();
        return { ...this.user };
      },
      sign_out: () => {
        this.tokens = null;
        return null;
      },
      api_request: async ({ method, path, body }) => {
        this.requireStore();
        const res = await fetch(this.apiUrl + path, {
          method,
          headers: { Authorization: `Bearer ${this.tokens?.access ?? ''}`, 'Content-Type': 'application/json' },
          body: body === null ? undefined : JSON.stringify(body),
        });
        return { status: res.status, body: await res.json().catch(() => null) };
      },
      get_service_addresses: () => ({ apiUrl: this.apiUrl, identityUrl: this.identityUrl }),
      get_app_manifest: () => ({
        manifest: { version: '0.4.2' },
        buildInfo: { app: 'velmora', commitShort: 'ebaa1a0', job: '24281999' },
      }),
      'plugin:deep-link|get_current': () => this.launchUrls,
      'plugin:opener|open_url': ({ url }) => {
        if (!/^(https?:|mailto:|tel:)/.test(url)) throw `Not allowed to open url ${url}`;
        this.opened.push(url);
        return null;
      },
      'plugin:app|version': () => '0.4.2',
      check_update_lock: () => false,
      get_setting: () => null,
      set_setting: () => null,
      ovri_ai_warmup: () => null,
      get_quib_download_tasks: () => [],
      list_velstores: () => [],
      probe_velstores: () => [],
      get_drive_purposes: () => [],
      open_devtools: () => null,
    };
  }
}
