// The fake application with the stem tool's commands on top of FakeStudio,
// over a real temporary folder: a registered drive with its Stems and Masters
// folders, songs and stems made by sox, directory listings of the real files,
// a separation that writes its run folder and index row, the drop road's
// split commands, and a player that reads the files it is given (ffmpeg) and
// keeps time while it plays. The page's drags and reveals are recorded, and
// events go to the page through the harness's emitter.
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, readdirSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';

import { FakeStudio, drive } from './fake-studio.mjs';

export const CANCEL_MARKER = '__TESSEL_CANCELLED__';

/** A WAV file of `seconds` made by sox: a tone of `hz` with a slow tremolo, so its waveform has a shape. */
export function soxTone(path, { hz = 440, seconds = 3, rate = 44100, channels = 2 } = {}) {
  execFileSync('sox', ['-n', '-r', String(rate), '-c', String(channels), '-b', '16', path, 'synth', String(seconds), 'sine', String(hz), 'tremolo', '2', '90']);
}

/** The entries of a folder as the application lists them: no dot names, sizes in MiB. */
function entries(folder) {
  if (!existsSync(folder) || !lstatSync(folder).isDirectory()) return [];
  return readdirSync(folder)
    .filter((name) => !name.startsWith('.'))
    .map((name) => {
      const path = join(folder, name);
      const stat = lstatSync(path);
      return { name, path, isDir: stat.isDirectory(), sizeMb: stat.isDirectory() ? 0 : stat.size / 1048576 };
    });
}

const byBytes = (a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name));

/** 2000 [min, max] pairs of a file's first channel, decoded by ffmpeg. */
function waveform(path) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path, '-af', 'pan=mono|c0=c0', '-f', 'f32le', '-'], { maxBuffer: 1 << 28 });
  const samples = new Float32Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 4));
  const bins = 2000;
  const minMax = [];
  for (let b = 0; b < bins; b++) {
    const from = Math.floor((b * samples.length) / bins);
    const to = Math.max(from + 1, Math.floor(((b + 1) * samples.length) / bins));
    let lo = 0;
    let hi = 0;
    for (let i = from; i < to && i < samples.length; i++) {
      lo = Math.min(lo, samples[i]);
      hi = Math.max(hi, samples[i]);
    }
    minMax.push([lo, hi]);
  }
  return { minMax, seconds: samples.length / 44100 };
}

export class FakeStemStudio extends FakeStudio {
  /** Makes the folder, the drive and the sox-made files; the studio is ready for a page once this resolves. */
  static async create(options = {}) {
    const root = await mkdtemp(join(tmpdir(), 'velmora-stems-'));
    const studio = new FakeStemStudio(root, options);
    await studio.prepare();
    return studio;
  }

  constructor(root, options) {
    const drivePath = join(root, 'Studio', 'Velmora');
    super({ drives: [drive('d1', 'Studio', drivePath, { isDefault: true })], ...options });
    this.root = root;
    this.drivePath = drivePath;
    this.songPath = join(root, 'music', 'blue.wav');
    this.runs = [];
    this.drags = [];
    this.reveals = [];
    this.cancels = [];
    this.emitter = null;
    this.playerLoads = [];
    this.player = null;
    /** Resolves the separation in progress; set while one waits. */
    this.finishSeparation = null;
  }

  attach(emit) {
    this.emitter = emit;
  }

  detach() {
    this.emitter = null;
  }

  emit(event, payload) {
    return this.emitter?.(event, payload)?.catch?.(() => undefined);
  }

  async prepare() {
    await mkdir(join(this.drivePath, 'Stems'), { recursive: true });
    await mkdir(join(this.drivePath, 'Masters'), { recursive: true });
    await mkdir(join(this.root, 'music'), { recursive: true });
    this.sources = join(this.root, 'sources');
    await mkdir(this.sources);
    soxTone(join(this.sources, 'vocals.wav'), { hz: 660 });
    soxTone(join(this.sources, 'instrumental.wav'), { hz: 220 });
    // A tagged song: sox makes the audio, ffmpeg writes the artist and title.
    soxTone(join(this.sources, 'song.wav'), { hz: 330 });
    execFileSync('ffmpeg', ['-v', 'error', '-i', join(this.sources, 'song.wav'), '-c', 'copy', '-metadata', 'artist=Nina', '-metadata', 'title=Blue', this.songPath]);
    execFileSync('sox', [this.songPath, join(this.sources, 'take.ogg')]);
    await writeFile(join(this.root, 'music', 'notes.txt'), 'not audio\n');
    await writeFile(join(this.root, 'drag-icon.png'), Buffer.from('89504e470d0a1a0a', 'hex'));
  }

