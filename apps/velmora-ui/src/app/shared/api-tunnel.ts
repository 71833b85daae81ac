import {
  HttpErrorResponse,
  HttpEvent,
  HttpInterceptorFn,
  HttpParams,
  HttpRequest,
  HttpResponse,
} from '@angular/common/http';
import { inject } from '@angular/core';
import { Observable } from 'rxjs';

import { APP_ENVIRONMENT } from '../app-environment';
import { ApiLock } from '../bridge/api-lock';
import { Bridge } from '../bridge/bridge';

export const BRIDGE_FAILED_STATUS_TEXT = 'Bridge Call Failed';
export const UPDATE_REQUIRED_STATUS_TEXT = 'Update Required';
export const INVALID_TUNNEL_REPLY = 'Invalid api_request reply: expected {status, body}';

/** The arguments of one `api_request` command. */
export interface ApiRequestArgs {
  method: string;
  path: string;
  body: unknown;
}

/** The reply of one `api_request` command. */
export interface ApiRequestReply {
  status: number;
  body: unknown;
}

/** True when `url` lies under the API base address (at a path boundary). */
export function isApiUrl(url: string, apiUrl: string): boolean {
  if (!url.startsWith(apiUrl)) return false;
  const next = url.charAt(apiUrl.length);
  return next === '' || next === '/' || next === '?' || next === '#';
}

/**
 * The parameters without those whose value is unset. The HTTP client turns
 * every value into text when the parameters are made, so an unset value
 * (undefined or null) arrives here as the text "undefined" or "null"; both
 * are left out. (A search for exactly those words is left out with them.)
 */
export function withoutUnsetParams(params: HttpParams): HttpParams {
  let kept = params;
  for (const key of params.keys()) {
    const values = params.getAll(key) ?? [];
    const set = values.filter((v) => !UNSET_VALUES.has(String(v)));
    if (set.length === values.length) continue;
    kept = set.length === 0 ? kept.delete(key) : set.slice(1).reduce((p, v) => p.append(key, v), kept.set(key, set[0]));
  }
  return kept;
}

const UNSET_VALUES = new Set(['undefined', 'null']);

function isTunnelReply(reply: unknown): reply is ApiRequestReply {
  return reply !== null && typeof reply === 'object' && typeof (reply as { status?: unknown }).status === 'number';
}

/** Builds the `api_request` arguments for a request under the API base address. */
export function tunnelArgs(req: HttpRequest<unknown>, apiUrl: string): ApiRequestArgs {
  let path = req.url.slice(apiUrl.length);
  const query = withoutUnsetParams(req.params).toString();
  if (query !== '') path += (path.includes('?') ? '&' : '?') + query;
  return {
    method: req.method.toUpperCase(),
    path,
    body: req.body ? req.body : null,
  };
}

export function lockedMessage(version: string | null): string {
  return `Velmora requires an update to v${version || 'latest'}. Online features are disabled until you update.`;
}

/**
 * Turns every HTTP request to the service API into one `api_request` command,
 * so that the request leaves the machine from the application, which adds the
 * bearer token. Never retries: the application refreshes and retries itself.
 */
export const apiTunnelInterceptor: HttpInterceptorFn = (req, next) => {
  const apiUrl = inject(APP_ENVIRONMENT).apiUrl;
  if (!isApiUrl(req.url, apiUrl)) return next(req);

  const bridge = inject(Bridge);
  const lock = inject(ApiLock);
  const url = req.clone({ params: withoutUnsetParams(req.params) }).urlWithParams;

  return new Observable<HttpEvent<unknown>>((subscriber) => {
    if (lock.locked()) {
      const message = lockedMessage(lock.since());
      // Callers show their own failure; the log says why every request fails.
      console.warn(`[ApiTunnel] 503 ${UPDATE_REQUIRED_STATUS_TEXT}: ${message}`);
      subscriber.error(
        new HttpErrorResponse({ status: 503, statusText: UPDATE_REQUIRED_STATUS_TEXT, error: message, url }),
      );
      return;
    }
    bridge.invoke<ApiRequestReply>('api_request', { ...tunnelArgs(req, apiUrl) }).then(
      (reply) => {
        if (!isTunnelReply(reply)) {
          subscriber.error(
            new HttpErrorResponse({ status: 0, statusText: BRIDGE_FAILED_STATUS_TEXT, error: INVALID_TUNNEL_REPLY, url }),
          );
        } else if (reply.status >= 200 && reply.status <= 299) {
          subscriber.next(new HttpResponse({ status: reply.status, body: reply.body, url }));
          subscriber.complete();
        } else {
          subscriber.error(new HttpErrorResponse({ status: reply.status, error: reply.body, url }));
        }
      },
      (error: unknown) => {
        subscriber.error(
          new HttpErrorResponse({ status: 0, statusText: BRIDGE_FAILED_STATUS_TEXT, error, url }),
        );
      },
    );
  });
};
