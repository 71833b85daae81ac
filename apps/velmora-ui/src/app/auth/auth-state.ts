import { Injectable, computed, signal } from '@angular/core';

import { UserRecord } from './user-record';

/** The signed-in user of the whole interface; null when signed out. */
@Injectable({ providedIn: 'root' })
export class AuthState {
  private readonly user = signal<UserRecord | null>(null);

  readonly currentUser = this.user.asReadonly();
  readonly isAuthenticated = computed(() => this.user() !== null);

  setUser(user: UserRecord): void {
    this.user.set(user);
  }

  clearUser(): void {
    this.user.set(null);
  }
}
