import { HttpClient, HttpParams } from '@angular/common/http';
import { Injectable, inject } from '@angular/core';
import { firstValueFrom } from 'rxjs';

import { APP_ENVIRONMENT } from '../app-environment';

/**
 * Requests to the maker's service API by path. They go out as ordinary HTTP
 * requests under the API base address, which the service-API tunnel turns into
 * `api_request` commands; the base address is read at each call.
 */
@Injectable({ providedIn: 'root' })
export class ServiceApi {
  private readonly http = inject(HttpClient);
  private readonly env = inject(APP_ENVIRONMENT);

  get<T>(path: string): Promise<T> {
    return firstValueFrom(this.http.get<T>(this.env.apiUrl + path));
  }

  post<T>(path: string, body: unknown): Promise<T> {
    return firstValueFrom(this.http.post<T>(this.env.apiUrl + path, body));
  }

  /** A GET with query parameters; those unset or empty are left out. */
  list<T>(path: string, query: QueryValues): Promise<T> {
    return firstValueFrom(this.http.get<T>(this.env.apiUrl + path, { params: queryParams(query) }));
  }

  put<T>(path: string, body: unknown): Promise<T> {
    return firstValueFrom(this.http.put<T>(this.env.apiUrl + path, body));
  }

  patch<T>(path: string, body: unknown): Promise<T> {
    return firstValueFrom(this.http.patch<T>(this.env.apiUrl + path, body));
  }

  delete<T>(path: string): Promise<T> {
    return firstValueFrom(this.http.delete<T>(this.env.apiUrl + path));
  }
}

export type QueryValues = Readonly<Record<string, string | number | boolean | null | undefined>>;

/** Query parameters in the given order, without those unset or empty. */
export function queryParams(query: QueryValues): HttpParams {
  let params = new HttpParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null || value === '') continue;
    params = params.set(key, String(value));
  }
  return params;
}
