import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';
import { Collection, CollectionDetail } from './collection';

export interface CollectionQuery {
  readonly workspaceId: string;
  readonly collectionType?: string;
  readonly search?: string;
  readonly limit: number;
  readonly offset?: number;
}

/** The collection endpoints of the cloud work space. */
@Injectable({ providedIn: 'root' })
export class VelmoraCollectionsService {
  private readonly api = inject(ServiceApi);

  list(query: CollectionQuery): Promise<ListReply<Collection> | null> {
    return this.api.list('/velmora/collections', { ...query });
  }

  get(id: string): Promise<CollectionDetail> {
    return this.api.get(path(id));
  }

  create(body: Record<string, string>): Promise<Collection> {
    return this.api.post('/velmora/collections', body);
  }

  update(id: string, body: Record<string, string | null>): Promise<Collection> {
    return this.api.patch(path(id), body);
  }

  delete(id: string): Promise<unknown> {
    return this.api.delete(path(id));
  }

  addProject(id: string, projectId: string): Promise<unknown> {
    return this.api.post(`${path(id)}/projects`, { projectId });
  }

  removeProject(id: string, projectId: string): Promise<unknown> {
    return this.api.delete(`${path(id)}/projects/${idSegment(projectId)}`);
  }
}

function path(id: string): string {
  return `/velmora/collections/${idSegment(id)}`;
}
