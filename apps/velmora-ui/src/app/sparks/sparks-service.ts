import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';
import { Spark, SparkContent, SparkMetadata } from '../spark-model/spark';

export interface SparkQuery {
  readonly search?: string;
  readonly workspaceId: string;
  readonly hasRecording?: 'true' | 'false';
  readonly limit: number;
  readonly offset: number;
  readonly orderBy: string;
  readonly orderDir: 'asc' | 'desc';
}

export interface NewSpark {
  readonly workspaceId: string;
  readonly title: string;
  readonly content: SparkContent | null;
  readonly recordingId: string | null;
  readonly metadata: SparkMetadata;
}

export interface SparkChanges {
  readonly title: string;
  readonly content: SparkContent | null;
  readonly metadata: SparkMetadata;
}

/** The sparks endpoints of the cloud work space. */
@Injectable({ providedIn: 'root' })
export class SparksService {
  private readonly api = inject(ServiceApi);

  list(query: SparkQuery): Promise<ListReply<Spark> | null> {
    return this.api.list('/velmora/sparks', { ...query });
  }

  get(id: string): Promise<Spark> {
    return this.api.get(`/velmora/sparks/${idSegment(id)}`);
  }

  create(spark: NewSpark): Promise<Spark> {
    return this.api.post('/velmora/sparks', spark);
  }

  update(id: string, changes: SparkChanges): Promise<Spark> {
    return this.api.put(`/velmora/sparks/${idSegment(id)}`, changes);
  }

  delete(id: string): Promise<unknown> {
    return this.api.delete(`/velmora/sparks/${idSegment(id)}`);
  }
}
