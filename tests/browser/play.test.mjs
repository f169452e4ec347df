// Plays a camera through the real chain in headless Chromium: the test camera
// (H.264 + AAC) on 127.0.0.1, the vidstow binary writing HLS into a basedir,
// a static web server serving that basedir, the built viewer page and
// pages/stock.html, and Chromium driven by playwright-core. Two pages play the
// camera in turn and must each play through a break of the camera (killed,
// started again on its port) by their player alone: the viewer, and
// stock.html, hls.js in its default configuration with no recovery of its
// own. The viewer's last resort, starting its player afresh, is left for a
// camera directory emptied under a new start of the service and for a
// player that stands still while the playlist grows. Last, stock.html plays
// the camera replaced by a High-profile one with B-frames. Run by
// scripts/test.d/50-browser.sh:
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

import {sleep, stop, waitFor} from './processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.resolve(HERE, '../..');
const BUILD = path.resolve(process.env.VIDSTOW_BUILD_DIR || path.join(SRC, 'build'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.resolve(process.env.VIDSTOW_ARTIFACTS || path.join(BUILD, 'browser-artifacts'));
const WIDTH = 640;
const HEIGHT = 360;
const CAM = 'front door'; // a space: the pages must encode the name in their URLs
const AWAY_S = 4; // a break lasts at least this long, from the kill to the camera's return

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vidstow-browser.'));
const basedir = path.join(work, 'hls');
const camdir = path.join(basedir, CAM);
const conf = path.join(work, 'hls.conf');
const children = new Set();
let camera = null;
let cameraPort = 0;
let vidstow = null;
let context = null;
let viewerPage = null;
let webUrl = '';

const inSeconds = (ms) => Number((ms / 1000).toFixed(1));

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

async function startCamera(extra = []) {
  const {child, line} = await start('testcam', [
    path.join(BUILD, 'vidstow-testcam'), '--port', String(cameraPort), '--audio', 'aac-generic',
    '--width', String(WIDTH), '--height', String(HEIGHT), '--fps', '25', '--gop', '1', ...extra,
  ], {firstLine: true});
  camera = child;
  cameraPort = Number(new URL(line).port);
  return line;
}

async function startService() {
  ({child: vidstow} = await start('vidstow', [path.join(BUILD, 'vidstow'), '-d', '-f', conf]));
}

// The camera running and relayed (a case that failed half-way may have left
// it killed).
async function cameraRelayed() {
  if (!camera || camera.exitCode !== null || camera.signalCode !== null) await startCamera();
  await waitFor('the state CONNECTED', 60, async () => stateWord() === 'CONNECTED');
}

function stateWord() {
  try {
    return fs.readFileSync(path.join(camdir, 'state'), 'utf8').trim();
  } catch {
    return '';
  }
}

// A page whose console goes to {ARTIFACTS}/{name}-console.log.
async function openPage(name, reuse = null) {
  const p = reuse || (await context.newPage());
  const log = fs.createWriteStream(path.join(ARTIFACTS, `${name}-console.log`));
  p.on('console', (m) => log.write(`${m.type()}: ${m.text()}\n`));
  p.on('pageerror', (e) => log.write(`pageerror: ${e.message}\n`));
  p.on('close', () => log.end());
  return p;
}

// What the page's video element shows now, and what the page says of itself
// (window.vidstowViewer on the viewer, window.stockPlayer on stock.html).
function sample(p) {
  return p.evaluate(() => {
    const v = document.querySelector('video');
    const q = v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
    const own = window.vidstowViewer || window.stockPlayer || {};
    const codecs = own.codecs || {};
    const b = v.buffered;
    return {
      frames: q ? q.totalVideoFrames : v.webkitDecodedFrameCount,
      time: v.currentTime,
      bufferedEnd: b.length ? b.end(b.length - 1) : 0,
      paused: v.paused,
      width: v.videoWidth,
      height: v.videoHeight,
      audioBytes: v.webkitAudioDecodedByteCount || 0,
      audioCodec: codecs.audio || '',
      videoCodec: codecs.video || '',
      usingHlsJs: !!own.hls,
      starts: own.starts,
      restarts: own.restarts ? own.restarts.length : undefined,
      lastRestart: own.lastRestart,
      page: own.page,
      state: window.vidstowViewer ? document.getElementById('state').textContent : undefined,
    };
  });
}

// Waits for frames to decode, then for playback to advance 3 s beyond the
// time at which they first did (hls.js seeks to the live edge before the
// first frame, so currentTime alone proves nothing).
async function requirePlayback(p, seconds, label) {
  const first = await waitFor(`${label}: first decoded frames`, seconds, async () => {
    const s = await sample(p);
    return s.frames > 0 && !s.paused && s.width > 0 ? s : null;
  });
  const t0 = Date.now();
  const playing = await waitFor(`${label}: 3 s of playback`, 30, async () => {
    const s = await sample(p);
    return s.time >= first.time + 3 && s.frames > first.frames ? s : null;
  });
  return {first, playing, seconds: (Date.now() - t0) / 1000};
}

// The media sequence number of a playlist text and its entries, each with
// its number and whether a discontinuity precedes it.
function parsePlaylist(text) {
  const m = /^#EXT-X-MEDIA-SEQUENCE:(\d+)/m.exec(text);
  let seq = m ? Number(m[1]) : 0;
  const entries = [];
  let discontinuity = false;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '#EXT-X-DISCONTINUITY') discontinuity = true;
    else if (line && !line.startsWith('#')) {
      entries.push({seq: seq++, uri: line, discontinuity});
      discontinuity = false;
    }
  }
  return {mediaSequence: m ? Number(m[1]) : -1, entries};
}

