import { formatDriveBytes, formatFileSize, formatStorageSize } from './byte-format';

describe('byte counts as text', () => {
  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_234_567, '1.18 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [1.254 * 1024 ** 4, '1.25 TB'],
    [3 * 1024 ** 5, '3072 TB'],
  ])('formatStorageSize(%j) is %j', (bytes, text) => {
    expect(formatStorageSize(bytes)).toBe(text);
  });

  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1_572_864, '1.5 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2.25 * 1024 ** 4, '2.3 TB'],
    [2048 * 1024 ** 4, '2048.0 TB'],
  ])('formatDriveBytes(%j) is %j', (bytes, text) => {
    expect(formatDriveBytes(bytes)).toBe(text);
  });

  it.each([
    [null, '0 B'],
    [-5, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [5 * 1024 ** 3, '5120.0 MB'],
  ])('formatFileSize(%j) is %j', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});
