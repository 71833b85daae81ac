// Journeys through the stem tool in Chromium with the fake application over a
// temporary folder of sox-made WAV files: the dialog road with progress,
// cancel, the player and the run index; the drop road; past runs with their
// drags and reveals.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { fakeJourneys } from './support/fake-journeys.mjs';
import { FakeStemStudio } from './support/fake-stem-studio.mjs';
import { countNear, decodePng } from './support/screenshot-pixels.mjs';
import { waitUntil } from './support/wait.mjs';

const ctx = fakeJourneys({ routes: { 'GET /guardian/permissions/me': () => [200, { computedPermissions: [] }] } });
let session;
let app;

async function start(prepare = async () => undefined) {
  app = ctx.track(await FakeStemStudio.create({ apiUrl: ctx.api.url }));
  await prepare(app);
  session = await ctx.open(app, '/tools/tessel');
  await session.page.getByRole('heading', { name: 'Tessel' }).waitFor();
  // The drop zone replaces the smaller warming notice once the engine is ready,
  // which moves everything below it: the journeys start from the settled page.
  await session.page.getByRole('button', { name: 'Choose Audio File & Split' }).waitFor();
  return session.page;
}

/** The pixel colour of "#rrggbb" drawn at `alpha` over the player's dark background. */
function over(color, alpha, background = [0x10, 0x10, 0x1c]) {
  const n = parseInt(color.slice(1), 16);
  const c = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((v, i) => Math.round(v * alpha + background[i] * (1 - alpha)));
  return '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');
}