// Keeps every text the playlist had, read every 100 ms, with when it was
// first seen.
function watchPlaylist() {
  const texts = [];
  let last = '';
  const read = () => {
    let text;
    try {
      text = fs.readFileSync(path.join(camdir, 'playlist.m3u8'), 'utf8');
    } catch {
      return;
    }
    if (text === last) return;
    last = text;
    texts.push({at: Date.now(), text, ...parsePlaylist(text)});
  };
  read();
  const timer = setInterval(read, 100);
  return {texts, stop: () => { clearInterval(timer); read(); }};
}

// Resolves with a sample once the page's playback has stood still for 1.5 s.
async function playbackStill(p, seconds, label) {
  let ref = await sample(p);
  let since = Date.now();
  return waitFor(`${label}: playback to run out of media`, seconds, async () => {
    const s = await sample(p);
    if (s.time !== ref.time) {
      ref = s;
      since = Date.now();
      return null;
    }
    return Date.now() - since >= 1500 ? s : null;
  });
}

// Writes what the page recorded (stock.html's hls.js and video events, the
// viewer's restarts) to {ARTIFACTS}/{label}-events.json; resolves with it.
async function savePageRecord(p, label) {
  const record = await p.evaluate(() => {
    const toWall = (at) => new Date(performance.timeOrigin + at).toISOString();
    if (window.stockPlayer) {
      return {version: window.stockPlayer.version, page: window.stockPlayer.page,
              events: window.stockPlayer.events.map((e) => ({wall: toWall(e.at), ...e}))};
    }
    const v = window.vidstowViewer || {};
    return {starts: v.starts, restarts: v.restarts || []};
  }).catch((e) => ({unreadable: String(e)}));
  fs.writeFileSync(path.join(ARTIFACTS, `${label}-events.json`), JSON.stringify(record, null, 1));
  return record;
}