  /** A past run on the drive: Vocals.WAV, bass.wav and an .ogg take, and the master copy. */
  async addPastRun({ artist, song, runFolder }) {
    const folder = join(this.drivePath, 'Stems', artist, song, runFolder);
    const masters = join(this.drivePath, 'Masters', artist, song);
    await mkdir(folder, { recursive: true });
    await mkdir(masters, { recursive: true });
    await copyFile(join(this.sources, 'vocals.wav'), join(folder, 'Vocals.WAV'));
    await copyFile(join(this.sources, 'instrumental.wav'), join(folder, 'bass.wav'));
    await copyFile(join(this.sources, 'take.ogg'), join(folder, 'take.ogg'));
    await copyFile(this.songPath, join(masters, `${song}.wav`));
    this.index({ artist, song, runFolder, tier: 'lite', stemCount: 2, driveId: 'd1' });
    return { folder, master: join(masters, `${song}.wav`) };
  }

  index({ artist, song, runFolder, tier, stemCount, driveId, metadata = '{}' }) {
    this.runs.unshift({
      id: `run-${this.runs.length + 1}`,
      artist,
      songName: song,
      runFolder,
      tier,
      stemCount,
      relativePath: `Stems/${artist}/${song}/${runFolder}`,
      driveId,
      metadata,
      createdAt: new Date().toISOString(),
    });
  }

  async close() {
    await rm(this.root, { recursive: true, force: true });
  }

  commands() {
    return {
      ...super.commands(),
      // The warm-up as the application reports it: Lite cached, Core skipped without a stored token.
      ovri_ai_warmup: () => {
        setTimeout(() => {
          this.emit('ovri-ai:warmup', { task: 'model-tessel-lite', status: 'ready', message: 'Tessel Lite ready', percent: 100 });
          this.emit('ovri-ai:warmup', { task: 'model-tessel-core', status: 'skipped', message: 'Not authenticated', percent: 0 });
        }, 0);
        return null;
      },
      tessel_inference_defaults: () => ({ precision: 'auto', chunkSize: 588800, numOverlap: 2 }),
      tessel_separate: ({ request }) => this.separate(request),
      local_tessel_cancel: ({ runId }) => {
        this.cancels.push(runId);
        this.emit('stems-progress', { stage: 'cancelling', percent: 0 });
        this.finishSeparation?.(runId);
        return null;
      },
      local_marlwind_split: ({ sourcePath, engine }) => this.split(sourcePath, `marlwind:${engine}`),
      local_bsroformer_split: ({ sourcePath }) => this.split(sourcePath, 'bsroformer'),
      list_output_dir: ({ dirPath }) => {
        const list = entries(dirPath);
        return { success: true, data: [...list.filter((e) => e.isDir).sort(byBytes).reverse(), ...list.filter((e) => !e.isDir).sort(byBytes)], error: null };
      },
      list_directory: ({ dirPath }) => {
        const list = entries(dirPath);
        return [...list.filter((e) => e.isDir).sort(byBytes), ...list.filter((e) => !e.isDir).sort(byBytes)];
      },
      list_stems_runs: () =>
        this.runs.map((r) => {
          const d = this.drives.find((x) => x.id === r.driveId);
          return { ...r, driveLabel: d?.label ?? null, absolutePath: d ? join(d.path, r.relativePath) : null };
        }),
      extract_audio_metadata: ({ filePath }) => {
        const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', filePath], { encoding: 'utf8' }));
        const tags = probe.format.tags ?? {};
        const stream = probe.streams[0];
        return {
          artist: tags.artist ?? 'Unknown Artist',
          title: tags.title ?? basename(filePath).replace(/\.[^.]*$/, ''),
          album: null,
          durationSecs: Number(probe.format.duration),
          format: probe.format.format_name,
          sampleRate: Number(stream.sample_rate),
          bitDepth: stream.bits_per_sample || null,
          channels: stream.channels,
          source: tags.artist && tags.title ? 'tags' : 'filename',
        };
      },
      get_drag_icon_path: () => join(this.root, 'drag-icon.png'),
      'plugin:drag|start_drag': ({ item, image }) => {
        this.drags.push({ item, image });
        return null;
      },
      'plugin:opener|reveal_item_in_dir': ({ paths }) => {
        this.reveals.push(paths);
        return null;
      },
      player_load_tracks: ({ paths }) => {
        this.playerLoads.push(paths);
        const waves = paths.map(waveform);
        const duration = Math.max(...waves.map((w) => w.seconds));
        this.player = { playing: false, at: 0, since: 0, duration, count: paths.length };
        return {
          trackCount: paths.length,
          durationSecs: duration,
          sampleRate: 44100,
          bitsPerSample: 16,
          channels: 2,
          trackChannels: paths.map(() => 2),
          waveforms: waves.map((w) => ({ minMax: w.minMax, durationSecs: w.seconds, sampleRate: 44100 })),
        };
      },
      player_play: () => this.playerControl((p) => ((p.since = Date.now()), (p.playing = true))),
      player_pause: () => this.playerControl((p) => ((p.at = this.position()), (p.playing = false))),
      player_seek: ({ seconds }) => this.playerControl((p) => ((p.at = Math.min(seconds, p.duration)), (p.since = Date.now()))),
      player_status: () => {
        const p = this.player;
        if (!p) return { playing: false, currentTime: 0, duration: 0, peaks: [] };
        const at = this.position();
        if (at >= p.duration) p.playing = false;
        return { playing: p.playing, currentTime: at, duration: p.duration, peaks: Array.from({ length: p.count }, () => (p.playing ? [0.6, 0.5] : [0, 0])) };
      },
      player_stop: () => {
        this.player = null;
        return null;
      },
      player_set_mute: () => this.playerControl(() => undefined),
      player_set_solo: () => this.playerControl(() => undefined),
      player_set_volume: () => this.playerControl(() => undefined),
      player_set_master_volume: () => this.playerControl(() => undefined),
    };
  }

