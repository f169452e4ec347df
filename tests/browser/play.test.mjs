// Plays a camera through the real chain in headless Chromium: the test camera
// (H.264 + AAC) on 127.0.0.1, the vidstow binary writing HLS into a basedir,
// a static web server serving that basedir and the built viewer page, and
// Chromium driven by playwright-core. Run by scripts/test.d/50-browser.sh:
//
//   VIDSTOW_BUILD_DIR=build node --test tests/browser/
//
// Environment: VIDSTOW_BUILD_DIR (binaries and build/viewer), CHROMIUM
// (default /usr/bin/chromium), VIDSTOW_ARTIFACTS (screenshots and logs,
// default {build}/browser-artifacts).
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(HERE, '../..');
const BUILD = path.resolve(process.env.VIDSTOW_BUILD_DIR || path.join(SRC, 'build'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.resolve(process.env.VIDSTOW_ARTIFACTS || path.join(BUILD, 'browser-artifacts'));
const WIDTH = 640;
const HEIGHT = 360;
const CAM = 'front door'; // a space: the page must encode the name in its URLs

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vidstow-browser.'));
const basedir = path.join(work, 'hls');
const camdir = path.join(basedir, CAM);
const children = new Set();
let camera = null;
let cameraPort = 0;
let vidstow = null;
let context = null;
let page = null;
let viewerUrl = '';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn (async, returning a truthy value when done) every 250 ms.
async function waitFor(what, seconds, fn) {
  const deadline = Date.now() + seconds * 1000;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await sleep(250);
  }
}

// Starts a program with output to {ARTIFACTS}/{tag}.log; resolves with the
// child and, when firstLine, the first line of its standard output.
function start(tag, argv, {firstLine = false} = {}) {
  const log = fs.createWriteStream(path.join(ARTIFACTS, `${tag}.log`), {flags: 'a'});
  const child = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'pipe', 'pipe']});
  children.add(child);
  child.on('exit', () => children.delete(child));
  child.stderr.pipe(log);
  return new Promise((resolve, reject) => {
    let buffered = '';
    let done = !firstLine;
    const timer = setTimeout(() => reject(new Error(`${tag}: no output line in 20 s`)), 20000);
    child.stdout.on('data', (data) => {
      log.write(data);
      if (done) return;
      buffered += data;
      const nl = buffered.indexOf('\n');
      if (nl >= 0) {
        done = true;
        clearTimeout(timer);
        resolve({child, line: buffered.slice(0, nl).trim()});
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (!done) reject(new Error(`${tag} exited (${code}) before printing its address`));
    });
    if (done) {
      clearTimeout(timer);
      resolve({child, line: ''});
    }
  });
}

async function stop(child, signal, seconds = 10) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), seconds * 1000);
  await exited;
  clearTimeout(timer);
}

