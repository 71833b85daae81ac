import { UserRecord } from './user-record';

export interface AuthMessage {
  message: string;
}

export interface ExchangeReply {
  user: UserRecord;
  accessToken: string;
  refreshToken: string;
  cookieDomain: string | null;
  clientId: string;
  csrfToken: string;
}

export interface OAuthProviders {
  google: boolean;
  github: boolean;
  microsoft: boolean;
}

/** The sign-in service that screens ask for. */
export abstract class AuthService {
  abstract initializeAuth(): Promise<void>;
  abstract me(): Promise<UserRecord>;
  abstract refresh(): Promise<AuthMessage>;
  abstract signout(): Promise<AuthMessage>;
  abstract exchangeAuthCode(request: { code: string }): Promise<ExchangeReply>;
  abstract checkAuth(): Promise<boolean>;
  abstract getCsrfToken(): Promise<{ csrfToken: string }>;
  abstract getOAuthProviders(): Promise<OAuthProviders>;
  abstract signup(request: unknown): Promise<never>;
  abstract signin(request: unknown): Promise<never>;
}

/** Token storage of the desktop interface: it never holds a token. */
export class NullTokenStorage {
  getItem(_key: string): string | null {
    return null;
  }

  setItem(_key: string, _value: string): void {
    // Tokens stay in the application's credential store.
  }

  removeItem(_key: string): void {
    // Nothing is stored.
  }
}
