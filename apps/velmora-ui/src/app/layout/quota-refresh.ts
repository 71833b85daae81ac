import { Injectable } from '@angular/core';
import { Subject } from 'rxjs';

export const QUOTA_REFRESH_DEBOUNCE_MS = 2000;

/** Lets a screen ask the storage widget to read the cloud quota again (after an upload, say). */
@Injectable({ providedIn: 'root' })
export class QuotaRefresh {
  private readonly asked = new Subject<void>();

  readonly requests = this.asked.asObservable();

  request(): void {
    this.asked.next();
  }
}
