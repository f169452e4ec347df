// The past in the browser: the service records the test camera, and its own
// viewer page, in headless Chromium, lists the day and hour recorded in its
// pickers and plays that hour (rec/YYYY-MM-DD/HH.m3u8) when it is picked;
// "Live" goes back to the low-latency playlist. Run by
// scripts/test.d/50-browser.sh.
//
// Environment: VIDSTOW_BUILD_DIR, CHROMIUM, VIDSTOW_ARTIFACTS (as play.test.mjs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {freePort, launchChromium, processes, waitFor} from './processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(HERE, '../..');
const BUILD = path.resolve(process.env.VIDSTOW_BUILD_DIR || path.join(SRC, 'build'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.resolve(process.env.VIDSTOW_ARTIFACTS || path.join(BUILD, 'browser-artifacts'));
const CAM = 'back yard'; // a space: the page must encode it

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vidstow-recordings.'));
const basedir = path.join(work, 'hls');
const conf = path.join(work, 'hls.conf');
const {start, stopAll} = processes(ARTIFACTS, 'rec');
let context = null;
let webUrl = '';

before(async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  fs.mkdirSync(basedir, {recursive: true});
  const {line: url} = await start('testcam', [path.join(BUILD, 'vidstow-testcam'), '--port', '0',
                                              '--width', '320', '--height', '240']);
  const port = await freePort();
  webUrl = `http://127.0.0.1:${port}`;
  fs.writeFileSync(conf, `[generic]\nbasedir=${basedir}\ntarget-duration=1\nkeep-for=1h\n` +
                   `http-listen=127.0.0.1:${port}\n\n[${CAM}]\nurl=${url}\n`);
  await start('vidstow', [path.join(BUILD, 'vidstow'), '-d', '-f', conf], false);
  context = await launchChromium(CHROMIUM, path.join(work, 'profile'));
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopAll('SIGINT');
  fs.rmSync(work, {recursive: true, force: true});
});

test('the viewer\'s pickers play a recorded hour, and Live goes back', {timeout: 120000}, async () => {
  // Some seconds recorded.
  const hours = await waitFor('an hour recorded with 5 segments', 60, async () => {
    const r = await fetch(`${webUrl}/${encodeURIComponent(CAM)}/rec/hours.json`).catch(() => null);
    const list = r && r.ok ? await r.json() : [];
    if (!list.length) return null;
    const text = await (await fetch(`${webUrl}/${encodeURIComponent(CAM)}/rec/${list.at(-1)}.m3u8`)).text();
    return (text.match(/^#EXTINF/gm) || []).length >= 5 ? list : null;
  });
  const hour = hours.at(-1); // "2026-12-16/05"
  const listing = await (await fetch(`${webUrl}/${encodeURIComponent(CAM)}/rec/${hour}.m3u8`)).text();
  const first = Date.parse(listing.match(/^#EXT-X-PROGRAM-DATE-TIME:(.*)$/m)[1]);
  const p = await context.newPage();
  p.on('pageerror', (e) => assert.fail(`page error: ${e.message}`));
  await p.goto(`${webUrl}/#cam=${encodeURIComponent(CAM)}`);
  await waitFor('the live playlist playing', 60, async () => p.evaluate(() => {
    const h = window.vidstowViewer.hls;
    return h && /live\.m3u8$/.test(h.url) && document.querySelector('video').currentTime > 0.5;
  }));
  // The pickers: the day, then the hour.
  await p.locator('#day').selectOption(hour.slice(0, 10));
  await p.locator('#hour').selectOption(hour);
  const played = await waitFor('the hour playing', 60, async () => p.evaluate(() => {
    const v = window.vidstowViewer;
    const video = document.querySelector('video');
    return v.hls && /\/rec\/.*\.m3u8$/.test(v.hls.url) && v.hls.playingDate && video.currentTime > 1 &&
        video.videoWidth > 0 ? {url: v.hls.url, hash: location.hash, at: v.hls.playingDate.getTime(),
                                title: document.getElementById('title').textContent} : null;
  }));
  await p.screenshot({path: path.join(ARTIFACTS, 'rec-hour.png')});
  assert.ok(played.url.endsWith(`/rec/${hour}.m3u8`), played.url);
  assert.equal(played.hash, `#cam=${encodeURIComponent(CAM)}&hour=${hour}`);
  assert.match(played.title, /UTC/);
  // From the hour's first segment on, not from its newest.
  assert.ok(played.at - first < 8000, `playing ${(played.at - first) / 1000} s into the hour`);
  await p.locator('#live').click();
  await waitFor('the live playlist again', 30, async () => p.evaluate(() => {
    const h = window.vidstowViewer.hls;
    return h && /live\.m3u8$/.test(h.url);
  }));
  await p.close();
});
