// Low-latency playback from vidstow's own web server in headless Chromium:
// the test camera (H.264 + AAC, 25 fps, a key frame every 2 s) relayed with
// target-duration=2 and parts of 0.2 s, and hls.js in its default
// configuration (as a third-party page would use it) playing
// /{camera}/live.m3u8 from the page the service serves. It must play and
// advance, and go on by itself through a break of the camera; the latency
// (Date.now() - hls.playingDate, sampled every 500 ms) is printed, as is that
// of the standard playlist for comparison. Figures are printed, not
// asserted: timing on a shared machine is no pass or fail. Run by
// scripts/test.d/50-browser.sh.
//
// Environment: VIDSTOW_BUILD_DIR, CHROMIUM, VIDSTOW_ARTIFACTS (as play.test.mjs);
// VIDSTOW_LATENCY_SECONDS: how long each playlist is measured (default 60);
// VIDSTOW_PART_DURATION: part-duration of the service (default 0.2);
// VIDSTOW_GOP: seconds between the camera's key frames (default 2).
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

import {freePort, sleep, stop, waitFor} from './processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(HERE, '../..');
const BUILD = path.resolve(process.env.VIDSTOW_BUILD_DIR || path.join(SRC, 'build'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.resolve(process.env.VIDSTOW_ARTIFACTS || path.join(BUILD, 'browser-artifacts'));
const MEASURE_S = Number(process.env.VIDSTOW_LATENCY_SECONDS || 60);
const CAM = 'yard gate'; // a space: the URLs must encode it
const AWAY_S = 4;
const PART_S = Number(process.env.VIDSTOW_PART_DURATION || 0.2);
const GOP_S = Number(process.env.VIDSTOW_GOP || 2);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vidstow-lowlatency.'));
const basedir = path.join(work, 'hls');
const camdir = path.join(basedir, CAM);
const conf = path.join(work, 'hls.conf');
const children = new Set();
let camera = null;
let cameraPort = 0;
let vidstow = null;
let context = null;
let webUrl = '';

function start(tag, argv, {firstLine = false} = {}) {
  const log = fs.createWriteStream(path.join(ARTIFACTS, `ll-${tag}.log`), {flags: 'a'});
  const child = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'pipe', 'pipe']});
  children.add(child);
  child.on('exit', () => children.delete(child));
  child.stderr.pipe(log);
  return new Promise((resolve, reject) => {
    let buffered = '';
    let done = !firstLine;
    child.stdout.on('data', (data) => {
      log.write(data);
      if (done) return;
      buffered += data;
      const nl = buffered.indexOf('\n');
      if (nl >= 0) {
        done = true;
        resolve({child, line: buffered.slice(0, nl).trim()});
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (!done) reject(new Error(`${tag} exited (${code}) before printing its address`));
    });
    if (done) resolve({child, line: ''});
  });
}

async function startCamera() {
  const {child, line} = await start('testcam', [
    path.join(BUILD, 'vidstow-testcam'), '--port', String(cameraPort), '--audio', 'aac-generic',
    '--width', '640', '--height', '360', '--fps', '25', '--gop', String(GOP_S),
  ], {firstLine: true});
  camera = child;
  cameraPort = Number(new URL(line).port);
  return line;
}

function stateWord() {
  try {
    return fs.readFileSync(path.join(camdir, 'state'), 'utf8').trim();
  } catch {
    return '';
  }
}

