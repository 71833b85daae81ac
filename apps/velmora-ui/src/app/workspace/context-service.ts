import { Injectable, computed, signal } from '@angular/core';

export const TENANT_KEY = 'tarnic_context_tenant_id';
export const WORKSPACE_KEY = 'tarnic_context_workspace_id';

export interface Tenant {
  readonly id: string;
  readonly name: string;
  readonly slug: string;
  readonly ownerId: string;
}

export interface Workspace {
  readonly id: string;
  readonly name: string;
  readonly slug: string;
  readonly tenantId: string;
  readonly ownerId: string;
}

/** A work space's slug: its name in lower case, each run of white space a "-". */
export function workspaceSlug(name: string): string {
  return name.toLowerCase().replace(/\s+/g, '-');
}

/**
 * The cloud work-space context: the tenants and work spaces on offer and the
 * selected ones, remembered in local storage. The work-space screens send
 * `selectedWorkspaceId` with their requests.
 */
@Injectable({ providedIn: 'root' })
export class ContextService {
  private readonly tenantList = signal<readonly Tenant[]>([]);
  private readonly workspaceList = signal<readonly Workspace[]>([]);
  private readonly tenantId = signal<string | null>(null);
  private readonly workspaceId = signal<string | null>(null);
  private readonly initialized = signal(false);

  readonly tenants = this.tenantList.asReadonly();
  readonly selectedTenantId = this.tenantId.asReadonly();
  readonly selectedWorkspaceId = this.workspaceId.asReadonly();
  readonly isInitialized = this.initialized.asReadonly();
  readonly selectedTenant = computed(() => this.tenantList().find((t) => t.id === this.tenantId()) ?? null);
  /** The work spaces of the selected tenant. */
  readonly workspaces = computed(() => this.workspaceList().filter((w) => w.tenantId === this.tenantId()));
  readonly selectedWorkspace = computed(() => this.workspaceList().find((w) => w.id === this.workspaceId()) ?? null);

  setAvailable(tenants: readonly Tenant[], workspaces: readonly Workspace[]): void {
    this.tenantList.set(tenants);
    this.workspaceList.set(workspaces);
  }

  /**
   * Restores the stored selection where it is still on offer; otherwise picks
   * the tenant and work space that `userId` owns, else the first ones.
   */
  initialize(userId: string | null): void {
    const storedTenant = localStorage.getItem(TENANT_KEY);
    if (storedTenant && this.tenantList().some((t) => t.id === storedTenant)) this.tenantId.set(storedTenant);
    const storedWorkspace = localStorage.getItem(WORKSPACE_KEY);
    const workspace = this.workspaceList().find((w) => w.id === storedWorkspace);
    if (workspace && workspace.tenantId === this.tenantId()) this.workspaceId.set(workspace.id);

    const tenants = this.tenantList();
    if (this.tenantId() === null && tenants.length > 0) {
      this.setTenant((tenants.find((t) => t.ownerId === userId) ?? tenants[0]).id);
    }
    if (this.tenantId() !== null && this.workspaceId() === null) {
      const offered = this.workspaces();
      const chosen = offered.find((w) => w.ownerId === userId) ?? offered[0];
      if (chosen) this.selectWorkspace(chosen.id);
    }
    this.initialized.set(true);
  }

  /** Selects a tenant; a change of tenant selects its first work space (or none). */
  selectTenant(id: string | null): void {
    const changed = id !== this.tenantId();
    this.setTenant(id);
    if (changed) this.selectWorkspace(this.workspaces()[0]?.id ?? null);
  }

  selectWorkspace(id: string | null): void {
    if (id !== null) {
      const workspace = this.workspaceList().find((w) => w.id === id);
      if (!workspace || workspace.tenantId !== this.tenantId()) {
        console.warn('[ContextService] Workspace does not belong to selected tenant, ignoring');
        return;
      }
    }
    this.workspaceId.set(id);
    remember(WORKSPACE_KEY, id);
  }

  private setTenant(id: string | null): void {
    this.tenantId.set(id);
    remember(TENANT_KEY, id);
  }
}

function remember(key: string, id: string | null): void {
  if (id === null) localStorage.removeItem(key);
  else localStorage.setItem(key, id);
}
