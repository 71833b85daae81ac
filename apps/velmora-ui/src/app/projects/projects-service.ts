import { Injectable, inject } from '@angular/core';

import { Master } from '../masters/master';
import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';
import { Project, ProjectAncestor, ProjectArtifact, ProjectDetail } from './project';

export type ProjectOrder = 'updatedAt' | 'createdAt' | 'title';

export interface ProjectQuery {
  readonly workspaceId: string;
  readonly artType?: string;
  readonly phase?: string;
  readonly search?: string;
  /** "null" asks for top-level projects only. */
  readonly parentId?: 'null';
  readonly limit: number;
  /** Left out on the first page. */
  readonly offset?: number;
  readonly orderBy: ProjectOrder;
  readonly orderDir: 'asc' | 'desc';
}

export interface NewProject {
  readonly workspaceId: string;
  readonly title: string;
  readonly artType: string;
  readonly description?: string;
  readonly creativePath?: string;
  readonly targetReleaseDate?: string;
  readonly parentId?: string;
  readonly metadata?: { readonly sourceSparkId: string };
}

export interface NewProjectArtifact {
  readonly referenceId: string;
  readonly artifactType: string;
  readonly label: string;
}

/** The project endpoints of the cloud work space. */
@Injectable({ providedIn: 'root' })
export class VelmoraProjectsService {
  private readonly api = inject(ServiceApi);

  /**
   * A page of projects. The top-level filter is the text "null", which the
   * tunnel would drop as an unset value, so it travels in the path itself.
   */
  list(query: ProjectQuery): Promise<ListReply<Project> | null> {
    const { parentId, ...rest } = query;
    const base = parentId === 'null' ? '/velmora/projects?parentId=null' : '/velmora/projects';
    return this.api.list(base, { ...rest });
  }

  get(id: string): Promise<ProjectDetail> {
    return this.api.get(path(id));
  }

  create(project: NewProject): Promise<Project> {
    return this.api.post('/velmora/projects', project);
  }

  /** Changes the fields given; a field sent as null is cleared. */
  update(id: string, changes: { readonly coverFileId?: string | null; readonly [field: string]: unknown }): Promise<Project> {
    return this.api.patch(path(id), changes);
  }

  delete(id: string): Promise<unknown> {
    return this.api.delete(path(id));
  }

  async ancestors(id: string): Promise<readonly ProjectAncestor[]> {
    const reply = await this.api.get<ListReply<ProjectAncestor> | null>(`${path(id)}/ancestors`);
    return reply?.data ?? [];
  }

  setPhase(id: string, phase: string): Promise<unknown> {
    return this.api.put(`${path(id)}/phase`, { phase });
  }

  linkSpark(id: string, sparkId: string): Promise<unknown> {
    return this.api.post(`${path(id)}/sparks`, { sparkId });
  }

  unlinkSpark(id: string, sparkId: string): Promise<unknown> {
    return this.api.delete(`${path(id)}/sparks/${idSegment(sparkId)}`);
  }

  addArtifact(id: string, artifact: NewProjectArtifact): Promise<unknown> {
    return this.api.post(`${path(id)}/artifacts`, artifact);
  }

  async artifacts(id: string): Promise<readonly ProjectArtifact[]> {
    const reply = await this.api.get<ListReply<ProjectArtifact> | null>(`${path(id)}/artifacts`);
    return reply?.data ?? [];
  }

  removeArtifact(id: string, artifactId: string): Promise<unknown> {
    return this.api.delete(`${path(id)}/artifacts/${idSegment(artifactId)}`);
  }

  /** The masters of a project; `recursive` takes in those of its sub-projects. */
  masters(id: string, limit: number, recursive: boolean): Promise<ListReply<Master> | null> {
    return this.api.list(`${path(id)}/masters`, { limit, recursive: recursive ? 'true' : undefined });
  }
}

function path(id: string): string {
  return `/velmora/projects/${idSegment(id)}`;
}