async function listedSegments(n) {
  await waitFor(`${n} segments listed`, 60, async () => {
    try {
      return (fs.readFileSync(path.join(camdir, 'playlist.m3u8'), 'utf8').match(/^#EXTINF/gm) || []).length >= n;
    } catch {
      return false;
    }
  });
}

// A page of the service (same origin as the playlists) on which hls.js, as
// the service serves it and in its default configuration, plays url.
async function stockPlayer(name, url) {
  const p = await context.newPage();
  const log = fs.createWriteStream(path.join(ARTIFACTS, `ll-${name}-console.log`));
  p.on('console', (m) => log.write(`${m.type()}: ${m.text()}\n`));
  p.on('pageerror', (e) => log.write(`pageerror: ${e.message}\n`));
  p.on('close', () => log.end());
  await p.goto(`${webUrl}/`);
  await p.evaluate((source) => {
    document.body.textContent = '';
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.style.width = '100%';
    document.body.append(video);
    const hls = new Hls(); // default configuration
    const record = window.llPlayer = {version: Hls.version, hls, video, fatal: [], latencies: []};
    hls.on(Hls.Events.ERROR, (event, data) => {
      if (data.fatal) record.fatal.push(data.details);
    });
    setInterval(() => {
      if (hls.playingDate && !video.paused && video.readyState >= 2)
        record.latencies.push((Date.now() - hls.playingDate.getTime()) / 1000);
    }, 500);
    hls.loadSource(source);
    hls.attachMedia(video);
    video.play().catch(() => {});
  }, url);
  return p;
}

function sample(p) {
  return p.evaluate(() => {
    const r = window.llPlayer;
    const q = r.video.getVideoPlaybackQuality();
    return {time: r.video.currentTime, frames: q.totalVideoFrames, paused: r.video.paused,
            width: r.video.videoWidth, fatal: r.fatal.slice(), count: r.latencies.length,
            lowLatency: !!(r.hls.levels[0] && r.hls.levels[0].details && r.hls.levels[0].details.partList),
            version: r.version};
  });
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
}

// Plays for MEASURE_S seconds from the first frame; resolves with the
// figures (median and spread of the latency, playback advance, stalls).
async function measure(p, label) {
  const first = await waitFor(`${label}: first frames`, 60, async () => {
    const s = await sample(p);
    return s.frames > 0 && s.width > 0 && !s.paused ? s : null;
  });
  const t0 = Date.now();
  const skip = await p.evaluate(() => window.llPlayer.latencies.length);
  let stalls = 0;
  let last = first;
  while (Date.now() - t0 < MEASURE_S * 1000) {
    await sleep(1000);
    const s = await sample(p);
    if (s.time === last.time) stalls++;
    last = s;
  }
  const latencies = (await p.evaluate(() => window.llPlayer.latencies)).slice(skip);
  const sorted = [...latencies].sort((a, b) => a - b);
  const figures = {
    label, hlsjs: last.version, lowLatency: last.lowLatency, seconds: MEASURE_S,
    advanced: Number((last.time - first.time).toFixed(1)), secondsStill: stalls,
    median: Number(median(latencies).toFixed(2)),
    p10: Number((sorted[Math.floor(sorted.length * 0.1)] || NaN).toFixed(2)),
    p90: Number((sorted[Math.floor(sorted.length * 0.9)] || NaN).toFixed(2)),
    samples: latencies.length, fatal: last.fatal,
  };
  fs.writeFileSync(path.join(ARTIFACTS, `ll-${label}-latency.json`), JSON.stringify({figures, latencies}));
  return {first, last, figures};
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  fs.mkdirSync(basedir, {recursive: true});
  const url = await startCamera();
  const port = await freePort();
  webUrl = `http://127.0.0.1:${port}`;
  fs.writeFileSync(conf, `[generic]\nbasedir=${basedir}\ntarget-duration=2\nmax-files=6\n` +
                   `http-listen=127.0.0.1:${port}\npart-duration=${PART_S}\n\n[${CAM}]\nurl=${url}\n`);
  ({child: vidstow} = await start('vidstow', [path.join(BUILD, 'vidstow'), '-d', '-f', conf]));
  await waitFor('the state CONNECTED', 60, async () => stateWord() === 'CONNECTED');
  // Viewers join a camera that has been relayed for a while: a playlist of
  // a few segments (hls.js starts further back in a shorter one).
  await listedSegments(4);
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: {width: 960, height: 600},
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
  });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stop(vidstow, 'SIGINT');
  for (const child of [...children]) await stop(child, 'SIGTERM');
  fs.rmSync(work, {recursive: true, force: true});
});

process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

