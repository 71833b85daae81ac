import { ComponentFixture, TestBed } from '@angular/core/testing';

import { textParts } from '../../testing/dom-text';
import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { FakePlayerBackend, deferred, loadedTracks } from '../../testing/fake-player-backend';
import { quietConsole } from '../../testing/quiet-console';
import { APP_ENVIRONMENT } from '../app-environment';
import { environment } from '../../environments/environment';
import { PlayerStatus } from './player-backend';
import { PlayerTrackInput } from './player-track';
import { POLL_MS, TrackContextMenuEvent, TrackDragStartEvent, VelPlayer } from './vel-player';

const MASTER: PlayerTrackInput = { name: 'Original', path: '/m/song.wav', stemType: 'master', color: '#60a5fa', isMaster: true };
const VOCALS: PlayerTrackInput = { name: 'vocals', path: '/r/vocals.wav', stemType: 'vocals', color: '#c084fc', isMaster: false };
const DRUMS: PlayerTrackInput = { name: 'drums', path: '/r/drums.wav', stemType: 'drums', color: '#f97316', isMaster: false };
const INSTRUMENTAL: PlayerTrackInput = {
  name: 'instrumental',
  path: '/r/instrumental.wav',
  stemType: 'instrumental',
  color: '#818cf8',
  isMaster: false,
};

