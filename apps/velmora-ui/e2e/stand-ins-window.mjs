// The road a person takes with scripts/run-with-stand-ins.sh, once, in the
// real window: run by e2e/stand-ins-window.sh inside that script's
// environment (stand-ins on 127.0.0.1, the program's settings) on a virtual
// display. WebDriver drives the page; xdotool answers the native file dialog.
// Steps: open the store, sign in through the stand-in sign-in page's
// velmora:// link (handed over by a second launch, as the desktop does),
// choose a 3-s song made by sox, confirm its details, separate it with the
// stand-in Lite model, open the run from Past Separations and check a
// screenshot of the player with its lanes drawn; then separate the song
// again on the Core tier (six stems and the instrumental) and find both runs
// on the default drive inside the stand-ins' folder.
// Exit status 77 when the program carries no built interface.
//
// Usage: node stand-ins-window.mjs PROGRAM WORK_DIR
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { countNear, decodePng } from './support/screenshot-pixels.mjs';
import { startDriver } from './support/webdriver.mjs';

const [program, work] = process.argv.slice(2);
const SEPARATION_DEADLINE_MS = 240_000;

let currentStep = 'start the window';
function step(text) {
  currentStep = text;
  console.log(`stand-ins-window: ${text}`);
}

/** A tagged 3-s song: sox makes the audio, ffmpeg writes artist and title. */
function makeSong() {
  const folder = join(work, 'music');
  mkdirSync(folder, { recursive: true });
  const raw = join(folder, 'raw.wav');
  const song = join(folder, 'window-song.wav');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', raw, 'synth', '3', 'sine', '330', 'tremolo', '2', '90']);
  execFileSync('ffmpeg', ['-v', 'error', '-i', raw, '-c', 'copy', '-metadata', 'artist=Stand-in', '-metadata', 'title=Window Song', song]);
  return song;
}

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' });

/** The program's visible windows (none while it has none). */
function programWindows() {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--classname', 'velmora'], { encoding: 'utf8' });
  return found.stdout.trim().split('\n').filter(Boolean);
}

/**
 * Types `path` into the native file dialog: the program's window that was not
 * there before (`before`). Without a window manager it gets the keyboard only
 * when asked. The first keys after the location field opens can be lost on a
 * busy machine, so the path is typed again over the field's text while the
 * dialog stays open (Return first, for a note about a wrong path).
 */
async function answerFileDialog(path, before) {
  const dialog = await waitFor(async () => programWindows().find((w) => !before.includes(w)), 120_000).catch((e) => {
    // The program's log (printed after a failure) says whether it showed the dialog at all.
    const windows = programWindows().map((w) => `${w} "${spawnSync('xdotool', ['getwindowname', w], { encoding: 'utf8' }).stdout.trim()}"`);
    throw new Error(`no file dialog: ${e.message}; the program's windows: ${windows.join(', ') || 'none'}; before the click: ${before.join(', ')}`);
  });
  xdotool('windowfocus', '--sync', dialog);
  xdotool('key', 'ctrl+l');
  let tries = 0;
  await waitFor(async () => {
    if (tries++ > 0) xdotool('key', 'Return', 'ctrl+l');
    xdotool('key', 'ctrl+a');
    xdotool('type', '--delay', '20', path);
    // A person's pause before Return: the chooser still completes the typed
    // path, and keys that overtake it make GTK log assertions of its own.
    await new Promise((ok) => setTimeout(ok, 500));
    xdotool('key', 'Return');
    const end = Date.now() + 5000;
    while (Date.now() < end) {
      if (!programWindows().includes(dialog)) return true;
      await new Promise((ok) => setTimeout(ok, 200));
    }
    return false;
  }, 60_000);
}

