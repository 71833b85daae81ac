import { Injectable, inject, signal } from '@angular/core';

import { ServiceApi } from '../shared/service-api';

/** One permission the server grants the signed-in user; "manage" stands for every action. */
export interface Permission {
  readonly subject: string;
  readonly action: string;
}

/** The subjects of the cloud work space; read or manage on any of them opens it. */
export const WORKSPACE_SUBJECTS = ['File', 'Spark', 'Master', 'Stem', 'Project', 'Collection', 'VelTool'] as const;

/** The permissions of a reply, keeping only well-formed entries. */
export function readPermissions(reply: unknown): Permission[] {
  const list = (reply as { computedPermissions?: unknown } | null)?.computedPermissions;
  if (!Array.isArray(list)) return [];
  return list
    .filter((p): p is Permission => typeof p?.subject === 'string' && typeof p?.action === 'string')
    .map((p) => ({ subject: p.subject, action: p.action }));
}

/** True when `list` holds `action` (or "manage") on `subject`. */
export function grants(list: readonly Permission[], action: string, subject: string): boolean {
  return list.some((p) => p.subject === subject && (p.action === action || p.action === 'manage'));
}

/** True when `list` opens the cloud work space. */
export function grantsVelmoraAccess(list: readonly Permission[]): boolean {
  return WORKSPACE_SUBJECTS.some((subject) => grants(list, 'read', subject));
}

/**
 * The signed-in user's permissions as the server computes them. `can` reads
 * the list kept from the last read; the `has…Access` checks read it again.
 */
@Injectable({ providedIn: 'root' })
export class PermissionsService {
  private readonly api = inject(ServiceApi);
  private readonly kept = signal<readonly Permission[]>([]);

  readonly permissions = this.kept.asReadonly();

  /** Reads the permissions again; a failed read leaves no permission until a later read succeeds. */
  async refreshPermissions(): Promise<readonly Permission[]> {
    try {
      const reply = await this.api.get<unknown>('/guardian/permissions/me');
      const list = readPermissions(reply);
      this.kept.set(list);
      return list;
    } catch (e) {
      this.kept.set([]);
      throw e;
    }
  }

  can(action: string, subject: string): boolean {
    return grants(this.kept(), action, subject);
  }

  async hasVelmoraAccess(): Promise<boolean> {
    const access = grantsVelmoraAccess(await this.refreshPermissions());
    console.info('[PermissionsService] Has Velmora access:', access);
    return access;
  }

  async hasToolsAccess(): Promise<boolean> {
    return grants(await this.refreshPermissions(), 'read', 'VelTool');
  }
}