test('the service\'s own page lists the camera with its state and plays it when clicked', {timeout: 120000},
     async () => {
  const p = await context.newPage();
  await p.goto(`${webUrl}/`);
  const tile = p.locator('.tile', {hasText: CAM});
  await tile.waitFor({timeout: 20000});
  await waitFor('the state in the tile', 20, async () => (await tile.textContent()).includes('CONNECTED'));
  assert.match(await tile.textContent(), /since/);
  await p.screenshot({path: path.join(ARTIFACTS, 'll-grid.png')});
  await tile.click();
  await waitFor('the viewer\'s first frames', 60, async () => p.evaluate(() => {
    const v = document.querySelector('video');
    return v.videoWidth > 0 && v.currentTime > 1 && !v.paused;
  }));
  const state = await p.evaluate(() => ({hash: location.hash, usingHlsJs: !!window.vidstowViewer.hls,
                                         url: window.vidstowViewer.hls && window.vidstowViewer.hls.url}));
  await p.screenshot({path: path.join(ARTIFACTS, 'll-viewer.png')});
  assert.ok(state.usingHlsJs);
  assert.match(state.url, /live\.m3u8$/);
  // The viewer's own player catches up (faster playback) with the hold-back:
  // its latency once it has had time to.
  await sleep(10000);
  const latencies = [];
  for (let i = 0; i < 20; i++) {
    latencies.push(await p.evaluate(() => {
      const h = window.vidstowViewer.hls;
      return h && h.playingDate ? (Date.now() - h.playingDate.getTime()) / 1000 : NaN;
    }));
    await sleep(500);
  }
  console.log(`# the service's viewer page (hls.js catching up at up to 1.5x), after 10 s: median latency ` +
              `${median(latencies.filter((x) => !isNaN(x))).toFixed(2)} s`);
  await p.close();
});

test('stock hls.js plays the low-latency playlist and advances; latency printed', {timeout: 240000}, async () => {
  const p = await stockPlayer('live', `${encodeURIComponent(CAM)}/live.m3u8`);
  const {first, last, figures} = await measure(p, 'live');
  console.log(`# low-latency (live.m3u8, target-duration=2, parts ${PART_S} s, key frames every ${GOP_S} s): ` +
              JSON.stringify(figures));
  await p.screenshot({path: path.join(ARTIFACTS, 'll-live.png')});
  assert.ok(figures.lowLatency, 'hls.js read the parts');
  assert.deepEqual(last.fatal, []);
  assert.ok(last.frames > first.frames);
  assert.ok(figures.advanced >= MEASURE_S * 0.8, `playback advanced ${figures.advanced} s in ${MEASURE_S} s`);

  // A break of the camera: playback goes on by itself once it is back.
  const before = await sample(p);
  await stop(camera, 'SIGKILL');
  const killedAt = Date.now();
  await waitFor('the state DICONNECTED', 30, async () => stateWord() === 'DICONNECTED');
  const rest = AWAY_S * 1000 - (Date.now() - killedAt);
  if (rest > 0) await sleep(rest);
  await startCamera();
  const returnedAt = Date.now();
  const resumed = await waitFor('playback to go on by 3 s after the camera\'s return', 60, async () => {
    const s = await sample(p);
    return s.time > before.time + 3 && s.frames > before.frames && !s.paused ? s : null;
  });
  console.log(`# low-latency through a break of ${AWAY_S} s: playing 3 s more ` +
              `${((Date.now() - returnedAt) / 1000).toFixed(1)} s after the return; fatal: ` +
              JSON.stringify(resumed.fatal));
  assert.deepEqual(resumed.fatal, []);
  await p.close();
});

test('stock hls.js on the standard playlist, for comparison; latency printed', {timeout: 240000}, async () => {
  await waitFor('the state CONNECTED', 60, async () => stateWord() === 'CONNECTED');
  await sleep(6000); // past the break: a playlist of a few segments of the new session
  const p = await stockPlayer('standard', `${encodeURIComponent(CAM)}/playlist.m3u8`);
  const {figures} = await measure(p, 'standard');
  console.log(`# standard (playlist.m3u8, target-duration=2): ${JSON.stringify(figures)}`);
  assert.ok(figures.advanced > 0);
  await p.close();
});
