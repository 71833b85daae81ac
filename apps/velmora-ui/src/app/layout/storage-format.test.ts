import { clampPercent, driveUsedPercent, quotaColor } from './storage-format';

describe('storage widget formats', () => {
  it.each([
    { used: 0, color: 'primary' },
    { used: 69, color: 'primary' },
    { used: 69.9, color: 'primary' },
    { used: 70, color: 'warning' },
    { used: 75, color: 'warning' },
    { used: 89, color: 'warning' },
    { used: 90, color: 'error' },
    { used: 100, color: 'error' },
  ])('a quota used at $used % is $color', ({ used, color }) => {
    expect(quotaColor(used)).toBe(color);
  });

  it.each([
    { name: 'unknown total', total: undefined, free: undefined, percent: 0 },
    { name: 'zero total', total: 0, free: 0, percent: 0 },
    { name: 'a quarter used', total: 400, free: 300, percent: 25 },
    { name: 'rounded', total: 3, free: 1, percent: 67 },
    { name: 'more free than total', total: 100, free: 150, percent: 0 },
    { name: 'unknown free', total: 100, free: undefined, percent: 100 },
  ])('drive use: $name', ({ total, free, percent }) => {
    expect(driveUsedPercent(total, free)).toBe(percent);
  });

  it.each([
    [-5, 0],
    [42.5, 42.5],
    [130, 100],
    [Number.NaN, 0],
  ])('clampPercent(%j) is %j', (value, clamped) => {
    expect(clampPercent(value)).toBe(clamped);
  });
});