async function startCamera() {
  const {child, line} = await start('testcam', [
    path.join(BUILD, 'vidstow-testcam'), '--port', String(cameraPort), '--audio', 'aac-generic',
    '--width', String(WIDTH), '--height', String(HEIGHT), '--fps', '25', '--gop', '1',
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

// What the page's video element shows now.
function sample() {
  return page.evaluate(() => {
    const v = document.querySelector('video');
    const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
    const hls = window.vidstowViewer.hls;
    return {
      frames: q ? q.totalVideoFrames : v.webkitDecodedFrameCount,
      time: v.currentTime,
      paused: v.paused,
      width: v.videoWidth,
      height: v.videoHeight,
      audioBytes: v.webkitAudioDecodedByteCount || 0,
      audioCodec: (window.vidstowViewer.codecs || {}).audio || '',
      videoCodec: (window.vidstowViewer.codecs || {}).video || '',
      usingHlsJs: !!hls,
      starts: window.vidstowViewer.starts,
      lastRestart: window.vidstowViewer.lastRestart,
      state: document.getElementById('state').textContent,
    };
  });
}

// Waits for frames to decode, then for playback to advance 3 s beyond the
// time at which they first did (hls.js seeks to the live edge before the
// first frame, so currentTime alone proves nothing).
async function requirePlayback(seconds, label) {
  const first = await waitFor(`${label}: first decoded frames`, seconds, async () => {
    const s = await sample();
    return s.frames > 0 && !s.paused && s.width > 0 ? s : null;
  });
  const t0 = Date.now();
  const playing = await waitFor(`${label}: 3 s of playback`, 30, async () => {
    const s = await sample();
    return s.time >= first.time + 3 && s.frames > first.frames ? s : null;
  });
  return {first, playing, seconds: (Date.now() - t0) / 1000};
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  fs.mkdirSync(basedir, {recursive: true});
  const url = await startCamera();
  const conf = path.join(work, 'hls.conf');
  fs.writeFileSync(conf, `[generic]\nbasedir=${basedir}\ntarget-duration=1\nmax-files=5\n\n[${CAM}]\nurl=${url}\n`);
  ({child: vidstow} = await start('vidstow', [path.join(BUILD, 'vidstow'), '-d', '-f', conf]));
  const {line} = await start('webserve', [
    process.execPath, path.join(SRC, 'tools/webserve.mjs'), path.join(BUILD, 'viewer'), basedir,
  ], {firstLine: true});
  viewerUrl = `${line}index.html?cam=${encodeURIComponent(CAM)}`;

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: {width: 960, height: 600},
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
  });
  page = context.pages()[0] || (await context.newPage());
  const console = fs.createWriteStream(path.join(ARTIFACTS, 'page-console.log'));
  page.on('console', (m) => console.write(`${m.type()}: ${m.text()}\n`));
  page.on('pageerror', (e) => console.write(`pageerror: ${e.message}\n`));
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

test('the viewer plays the camera: video of the camera size and AAC audio', {timeout: 120000}, async () => {
  await waitFor('the first playlist', 60, async () => fs.existsSync(path.join(camdir, 'playlist.m3u8')));
  await page.goto(viewerUrl);
  const {first, playing} = await requirePlayback(60, 'first playback');
  await page.screenshot({path: path.join(ARTIFACTS, 'playing.png')});
  console.log(`# playing: ${JSON.stringify(playing)}`);
  assert.ok(playing.usingHlsJs, 'the page plays through hls.js');
  assert.equal(playing.paused, false);
  assert.ok(playing.frames > first.frames, 'decoded frames rise');
  assert.equal(playing.width, WIDTH);
  assert.equal(playing.height, HEIGHT);
  assert.match(playing.videoCodec, /avc1/, 'hls.js found H.264 video in the stream');
  assert.match(playing.audioCodec, /mp4a/, 'hls.js found AAC audio in the stream');
  await waitFor('decoded audio', 10, async () => (await sample()).audioBytes > 0);
  assert.equal(playing.state, 'CONNECTED');
});

test('after the camera goes away and comes back, the page plays again by itself', {timeout: 240000}, async () => {
  const before = await sample();
  await stop(camera, 'SIGKILL');
  await waitFor('the state DICONNECTED', 60, async () => stateWord() === 'DICONNECTED');
  await startCamera(); // same port, so the same url
  await waitFor('the state CONNECTED again', 60, async () => stateWord() === 'CONNECTED');
  const connectedAt = Date.now();
  const {playing} = await requirePlayback(60, 'playback after the restart');
  const resumedAfter = (Date.now() - connectedAt) / 1000;
  await page.screenshot({path: path.join(ARTIFACTS, 'after-restart.png')});
  console.log(`# resumed ${resumedAfter.toFixed(1)} s after CONNECTED (incl. 3 s of playback): ` +
              JSON.stringify(playing));
  assert.ok(playing.starts > before.starts, 'the page started the stream afresh');
  assert.equal(playing.paused, false);
  assert.equal(playing.width, WIDTH);
  assert.equal(playing.height, HEIGHT);
});