describe('the stem tool', () => {
  it('dialog road: details from the tags, progress, a clean cancel, then a run to the player and the run index', async () => {
    const page = await start();
    app.folderAnswers.push(app.songPath);
    await page.getByRole('button', { name: 'Choose Audio File & Split' }).click();
    const dialog = page.getByRole('dialog', { name: 'Song Details' });
    await dialog.locator('input[name="artist"]').waitFor();
    assert.equal(await dialog.locator('input[name="artist"]').inputValue(), 'Nina');
    assert.equal(await dialog.locator('input[name="songName"]').inputValue(), 'Blue');
    assert.deepEqual(await dialog.locator('.tag').allInnerTexts(), ['WAV', '3s', '44.1kHz', '16bit']);
    await dialog.locator('select[name="stemsDrive"] option', { hasText: 'Studio (125.0 GB free)' }).waitFor({ state: 'attached' });
    assert.deepEqual(app.dialogs[0].args.options.filters, [{ name: 'Audio', extensions: ['wav', 'mp3', 'flac', 'ogg', 'm4a', 'aac', 'aiff'] }]);
    await dialog.getByRole('button', { name: 'Start Separation' }).click();

    const progress = page.getByRole('region', { name: 'Separation progress' });
    await progress.getByText('Extracting stems...').waitFor();
    assert.deepEqual(await progress.locator('.percent, .engine').allInnerTexts(), ['52%', 'Tessel Lite']);
    await progress.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Choose Audio File & Split' }).waitFor();
    assert.equal(app.count('local_tessel_cancel'), 1);
    assert.equal(await page.getByText('Separation failed').count(), 0);
    assert.equal(await page.getByText('__TESSEL_CANCELLED__').count(), 0);

    app.folderAnswers.push(app.songPath);
    await page.getByRole('button', { name: 'Choose Audio File & Split' }).click();
    await dialog.getByRole('button', { name: 'Start Separation' }).click();
    await progress.getByText('52%').waitFor();
    app.finishSeparation('not a cancel');
    const result = page.getByRole('region', { name: 'Separation result' });
    await result.getByText('Processed in 41s using Tessel Lite — 16-bit WAV').waitFor();
    const player = result.locator('vel-player');
    await player.locator('.track-row').nth(2).waitFor();
    assert.deepEqual(await player.locator('.track-row .name').allInnerTexts(), ['Original', 'Instrumental.wav', 'Vocals.wav']);
    // The master and the instrumental are muted before the player is used, in track order.
    const mutes = app.calls.filter((c) => c.cmd === 'player_set_mute').map((c) => c.args);
    assert.deepEqual(mutes, [
      { index: 0, muted: true },
      { index: 1, muted: true },
    ]);
    const request = app.calls.find((c) => c.cmd === 'tessel_separate').args.request;
    const stemsDir = join(app.drivePath, 'Stems', 'Nina', 'Blue');
    assert.deepEqual(app.playerLoads.at(-1).map((p) => p.startsWith(stemsDir) || p === join(app.drivePath, 'Masters', 'Nina', 'Blue', 'blue.wav')), [true, true, true]);
    assert.ok(app.playerLoads.at(-1).every(existsSync));
    assert.equal(request.artist, 'Nina');

    // The drawn waveforms: each row carries its track's colour; a muted row is dimmed to 45 %.
    await waitUntil(async () => (await player.locator('canvas').first().evaluate((c) => c.width)) > 1);
    const shot = decodePng(await player.locator('.wave-area').screenshot());
    assert.ok(countNear(shot, over('#818cf8', 0.7 * 0.45), 12) > 500, 'no instrumental waveform drawn');
    assert.ok(countNear(shot, over('#c084fc', 0.7), 12) > 500, 'no vocals waveform drawn');

    await player.getByRole('button', { name: 'Play / Pause (Space)' }).click();
    await waitUntil(async () => (await player.locator('.clock').innerText()) !== '00:00.00');

    const runs = page.getByRole('region', { name: 'Past Separations' });
    await runs.getByRole('button', { name: 'Nina — Blue' }).getByText('lite · 2 stems · Studio').waitFor();
    await result.getByRole('button', { name: 'Process Another' }).click();
    await page.getByRole('button', { name: 'Choose Audio File & Split' }).waitFor();
    await waitUntil(() => app.count('player_stop') === 1);
  });

  it('drop road: the first dropped file is split, no player; a dropped text file is refused', async () => {
    const page = await start();
    await session.emit('drag-drop', { paths: [app.songPath, join(app.root, 'music', 'notes.txt')] });
    const result = page.getByRole('region', { name: 'Separation result' });
    await result.getByText('Stems extracted successfully').waitFor();
    assert.deepEqual(app.splits, [{ sourcePath: app.songPath, engine: 'marlwind:mdx23c-vocals' }]);
    assert.equal(await result.locator('vel-player').count(), 0);
    assert.equal(app.count('tessel_separate'), 0);

    await session.emit('drag-drop', { paths: [join(app.root, 'music', 'notes.txt')] });
    await page.getByText('Unsupported format: .txt. Supported: wav, mp3, flac, ogg, m4a, aac, aiff').waitFor();
  });

  it('past runs: an offline run says so; a run drags its master first; selected tracks are revealed in one call', async () => {
    let past;
    const page = await start(async (studio) => {
      past = await studio.addPastRun({ artist: 'Nina', song: 'Blue', runFolder: '20250314_0905--tessel-lite' });
      studio.index({ artist: 'Old', song: 'Tape', runFolder: '20240101_1200--tessel-core', tier: 'core', stemCount: 7, driveId: 'gone-drive' });
    });
    const runs = page.getByRole('region', { name: 'Past Separations' });
    const offline = runs.getByRole('button', { name: 'Old — Tape' });
    assert.equal(await offline.getAttribute('title'), 'Drive offline — gone-drive');
    await offline.click();
    await page.getByRole('status').getByText('Drive offline — reconnect "gone-drive" to access this run').waitFor();

    const row = runs.getByRole('button', { name: 'Nina — Blue' });
    await row.hover({ position: { x: 40, y: 10 } });
    const box = await row.boundingBox();
    await page.mouse.down();
    await page.mouse.move(box.x + 46, box.y + 10);
    await waitUntil(() => app.drags.length === 1);
    await page.mouse.up();
    const dragged = app.drags[0];
    assert.deepEqual(dragged.item, [past.master, join(past.folder, 'Vocals.WAV'), join(past.folder, 'bass.wav'), join(past.folder, 'take.ogg')]);
    assert.ok([...dragged.item, dragged.image].every(existsSync), 'a dragged path does not exist');

    await row.click();
    const player = runs.locator('vel-player');
    await player.locator('.track-row').nth(2).waitFor();
    assert.deepEqual(await player.locator('.track-row .name').allInnerTexts(), ['Original', 'Vocals', 'Bass']);
    const names = player.locator('.track-row .name');
    await names.nth(1).click();
    await names.nth(2).click({ modifiers: ['Shift'] });
    await names.nth(2).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Reveal All Selected (2)' }).click();
    await waitUntil(() => app.reveals.length === 1);
    assert.deepEqual(app.reveals, [[join(past.folder, 'Vocals.WAV'), join(past.folder, 'bass.wav')]]);
    await page.getByRole('menu').waitFor({ state: 'detached' });
  });
});
