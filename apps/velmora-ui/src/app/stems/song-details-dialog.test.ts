import { Dialog } from '@angular/cdk/dialog';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { firstValueFrom } from 'rxjs';

import { textParts } from '../../testing/dom-text';
import { CommandHandler, FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { DriveView } from '../settings/drive-commands';
import { AudioMetadata, SongDetails } from './song-details';
import { SONG_DETAILS_WIDTH, SongDetailsData, SongDetailsDialogComponent } from './song-details-dialog';

const GIB = 1024 ** 3;

function drive(id: string, label: string, extra: Partial<DriveView> = {}): DriveView {
  return { id, label, path: `/mnt/${id}/Velmora`, speedTier: 'ssd', maxBytes: null, isDefault: false, enabled: true, color: null, ...extra };
}

function meta(changes: Partial<AudioMetadata> = {}): AudioMetadata {
  return {
    artist: 'Nina',
    title: 'Blue',
    album: null,
    durationSecs: 119.6,
    format: 'wav',
    sampleRate: 44100,
    bitDepth: 24,
    channels: 2,
    source: 'tags',
    ...changes,
  };
}

describe('SongDetailsDialogComponent', () => {
  let bridge: FakeBridge;

  function commands(changes: Record<string, CommandHandler> = {}): Record<string, CommandHandler> {
    return {
      extract_audio_metadata: () => meta(),
      list_velstores: () => [drive('d1', 'Studio', { isDefault: true }), drive('d2', 'Old', { enabled: false }), drive('d3', 'Archive')],
      get_drive_purposes: () => [{ purpose: 'stems', driveId: 'd3' }],
      probe_velstores: () => [
        { id: 'd1', available: true, freeBytes: 125 * GIB },
        { id: 'd3', available: false, freeBytes: 0 },
      ],
      ...changes,
    };
  }

  beforeEach(() => {
    TestBed.configureTestingModule({ providers: [provideRouter([])] });
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
    document.querySelectorAll('.cdk-overlay-container').forEach((e) => e.remove());
  });

  /** Opens the dialog over `filePath`; gives its element and its result. */
  async function open(filePath: string, table: Record<string, CommandHandler>) {
    bridge = new FakeBridge(table).install();
    const ref = TestBed.inject(Dialog).open<SongDetails, SongDetailsData>(SongDetailsDialogComponent, {
      width: SONG_DETAILS_WIDTH,
      data: { filePath, tier: 'lite' },
    });
    const result = firstValueFrom(ref.closed);
    for (let i = 0; i < 2; i++) {
      await flushPromises(40);
      TestBed.tick();
    }
    const root = document.querySelector<HTMLElement>('pixel-tessel-confirm-dialog')!;
    return { root, result };
  }

  function field(root: HTMLElement, name: string): HTMLInputElement & HTMLSelectElement {
    return root.querySelector(`[name="${name}"]`)!;
  }

  function button(root: HTMLElement, text: string): HTMLButtonElement {
    return [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent!.trim() === text)!;
  }

  function type(root: HTMLElement, name: string, value: string): void {
    const input = field(root, name);
    input.value = value;
    input.dispatchEvent(new Event('input'));
    TestBed.tick();
  }

  it.each([
    {
      name: 'tags read: fields, tags, enabled drives with their free space, stems drive preselected',
      path: '/music/blue.wav',
      table: {},
      artist: 'Nina',
      song: 'Blue',
      notes: ['WAV', '2m 0s', '44.1kHz', '24bit'],
      options: ['Default drive', 'Studio (125.0 GB free)', 'Archive'],
      masters: '',
      stems: 'd3',
    },
    {
      name: 'guessed from the file name: the warning shows',
      path: '/music/Nina - Blue.mp3',
      table: { extract_audio_metadata: () => meta({ source: 'filename', durationSecs: 42, format: 'mp3', sampleRate: 48000, bitDepth: null }) },
      artist: 'Nina',
      song: 'Blue',
      notes: ['Guessed from filename — please verify', 'MP3', '42s', '48.0kHz'],
      options: ['Default drive', 'Studio (125.0 GB free)', 'Archive'],
      masters: '',
      stems: 'd3',
    },
    {
      name: 'metadata fails for demo.take2.wav; the probe fails too; no purposes',
      path: '/music/demo.take2.wav',
      table: {
        extract_audio_metadata: rejectWith('Failed to open audio file: Permission denied (os error 13)'),
        probe_velstores: rejectWith('Probe task failed: gone'),
        get_drive_purposes: rejectWith('DB error: locked'),
      },
      artist: 'Unknown Artist',
      song: 'demo.take2',
      notes: [],
      options: ['Default drive', 'Studio', 'Archive'],
      masters: '',
      stems: '',
    },
    {
      name: 'no duration: no tag row',
      path: 'C:\\music\\x.flac',
      table: { extract_audio_metadata: () => meta({ durationSecs: undefined }) },
      artist: 'Nina',
      song: 'Blue',
      notes: [],
      options: ['Default drive', 'Studio (125.0 GB free)', 'Archive'],
      masters: '',
      stems: 'd3',
    },
  ])('$name', async ({ path, table, artist, song, notes, options, masters, stems }) => {
    const { root } = await open(path, commands(table as Record<string, CommandHandler>));
    expect(field(root, 'artist').value).toBe(artist);
    expect(field(root, 'songName').value).toBe(song);
    const guess = root.querySelector('.guess');
    const tags = root.querySelector('.tags');
    expect([...(guess ? textParts(guess) : []), ...(tags ? textParts(tags) : [])]).toEqual(notes);
    expect([...field(root, 'stemsDrive').options].map((o) => o.textContent!.trim())).toEqual(options);
    expect([field(root, 'mastersDrive').value, field(root, 'stemsDrive').value]).toEqual([masters, stems]);
    expect(bridge.calls.map((c) => [c.cmd, c.args]).sort()).toEqual(
      [['extract_audio_metadata', { filePath: path }], ['get_drive_purposes', {}], ['list_velstores', {}], ['probe_velstores', {}]].sort(),
    );
  });

  it('confirms trimmed fields; a blank artist becomes "Unknown Artist", the default drive null', async () => {
    const { root, result } = await open('/music/blue.wav', commands());
    type(root, 'artist', '   ');
    type(root, 'songName', '  Blue (live)  ');
    const masters = field(root, 'mastersDrive');
    masters.value = 'd1';
    masters.dispatchEvent(new Event('change'));
    const stems = field(root, 'stemsDrive');
    stems.value = '';
    stems.dispatchEvent(new Event('change'));
    button(root, 'Start Separation').click();
    expect(await result).toEqual({
      filePath: '/music/blue.wav',
      artist: 'Unknown Artist',
      songName: 'Blue (live)',
      mastersDriveId: 'd1',
      stemsDriveId: null,
    });
  });

  it('an empty song name disables Start Separation; Cancel closes without a result', async () => {
    const { root, result } = await open('/music/blue.wav', commands());
    type(root, 'songName', '  ');
    expect(button(root, 'Start Separation').disabled).toBe(true);
    type(root, 'songName', 'B');
    expect(button(root, 'Start Separation').disabled).toBe(false);
    button(root, 'Cancel').click();
    expect(await result).toBeUndefined();
  });

  it('reads the metadata while the lookups run, and offers the settings when no drive is listed', async () => {
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    const table = commands({ list_velstores: rejectWith('Secure storage not initialized. Please grant keychain access.'), extract_audio_metadata: () => held.then(() => meta()) });
    const { root, result } = await open('/music/blue.wav', table);
    expect(textParts(root).includes('Reading file metadata...')).toBe(true);
    expect(button(root, 'Start Separation').disabled).toBe(true);
    release();
    await flushPromises(20);
    TestBed.tick();
    expect(textParts(root.querySelector('.no-drives')!)).toEqual([
      'No VelStore drives configured. Output will go to the default location.',
      'Configure in Settings',
    ]);
    const navigate = vi.spyOn(TestBed.inject(Router), 'navigateByUrl').mockResolvedValue(true);
    root.querySelector<HTMLAnchorElement>('.no-drives a')!.click();
    expect(await result).toBeUndefined();
    expect(navigate).toHaveBeenCalledWith('/settings');
  });
});
