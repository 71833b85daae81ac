import { Injectable, inject } from '@angular/core';

import { idSegment } from '../shared/id-segment';
import { ServiceApi } from '../shared/service-api';
import { ExistingFile } from './upload-entry';

export interface DuplicateReply {
  readonly isDuplicate?: boolean;
  readonly existingFile?: ExistingFile | null;
}

export interface SingleInitReply {
  readonly fileId: string;
  readonly presignedUrl: string;
}

export interface MultipartInitReply {
  readonly fileId: string;
  readonly uploadId: string;
}

export interface PartAddress {
  readonly partNumber: number;
  readonly presignedUrl: string;
}

export interface CompletedPart {
  readonly partNumber: number;
  readonly etag: string;
}

export interface ResumeCheckReply {
  readonly valid?: boolean;
  readonly message?: string;
}

export interface UploadStatusReply {
  readonly canResume?: boolean;
  readonly uploadedParts?: readonly number[];
  readonly totalParts?: number;
  readonly partSize?: number;
}

export interface PendingUpload {
  readonly id: string;
  readonly name: string;
  readonly size: number;
  readonly createdAt?: string;
  readonly metadata?: {
    readonly uploadedParts?: number;
    readonly totalParts?: number;
    readonly partSize?: number;
    readonly uploadId?: string;
    readonly uploadExpiresAt?: string;
  } | null;
}

export interface MultipartInit {
  readonly workspaceId: string;
  readonly filename: string;
  readonly contentType: string;
  readonly size: number;
  readonly partSize: number;
  readonly contentHash: string;
  readonly firstChunkHash: string;
}

/** The upload endpoints of the cloud file store. */
@Injectable({ providedIn: 'root' })
export class UploadApi {
  private readonly api = inject(ServiceApi);

  checkDuplicate(workspaceId: string, contentHash: string): Promise<DuplicateReply | null> {
    return this.api.post('/velmora/files/check-duplicate', { workspaceId, contentHash });
  }

  initSingle(body: { workspaceId: string; filename: string; contentType: string; size: number }): Promise<SingleInitReply> {
    return this.api.post('/velmora/files/upload/init', body);
  }

  completeSingle(fileId: string, actualSize: number): Promise<unknown> {
    return this.api.patch(`/velmora/files/${idSegment(fileId)}/complete`, { actualSize });
  }

  initMultipart(body: MultipartInit): Promise<MultipartInitReply> {
    return this.api.post('/velmora/files/upload/init-multipart', body);
  }

  partAddresses(fileId: string, partNumbers: readonly number[]): Promise<{ parts?: readonly PartAddress[] } | null> {
    return this.api.post(`/velmora/files/${idSegment(fileId)}/upload/batch-part-urls`, { partNumbers });
  }

  completeMultipart(fileId: string, parts: readonly CompletedPart[]): Promise<unknown> {
    return this.api.post(`/velmora/files/${idSegment(fileId)}/upload/complete-multipart`, { parts });
  }

  abort(fileId: string): Promise<unknown> {
    return this.api.post(`/velmora/files/${idSegment(fileId)}/upload/abort`, {});
  }

  validateResume(fileId: string, firstChunkHash: string): Promise<ResumeCheckReply | null> {
    return this.api.post(`/velmora/files/${idSegment(fileId)}/upload/validate-resume`, { firstChunkHash });
  }

  status(fileId: string): Promise<UploadStatusReply | null> {
    return this.api.get(`/velmora/files/${idSegment(fileId)}/upload/status`);
  }

  pendingUploads(workspaceId: string): Promise<{ total?: number; data?: readonly PendingUpload[] } | null> {
    return this.api.get(`/velmora/files/workspace/${idSegment(workspaceId)}/pending-uploads`);
  }
}