// Kills the camera, lets the page run out of media, starts the camera again
// on its port (at least AWAY_S after the kill) and requires that within
// `limit` seconds of its return the page's playback advances again and goes
// on by 3 s with decoded frames rising. Resolves with the figures, times in
// seconds; keeps the playlist's texts and the page's record in ARTIFACTS.
async function breakCamera(p, label, limit) {
  const figures = {};
  const watch = watchPlaylist();
  const killedAt = Date.now();
  let returnedAt = 0;
  try {
    await stop(camera, 'SIGKILL');
    await waitFor('the state DICONNECTED', 30, async () => stateWord() === 'DICONNECTED');
    figures.disconnectedAfterKill = inSeconds(Date.now() - killedAt);
    const still = await playbackStill(p, 30, label);
    figures.stillAfterKill = inSeconds(Date.now() - killedAt);
    const rest = AWAY_S * 1000 - (Date.now() - killedAt);
    if (rest > 0) await sleep(rest); // the break itself lasts that long
    await startCamera(); // same port, so the same url
    returnedAt = Date.now();
    figures.away = inSeconds(returnedAt - killedAt);

    const deadline = returnedAt + limit * 1000;
    let connectedAt = 0;
    let resumed = null;
    for (;;) {
      if (!connectedAt && stateWord() === 'CONNECTED') connectedAt = Date.now();
      const s = await sample(p);
      if (!resumed && !s.paused && s.time > still.time && s.frames > still.frames) {
        resumed = s;
        figures.advancingAfterReturn = inSeconds(Date.now() - returnedAt);
      }
      if (resumed && s.time >= resumed.time + 3 && s.frames > resumed.frames) {
        figures.playedAfterReturn = inSeconds(Date.now() - returnedAt);
        figures.playing = s;
        break;
      }
      if (Date.now() > deadline) {
        await p.screenshot({path: path.join(ARTIFACTS, `${label}-failed.png`)}).catch(() => {});
        throw new Error(`${label}: playback did not ${resumed ? 'go on by 3 s' : 'advance again'} within ` +
                        `${limit} s of the camera's return (stood at ${still.time.toFixed(2)} s, ` +
                        `now ${JSON.stringify(s)}; state ${stateWord()}; playlists in ${label}-playlists.txt, ` +
                        `page record in ${label}-events.json)`);
      }
      await sleep(250);
    }
    figures.connectedAfterReturn = connectedAt ? inSeconds(connectedAt - returnedAt) : null;
    return figures;
  } finally {
    watch.stop();
    const lines = [];
    let lastBefore = -1;
    let sequenceWentBack = false;
    let previous = -1;
    for (const t of watch.texts) {
      const last = t.entries.length ? t.entries[t.entries.length - 1].seq : -1;
      if (returnedAt && t.at < returnedAt) lastBefore = Math.max(lastBefore, last);
      if (t.mediaSequence < previous) sequenceWentBack = true;
      previous = t.mediaSequence;
      lines.push(`==== ${new Date(t.at).toISOString()} (${inSeconds(t.at - killedAt)} s after the kill)`, t.text);
    }
    fs.writeFileSync(path.join(ARTIFACTS, `${label}-playlists.txt`), lines.join('\n'));
    // The first segment of the camera's new session, when it was listed.
    for (const t of returnedAt ? watch.texts : []) {
      const entry = t.entries.find((e) => e.seq > lastBefore);
      if (t.at >= returnedAt && entry) {
        figures.newSegmentAfterReturn = inSeconds(t.at - returnedAt);
        figures.newSession = {seq: entry.seq, uri: entry.uri, discontinuity: entry.discontinuity};
        break;
      }
    }
    figures.sequenceWentBack = sequenceWentBack;
    figures.record = await savePageRecord(p, label);
  }
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  fs.mkdirSync(basedir, {recursive: true});
  const url = await startCamera();
  fs.writeFileSync(conf, `[generic]\nbasedir=${basedir}\ntarget-duration=1\nmax-files=5\n\n[${CAM}]\nurl=${url}\n`);
  await startService();
  const {line} = await start('webserve', [
    process.execPath, path.join(SRC, 'tools/webserve.mjs'), path.join(BUILD, 'viewer'), path.join(HERE, 'pages'),
    basedir,
  ], {firstLine: true});
  webUrl = line;

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: {width: 960, height: 600},
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
  });
  viewerPage = await openPage('viewer', context.pages()[0] || null);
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
  await viewerPage.goto(`${webUrl}index.html?cam=${encodeURIComponent(CAM)}`);
  const {first, playing} = await requirePlayback(viewerPage, 60, 'first playback');
  await viewerPage.screenshot({path: path.join(ARTIFACTS, 'playing.png')});
  console.log(`# playing: ${JSON.stringify(playing)}`);
  assert.ok(playing.usingHlsJs, 'the page plays through hls.js');
  assert.equal(playing.paused, false);
  assert.ok(playing.frames > first.frames, 'decoded frames rise');
  assert.equal(playing.width, WIDTH);
  assert.equal(playing.height, HEIGHT);
  assert.match(playing.videoCodec, /avc1/, 'hls.js found H.264 video in the stream');
  assert.match(playing.audioCodec, /mp4a/, 'hls.js found AAC audio in the stream');
  await waitFor('decoded audio', 10, async () => (await sample(viewerPage)).audioBytes > 0);
  assert.equal(playing.state, 'CONNECTED');
});

