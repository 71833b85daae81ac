import { stemsRun } from '../../testing/stem-runs';
import { isOffline, offlineNotice, offlineTooltip, runDate, runSettingsLine, runTierLine, runTitle, runViewTitle } from './run-rows';

describe('run rows', () => {
  it.each([
    {
      name: 'a run on a connected drive',
      run: stemsRun(),
      title: 'Nina — Blue',
      view: 'Nina — Blue',
      line: 'lite · 2 stems · Studio',
      offline: false,
      tooltip: 'Drive offline — Studio',
      notice: 'Drive offline — reconnect "Studio" to access this run',
      date: '20250314_0905',
      settings: '41s',
    },
    {
      name: 'artist null',
      run: stemsRun({ artist: null }),
      title: 'Unknown Artist — Blue',
      view: 'Unknown — Blue',
      line: 'lite · 2 stems · Studio',
      offline: false,
      tooltip: 'Drive offline — Studio',
      notice: 'Drive offline — reconnect "Studio" to access this run',
      date: '20250314_0905',
      settings: '41s',
    },
    {
      name: 'offline: the drive is no longer registered',
      run: stemsRun({ driveLabel: null, absolutePath: null, tier: 'core', stemCount: 7, runFolder: '20250102_2359--tessel-core' }),
      title: 'Nina — Blue',
      view: 'Nina — Blue',
      line: 'core · 7 stems',
      offline: true,
      tooltip: 'Drive offline — d1',
      notice: 'Drive offline — reconnect "d1" to access this run',
      date: '20250102_2359',
      settings: '41s',
    },
    {
      name: 'offline without any drive id',
      run: stemsRun({ driveLabel: null, absolutePath: null, driveId: '' }),
      title: 'Nina — Blue',
      view: 'Nina — Blue',
      line: 'lite · 2 stems',
      offline: true,
      tooltip: 'Drive offline — ',
      notice: 'Drive offline — reconnect "unknown drive" to access this run',
      date: '20250314_0905',
      settings: '41s',
    },
    {
      name: 'bad metadata JSON',
      run: stemsRun({ metadata: '{"engine":' }),
      title: 'Nina — Blue',
      view: 'Nina — Blue',
      line: 'lite · 2 stems · Studio',
      offline: false,
      tooltip: 'Drive offline — Studio',
      notice: 'Drive offline — reconnect "Studio" to access this run',
      date: '20250314_0905',
      settings: '',
    },
    {
      name: 'every setting given',
      run: stemsRun({ metadata: '{"chunkSize":352800,"durationMs":125000,"engine":"proteus","numOverlap":4,"precision":"fp16"}' }),
      title: 'Nina — Blue',
      view: 'Nina — Blue',
      line: 'lite · 2 stems · Studio',
      offline: false,
      tooltip: 'Drive offline — Studio',
      notice: 'Drive offline — reconnect "Studio" to access this run',
      date: '20250314_0905',
      settings: 'proteus · fp16 · chunk:352800 · overlap:4 · 2m 5s',
    },
  ])('$name', ({ run, title, view, line, offline, tooltip, notice, date, settings }) => {
    expect(runTitle(run)).toBe(title);
    expect(runViewTitle(run)).toBe(view);
    expect(runTierLine(run)).toBe(line);
    expect(isOffline(run)).toBe(offline);
    expect(offlineTooltip(run)).toBe(tooltip);
    expect(offlineNotice(run)).toBe(notice);
    expect(runDate(run)).toBe(date);
    expect(runSettingsLine(run.metadata)).toBe(settings);
  });

  it.each(['{}', '[]', 'null', '"text"', ''])('metadata %j gives an empty settings line', (metadata) => {
    expect(runSettingsLine(metadata)).toBe('');
  });
});