describe('VelPlayer', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    bridge = new FakeBridge({ 'plugin:opener|open_url': () => null }).install();
    TestBed.configureTestingModule({
      providers: [{ provide: APP_ENVIRONMENT, useValue: { ...environment, productUrl: 'https://velmora.example' } }],
    });
    quietConsole();
    // jsdom draws nothing; the drawing itself is checked in Chromium.
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function create(tracks: readonly PlayerTrackInput[], backend: FakePlayerBackend): ComponentFixture<VelPlayer> {
    const fixture = TestBed.createComponent(VelPlayer);
    fixture.componentRef.setInput('tracks', tracks);
    fixture.componentRef.setInput('backend', backend);
    fixture.detectChanges();
    return fixture;
  }

  async function loaded(tracks: readonly PlayerTrackInput[], backend: FakePlayerBackend): Promise<ComponentFixture<VelPlayer>> {
    const fixture = create(tracks, backend);
    await flushPromises(30);
    fixture.detectChanges();
    return fixture;
  }

  function el(fixture: ComponentFixture<unknown>): HTMLElement {
    return fixture.nativeElement as HTMLElement;
  }

  function button(fixture: ComponentFixture<unknown>, label: string): HTMLButtonElement {
    return el(fixture).querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;
  }

  function rows(fixture: ComponentFixture<unknown>): HTMLElement[] {
    return [...el(fixture).querySelectorAll<HTMLElement>('.track-row')];
  }

  /** Per row: name, muted, soloed, selected, dimmed. */
  function mixerView(fixture: ComponentFixture<unknown>) {
    return rows(fixture).map((r) => [
      r.querySelector('.name')!.textContent!.trim(),
      r.querySelector('.mute')!.getAttribute('aria-pressed'),
      r.querySelector('.solo')!.getAttribute('aria-pressed'),
      r.getAttribute('aria-selected'),
      r.classList.contains('dimmed'),
    ]);
  }

  async function click(fixture: ComponentFixture<unknown>, target: Element, init: MouseEventInit = {}): Promise<void> {
    target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...init }));
    await flushPromises(20);
    fixture.detectChanges();
  }

  it('mutes the master and the instrumental, in track order, before the player can be used', async () => {
    const backend = new FakePlayerBackend();
    backend.load = () => Promise.resolve(loadedTracks(4));
    const first = backend.holdNext('mute 0');
    const fixture = create([MASTER, VOCALS, DRUMS, INSTRUMENTAL], backend);
    await flushPromises(30);
    fixture.detectChanges();

    expect(backend.calls).toEqual(['load /m/song.wav,/r/vocals.wav,/r/drums.wav,/r/instrumental.wav', 'mute 0 true']);
    expect(textParts(el(fixture))).toEqual(['Loading 4 tracks...', 'Original', 'vocals', 'drums', 'instrumental']);

    first.resolve();
    await flushPromises(30);
    fixture.detectChanges();
    expect(backend.calls.slice(1)).toEqual(['mute 0 true', 'mute 3 true']);
    expect(mixerView(fixture)).toEqual([
      ['Original', 'true', 'false', 'false', true],
      ['Vocals', 'false', 'false', 'false', false],
      ['Drums', 'false', 'false', 'false', false],
      ['Instrumental', 'true', 'false', 'false', true],
    ]);
  });

  it('shows the info panel from the load reply; a mono track has one meter', async () => {
    const backend = new FakePlayerBackend();
    backend.load = () => Promise.resolve(loadedTracks(2, { sampleRate: 44100, bitsPerSample: 16, channels: 1, trackChannels: [1, 2], durationSecs: 130.4 }));
    const fixture = await loaded([VOCALS, DRUMS], backend);
    expect(textParts(el(fixture).querySelector('.info')!)).toEqual(['00:00.00', '44.1 kHz', '16-bit', 'Mono', '—/—', '—']);
    expect(el(fixture).querySelector('.total')!.textContent).toBe('2:10');
    expect(rows(fixture).map((r) => r.querySelectorAll('.meter').length)).toEqual([1, 2]);
  });

  it('without an output device shows why nothing plays, the lanes and their files, and never polls', async () => {
    const backend = new FakePlayerBackend();
    backend.load = () => Promise.reject('No audio output device found');
    const fixture = await loaded([MASTER, VOCALS], backend);
    expect(textParts(el(fixture).querySelector('[role="alert"]')!)).toEqual(['⚠', 'Playback unavailable: No audio output device found']);
    expect(rows(fixture).map((r) => [textParts(r), r.title])).toEqual([
      [['1', 'Original', 'song.wav'], '/m/song.wav'],
      [['2', 'Vocals', 'vocals.wav'], '/r/vocals.wav'],
    ]);
    expect(el(fixture).querySelector('button')).toBeNull();
    vi.advanceTimersByTime(10 * POLL_MS);
    expect(backend.calls).toEqual(['load /m/song.wav,/r/vocals.wav']);
  });

  it('without an output device still offers the files to the menu and to drag-out', async () => {
    const backend = new FakePlayerBackend();
    backend.load = () => Promise.reject('No audio output device found');
    const fixture = await loaded([MASTER, VOCALS, DRUMS], backend);
    const menus: TrackContextMenuEvent[] = [];
    const drags: TrackDragStartEvent[] = [];
    fixture.componentInstance.trackContextMenu.subscribe((m) => menus.push(m));
    fixture.componentInstance.trackDragStart.subscribe((d) => drags.push(d));

    await click(fixture, rows(fixture)[1]);
    await click(fixture, rows(fixture)[2], { shiftKey: true });
    rows(fixture)[2].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    expect(menus.map((m) => [m.trackIndex, m.selectedPaths])).toEqual([[2, ['/r/vocals.wav', '/r/drums.wav']]]);

    rows(fixture)[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: 10, clientY: 10 }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 30, clientY: 10 }));
    window.dispatchEvent(new MouseEvent('mouseup', { clientX: 30, clientY: 10 }));
    expect(drags.map((d) => d.paths)).toEqual([['/m/song.wav']]);
  });

  it('polls every 50 ms, skipping ticks while a poll is out, and shows what the application reports', async () => {
    const backend = new FakePlayerBackend();
    const replies: ReturnType<typeof deferred<PlayerStatus>>[] = [];
    backend.statusReply = () => {
      const d = deferred<PlayerStatus>();
      replies.push(d);
      return d.promise;
    };
    const fixture = await loaded([VOCALS, DRUMS], backend);

    vi.advanceTimersByTime(POLL_MS * 6);
    expect(backend.count('status')).toBe(1);
    replies[0].resolve({ playing: true, currentTime: 61.257, peaks: [[0.9, 0.2], [0.1, 0.1]] });
    await flushPromises();
    fixture.detectChanges();
    expect(el(fixture).querySelector('.clock')!.textContent).toBe('01:01.25');
    expect(button(fixture, 'Play / Pause (Space)').textContent!.trim()).toBe('pause');
    expect(rows(fixture)[0].querySelectorAll('.meter.hot').length).toBe(1);

    vi.advanceTimersByTime(POLL_MS);
    expect(backend.count('status')).toBe(2);
    replies[1].reject('lost');
    await flushPromises();
    vi.advanceTimersByTime(POLL_MS);
    expect(backend.count('status')).toBe(3);
  });

  it('Play, Stop and Space; Space in a text field types', async () => {
    const backend = new FakePlayerBackend();
    const fixture = await loaded([VOCALS], backend);
    backend.calls.length = 0;

    await click(fixture, button(fixture, 'Play / Pause (Space)'));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true, cancelable: true }));
    await flushPromises();
    const input = document.createElement('input');
    document.body.appendChild(input);
    const typed = new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true, cancelable: true });
    input.dispatchEvent(typed);
    input.remove();
    await click(fixture, button(fixture, 'Stop'));
    expect(backend.calls).toEqual(['play', 'pause', 'pause', 'seek 0']);
    expect(typed.defaultPrevented).toBe(false);
  });

  it('seeks to the share of the duration under the pointer', async () => {
    const backend = new FakePlayerBackend();
    const fixture = await loaded([VOCALS], backend);
    const bar = el(fixture).querySelector<HTMLElement>('.seek')!;
    vi.spyOn(bar, 'getBoundingClientRect').mockReturnValue({ left: 100, width: 400 } as DOMRect);
    await click(fixture, bar, { clientX: 200 });
    expect(backend.calls.at(-1)).toBe('seek 23.75');
  });

  it('master solo recall clears both solos, then brings them back', async () => {
    const backend = new FakePlayerBackend();
    const fixture = await loaded([VOCALS, DRUMS, INSTRUMENTAL], backend);
    backend.calls.length = 0;
    await click(fixture, button(fixture, 'Solo vocals'));
    await click(fixture, button(fixture, 'Solo instrumental'));
    expect(mixerView(fixture).map((r) => [r[2], r[4]])).toEqual([
      ['true', false],
      ['false', true],
      ['true', false],
    ]);
    expect(button(fixture, 'Mute drums').classList.contains('blink')).toBe(true);

    await click(fixture, button(fixture, 'Master solo'));
    expect(mixerView(fixture).map((r) => r[2])).toEqual(['false', 'false', 'false']);
    await click(fixture, button(fixture, 'Master solo'));
    expect(mixerView(fixture).map((r) => r[2])).toEqual(['true', 'false', 'true']);
    expect(backend.calls).toEqual(['solo 0 true', 'solo 2 true', 'solo 0 false', 'solo 2 false', 'solo 0 true', 'solo 2 true']);
  });

  it('a knob dragged 75 px up from 0.5 reaches 1.0 and stays there', async () => {
    const backend = new FakePlayerBackend();
    const fixture = await loaded([VOCALS], backend);
    const knob = el(fixture).querySelector<HTMLElement>('[aria-label="Volume vocals"]')!;
    const drag = (fromY: number, toYs: number[]) => {
      knob.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, clientY: fromY, button: 0 }));
      for (const y of toYs) window.dispatchEvent(new MouseEvent('mousemove', { clientY: y }));
      window.dispatchEvent(new MouseEvent('mouseup', {}));
      fixture.detectChanges();
    };
    drag(300, [375]);
    expect(knob.getAttribute('title')).toBe('vocals: 50%');
    backend.calls.length = 0;
    drag(500, [460, 425, 300]);
    expect(backend.calls).toEqual(['volume 0 0.7667', 'volume 0 1', 'volume 0 1']);
    expect(knob.getAttribute('title')).toBe('vocals: 100%');
    expect(knob.querySelector<HTMLElement>('.indicator')!.style.transform).toBe('rotate(135deg)');
    window.dispatchEvent(new MouseEvent('mousemove', { clientY: 900 }));
    expect(backend.calls.length).toBe(3);

    const master = el(fixture).querySelector<HTMLElement>('[aria-label="Master volume"]')!;
    master.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, clientY: 100, button: 0 }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientY: 160 }));
    window.dispatchEvent(new MouseEvent('mouseup', {}));
    fixture.detectChanges();
    expect([backend.calls.at(-1), master.getAttribute('title'), el(fixture).querySelector('.master-percent')!.textContent]).toEqual([
      'master 0.6',
      'Master: 60%',
      '60%',
    ]);
  });

  it('selects with Shift and Ctrl; a right click reports every selected path; a 6 px drag carries the selection', async () => {
    const backend = new FakePlayerBackend();
    const fixture = await loaded([VOCALS, DRUMS, INSTRUMENTAL], backend);
    const menus: TrackContextMenuEvent[] = [];
    const drags: TrackDragStartEvent[] = [];
    fixture.componentInstance.trackContextMenu.subscribe((e) => menus.push(e));
    fixture.componentInstance.trackDragStart.subscribe((e) => drags.push(e));

    await click(fixture, rows(fixture)[0]);
    await click(fixture, rows(fixture)[2], { shiftKey: true });
    expect(mixerView(fixture).map((r) => r[3])).toEqual(['true', 'true', 'true']);
    const right = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 50 });
    rows(fixture)[1].dispatchEvent(right);
    expect(right.defaultPrevented).toBe(true);
    expect(menus.map((m) => [m.trackIndex, m.track.name, m.selectedPaths])).toEqual([
      [1, 'drums', ['/r/vocals.wav', '/r/drums.wav', '/r/instrumental.wav']],
    ]);

    await click(fixture, rows(fixture)[1], { ctrlKey: true });
    rows(fixture)[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: 10, clientY: 10 }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 15, clientY: 15 }));
    expect(drags).toEqual([]);
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 16, clientY: 10 }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 30, clientY: 10 }));
    expect(drags.map((d) => d.paths)).toEqual([['/r/vocals.wav', '/r/instrumental.wav']]);

    // An unselected track dragged alone; a click outside the rows clears the selection.
    rows(fixture)[1].dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: 0, clientY: 0 }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 0, clientY: 6 }));
    window.dispatchEvent(new MouseEvent('mouseup', {}));
    expect(drags.map((d) => d.tracks.map((t) => t.name))).toEqual([['vocals', 'instrumental'], ['drums']]);
    await click(fixture, el(fixture).querySelector('.master-bar')!);
    expect(mixerView(fixture).map((r) => r[3])).toEqual(['false', 'false', 'false']);
  });

  it('the "powered by" link opens the product page through the shell', async () => {
    const fixture = await loaded([VOCALS], new FakePlayerBackend());
    const link = el(fixture).querySelector<HTMLAnchorElement>('.watermark a')!;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    await flushPromises();
    expect(textParts(link)).toEqual(['powered by', 'VelPlayer']);
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([['plugin:opener|open_url', { url: 'https://velmora.example/tools/velplayer' }]]);
  });

  describe('two players on one application player', () => {
    it('the last to load owns playback; the other sends no stop on close, ignores Space and reloads on Play', async () => {
      const backend = new FakePlayerBackend();
      backend.load = () => Promise.resolve(loadedTracks(2));
      const a = await loaded([MASTER, VOCALS], backend);
      const b = await loaded([DRUMS, INSTRUMENTAL], backend);
      expect(backend.calls).toEqual(['load /m/song.wav,/r/vocals.wav', 'mute 0 true', 'load /r/drums.wav,/r/instrumental.wav', 'mute 1 true']);

      backend.calls.length = 0;
      vi.advanceTimersByTime(POLL_MS);
      await flushPromises();
      expect(backend.count('status')).toBe(1);
      document.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true, cancelable: true }));
      await flushPromises();
      expect(backend.calls).toEqual(['status', 'play']);

      // A's own mix changes stay in its view until it plays again.
      await click(a, button(a, 'Mute vocals'));
      expect(backend.calls).toEqual(['status', 'play']);

      backend.calls.length = 0;
      await click(a, button(a, 'Play / Pause (Space)'));
      expect(backend.calls).toEqual(['load /m/song.wav,/r/vocals.wav', 'mute 0 true', 'mute 1 true', 'play']);

      // B is no longer the owner: closing it leaves A playing.
      backend.calls.length = 0;
      b.destroy();
      expect(backend.calls).toEqual([]);
      a.destroy();
      await flushPromises();
      expect(backend.calls).toEqual(['stop']);
      vi.advanceTimersByTime(POLL_MS * 4);
      expect(backend.count('status')).toBe(0);
    });
  });
});