test('after the camera goes away and comes back, the viewer plays again with its player alone',
     {timeout: 240000}, async () => {
  const before = await sample(viewerPage);
  const f = await breakCamera(viewerPage, 'viewer', 60);
  await viewerPage.screenshot({path: path.join(ARTIFACTS, 'after-restart.png')});
  console.log(`# viewer break: ${describe(f)}`);
  console.log(`# viewer after the break: ${JSON.stringify(f.playing)}`);
  assert.deepEqual(f.record.restarts, [], 'the viewer did not start its player afresh');
  assert.equal(f.playing.starts, before.starts);
  assert.equal(f.playing.paused, false);
  assert.equal(f.playing.width, WIDTH);
  assert.equal(f.playing.height, HEIGHT);
  assert.equal(f.sequenceWentBack, false, 'the media sequence never went back');
});

test('when the camera\'s directory is emptied under a new start of the service, the viewer starts afresh',
     {timeout: 180000}, async () => {
  await cameraRelayed();
  const before = await sample(viewerPage);
  await stop(vidstow, 'SIGINT');
  fs.rmSync(camdir, {recursive: true, force: true});
  await startService(); // numbers segments from 0 again
  await waitFor('the state CONNECTED', 60, async () => stateWord() === 'CONNECTED');
  await waitFor('the viewer to start its player afresh', 60, async () => {
    const s = await sample(viewerPage);
    return s.starts > before.starts && s.usingHlsJs;
  });
  const {playing} = await requirePlayback(viewerPage, 60, 'playback after the new start');
  const record = await savePageRecord(viewerPage, 'viewer-emptied');
  console.log(`# viewer after its camera's directory was emptied: restarts ${JSON.stringify(record.restarts)}`);
  assert.ok(record.restarts.length >= 1);
  // A fatal playlist error (404 while the directory is missing) may come
  // first; otherwise the numbering that went back starts it afresh.
  assert.match(record.restarts[0].reason, /media sequence went back|fatal networkError/);
  assert.equal(playing.paused, false);
  assert.equal(playing.width, WIDTH);
});

test('a viewer whose player stands still while the playlist grows starts it afresh', {timeout: 180000}, async () => {
  await cameraRelayed();
  await requirePlayback(viewerPage, 60, 'playback before the player is held');
  const before = await viewerPage.evaluate(() => {
    window.vidstowViewer.hls.stopLoad(); // the player loads nothing more
    return {starts: window.vidstowViewer.starts, restarts: window.vidstowViewer.restarts.length};
  });
  const heldAt = Date.now();
  await waitFor('the viewer to start its player afresh', 60, async () => {
    const s = await sample(viewerPage);
    return s.starts > before.starts && s.usingHlsJs;
  });
  const restartedAfter = inSeconds(Date.now() - heldAt);
  const {playing} = await requirePlayback(viewerPage, 60, 'playback after the player was started afresh');
  const record = await savePageRecord(viewerPage, 'viewer-held');
  const added = record.restarts.slice(before.restarts);
  console.log(`# viewer with its player held: started afresh ${restartedAfter} s after the hold: ` +
              JSON.stringify(added));
  assert.equal(added.length, 1);
  assert.match(added[0].reason, /no progress/);
  assert.equal(playing.paused, false);
  assert.equal(playing.width, WIDTH);
});

