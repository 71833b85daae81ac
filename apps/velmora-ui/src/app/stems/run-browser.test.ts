import { ComponentFixture, TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';

import { textParts } from '../../testing/dom-text';
import { FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { settle } from '../../testing/settle';
import { stemsRun } from '../../testing/stem-runs';
import { StemStudio, openStemTool, fileEntry, folderEntry } from '../../testing/stem-studio';
import { OvriAiWarmup } from '../downloads/warmup-service';
import { DevModeService } from '../settings/dev-mode-service';

const RUN = '/mnt/studio/Velmora/Stems/Stems/Blue/20250314_0905--tessel-core';
const MASTERS = '/mnt/studio/Velmora/Masters/Stems/Blue';

describe('Past Separations', () => {
  let studio: StemStudio;
  let bridge: FakeBridge;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    studio = new StemStudio();
    // An artist named "Stems": the masters folder is found where the run's relative path begins.
    studio.runs = [
      stemsRun({
        id: 'r2',
        artist: 'Stems',
        tier: 'core',
        stemCount: 7,
        runFolder: '20250314_0905--tessel-core',
        relativePath: 'Stems/Stems/Blue/20250314_0905--tessel-core',
        absolutePath: RUN,
        metadata: '{"chunkSize":294400,"durationMs":83000,"engine":"vavu","numOverlap":2,"precision":"fp16"}',
      }),
      stemsRun({ id: 'r1', artist: null, driveLabel: null, absolutePath: null, driveId: 'd9', metadata: 'not json' }),
    ];
    studio.folders.set(RUN, [
      folderEntry(RUN, 'takes'),
      fileEntry(RUN, 'Vocals.WAV'),
      fileEntry(RUN, 'bass.wav'),
      fileEntry(RUN, 'drums.ogg'),
      fileEntry(RUN, 'notes.txt'),
    ]);
    studio.folders.set(`${RUN}/takes`, [fileEntry(`${RUN}/takes`, 'take1.flac')]);
    studio.folders.set(MASTERS, [fileEntry(MASTERS, 'blue.aiff')]);
    bridge = new FakeBridge(studio.commands()).install();
    TestBed.configureTestingModule({ providers: [provideRouter([])] });
    quietConsole();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    TestBed.inject(OvriAiWarmup).modelTesselLite.set('ready');
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function el(fixture: ComponentFixture<unknown>): HTMLElement {
    return fixture.nativeElement as HTMLElement;
  }

  function runRows(fixture: ComponentFixture<unknown>): HTMLElement[] {
    return [...el(fixture).querySelectorAll<HTMLElement>('li.run')];
  }

  function area(fixture: ComponentFixture<unknown>): string[] {
    return textParts(el(fixture).querySelector('section[aria-label="Past Separations"]')!);
  }

  function pressed(target: Element, init: MouseEventInit): void {
    target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, ...init }));
  }

  it('lists the runs; developers also see their settings; an empty index says so', async () => {
    const fixture = await openStemTool();
    expect(runRows(fixture).map((r) => [textParts(r), r.classList.contains('offline'), r.getAttribute('title')])).toEqual([
      [['Stems — Blue', 'core · 7 stems · Studio', '20250314_0905'], false, null],
      [['Unknown Artist — Blue', 'lite · 2 stems', '·', 'Drive offline', '20250314_0905'], true, 'Drive offline — d9'],
    ]);
    const dev = TestBed.inject(DevModeService);
    dev.setEligible(true);
    dev.active.set(true);
    fixture.detectChanges();
    expect(textParts(runRows(fixture)[0])[2]).toBe('vavu · fp16 · chunk:294400 · overlap:2 · 1m 23s');
    expect(textParts(runRows(fixture)[1]).length).toBe(5);

    studio.runs = [];
    bridge.commands['list_stems_runs'] = () => [];
    const empty = await openStemTool();
    expect(area(empty)).toEqual(['Past Separations', 'No separations yet. Process a song above to get started.']);
  });

  it('an offline run shows the reconnect notice for 5 seconds and opens nothing', async () => {
    const fixture = await openStemTool();
    runRows(fixture)[1].click();
    await settle(fixture);
    const snack = () => el(fixture).querySelector('vel-snack-bar [role="status"]');
    expect(textParts(snack()!)).toEqual(['Drive offline — reconnect "d9" to access this run', 'Dismiss']);
    expect(bridge.count('list_directory')).toBe(0);
    vi.advanceTimersByTime(5000);
    fixture.detectChanges();
    expect(snack()).toBeNull();
  });

  it('opens a run with its master first, walks into a sub-folder and back', async () => {
    const fixture = await openStemTool();
    runRows(fixture)[0].click();
    await settle(fixture);
    expect(bridge.calls.filter((c) => c.cmd === 'list_directory').map((c) => c.args['dirPath'])).toEqual([RUN, MASTERS]);
    expect(bridge.calls.find((c) => c.cmd === 'player_load_tracks')!.args['paths']).toEqual([
      `${MASTERS}/blue.aiff`,
      `${RUN}/Vocals.WAV`,
      `${RUN}/bass.wav`,
    ]);
    await settle(fixture);
    const names = () => [...el(fixture).querySelectorAll('vel-run-browser .track-row .name')].map((n) => n.textContent!.trim());
    expect(names()).toEqual(['Original', 'Vocals', 'Bass']);
    expect(area(fixture).slice(0, 3)).toEqual(['Stems — Blue', 'arrow_back', 'Back to Runs']);
    expect(textParts(el(fixture).querySelector('ul.folders')!)).toEqual(['folder', 'takes', 'chevron_right']);

    el(fixture).querySelector<HTMLButtonElement>('button.folder')!.click();
    await settle(fixture);
    await settle(fixture);
    expect(bridge.calls.filter((c) => c.cmd === 'player_load_tracks').map((c) => c.args['paths'])).toEqual([
      [`${MASTERS}/blue.aiff`, `${RUN}/Vocals.WAV`, `${RUN}/bass.wav`],
      [`${RUN}/takes/take1.flac`],
    ]);
    expect(area(fixture)[0]).toBe('Stems — Blue');

    [...el(fixture).querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent!.includes('Back to Runs'))!.click();
    await settle(fixture);
    expect(area(fixture)[0]).toBe('Past Separations');
    expect(el(fixture).querySelector('vel-run-browser vel-player')).toBeNull();
  });

  it('a 5 px move opens the run on release; a 6 px move drags every audio file of the run, the master first', async () => {
    const fixture = await openStemTool();
    const row = runRows(fixture)[0];
    pressed(row, { clientX: 100, clientY: 100 });
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 105, clientY: 95 }));
    window.dispatchEvent(new MouseEvent('mouseup', {}));
    row.click();
    await settle(fixture);
    expect(bridge.count('plugin:drag|start_drag')).toBe(0);
    expect(area(fixture)[0]).toBe('Stems — Blue');
    [...el(fixture).querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent!.includes('Back to Runs'))!.click();
    await settle(fixture);

    for (let i = 0; i < 2; i++) {
      pressed(runRows(fixture)[0], { clientX: 100, clientY: 100 });
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 100, clientY: 106 }));
      window.dispatchEvent(new MouseEvent('mousemove', { clientX: 100, clientY: 140 }));
      await settle(fixture);
    }
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:drag|start_drag').map((c) => c.args)).toEqual(
      Array.from({ length: 2 }, () => ({
        item: [`${MASTERS}/blue.aiff`, `${RUN}/Vocals.WAV`, `${RUN}/bass.wav`, `${RUN}/drums.ogg`],
        image: '/tmp/velmora-drag-icon.png',
      })),
    );
    expect(bridge.count('get_drag_icon_path')).toBe(1);
    // The click that ends a drag does not open the run.
    runRows(fixture)[0].click();
    await settle(fixture);
    expect(area(fixture)[0]).toBe('Past Separations');

    // The offline run cannot be dragged.
    pressed(runRows(fixture)[1], { clientX: 0, clientY: 0 });
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 50, clientY: 0 }));
    await settle(fixture);
    expect(bridge.count('plugin:drag|start_drag')).toBe(2);
  });

  it('the reveal menus: all selected tracks in one call, the master from the title, failures told to the user', async () => {
    const fixture = await openStemTool();
    runRows(fixture)[0].click();
    await settle(fixture);
    await settle(fixture);
    const rows = [...el(fixture).querySelectorAll<HTMLElement>('vel-run-browser .track-row')];
    rows[1].click();
    rows[2].dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true }));
    rows[2].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1400, clientY: 880 }));
    fixture.detectChanges();
    const menu = () => el(fixture).querySelector<HTMLElement>('vel-track-menu [role="menu"]');
    expect(textParts(menu()!)).toEqual(['Reveal in File Manager', 'Reveal All Selected (2)']);
    expect([menu()!.style.left, menu()!.style.top]).toEqual([`${window.innerWidth - 220}px`, `${Math.min(880, window.innerHeight - 90)}px`]);
    [...menu()!.querySelectorAll('button')][1].click();
    await settle(fixture);
    expect(menu()).toBeNull();

    const title = el(fixture).querySelector('vel-run-browser h3')!;
    const right = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    title.dispatchEvent(right);
    fixture.detectChanges();
    expect(right.defaultPrevented).toBe(true);
    expect(textParts(menu()!)).toEqual(['Reveal in File Manager', 'Reveal Master', 'Reveal All Selected (3)']);
    [...menu()!.querySelectorAll('button')][1].click();
    await settle(fixture);

    const noFileManager = `No file manager could show ${RUN}: no application is registered to open this folder. Open that folder yourself.`;
    bridge.commands['plugin:opener|reveal_item_in_dir'] = rejectWith(noFileManager);
    title.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    fixture.detectChanges();
    [...menu()!.querySelectorAll('button')][0].click();
    await settle(fixture);
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:opener|reveal_item_in_dir').map((c) => c.args)).toEqual([
      { paths: [`${RUN}/Vocals.WAV`, `${RUN}/bass.wav`] },
      { paths: [`${MASTERS}/blue.aiff`] },
      { paths: [RUN] },
    ]);
    expect(console.error).toHaveBeenCalledWith('[Tessel] Failed to reveal in File Manager:', noFileManager);
    expect(textParts(el(fixture).querySelector('vel-snack-bar')!)).toEqual([noFileManager, 'Dismiss']);

    // Escape closes the menu.
    title.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    fixture.detectChanges();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    fixture.detectChanges();
    expect(menu()).toBeNull();
    await flushPromises();
  });
});
