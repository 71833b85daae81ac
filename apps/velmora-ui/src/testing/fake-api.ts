import { provideHttpClient, withInterceptors } from '@angular/common/http';
import { EnvironmentProviders, Provider } from '@angular/core';

import { environment } from '../environments/environment';
import { APP_ENVIRONMENT } from '../app/app-environment';
import { apiTunnelInterceptor } from '../app/shared/api-tunnel';
import { CommandHandler } from './fake-bridge';

export const TEST_API_URL = 'https://api.test.example';
export const TEST_IDENTITY_URL = 'https://identity.test.example';

export interface ApiReply {
  status: number;
  body: unknown;
}

/** One route of the fake service API: gets the request body and the full path with its query. */
export type ApiRoute = (body: unknown, path: string) => ApiReply | Promise<ApiReply>;

/**
 * An `api_request` handler that answers from a table keyed by "METHOD /path"
 * (without the query); anything else answers 404.
 */
export function fakeApi(routes: Record<string, ApiRoute>): CommandHandler {
  return (args) => {
    const path = String(args['path']);
    const route = routes[`${String(args['method'])} ${path.split('?')[0]}`];
    return route ? route(args['body'], path) : { status: 404, body: { message: 'Not found' } };
  };
}

export function ok(body: unknown): ApiReply {
  return { status: 200, body };
}

/** A permissions reply granting each [action, subject] pair. */
export function permissionsReply(pairs: readonly (readonly [string, string])[]): ApiReply {
  return ok({ computedPermissions: pairs.map(([action, subject]) => ({ action, subject })) });
}

/**
 * The HTTP client with the service-API tunnel, pointed at the test's API
 * address; the identity address is the test's unless `identityUrl` says otherwise.
 */
export function provideTunnelledHttp({
  identityUrl = TEST_IDENTITY_URL,
}: { identityUrl?: string | null } = {}): (Provider | EnvironmentProviders)[] {
  return [
    provideHttpClient(withInterceptors([apiTunnelInterceptor])),
    { provide: APP_ENVIRONMENT, useValue: { ...environment, apiUrl: TEST_API_URL, identityUrl } },
  ];
}