test('hls.js in its default configuration, with no recovery of its own, plays through a camera break',
     {timeout: 240000}, async () => {
  await cameraRelayed();
  // One player at a time: the machine may have two slow cores.
  if (viewerPage) await viewerPage.close();
  viewerPage = null;
  const p = await openPage('stock');
  await p.goto(`${webUrl}stock.html?cam=${encodeURIComponent(CAM)}`);
  const {version, supported} = await p.evaluate(() => ({version: window.stockPlayer.version,
                                                          supported: window.stockPlayer.supported}));
  assert.ok(supported, `hls.js ${version} can play in this Chromium`);
  const {first, playing} = await requirePlayback(p, 60, 'stock hls.js: first playback');
  await p.screenshot({path: path.join(ARTIFACTS, 'stock-playing.png')});
  assert.ok(playing.frames > first.frames, 'decoded frames rise');
  assert.equal(playing.width, WIDTH);
  assert.match(playing.videoCodec, /avc1/);
  assert.match(playing.audioCodec, /mp4a/);

  const f = await breakCamera(p, 'stock', 25);
  await p.screenshot({path: path.join(ARTIFACTS, 'stock-after-return.png')});
  const errors = {};
  for (const e of f.record.events.filter((e) => e.name === 'error')) {
    const key = `${e.details}${e.fatal ? ' (fatal)' : ''}`;
    errors[key] = (errors[key] || 0) + 1;
  }
  console.log(`# stock hls.js ${version} break: ${describe(f)}; hls.js errors: ${JSON.stringify(errors)}`);
  console.log(`# stock hls.js after the break: ${JSON.stringify(f.playing)}`);
  assert.equal(f.playing.page, playing.page, 'the page was not reloaded');
  assert.equal(f.playing.paused, false);
  assert.equal(f.playing.width, WIDTH);
  assert.equal(f.playing.height, HEIGHT);
  assert.equal(f.record.events.filter((e) => e.name === 'error' && e.fatal).length, 0, 'no fatal hls.js error');
  assert.equal(f.sequenceWentBack, false, 'the media sequence never went back');
  assert.ok(f.newSession && f.newSession.discontinuity,
            `the first segment after the return is marked as a discontinuity: ${JSON.stringify(f.newSession)}`);
});

test('hls.js in its default configuration plays a High-profile camera with two B-frames',
     {timeout: 180000}, async () => {
  await cameraRelayed();
  // The camera is replaced on its port by one that sends B-frames: a new
  // session of the same camera.
  await stop(camera, 'SIGKILL');
  await waitFor('the state DICONNECTED', 60, async () => stateWord() === 'DICONNECTED');
  await startCamera(['--bframes', '2']);
  await waitFor('the state CONNECTED', 60, async () => stateWord() === 'CONNECTED');
  // Enough of the new session listed for a player to start in it.
  await waitFor('three segments of the new session', 60, async () => {
    let text = '';
    try {
      text = fs.readFileSync(path.join(camdir, 'playlist.m3u8'), 'utf8');
    } catch {
      return false;
    }
    const entries = parsePlaylist(text).entries;
    const at = entries.findLastIndex((e) => e.discontinuity);
    return at >= 0 && entries.length - at >= 3;
  });
  if (viewerPage) await viewerPage.close();
  viewerPage = null;
  const p = await openPage('stock-bframes');
  await p.goto(`${webUrl}stock.html?cam=${encodeURIComponent(CAM)}`);
  const {first, playing} = await requirePlayback(p, 60, 'stock hls.js: B-frames');
  await p.screenshot({path: path.join(ARTIFACTS, 'stock-bframes.png')});
  const record = await savePageRecord(p, 'stock-bframes');
  const fatal = record.events.filter((e) => e.name === 'error' && e.fatal);
  console.log(`# stock hls.js with B-frames: ${JSON.stringify(playing)}; fatal errors: ${JSON.stringify(fatal)}`);
  assert.equal(fatal.length, 0, 'no fatal hls.js error');
  assert.ok(playing.frames > first.frames, 'decoded frames rise');
  assert.equal(playing.paused, false);
  assert.equal(playing.width, WIDTH);
  assert.match(playing.videoCodec, /avc1\.64/, 'High profile');
  await p.close();
});

// One line of a break's figures.
function describe(f) {
  return `camera away ${f.away} s (DICONNECTED ${f.disconnectedAfterKill} s after the kill, ` +
         `playback still ${f.stillAfterKill} s after it); after the return: state CONNECTED ` +
         `+${f.connectedAfterReturn} s, first new segment listed +${f.newSegmentAfterReturn} s, ` +
         `playback advancing again +${f.advancingAfterReturn} s, 3 s more played +${f.playedAfterReturn} s`;
}
