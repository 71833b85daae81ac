import { Injectable, inject } from '@angular/core';

import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { ServiceApi } from '../shared/service-api';
import { ContextService, Tenant, Workspace, workspaceSlug } from './context-service';

interface ContextReply {
  tenants?: { id: string; name: string; slug: string; ownerId: string }[];
  workspaces?: { id: string; name: string; tenantId: string; ownerId: string }[];
}

/** Loads the signed-in user's tenants and work spaces into the `ContextService`. */
@Injectable({ providedIn: 'root' })
export class ContextLoaderService {
  private readonly api = inject(ServiceApi);
  private readonly auth = inject(AuthState);
  private readonly context = inject(ContextService);
  private loading = false;

  /** Loads the context unless it is loaded or loading; a failure lets the next call try again. */
  async load(): Promise<void> {
    if (this.loading || this.context.isInitialized()) return;
    const user = this.auth.currentUser();
    if (!user) {
      console.debug('[ContextLoaderService] No user signed in, context not loaded');
      return;
    }
    this.loading = true;
    try {
      const reply = (await this.api.get<ContextReply | null>('/id/me/context')) ?? {};
      const tenants: Tenant[] = (reply.tenants ?? []).map((t) => ({ id: t.id, name: t.name, slug: t.slug, ownerId: t.ownerId }));
      const workspaces: Workspace[] = (reply.workspaces ?? []).map((w) => ({
        id: w.id,
        name: w.name,
        slug: workspaceSlug(w.name ?? ''),
        tenantId: w.tenantId,
        ownerId: w.ownerId,
      }));
      this.context.setAvailable(tenants, workspaces);
      this.context.initialize(user.id);
    } catch (e) {
      console.error('[ContextLoaderService] Failed to load context:', errorText(e));
    } finally {
      this.loading = false;
    }
  }
}
