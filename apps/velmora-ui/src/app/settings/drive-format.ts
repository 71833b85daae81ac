import { formatDriveBytes } from '../shared/byte-format';
import { DriveDetail, DriveStatus } from './drive-commands';

const SPEED_LABELS: Record<string, string> = { nvme: 'NVMe', ssd: 'SSD', hdd: 'HDD', external: 'External' };
const PARTITION_TYPES: readonly [string, string][] = [
  ['41504653', 'GPT (APFS)'],
  ['48465300', 'GPT (HFS+)'],
  ['EBD0A0A2', 'GPT (Basic Data / exFAT / NTFS)'],
  ['C12A7328', 'GPT (EFI System)'],
];

export function speedLabel(tier: string): string {
  return SPEED_LABELS[tier] ?? tier.toUpperCase();
}

/** True when the tier is worth a badge. */
export function hasSpeedTier(tier: string | null | undefined): tier is string {
  return !!tier && tier !== 'unknown';
}

/** The partition type's name; null for an empty one. */
export function partitionTypeLabel(value: string | null | undefined): string | null {
  if (!value) return null;
  const known = PARTITION_TYPES.find(([prefix]) => value.startsWith(prefix));
  return known ? known[1] : `GPT (${value.slice(0, 8)}…)`;
}

/** The used share of a drive, from 0 to 100; 0 when its size is unknown. */
export function driveUsedPercent(totalBytes: number, freeBytes: number): number {
  if (!totalBytes) return 0;
  return Math.min(100, Math.max(0, ((totalBytes - freeBytes) / totalBytes) * 100));
}

/** The label of a newly chosen folder: its last name, "VelStore" when there is none. */
export function driveLabelFromPath(path: string): string {
  const parts = path.replaceAll('\\', '/').split('/').filter((p) => p !== '');
  return parts.at(-1) ?? 'VelStore';
}

export function locationLabel(location: string): string {
  if (location === 'external') return 'External';
  if (location === 'internal') return 'Internal';
  return location;
}

export interface InfoRow {
  readonly label: string;
  readonly value: string;
}

/** The rows of the drive info dialog, leaving out empty and "unknown" values. */
export function driveInfoRows(drive: DriveStatus, detail: DriveDetail): InfoRow[] {
  const rows: [string, string | null | undefined][] = [
    ['Volume', detail.volumeName],
    ['Path', drive.path],
    ['Device', detail.deviceNode],
    ['Model', detail.deviceModel],
    ['Filesystem', detail.filesystem],
    ['Partition Type', partitionTypeLabel(detail.partitionType)],
    ['Protocol', detail.protocol],
    ['Speed Tier', speedLabel(drive.speedTier ?? '')],
    ['Location', locationLabel(drive.location ?? '')],
    ['APFS Container', detail.container],
    ['UUID', detail.diskUuid],
    ['Total Space', formatDriveBytes(drive.totalBytes)],
    ['Free Space', formatDriveBytes(drive.freeBytes)],
    ['SMART Status', detail.smartStatus],
  ];
  return rows
    .filter((row): row is [string, string] => !!row[1] && row[1] !== 'unknown')
    .map(([label, value]) => ({ label, value }));
}
