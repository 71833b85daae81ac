// The stem tool on the real application (build/bin/velmora-invoke): the
// stand-ins on 127.0.0.1 for the identity site, the web API and the model
// registry (small Tessel Lite and Tessel Core networks with random weights,
// sealed under a key made here), the memory keychain, the null audio output
// and sox-made songs. Journeys: a drive, a tagged song through the dialog to
// the player and back through Past Separations with a drag; the Core tier's
// six stems and instrumental as 24-bit WAV; a cancel on the real backend; an
// artist that would leave the drive.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { RealApp, velmoraInvokePath } from './support/real-app.mjs';
import { missingUnderCTest, realJourneys } from './support/real-journeys.mjs';
import { startStandIns } from './support/stand-ins.mjs';
import { waitUntil as waitFor } from './support/wait.mjs';

const program = velmoraInvokePath();
const modelMaker = program && join(dirname(program), 'velmora-stand-in-models');
const skip = !program
  ? 'build/bin/velmora-invoke is not built (cmake --build build --target velmora-invoke)'
  : !existsSync(modelMaker)
    ? missingUnderCTest('build/bin/velmora-stand-in-models is not built (cmake --build build --target velmora-stand-in-models)')
    : false;
const SEPARATION_MS = 240_000;

let standIns;
let work;
let keyHex;
let app;
let session;

/** The shared wait, with the tail of the application's log when it fails. */
const waitUntil = (test, ms = 10000) => waitFor(test, ms, () => `${test}\n${app?.log().slice(-3000)}`);

const drags = [];

before(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'velmora-stems-real-'));
  keyHex = randomBytes(32).toString('hex');
  writeFileSync(join(work, 'model.key'), keyHex);
  execFileSync(modelMaker, ['--key-file', join(work, 'model.key'), '--out', join(work, 'models')]);
  // Every model the maker wrote, as scripts/stand-ins/serve.mjs serves them.
  const direct = JSON.parse(readFileSync(join(work, 'models', 'models.json'), 'utf8'));
  const models = Object.fromEntries(direct.map((e) => [e.name, join(work, 'models', `${e.name}.quib`)]));
  assert.deepEqual(Object.keys(models).sort(), ['tessel-core', 'tessel-lite']);
  standIns = await startStandIns({ models, direct });
});

after(async () => {
  await standIns?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const ctx = realJourneys();

/** A song of `seconds` made by sox, tagged by ffmpeg. */
function song(name, seconds, { artist, title }) {
  const folder = join(work, 'music');
  mkdirSync(folder, { recursive: true });
  const raw = join(folder, `${name}.raw.wav`);
  const file = join(folder, `${name}.wav`);
  execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', raw, 'synth', String(seconds), 'sine', '330', 'sine', '523', 'gain', '-6']);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', raw, '-c', 'copy', '-metadata', `artist=${artist}`, '-metadata', `title=${title}`, file]);
  return file;
}

/**
 * The real application signed in through the stand-ins, a drive "Studio"
 * registered, the stem tool open on `tier` and its model ready. `chosen`
 * lists the files the file dialog answers with, in turn.
 */
async function openStemTool(chosen, tier = 'Tessel Lite') {
  const root = mkdtempSync(join(work, 'app-'));
  app = await RealApp.start({
    apiUrl: standIns.apiUrl,
    identityUrl: standIns.identityUrl,
    secrets: () => standIns.identity.issued,
    keychain: 'memory',
    concurrent: true,
    root,
    env: {
      VELMORA_MODEL_BASE_URL: standIns.modelBaseUrl,
      VELMORA_MODEL_KEY: keyHex,
      // The small Tessel Core's depth, as scripts/run-with-stand-ins.sh tells the program.
      VELMORA_MODEL_SIZES: join(work, 'models', 'model-sizes.json'),
      VELMORA_AUDIO_OUTPUT: 'null',
      OMP_NUM_THREADS: '2',
      OMP_WAIT_POLICY: 'PASSIVE',
    },
    plugins: {
      'plugin:dialog|open': () => chosen.shift() ?? null,
      'plugin:drag|start_drag': ({ item, image }) => {
        drags.push({ item, image });
        return null;
      },
    },
  });
  ctx.track(app);
  session = await ctx.open(app, '/');
  const { page, emit } = session;
  await page.getByRole('button', { name: 'Grant Keychain Access' }).click();
  await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
  await emit('deep-link://new-url', [await standIns.signInLink()]);
  await page.getByRole('heading', { name: 'Tools' }).waitFor();

  const chosenFolder = join(root, 'drives', 'studio');
  mkdirSync(chosenFolder, { recursive: true });
  const drive = await page.evaluate(
    (path) => window.__VELMORA__.invoke('register_velstore', { request: { label: 'Studio', path, speedTier: null, maxBytes: null } }),
    chosenFolder,
  );
  await page.locator('article.card', { has: page.getByRole('heading', { name: 'Tessel', exact: true }) }).getByRole('button', { name: 'Open' }).click();
  await page.waitForURL((u) => u.pathname === '/tools/tessel');
  await page.getByRole('group', { name: 'Tier' }).getByRole('button', { name: tier }).click();
  // The model comes from the stand-in registry during warm-up (Core once signed in).
  const choose = page.getByRole('button', { name: 'Choose Audio File & Split' });
  await choose.waitFor({ timeout: 120_000 });
  // The drive's own folder (the application's folder inside the chosen one).
  return { page, drive, drivePath: drive.path, root };
}

