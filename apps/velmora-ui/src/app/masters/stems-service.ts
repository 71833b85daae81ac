import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';
import { path } from './masters-service';
import { StemJob } from './stem-job';

/** The stem jobs that the server runs on a master. */
@Injectable({ providedIn: 'root' })
export class StemsService {
  private readonly api = inject(ServiceApi);

  start(masterId: string, stems: readonly string[], force: boolean, sourceFileId: string): Promise<unknown> {
    return this.api.post(`${path(masterId)}/stems`, { stems, force, sourceFileId });
  }

  async jobs(masterId: string): Promise<readonly StemJob[]> {
    const reply = await this.api.get<ListReply<StemJob> | null>(`${path(masterId)}/stems`);
    return reply?.data ?? [];
  }

  cancel(masterId: string, jobId: string): Promise<unknown> {
    return this.api.post(`${path(masterId)}/stems/${idSegment(jobId)}/cancel`, {});
  }
}
