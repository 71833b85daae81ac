// Voice notes in Chromium with a fake microphone that plays a 440 Hz tone
// made by sox: recording, saving as a spark with its upload, recovery after
// a crashed page and after a failed upload, and a refused microphone.
// Oracles: ffprobe (codec), ffmpeg and sox (length and frequency).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

import { cloudJourneys, waitUntil } from './support/cloud-journeys.mjs';

const toneDir = mkdtempSync(join(tmpdir(), 'velmora-tone-'));
const TONE = join(toneDir, 'tone-440.wav');
run('sox', ['-n', '-r', '48000', '-b', '16', '-c', '1', TONE, 'synth', '60', 'sine', '440', 'vol', '0.5']);
after(() => rmSync(toneDir, { recursive: true, force: true }));

const ctx = cloudJourneys({
  harness: { chromiumArgs: ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${TONE}`] },
});
const MIC = { permissions: ['microphone'] };

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${program} ${args.join(' ')}: ${r.stderr}`);
  return r;
}

/** Codec, decoded length (seconds) and rough frequency (Hz) of stored audio. */
function audioFacts(bytes) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-note-'));
  try {
    const stored = join(dir, 'note');
    const wav = join(dir, 'note.wav');
    writeFileSync(stored, bytes);
    const probe = JSON.parse(run('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', stored]).stdout);
    run('ffmpeg', ['-v', 'error', '-i', stored, '-ac', '1', '-ar', '48000', wav]);
    const stat = spawnSync('sox', [wav, '-n', 'stat'], { encoding: 'utf8' }).stderr;
    const field = (name) => Number(new RegExp(`${name}:\\s+([-\\d.]+)`).exec(stat)?.[1]);
    return { codec: probe.streams[0]?.codec_name, seconds: field('Length \\(seconds\\)'), hz: field('Rough\\s+frequency') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Pieces of unfinished recordings that the page's browser database holds. */
const storedPieces = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const open = indexedDB.open('AudioBlackBox', 1);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains('chunks')) return resolve(0);
          const count = db.transaction('chunks').objectStore('chunks').count();
          count.onsuccess = () => resolve(count.result);
          count.onerror = () => resolve(-1);
        };
        open.onerror = () => resolve(-1);
      }),
  );

async function record(page, seconds) {
  await page.getByRole('button', { name: 'Voice Note' }).click();
  await page.getByRole('button', { name: `00:0${seconds}` }).waitFor({ timeout: 20000 });
}

/** The page's log line once its look for unfinished recordings is done (the count follows). */
const LOOKUP_DONE = 'info: [SparksList] Unfinished recordings found: ';
const lookups = () => ctx.session.consoleLines.filter((l) => l.startsWith(LOOKUP_DONE));

/**
 * Opens another sparks page and waits until its look for unfinished
 * recordings is done; answers the page and the number it found.
 */
async function reopenSparks() {
  const before = lookups().length;
  const page = await ctx.session.newPage('/sparks');
  await waitUntil(() => lookups().length > before, 20000, 'the look for unfinished recordings is done');
  return { page, found: Number(lookups()[before].slice(LOOKUP_DONE.length)) };
}

const recordings = () => ctx.ws.fileList().filter((f) => f.name.startsWith('voice-note-') && f.uploadStatus === 'completed');