/** Chooses the next file, checks the dialog's prefill and starts the run on the drive. */
async function startRun(page, drive, { artist, title, typedArtist }) {
  await page.getByRole('button', { name: 'Choose Audio File & Split' }).click();
  const dialog = page.getByRole('dialog', { name: 'Song Details' });
  const artistField = dialog.locator('input[name="artist"]');
  await artistField.waitFor();
  assert.equal(await artistField.inputValue(), artist);
  assert.equal(await dialog.locator('input[name="songName"]').inputValue(), title);
  if (typedArtist !== undefined) await artistField.fill(typedArtist);
  await dialog.locator(`select[name="stemsDrive"] option[value="${drive.id}"]`).waitFor({ state: 'attached' });
  await dialog.locator('select[name="stemsDrive"]').selectOption(drive.id);
  await dialog.locator('select[name="mastersDrive"]').selectOption(drive.id);
  await dialog.getByRole('button', { name: 'Start Separation' }).click();
}

/** Every file under `dir`, relative to it. */
function filesUnder(dir, prefix = '') {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name), join(prefix, e.name)) : [join(prefix, e.name)],
  );
}

describe('the stem tool on the real application', { skip }, () => {
  it('separates a tagged song onto a drive, plays its stems and reopens the run from Past Separations', async () => {
    const path = song('window-song', 3, { artist: 'Stand-in', title: 'Window Song' });
    const { page, drive, drivePath } = await openStemTool([path]);
    await startRun(page, drive, { artist: 'Stand-in', title: 'Window Song' });

    const result = page.getByRole('region', { name: 'Separation result' });
    await result.getByText('Stems extracted successfully').waitFor({ timeout: SEPARATION_MS });
    const request = app.calls.find((c) => c.cmd === 'tessel_separate').args.request;
    assert.deepEqual([request.filePath, request.artist, request.songName, request.stemsDriveId, request.mastersDriveId], [path, 'Stand-in', 'Window Song', drive.id, drive.id]);
    // The progress subscription stood before the run was asked for, so the engine's report arrived.
    assert.ok(app.events.some((e) => e.event === 'stems-progress' && e.payload?.stage === 'engine_selected'), 'no engine_selected report');

    // The player under the result lists the run folder, the song first.
    const resultPlayer = result.locator('vel-player');
    await resultPlayer.locator('.track-row').nth(2).waitFor({ timeout: 30_000 });
    assert.equal(await resultPlayer.locator('.track-row .name').first().innerText(), 'Original');

    // The run in Past Separations: reopened with its master, its stems played, then dragged out.
    const runs = page.getByRole('region', { name: 'Past Separations' });
    const row = runs.getByRole('button', { name: 'Stand-in — Window Song' });
    await row.waitFor();
    await result.getByRole('button', { name: 'Process Another' }).click();
    // The setup section takes the result's place above the list: press the row once it has moved.
    await page.getByRole('button', { name: 'Choose Audio File & Split' }).waitFor();
    await row.hover({ position: { x: 40, y: 10 } });
    const box = await row.boundingBox();
    await page.mouse.down();
    await page.mouse.move(box.x + 47, box.y + 10);
    await waitUntil(() => drags.length === 1);
    await page.mouse.up();
    await row.click();
    const player = runs.locator('vel-player');
    await player.locator('.track-row').nth(2).waitFor({ timeout: 30_000 });
    const names = await player.locator('.track-row .name').allInnerTexts();
    assert.equal(names[0], 'Original');
    assert.deepEqual(names.slice(1).map((n) => n.toLowerCase()).sort(), ['instrumental', 'vocals']);
    const loaded = app.calls.findLast((c) => c.cmd === 'player_load_tracks').args.paths;
    assert.ok(loaded.every((p) => p.startsWith(drivePath + '/') && existsSync(p)), `player tracks off the drive: ${loaded}`);
    await player.getByRole('button', { name: 'Play / Pause (Space)' }).click();
    await waitUntil(async () => (await player.locator('.clock').innerText()) !== '00:00.00');

    // Every audio file of the run, the master first: what the player loaded.
    assert.equal(drags[0].item[0], loaded[0]);
    assert.ok(loaded[0].startsWith(`${drivePath}/Masters/Stand-in/Window Song/`), `the master is not first: ${loaded[0]}`);
    assert.deepEqual([...drags[0].item].sort(), [...loaded].sort());
    assert.ok([...drags[0].item, drags[0].image].every(existsSync), 'a dragged path does not exist');
  });

  it('separates a song on the Core tier: six stems and the instrumental as 24-bit WAV, played from the result', async () => {
    const path = song('core-song', 2, { artist: 'Stand-in', title: 'Core Song' });
    const { page, drive, drivePath } = await openStemTool([path], 'Tessel Core');
    await startRun(page, drive, { artist: 'Stand-in', title: 'Core Song' });

    const result = page.getByRole('region', { name: 'Separation result' });
    const failed = page.getByRole('region', { name: 'Separation failed' });
    await result.getByText('Stems extracted successfully').or(failed).waitFor({ timeout: SEPARATION_MS });
    assert.equal(await failed.count(), 0, `the run failed: ${(await failed.count()) ? await failed.innerText() : ''}`);
    assert.equal(app.calls.find((c) => c.cmd === 'tessel_separate').args.request.tier, 'core');
    await result.getByText('24-bit WAV').waitFor();

    const player = result.locator('vel-player');
    await player.locator('.track-row').nth(7).waitFor({ timeout: 30_000 });
    const names = await player.locator('.track-row .name').allInnerTexts();
    assert.equal(names[0], 'Original');
    // The player names the stems' files with a capital.
    const sixAndInstrumental = ['Bass.wav', 'Drums.wav', 'Guitar.wav', 'Instrumental.wav', 'Other.wav', 'Piano.wav', 'Vocals.wav'];
    assert.deepEqual(names.slice(1).sort(), sixAndInstrumental);

    // The files, read by sox: seven stems at 24 bits, as long as the song.
    const stems = filesUnder(join(drivePath, 'Stems')).filter((f) => f.endsWith('.wav'));
    assert.deepEqual(stems.map((f) => f.split('/').pop()).sort(), sixAndInstrumental.map((n) => n.toLowerCase()));
    for (const stem of stems) {
      const file = join(drivePath, 'Stems', stem);
      assert.deepEqual(['-b', '-r', '-c', '-s'].map((flag) => execFileSync('soxi', [flag, file], { encoding: 'utf8' }).trim()), ['24', '44100', '2', '88200'], stem);
    }
    await player.getByRole('button', { name: 'Play / Pause (Space)' }).click();
    await waitUntil(async () => (await player.locator('.clock').innerText()) !== '00:00.00');
  });

  it('cancels a running separation on the real backend; an artist leaving the drive fails with its text', async () => {
    const long = song('long-song', 30, { artist: 'Long', title: 'Take' });
    const short = song('short-song', 3, { artist: 'Esc', title: 'Ape' });
    const { page, drive, drivePath, root } = await openStemTool([long, short]);
    await startRun(page, drive, { artist: 'Long', title: 'Take' });
    const progress = page.getByRole('region', { name: 'Separation progress' });
    await progress.getByText('Tessel Lite').waitFor({ timeout: 60_000 });
    await progress.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Choose Audio File & Split' }).waitFor({ timeout: 60_000 });
    assert.equal(app.count('local_tessel_cancel'), 1);
    assert.deepEqual(app.replies.filter((r) => r.cmd === 'tessel_separate').map((r) => [r.ok, r.value]), [[false, '__TESSEL_CANCELLED__']]);
    assert.equal(await page.getByText('__TESSEL_CANCELLED__').count(), 0);
    assert.deepEqual(filesUnder(join(drivePath, 'Stems')).filter((f) => f.endsWith('.wav')), []);

    const besideDrive = readdirSync(dirname(drivePath)).sort();
    const outsideRoot = readdirSync(root).sort();
    await startRun(page, drive, { artist: 'Esc', title: 'Ape', typedArtist: '../x' });
    const failed = page.getByRole('region', { name: 'Separation failed' });
    await failed.getByText('Invalid artist: ../x').waitFor({ timeout: 60_000 });
    assert.deepEqual(readdirSync(dirname(drivePath)).sort(), besideDrive);
    assert.deepEqual(readdirSync(root).sort(), outsideRoot);
    assert.deepEqual(filesUnder(drivePath).filter((f) => f.includes('Ape') || f.startsWith('x')), []);
  });
});
