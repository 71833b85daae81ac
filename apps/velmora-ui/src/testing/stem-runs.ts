import { StemsRun } from '../app/stems/stem-commands';

/** A run index row for tests, with `changes` applied. */
export function stemsRun(changes: Partial<StemsRun> = {}): StemsRun {
  return {
    id: 'r1',
    artist: 'Nina',
    songName: 'Blue',
    runFolder: '20250314_0905--tessel-lite',
    tier: 'lite',
    stemCount: 2,
    relativePath: 'Stems/Nina/Blue/20250314_0905--tessel-lite',
    driveId: 'd1',
    driveLabel: 'Studio',
    absolutePath: '/mnt/studio/Velmora/Stems/Nina/Blue/20250314_0905--tessel-lite',
    createdAt: '2025-03-14T09:05:00.000Z',
    metadata: '{"chunkSize":0,"durationMs":41250,"engine":"auto","numOverlap":0,"precision":"auto"}',
    ...changes,
  };
}
