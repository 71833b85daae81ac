import { HttpErrorResponse } from '@angular/common/http';

/**
 * The text of a failed upload step: a failed service call gives the message
 * of its reply body (or its status), anything else its own text.
 */
export function failureText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error || fallback;
  if (error instanceof HttpErrorResponse) {
    const body = error.error as { message?: unknown } | string | null;
    if (typeof body === 'string' && body !== '') return body;
    if (body && typeof body === 'object' && typeof body.message === 'string' && body.message !== '') return body.message;
    return error.status === 0 ? fallback : `Request failed with status ${error.status}`;
  }
  if (error instanceof Error) return error.message || fallback;
  return fallback;
}
