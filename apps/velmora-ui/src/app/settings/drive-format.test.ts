import { DriveDetail, DriveStatus } from './drive-commands';
import { driveInfoRows, driveLabelFromPath, driveUsedPercent, partitionTypeLabel, speedLabel } from './drive-format';

const DRIVE: DriveStatus = {
  id: 'd1',
  label: 'Archive',
  path: '/Volumes/Archive/Velmora',
  speedTier: 'ssd',
  location: 'external',
  volumeName: 'Archive',
  isDefault: false,
  available: true,
  totalBytes: 500 * 1024 ** 3,
  freeBytes: 1_572_864,
  driveUsedBytes: 0,
  color: '#ffa726',
};

const DETAIL: DriveDetail = {
  volumeName: 'Archive',
  filesystem: 'ext4',
  partitionType: '0FC63DAF-8483-4772-8E79-3D69D8477DE4',
  protocol: 'USB',
  deviceModel: 'Samsung T7',
  deviceNode: '/dev/sdb1',
  diskUuid: '5e1f0a2b-0c3d-4e5f-8a9b-0c1d2e3f4a5b',
  smartStatus: 'Verified',
  container: null,
};

describe('drive formats', () => {
  it.each([
    ['nvme', 'NVMe'],
    ['ssd', 'SSD'],
    ['hdd', 'HDD'],
    ['external', 'External'],
    ['unknown', 'UNKNOWN'],
    ['optical', 'OPTICAL'],
  ])('speedLabel(%j) is %j', (tier, label) => {
    expect(speedLabel(tier)).toBe(label);
  });

  it.each([
    ['', null],
    [null, null],
    ['41504653-0000-11AA-AA11-00306543ECAC', 'GPT (APFS)'],
    ['48465300-0000-11AA-AA11-00306543ECAC', 'GPT (HFS+)'],
    ['EBD0A0A2-B9E5-4433-87C0-68B6B72699C7', 'GPT (Basic Data / exFAT / NTFS)'],
    ['C12A7328-F81F-11D2-BA4B-00A0C93EC93B', 'GPT (EFI System)'],
    ['7C3457EF-0000-11AA-AA11-00306543ECAC', 'GPT (7C3457EF…)'],
  ])('partitionTypeLabel(%j) is %j', (value, label) => {
    expect(partitionTypeLabel(value)).toBe(label);
  });

  it.each([
    ['/Volumes/Archive/', 'Archive'],
    ['/', 'VelStore'],
    ['', 'VelStore'],
    ['C:\\Music\\Stems', 'Stems'],
    ['/home/u//Music', 'Music'],
  ])('driveLabelFromPath(%j) is %j', (path, label) => {
    expect(driveLabelFromPath(path)).toBe(label);
  });

  it.each([
    { total: 0, free: 0, percent: 0 },
    { total: 200, free: 50, percent: 75 },
    { total: 200, free: 300, percent: 0 },
    { total: 200, free: -50, percent: 100 },
  ])('used percent of $total with $free free is $percent', ({ total, free, percent }) => {
    expect(driveUsedPercent(total, free)).toBe(percent);
  });

  it('info rows keep their order and leave out empty and "unknown" values', () => {
    expect(driveInfoRows(DRIVE, DETAIL)).toEqual([
      { label: 'Volume', value: 'Archive' },
      { label: 'Path', value: '/Volumes/Archive/Velmora' },
      { label: 'Device', value: '/dev/sdb1' },
      { label: 'Model', value: 'Samsung T7' },
      { label: 'Filesystem', value: 'ext4' },
      { label: 'Partition Type', value: 'GPT (0FC63DAF…)' },
      { label: 'Protocol', value: 'USB' },
      { label: 'Speed Tier', value: 'SSD' },
      { label: 'Location', value: 'External' },
      { label: 'UUID', value: '5e1f0a2b-0c3d-4e5f-8a9b-0c1d2e3f4a5b' },
      { label: 'Total Space', value: '500.0 GB' },
      { label: 'Free Space', value: '1.5 MB' },
      { label: 'SMART Status', value: 'Verified' },
    ]);
    const sparse = driveInfoRows(
      { ...DRIVE, location: 'unknown', totalBytes: 0, freeBytes: 0 },
      { ...DETAIL, filesystem: 'unknown', partitionType: '', protocol: null, smartStatus: '', volumeName: null },
    );
    expect(sparse.map((r) => `${r.label}=${r.value}`)).toEqual([
      'Path=/Volumes/Archive/Velmora',
      'Device=/dev/sdb1',
      'Model=Samsung T7',
      'Speed Tier=SSD',
      'UUID=5e1f0a2b-0c3d-4e5f-8a9b-0c1d2e3f4a5b',
      'Total Space=0 B',
      'Free Space=0 B',
    ]);
  });
});