describe('voice notes', () => {
  it('a 3-second note becomes a spark whose upload is Opus, about 3 s of a 440 Hz tone', { timeout: 120000 }, async () => {
    const page = await ctx.start('/sparks', { role: 'user', context: MIC });
    await page.getByRole('heading', { name: 'Sparks', exact: true }).waitFor();
    await page.getByRole('combobox', { name: 'Microphone' }).waitFor();
    await record(page, 3);
    await page.getByTitle('Stop recording').click();
    const dialog = page.getByRole('dialog', { name: 'Spark' });
    await dialog.getByRole('heading', { name: 'Save Voice Note' }).waitFor();
    await dialog.getByText('Voice Recording').waitFor();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await ctx.toast('Spark created!').waitFor({ timeout: 20000 });

    const [spark] = ctx.ws.sparks.values();
    const [file] = recordings();
    assert.equal(spark.recordingId, file.id);
    assert.equal(spark.content.type, 'recording');
    assert.equal(spark.content.recordingId, file.id);
    assert.match(file.name, /^voice-note-.*\.webm$/);
    assert.equal(file.mimeType, 'audio/webm;codecs=opus');
    const facts = audioFacts(ctx.ws.bytesOf(file.id));
    assert.equal(facts.codec, 'opus');
    assert.ok(facts.seconds > 2.5 && facts.seconds < 4.5, `length ${facts.seconds} s`);
    assert.ok(Math.abs(facts.hz - 440) <= 5, `frequency ${facts.hz} Hz`);
    await page.getByRole('listitem', { name: spark.title }).getByText(/Voice note \(0:0[34]\)/).waitFor();
    // A saved note is not offered again.
    const { page: again, found } = await reopenSparks();
    await again.getByRole('heading', { name: 'Sparks', exact: true }).waitFor();
    await again.getByRole('listitem', { name: spark.title }).waitFor();
    assert.equal(found, 0);
    assert.equal(ctx.app.dialogs.length, 0);
  });

  it('a page that crashes while recording offers the recording with the seconds it stored, and saves it', { timeout: 120000 }, async () => {
    const page = await ctx.start('/sparks', { role: 'user', context: MIC });
    await page.getByRole('button', { name: 'Voice Note' }).click();
    await waitUntil(async () => (await storedPieces(page)) >= 3, 20000, 'three pieces stored');
    const cdp = await ctx.session.context.newCDPSession(page);
    // The crash answers nothing: do not wait for it, wait for the page to be gone.
    const gone = new Promise((ok) => page.once('crash', ok));
    void cdp.send('Page.crash').catch(() => undefined);
    await gone;

    ctx.app.messageAnswers.push(true);
    const next = await ctx.session.newPage('/sparks');
    await waitUntil(() => ctx.app.dialogs.length === 1, 20000, 'recovery offered');
    const question = ctx.app.dialogs[0].args;
    // One piece a second: at least the three seen before the crash, and on a busy
    // machine perhaps one or two more that were stored before the crash landed.
    const offered = /^Found a recording from .+ \(~(\d) seconds\)\. Would you like to recover it\?$/.exec(question.message);
    assert.ok(offered, question.message);
    const pieces = Number(offered[1]);
    assert.ok(pieces >= 3 && pieces <= 5, `${pieces} pieces offered`);
    assert.equal(question.buttons, 'YesNo');
    const dialog = next.getByRole('dialog', { name: 'Spark' });
    await dialog.getByText(`0:0${pieces}`).waitFor();
    await dialog.getByRole('button', { name: 'Save' }).click();
    // The toast shows on the new page (ctx.toast looks at the crashed one).
    await next.getByRole('alert').filter({ hasText: 'Spark created!' }).first().waitFor({ timeout: 20000 });
    const [file] = recordings();
    const facts = audioFacts(ctx.ws.bytesOf(file.id));
    assert.equal(facts.codec, 'opus');
    assert.ok(facts.seconds > pieces - 1 && facts.seconds < pieces + 1.5, `length ${facts.seconds} s for ${pieces} pieces`);
    await waitUntil(async () => (await storedPieces(next)) === 0, 5000, 'the recovered pieces are gone');
  });

  it('a failed upload keeps the recording: it is offered again, and "No" discards it', { timeout: 120000 }, async () => {
    const page = await ctx.start('/sparks', { role: 'user', context: MIC });
    await record(page, 2);
    await page.getByTitle('Stop recording').click();
    ctx.ws.failNext('POST /velmora/files/upload/init', 500);
    await page.getByRole('dialog', { name: 'Spark' }).getByRole('button', { name: 'Save' }).click();
    await ctx.toast('Failed to upload recording').waitFor({ timeout: 20000 });
    assert.equal(ctx.ws.sparks.size, 0);

    ctx.app.messageAnswers.push(false);
    const second = await ctx.session.newPage('/sparks');
    await waitUntil(() => ctx.app.dialogs.length === 1, 20000, 'offered again');
    assert.match(ctx.app.dialogs[0].args.message, /\(~[23] seconds\)/);
    await waitUntil(async () => (await storedPieces(second)) === 0, 5000, '"No" discarded it');
    const { page: third, found } = await reopenSparks();
    await third.getByRole('heading', { name: 'Sparks', exact: true }).waitFor();
    await third.getByText('No sparks yet').waitFor();
    assert.equal(found, 0, 'nothing left to offer after "No"');
    assert.equal(ctx.app.dialogs.length, 1, 'nothing offered after "No"');
  });

  it('" Enable Mic ": refused, then granted; a recorder that failed to start records after the grant', { timeout: 120000 }, async () => {
    const page = await ctx.start('/sparks', { role: 'user' });
    const enable = page.getByRole('button', { name: 'Enable Mic' });
    await enable.waitFor();
    await enable.click();
    await ctx.toast('Microphone access denied').waitFor();
    await page.getByRole('button', { name: 'Voice Note' }).click();
    await ctx.toast('Failed to start recording').waitFor();

    await ctx.session.context.grantPermissions(['microphone']);
    await enable.click();
    await ctx.toast('Microphone access granted').waitFor();
    await page.getByRole('combobox', { name: 'Microphone' }).waitFor();
    await record(page, 1);
    await page.getByTitle('Stop recording').click();
    await page.getByRole('dialog', { name: 'Spark' }).getByRole('button', { name: 'Cancel' }).click();
    await waitUntil(async () => (await storedPieces(page)) === 0, 5000, 'a cancelled note is discarded');
  });
});
