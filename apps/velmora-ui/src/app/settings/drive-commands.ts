import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';

export type SpeedTier = 'nvme' | 'ssd' | 'hdd' | 'unknown';

/** A registered drive as `list_velstores` and `register_velstore` answer it. */
export interface DriveView {
  readonly id: string;
  readonly label: string;
  readonly path: string;
  readonly speedTier: string;
  readonly maxBytes: number | null;
  readonly isDefault: boolean;
  readonly enabled: boolean;
  readonly color: string | null;
}

/** One drive as `probe_velstores` answers it. */
export interface DriveStatus {
  readonly id: string;
  readonly label: string;
  readonly path: string;
  readonly speedTier: string;
  readonly location: string;
  readonly volumeName: string | null;
  readonly isDefault: boolean;
  readonly available: boolean;
  readonly totalBytes: number;
  readonly freeBytes: number;
  readonly driveUsedBytes: number;
  readonly color: string | null;
}

/** The volume facts of `get_drive_detail`; null where unknown. */
export interface DriveDetail {
  readonly volumeName: string | null;
  readonly filesystem: string | null;
  readonly partitionType: string | null;
  readonly protocol: string | null;
  readonly deviceModel: string | null;
  readonly deviceNode: string | null;
  readonly diskUuid: string | null;
  readonly smartStatus: string | null;
  readonly container: string | null;
}

export interface DrivePurpose {
  readonly purpose: string;
  readonly driveId: string;
}

/** The application's drive commands. */
@Injectable({ providedIn: 'root' })
export class DriveCommands {
  private readonly bridge = inject(Bridge);

  list(): Promise<DriveView[]> {
    return this.bridge.invoke<DriveView[]>('list_velstores');
  }

  probe(): Promise<DriveStatus[]> {
    return this.bridge.invoke<DriveStatus[]>('probe_velstores');
  }

  register(label: string, path: string): Promise<DriveView> {
    return this.bridge.invoke<DriveView>('register_velstore', {
      request: { label, path, speedTier: null, maxBytes: null },
    });
  }

  remove(id: string): Promise<void> {
    return this.bridge.invoke('remove_velstore', { id });
  }

  setDefault(id: string): Promise<void> {
    return this.bridge.invoke('set_default_velstore', { id });
  }

  purposes(): Promise<DrivePurpose[]> {
    return this.bridge.invoke<DrivePurpose[]>('get_drive_purposes');
  }

  setPurpose(purpose: string, driveId: string): Promise<void> {
    return this.bridge.invoke('set_drive_purpose', { request: { purpose, driveId } });
  }

  detail(path: string): Promise<DriveDetail> {
    return this.bridge.invoke<DriveDetail>('get_drive_detail', { path });
  }
}