  position() {
    const p = this.player;
    if (!p) return 0;
    return Math.min(p.duration, p.playing ? p.at + (Date.now() - p.since) / 1000 : p.at);
  }

  playerControl(change) {
    if (!this.player) throw 'No player loaded';
    change(this.player);
    return null;
  }

  /**
   * One run as the application makes it: the run folder and the master copy,
   * progress, then (once `finishSeparation` is called) the stems and the
   * index row; a cancel ends it with the marker.
   */
  async separate(request) {
    this.requireStore();
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const runFolder = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}_${pad(now.getHours())}${pad(now.getMinutes())}--tessel-${request.tier}`;
    const stemsDir = join(this.drivePath, 'Stems', request.artist, request.songName, runFolder);
    const mastersDir = join(this.drivePath, 'Masters', request.artist, request.songName);
    await mkdir(stemsDir, { recursive: true });
    await mkdir(mastersDir, { recursive: true });
    await copyFile(request.filePath, join(mastersDir, basename(request.filePath)));
    this.emit('stems-progress', { stage: 'engine_selected', percent: 3, displayName: 'Tessel Lite', engine: 'vavu', runtime: 'vavu', compute: 'cpu', tier: request.tier });
    this.emit('stems-progress', { stage: 'loading_model', percent: 5 });
    this.emit('stems-progress', { stage: 'chunk_1_of_2', percent: 52 });
    const cancelled = await new Promise((ok) => (this.finishSeparation = (runId) => ok(runId === request.runId)));
    this.finishSeparation = null;
    if (cancelled) {
      await rm(stemsDir, { recursive: true, force: true });
      throw CANCEL_MARKER;
    }
    await copyFile(join(this.sources, 'vocals.wav'), join(stemsDir, 'vocals.wav'));
    await copyFile(join(this.sources, 'instrumental.wav'), join(stemsDir, 'instrumental.wav'));
    this.emit('stems-progress', { stage: 'complete', percent: 100 });
    this.index({ artist: request.artist, song: request.songName, runFolder, tier: request.tier, stemCount: 2, driveId: request.stemsDriveId ?? 'd1' });
    return { stemsDir, mastersDir, runFolder, stemCount: 2, durationMs: 41250, tier: request.tier, displayName: 'Tessel Lite', engine: 'vavu', runtime: 'vavu', compute: 'cpu' };
  }

  /** The drop road: the stems land in a folder of their own, outside the drives. */
  async split(sourcePath, engine) {
    if (!existsSync(sourcePath)) return { success: false, data: null, error: `Source file not found: ${sourcePath}` };
    const out = join(this.root, 'poc-outputs', 'stems', `${basename(sourcePath).replace(/\.[^.]*$/, '')}_run`);
    await mkdir(out, { recursive: true });
    await copyFile(join(this.sources, 'vocals.wav'), join(out, 'vocals.wav'));
    this.splits = [...(this.splits ?? []), { sourcePath, engine }];
    this.emit('stems-progress', { stage: 'separating', percent: 40 });
    return {
      success: true,
      data: { stems: [{ stemType: 'vocals', label: 'Vocals', path: join(out, 'vocals.wav'), sizeMb: 0.5 }], outputDir: out, durationMs: 3000, modelUsed: 'quib-tessel-1' },
      error: null,
    };
  }
}
