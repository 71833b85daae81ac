import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ListReply } from '../shared/latest-request';
import { ServiceApi } from '../shared/service-api';

export interface CloudFile {
  readonly id: string;
  readonly name: string;
  readonly mimeType?: string | null;
  readonly size: number;
  readonly uploadStatus: string;
  readonly createdAt: string;
  readonly uploadedAt?: string | null;
  readonly deletedAt?: string | null;
}

export interface FileQuery {
  readonly search?: string;
  readonly workspaceId?: string | null;
  readonly uploadStatus?: string;
  readonly mimeType?: string;
  readonly limit: number;
  readonly offset: number;
  readonly orderBy: string;
  readonly orderDir: 'asc' | 'desc';
}

export interface TrashQuery {
  readonly workspaceId?: string | null;
  readonly limit: number;
  readonly offset: number;
  readonly orderBy: string;
  readonly orderDir: 'asc' | 'desc';
}

export interface ViewAddress {
  readonly url: string;
  readonly name?: string;
  readonly mimeType?: string;
}

/** The file endpoints of the cloud work space, for the file screens and for others that list files. */
@Injectable({ providedIn: 'root' })
export class FilesAdminService {
  private readonly api = inject(ServiceApi);

  list(query: FileQuery): Promise<ListReply<CloudFile> | null> {
    return this.api.list('/velmora/files', { ...query });
  }

  /** Completed files of the work space whose type begins with `mimePrefix` ("audio/", "image/"). */
  listCompleted(workspaceId: string, mimePrefix: string, search?: string): Promise<ListReply<CloudFile> | null> {
    return this.list({
      workspaceId,
      uploadStatus: 'completed',
      mimeType: mimePrefix,
      search,
      limit: 50,
      offset: 0,
      orderBy: 'createdAt',
      orderDir: 'desc',
    });
  }

  viewAddress(id: string): Promise<ViewAddress> {
    return this.api.post(`/velmora/files/${idSegment(id)}/presign-view`, {});
  }

  downloadAddress(id: string): Promise<{ url: string }> {
    return this.api.post(`/velmora/files/${idSegment(id)}/presign-download`, {});
  }

  moveToTrash(id: string): Promise<unknown> {
    return this.api.delete(`/velmora/files/${idSegment(id)}`);
  }

  listTrash(query: TrashQuery): Promise<ListReply<CloudFile> | null> {
    return this.api.list('/velmora/files/trash', { ...query });
  }

  restore(id: string): Promise<unknown> {
    return this.api.post(`/velmora/files/${idSegment(id)}/restore`, {});
  }

  deletePermanently(id: string): Promise<unknown> {
    return this.api.delete(`/velmora/files/${idSegment(id)}/permanent`);
  }
}
