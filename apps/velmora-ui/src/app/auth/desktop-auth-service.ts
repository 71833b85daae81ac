import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { AuthMessage, AuthService, ExchangeReply, OAuthProviders } from './auth-service';
import { AuthState } from './auth-state';
import { UserRecord, toUserRecord } from './user-record';

export const NOT_IN_DESKTOP_MODE =
  'This operation is not available in desktop mode. Please sign in through the Tarnic ID web app.';

/** Signs in, refreshes and signs out through the application's commands only. */
@Injectable({ providedIn: 'root' })
export class DesktopAuthService extends AuthService {
  private readonly bridge = inject(Bridge);
  private readonly state = inject(AuthState);

  /**
   * Restores the session: at most one refresh and two user requests. Never
   * fails; a failure leaves the user signed out.
   */
  async initializeAuth(): Promise<void> {
    try {
      const authenticated = await this.bridge.invoke<boolean>('is_authenticated');
      if (authenticated !== true) return;
      try {
        await this.me();
        return;
      } catch {
        // The access token may have expired; one refresh, then one more try.
      }
      await this.refresh();
      await this.me();
    } catch (e) {
      console.warn('[Auth] Session restore ended signed out:', errorText(e));
    }
  }

  async me(): Promise<UserRecord> {
    try {
      const user = toUserRecord(await this.bridge.invoke('get_me'));
      this.state.setUser(user);
      return user;
    } catch (e) {
      this.state.clearUser();
      console.error('[Auth] get_me failed:', errorText(e));
      throw e;
    }
  }

  async refresh(): Promise<AuthMessage> {
    try {
      await this.bridge.invoke('refresh_auth');
      return { message: 'Token refreshed' };
    } catch (e) {
      this.state.clearUser();
      console.error('[Auth] refresh_auth failed:', errorText(e));
      throw e;
    }
  }

  async signout(): Promise<AuthMessage> {
    try {
      await this.bridge.invoke('sign_out');
      this.state.clearUser();
      return { message: 'Signed out' };
    } catch (e) {
      this.state.clearUser();
      console.error('[Auth] sign_out failed:', errorText(e));
      throw e;
    }
  }

  async exchangeAuthCode(request: { code: string }): Promise<ExchangeReply> {
    try {
      const user = toUserRecord(await this.bridge.invoke('exchange_auth_code', { code: request.code }));
      this.state.setUser(user);
      return { user, accessToken: '', refreshToken: '', cookieDomain: null, clientId: '', csrfToken: '' };
    } catch (e) {
      console.error('[Auth] exchange_auth_code failed:', errorText(e));
      throw e;
    }
  }

  async checkAuth(): Promise<boolean> {
    try {
      await this.me();
      return true;
    } catch {
      return false;
    }
  }

  async getCsrfToken(): Promise<{ csrfToken: string }> {
    return { csrfToken: '' };
  }

  async getOAuthProviders(): Promise<OAuthProviders> {
    return { google: false, github: false, microsoft: false };
  }

  signup(_request: unknown): Promise<never> {
    return Promise.reject(new Error(NOT_IN_DESKTOP_MODE));
  }

  signin(_request: unknown): Promise<never> {
    return Promise.reject(new Error(NOT_IN_DESKTOP_MODE));
  }
}
