// The account endpoints of the web API, faked for journeys with the real
// application: a one-time code becomes a token pair, the user record needs a
// live access token, a refresh replaces the pair, a logout ends it. Every
// token it hands out is kept in `issued`: none of them may reach the page.
// Routes for startFakeApi: `startFakeApi({ ...identity.routes(), ...more })`.

import { USER } from './fake-app.mjs';

export const IDENTITY_USER = USER;

export class FakeIdentity {
  constructor({ user = IDENTITY_USER, codes = ['one-time-code-42'] } = {}) {
    this.user = user;
    this.codes = new Set(codes);
    this.issued = [];
    this.access = new Set();
    this.refresh = new Set();
    this.generation = 0;
  }

  /** A new pair, as the identity service would mint it. */
  mint() {
    this.generation += 1;
    const pair = {
      access_token: `at-live-${this.generation}-${Math.random().toString(36).slice(2)}`,
      refresh_token: `rt-live-${this.generation}-${Math.random().toString(36).slice(2)}`,
    };
    this.issued.push(pair.access_token, pair.refresh_token);
    this.access.add(pair.access_token);
    this.refresh.add(pair.refresh_token);
    return pair;
  }

  /** The access token of a request, when it is one this service still honours. */
  bearer(req) {
    const header = req.headers.authorization ?? '';
    const token = header.startsWith('Bearer ') ? header.slice('Bearer '.length) : null;
    return token !== null && this.access.has(token) ? token : null;
  }

  /** Makes every access token issued so far expire (refresh tokens stay good). */
  expireAccess() {
    this.access.clear();
  }

  routes() {
    const json = (body) => {
      try {
        return JSON.parse(body || 'null');
      } catch {
        return null;
      }
    };
    return {
      'POST /id/auth/exchange': (_req, body) => {
        const request = json(body);
        if (request?.client_id !== 'velmora-app' || !this.codes.has(request?.code)) return [400, { error: 'invalid_grant' }];
        this.codes.delete(request.code);
        return [200, { ...this.mint(), user: this.user, csrf_token: 'csrf-x', cookie_domain: null }];
      },
      'POST /id/auth/refresh': (_req, body) => {
        const request = json(body);
        if (!this.refresh.has(request?.refresh_token)) return [401, { error: 'invalid_token' }];
        this.refresh.delete(request.refresh_token);
        return [200, this.mint()];
      },
      'GET /id/me': (req) => (this.bearer(req) ? [200, this.user] : [401, { error: 'unauthorized' }]),
      'POST /id/auth/logout': (req) => {
        const token = this.bearer(req);
        if (token) this.access.delete(token);
        return [204, null];
      },
    };
  }
}
