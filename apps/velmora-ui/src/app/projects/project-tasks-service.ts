import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';
import { ProjectTask } from './project';

/** The task endpoints of a project. */
@Injectable({ providedIn: 'root' })
export class VelmoraProjectTasksService {
  private readonly api = inject(ServiceApi);

  async list(projectId: string, limit: number): Promise<readonly ProjectTask[]> {
    const reply = await this.api.list<ListReply<ProjectTask> | null>(tasks(projectId), { limit });
    return reply?.data ?? [];
  }

  /** Adds a task; `phase` is sent only when one is chosen. */
  create(projectId: string, title: string, phase: string | null): Promise<ProjectTask> {
    return this.api.post(tasks(projectId), phase ? { title, phase } : { title });
  }

  setStatus(projectId: string, taskId: string, status: string): Promise<ProjectTask> {
    return this.api.patch(`${tasks(projectId)}/${idSegment(taskId)}`, { status });
  }

  delete(projectId: string, taskId: string): Promise<unknown> {
    return this.api.delete(`${tasks(projectId)}/${idSegment(taskId)}`);
  }
}

function tasks(projectId: string): string {
  return `/velmora/projects/${idSegment(projectId)}/tasks`;
}
