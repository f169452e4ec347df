// What the browser tests share to run the service and its test camera:
// children started with their output kept among the artifacts, stopped with
// a deadline, and killed if the test process ends first; waits that poll.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {chromium} from 'playwright-core';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn every 250 ms until it gives something true, which it resolves
// with; rejects after seconds.
export async function waitFor(what, seconds, fn) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await sleep(250);
  }
}

export async function stop(child, signal) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The children of one test file, their logs named artifacts/prefix-tag.log.
// start(tag, argv, firstLine) resolves with the child and, with firstLine,
// the first line it prints. stopAll(signal) ends them all.
export function processes(artifacts, prefix) {
  const children = new Set();
  process.on('exit', () => {
    for (const child of children) child.kill('SIGKILL');
  });
  function start(tag, argv, firstLine = true) {
    const log = fs.createWriteStream(path.join(artifacts, `${prefix}-${tag}.log`), {flags: 'a'});
    const child = spawn(argv[0], argv.slice(1), {stdio: ['ignore', 'pipe', 'pipe']});
    children.add(child);
    child.on('exit', () => children.delete(child));
    child.stderr.pipe(log);
    return new Promise((resolve, reject) => {
      let buffered = '';
      child.stdout.on('data', (data) => {
        log.write(data);
        buffered += data;
        const nl = buffered.indexOf('\n');
        if (nl >= 0) resolve({child, line: buffered.slice(0, nl).trim()});
      });
      child.on('error', reject);
      child.on('exit', (code) => reject(new Error(`${tag} exited (${code})`)));
      if (!firstLine) resolve({child, line: ''});
    });
  }
  async function stopAll(signal) {
    for (const child of [...children]) await stop(child, signal);
  }
  return {start, stopAll};
}

// Headless Chromium with a profile of its own in profileDir, as every
// browser test starts it (extra: more launch options, such as a time zone).
export function launchChromium(executablePath, profileDir, extra = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    viewport: {width: 960, height: 600},
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--autoplay-policy=no-user-gesture-required'],
    ...extra,
  });
}