const song = makeSong();
const env = { ...process.env, VELMORA_ALLOW_AUTOMATION: '1', GTK_USE_PORTAL: '0' };
const driver = await startDriver({ env });
let session;
let status = 0;
try {
  session = await driver.session(program);
  const page = await session.text();
  if (page.includes('The interface is not built into this program yet')) {
    console.log('stand-ins-window: skipped: the program carries the stand-in page (build the interface first)');
    status = 77;
  } else {
    step('open the store');
    await session.clickText('button', 'Grant Keychain Access', 60_000);
    step('sign in through the stand-in sign-in page');
    await session.clickText('button', 'Continue with Tarnic ID');
    const signIn = await (await fetch(`${process.env.VELMORA_IDENTITY_URL}/login?returnUrl=velmora%3A%2F%2Fauth%2Fcallback&client_id=velmora-app`)).text();
    const link = /id="continue" href="([^"]+)"/.exec(signIn)[1].replaceAll('&#38;', '&');
    const handOver = spawnSync(program, [link], { env, encoding: 'utf8', timeout: 60_000 });
    assert.equal(handOver.status, 0, `the second launch failed: ${handOver.stderr}`);
    await session.find('h1', { text: 'Tools', ms: 60_000 });

    step('open the stem tool and wait for the Lite model');
    await session.clickText('button', 'Open');
    const windows = programWindows();
    await session.clickText('button', 'Choose Audio File & Split', 180_000);
    await answerFileDialog(song, windows);
    step('confirm the song details');
    const artist = await session.find('pixel-tessel-confirm-dialog input[name="artist"]', { ms: 60_000 });
    assert.equal(await session.value(artist), 'Stand-in');
    await session.clickText('pixel-tessel-confirm-dialog button', 'Start Separation');

    step('separate and load the player');
    await session.find('section[aria-label="Separation result"]', { text: 'Stems extracted successfully', ms: SEPARATION_DEADLINE_MS });
    // The result's player fills in above Past Separations (its track rows,
    // then their lanes) and moves the list down: open the run once it is done.
    await waitFor(
      () => session.execute(`
        const rows = document.querySelectorAll('section[aria-label="Separation result"] vel-player .wave-row canvas');
        return rows.length >= 2 && [...rows].every((c) => c.width > 1);`),
      60_000,
    );

    step('open the run from Past Separations');
    // Its folder, master first, in the player.
    const row = await session.find('section[aria-label="Past Separations"] .run', { text: 'Stand-in — Window Song' });
    const pressedAt = await session.waitStill(row);
    await session.click(row);
    await session.find('section[aria-label="Past Separations"] button', { text: 'Back to Runs', ms: 30_000 }).catch(async (e) => {
      const now = await session.rect(row).catch(() => 'gone');
      throw new Error(`the press on the run row did not open the run (row at ${pressedAt} when pressed, at ${now} now): ${e.message}`);
    });
    step("wait for the run's lanes");
    const lanes = await waitFor(async () => {
      const drawn = await session.execute(`
        const rows = document.querySelectorAll('section[aria-label="Past Separations"] vel-player .wave-row canvas');
        return rows.length >= 2 && [...rows].every((c) => c.width > 1) ? rows.length : 0;`);
      return drawn;
    }, 60_000);
    console.log(`stand-ins-window: ${lanes} lanes drawn`);
    // The song's own lane (the master, muted: its colour at 70 % x 45 % over
    // the player's dark background), drawn once its waveform has arrived. The
    // stems' lanes hold whatever the random weights made.
    let shot;
    await waitFor(async () => {
      shot = await session.screenshot();
      return countNear(decodePng(shot), '#293f62', 12) > 500;
    }, 30_000).catch((e) => {
      if (process.env.VELMORA_WINDOW_SHOT) writeFileSync(process.env.VELMORA_WINDOW_SHOT, shot);
      throw new Error(`the screenshot shows no drawn lane of the song: ${e.message}`);
    });
    if (process.env.VELMORA_WINDOW_SHOT) writeFileSync(process.env.VELMORA_WINDOW_SHOT, shot);
    console.log('stand-ins-window: the player shows its lanes');

    step('choose the Core tier and the song again');
    await session.clickText('section[aria-label="Separation result"] button', 'Process Another');
    await session.clickText('section[aria-label="Setup"] .tiers button', 'Tessel Core');
    const before = programWindows();
    // The Core model comes from the stand-in registry once signed in.
    await session.clickText('button', 'Choose Audio File & Split', 180_000);
    await answerFileDialog(song, before);
    await session.find('pixel-tessel-confirm-dialog input[name="artist"]', { ms: 60_000 });
    await session.clickText('pixel-tessel-confirm-dialog button', 'Start Separation');

    step('separate on Core and list its stems');
    await session.find('section[aria-label="Separation result"]', { text: 'Stems extracted successfully', ms: SEPARATION_DEADLINE_MS }).catch(async (e) => {
      const shown = await session.execute(`return document.querySelector('section[aria-label="Separation failed"]')?.innerText ?? null`);
      throw new Error(shown ? `the Core run failed: ${shown}` : e.message);
    });
    await session.find('section[aria-label="Separation result"]', { text: '24-bit WAV' });
    const names = await waitFor(
      () => session.execute(`
        const names = [...document.querySelectorAll('section[aria-label="Separation result"] vel-player .track-row .name')].map((e) => e.textContent.trim());
        return names.length >= 8 ? names : null;`),
      60_000,
    );
    assert.deepEqual(names.slice(1).sort(), ['Bass.wav', 'Drums.wav', 'Guitar.wav', 'Instrumental.wav', 'Other.wav', 'Piano.wav', 'Vocals.wav']);

    step("find both runs in the stand-ins' folder");
    // The default drive lies in the road's own documents folder, none in the home's.
    const documents = process.env.XDG_DOCUMENTS_DIR;
    assert.ok(documents.startsWith(`${process.env.VELMORA_STAND_INS_HOME}/`), documents);
    const runs = join(documents, 'Velmora', 'Stems', 'Stand-in', 'Window Song');
    const tiers = readdirSync(runs).map((run) => run.replace(/^\d{8}_\d{4}--/, '')).sort();
    assert.deepEqual(tiers, ['tessel-core', 'tessel-lite']);
    assert.ok(readdirSync(join(documents, 'Velmora', 'Masters', 'Stand-in', 'Window Song')).length > 0, 'no master');
    assert.equal(existsSync(join(process.env.HOME, 'Documents')), false, 'a Documents folder in the home');
    console.log('stand-ins-window: Core separated; both runs in the stand-ins folder');
  }
} catch (e) {
  status = 1;
  console.error(`stand-ins-window: failed at the step "${currentStep}": ${e.stack ?? e}`);
  // The whole screen, native dialogs included, where asked for.
  if (process.env.VELMORA_WINDOW_FAILURE_SCREEN) {
    spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY, '-frames:v', '1', process.env.VELMORA_WINDOW_FAILURE_SCREEN]);
  }
  if (session) {
    try {
      const shot = await session.screenshot();
      writeFileSync(join(work, 'failure.png'), shot);
      console.error(`stand-ins-window: the window at the failure: ${join(work, 'failure.png')}\n${await session.text()}`);
    } catch {
      // the window is gone
    }
  }
  console.error(driver.log().slice(-4000));
} finally {
  await session?.close().catch(() => undefined);
  await driver.stop();
}
process.exit(status);

async function waitFor(test, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`condition not met within ${ms} ms: ${test}`);
    await new Promise((ok) => setTimeout(ok, 200));
  }
}
