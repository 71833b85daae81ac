import { DriveStatus, DriveView } from '../settings/drive-commands';

/** A drive of the storage widget; the byte counts are absent until the probe has answered. */
export interface StorageDrive {
  readonly id: string;
  readonly label: string;
  readonly path: string;
  readonly isDefault: boolean;
  readonly color?: string;
  readonly freeBytes?: number;
  readonly totalBytes?: number;
}

/** The cloud quota as the service API answers it. */
export interface CloudQuota {
  readonly usedBytes: number;
  readonly quotaBytes: number;
  readonly usedPercentage: number;
  readonly fileCount: number;
}

export function storageDrive(drive: DriveView): StorageDrive {
  const entry: StorageDrive = { id: drive.id, label: drive.label, path: drive.path, isDefault: drive.isDefault };
  return drive.color == null ? entry : { ...entry, color: drive.color };
}

/** Gives each listed drive the sizes (and colour, when probed) of its probe entry. */
export function mergeProbe(drives: readonly StorageDrive[], probed: readonly DriveStatus[]): StorageDrive[] {
  return drives.map((drive) => {
    const status = probed.find((p) => p.id === drive.id);
    if (!status) return drive;
    return {
      ...drive,
      freeBytes: status.freeBytes,
      totalBytes: status.totalBytes,
      ...(status.color ? { color: status.color } : {}),
    };
  });
}

/** The default drive: the one marked default, else the first. */
export function defaultDrive(drives: readonly StorageDrive[]): StorageDrive | null {
  return drives.find((d) => d.isDefault) ?? drives[0] ?? null;
}
