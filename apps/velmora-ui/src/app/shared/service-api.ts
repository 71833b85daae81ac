import { HttpClient } from '@angular/common/http';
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
}
