// What the service's own viewer page says of cameras that are not there, in
// headless Chromium: a camera that refuses connections shows why in the grid
// and over its picture, and a camera that goes away while it is watched live
// is said to be down instead of its stale picture being shown with a growing
// latency. Every time shown is UTC, and says so. Run by
// scripts/test.d/50-browser.sh.
//
// Environment: VIDSTOW_BUILD_DIR, CHROMIUM, VIDSTOW_ARTIFACTS (as play.test.mjs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {freePort, launchChromium, processes, sleep, stop, waitFor} from './processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(HERE, '../..');
const BUILD = path.resolve(process.env.VIDSTOW_BUILD_DIR || path.join(SRC, 'build'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.resolve(process.env.VIDSTOW_ARTIFACTS || path.join(BUILD, 'browser-artifacts'));
const LIVE = 'yard';
const REFUSED = 'gate'; // its address refuses connections

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vidstow-viewer.'));
const basedir = path.join(work, 'hls');
const conf = path.join(work, 'hls.conf');
const {start, stopAll} = processes(ARTIFACTS, 'viewer');
let camera = null;
let context = null;
let webUrl = '';

async function cameraOf(name) {
  const r = await fetch(`${webUrl}/api/cameras`).catch(() => null);
  const list = r && r.ok ? await r.json() : [];
  return list.find((c) => c.name === name) || null;
}

// What the page shows of the camera it has open.
function shown(p) {
  return p.evaluate(() => {
    const down = document.getElementById('down');
    return {
      down: !down.hidden,
      headline: down.querySelector('.headline').textContent,
      since: down.querySelector('.since').textContent,
      reason: down.querySelector('.reason').textContent,
      info: document.getElementById('info').textContent,
    };
  });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  fs.mkdirSync(basedir, {recursive: true});
  const {child, line: url} = await start('testcam', [path.join(BUILD, 'vidstow-testcam'), '--port', '0',
                                                     '--width', '320', '--height', '240']);
  camera = child;
  const port = await freePort();
  const refusing = await freePort(); // nothing listens there
  webUrl = `http://127.0.0.1:${port}`;
  fs.writeFileSync(conf, `[generic]\nbasedir=${basedir}\ntarget-duration=1\n` +
                   `http-listen=127.0.0.1:${port}\n\n[${LIVE}]\nurl=${url}\n\n` +
                   `[${REFUSED}]\nurl=rtsp://127.0.0.1:${refusing}/stream\n`);
  await start('vidstow', [path.join(BUILD, 'vidstow'), '-d', '-f', conf], false);
  context = await launchChromium(CHROMIUM, path.join(work, 'profile'), {
    timezoneId: 'America/Los_Angeles', // a local time that is not UTC
    locale: 'en-US', // whose times are 12-hour
  });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopAll('SIGINT');
  fs.rmSync(work, {recursive: true, force: true});
});

test('a camera that refuses connections shows why, in the grid and when opened', {timeout: 90000}, async () => {
  const gate = await waitFor('a failure of the refusing camera', 45, async () => {
    const c = await cameraOf(REFUSED);
    return c && c.last_failure && c.since ? c : null;
  });
  const p = await context.newPage();
  p.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  await p.goto(`${webUrl}/`);
  const tile = await waitFor('the tiles', 20, async () => p.evaluate((name) => {
    const t = [...document.querySelectorAll('.tile')].find((e) => e.dataset.cam === name);
    const reason = t && t.querySelector('.reason');
    return reason ? {reason: reason.textContent, detail: t.querySelector('.detail').textContent} : null;
  }, REFUSED));
  await p.screenshot({path: path.join(ARTIFACTS, 'viewer-grid.png')});
  assert.ok(tile.reason.includes(gate.last_failure), JSON.stringify(tile));
  // Since when, in UTC like the pickers, and said to be.
  const utc = new Date(gate.since * 1000).toISOString().slice(0, 16).replace('T', ' ');
  assert.ok(tile.detail.includes(utc), `${tile.detail} (${utc})`);
  assert.match(tile.detail, /UTC/);
  assert.doesNotMatch(tile.detail, /AM|PM/);

  await p.goto(`${webUrl}/#cam=${REFUSED}`);
  const opened = await waitFor('the camera said to be down', 20, async () => {
    const s = await shown(p);
    return s.down && s.reason ? s : null;
  });
  await p.screenshot({path: path.join(ARTIFACTS, 'viewer-refused.png')});
  assert.match(opened.headline, /down/);
  assert.ok(opened.reason.includes(gate.last_failure), JSON.stringify(opened));
  assert.match(opened.since, /UTC/);
  assert.doesNotMatch(opened.info, /latency/);
  await p.close();
});

test('live on a camera that goes away says it is down, not a growing latency', {timeout: 150000}, async () => {
  const p = await context.newPage();
  p.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  await p.goto(`${webUrl}/#cam=${LIVE}`);
  await waitFor('live playing with its latency', 60, async () => {
    const s = await shown(p);
    return !s.down && /latency/.test(s.info) ? s : null;
  });
  await stop(camera, 'SIGKILL');
  await waitFor('the camera not connected', 60, async () => {
    const c = await cameraOf(LIVE);
    return c && c.state !== 'CONNECTED';
  });
  const down = await waitFor('the page saying so', 20, async () => {
    const s = await shown(p);
    return s.down ? s : null;
  });
  await p.screenshot({path: path.join(ARTIFACTS, 'viewer-down.png')});
  assert.match(down.headline, /down/);
  assert.match(down.since, /UTC/);
  // Some seconds on, the stale picture is still not passed off as live.
  await sleep(3000);
  const later = await shown(p);
  assert.ok(later.down);
  assert.doesNotMatch(later.info, /latency/);
  assert.match(later.info, /camera down/);
  await p.close();
});
