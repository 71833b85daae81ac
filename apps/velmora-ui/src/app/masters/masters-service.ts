import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';
import { Master, MasterArtifact, MasterDetail } from './master';
import { MasterChanges, NewMaster } from './master-form';

export type MasterOrder = 'title' | 'createdAt' | 'updatedAt';

export interface MasterQuery {
  readonly workspaceId?: string;
  readonly search?: string;
  readonly status?: string;
  readonly artist?: string;
  readonly album?: string;
  readonly limit: number;
  readonly offset?: number;
  readonly orderBy?: MasterOrder;
  readonly orderDir?: 'asc' | 'desc';
}

/** An artist or album of the browse view with its count of masters. */
export interface BrowseEntry {
  readonly label: string | null;
  readonly count: number;
}

export interface NewMasterArtifact {
  readonly fileId: string;
  readonly artifactType: string;
  readonly label?: string;
}

/** The master endpoints of the cloud work space. */
@Injectable({ providedIn: 'root' })
export class MastersService {
  private readonly api = inject(ServiceApi);

  list(query: MasterQuery): Promise<ListReply<Master> | null> {
    return this.api.list('/velmora/masters', { ...query });
  }

  detail(id: string): Promise<MasterDetail> {
    return this.api.get(`${path(id)}/detail`);
  }

  create(master: NewMaster): Promise<Master> {
    return this.api.post('/velmora/masters', master);
  }

  update(id: string, changes: MasterChanges): Promise<Master> {
    return this.api.patch(path(id), changes);
  }

  /** Moves the master to the trash. */
  delete(id: string): Promise<unknown> {
    return this.api.delete(path(id));
  }

  async artists(workspaceId: string | undefined, search: string, limit: number): Promise<readonly BrowseEntry[]> {
    const reply = await this.api.list<ListReply<BrowseEntry> | null>('/velmora/masters/browse/artists', { workspaceId, search, limit });
    return reply?.data ?? [];
  }

  async albums(workspaceId: string | undefined, artist: string, search: string, limit: number): Promise<readonly BrowseEntry[]> {
    const reply = await this.api.list<ListReply<BrowseEntry> | null>('/velmora/masters/browse/albums', {
      workspaceId,
      artist,
      search,
      limit,
    });
    return reply?.data ?? [];
  }

  addArtifact(id: string, artifact: NewMasterArtifact): Promise<unknown> {
    return this.api.post(`${path(id)}/artifacts`, artifact);
  }

  async artifacts(id: string): Promise<readonly MasterArtifact[]> {
    const reply = await this.api.get<ListReply<MasterArtifact> | null>(`${path(id)}/artifacts`);
    return reply?.data ?? [];
  }

  removeArtifact(id: string, artifactId: string): Promise<unknown> {
    return this.api.delete(`${path(id)}/artifacts/${idSegment(artifactId)}`);
  }
}

export function path(id: string): string {
  return `/velmora/masters/${idSegment(id)}`;
}
