#!/usr/bin/env python3
"""Web server benchmark: low-latency viewers of one camera, and static
segment serving against nginx.

Starts the project's test camera and vidstow (built-in web server on
127.0.0.1) relaying it, then:

  viewers  N low-latency viewers of one camera, each a client of this
           benchmark's own (asyncio, HTTP/1.1 keep-alive): every viewer asks
           live.m3u8 with _HLS_msn/_HLS_part for the part after the latest
           it knows (a blocking reload), then fetches that part, and again.
           The viewers come from 127.0.0.2, 127.0.0.3, ... (ten per address:
           the server caps waiting requests per address). Printed: the delay
           of each blocking-reload answer after the part's completion (the
           earliest answer that listed the part, across all viewers, stands
           for its completion; p50, p99, max), parts fetched, errors, and the
           server's CPU per viewer (utime+stime of vidstow over the window,
           less the same without viewers).
  static   wrk (Debian's) fetching one segment file over keep-alive
           connections from vidstow and from nginx (Debian's nginx-light,
           serving the same basedir); requests per second and the server's
           CPU, so requests per second per core of each.

Not run by ctest: bench/web.sh builds and runs it. Network: 127.0.0.0/8 only;
every loop is bounded in time.
"""
import argparse
import asyncio
import multiprocessing
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf('SC_CLK_TCK')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def percentile(values, p):
    if not values:
        return float('nan')
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


async def read_response(reader):
    head = await reader.readuntil(b'\r\n\r\n')
    status = int(head.split(b' ', 2)[1])
    m = re.search(rb'\r\ncontent-length: *(\d+)', head, re.I)
    length = int(m.group(1)) if m else 0
    body = await reader.readexactly(length) if length else b''
    return status, body


PART_RE = re.compile(r'#EXT-X-PART:DURATION=[0-9.]+,URI="part(\d+)\.(\d+)\.ts"')
SEQ_RE = re.compile(r'#EXT-X-MEDIA-SEQUENCE:(\d+)')


def next_request(text):
    """(msn, part) of the part after the latest listed, and its URI."""
    seq = int(SEQ_RE.search(text).group(1))
    msn = seq
    latest = None
    for line in text.split('\n'):
        m = PART_RE.match(line)
        if m:
            latest = (msn, int(m.group(2)), f'part{m.group(1)}.{m.group(2)}.ts')
        elif line and not line.startswith('#'):
            msn += 1
    # The open segment's parts come after the last listed segment.
    return latest, msn


async def viewer(index, args, cam, delays, counts, stop_at):
    host = f'127.0.0.{2 + index // 10}'
    reader, writer = await asyncio.open_connection('127.0.0.1', args.port, local_addr=(host, 0))
    base = f'/{cam}/'

    async def get(path):
        writer.write(f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'.encode())
        await writer.drain()
        return await read_response(reader)

    status, body = await get(base + 'live.m3u8')
    text = body.decode()
    while time.monotonic() < stop_at:
        latest, open_msn = next_request(text)
        if latest is None:
            await asyncio.sleep(0.1)
            status, body = await get(base + 'live.m3u8')
            text = body.decode()
            continue
        msn, part, _ = latest
        # The next part of the segment in progress, or the first of the next.
        want = (msn, part + 1) if msn == open_msn else (open_msn, 0)
        status, body = await get(f'{base}live.m3u8?_HLS_msn={want[0]}&_HLS_part={want[1]}')
        now = time.monotonic()
        if status != 200:
            counts['errors'] += 1
            await asyncio.sleep(0.2)
            status, body = await get(base + 'live.m3u8')
            text = body.decode()
            continue
        text = body.decode()
        got, _ = next_request(text)
        if got is None or got == latest:
            continue
        delays.append((got[2], now))
        status, part_body = await get(base + got[2])
        counts['parts'] += 1 if status == 200 else 0
        counts['errors'] += 0 if status == 200 else 1
    writer.close()


async def run_viewers(args, cam, indices, stop_at):
    delays = []
    counts = {'parts': 0, 'errors': 0}
    tasks = [asyncio.create_task(viewer(i, args, cam, delays, counts, stop_at)) for i in indices]
    results = await asyncio.gather(*tasks, return_exceptions=True)
    failed = [repr(r) for r in results if isinstance(r, Exception)]
    return delays, counts, failed


def client_process(job):
    args, cam, indices, stop_at = job
    return asyncio.run(run_viewers(args, cam, indices, stop_at))


def run_clients(args, cam):
    """The viewers, spread over --clients processes (one asyncio loop cannot
    keep up with 200 on its own); answer times are CLOCK_MONOTONIC, the same
    in every process, and the earliest answer listing a part, in any of
    them, stands for its completion."""
    stop_at = time.monotonic() + args.window
    jobs = [(args, cam, list(range(k, args.viewers, args.clients)), stop_at) for k in range(args.clients)]
    with multiprocessing.Pool(args.clients) as pool:
        results = pool.map(client_process, jobs)
    first_seen = {}
    counts = {'parts': 0, 'errors': 0}
    failed = []
    answers = []
    for delays, c, f in results:
        answers += delays
        counts['parts'] += c['parts']
        counts['errors'] += c['errors']
        failed += f
        for key, now in delays:
            first_seen[key] = min(first_seen.get(key, now), now)
    d = [(now - first_seen[key]) * 1000 for key, now in answers]
    return d, counts, failed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build-dir', default='build')
    ap.add_argument('--viewers', type=int, default=200)
    ap.add_argument('--window', type=float, default=30, help='seconds of measurement (default 30)')
    ap.add_argument('--part-duration', default='0.2')
    ap.add_argument('--clients', type=int, default=2, help='client processes the viewers are spread over')
    ap.add_argument('--static', action=argparse.BooleanOptionalAction, default=True,
                    help='also compare static segment serving with nginx (default on)')
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    work = tempfile.mkdtemp(prefix='vidstow-webbench.')
    procs = []
    try:
        cam = subprocess.Popen([f'{build}/vidstow-testcam', '--port', '0', '--audio', 'aac-generic', '--width',
                                '1280', '--height', '720', '--bitrate', '2000', '--gop', '2'],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(cam)
        url = cam.stdout.readline().strip()
        args.port = free_port()
        base = os.path.join(work, 'hls')
        os.mkdir(base)
        conf = os.path.join(work, 'hls.conf')
        with open(conf, 'w') as f:
            f.write(f'[generic]\nbasedir={base}\ntarget-duration=2\nmax-files=6\n'
                    f'http-listen=127.0.0.1:{args.port}\npart-duration={args.part_duration}\n\n[cam]\nurl={url}\n')
        svc = subprocess.Popen([f'{build}/vidstow', '-d', '-f', conf], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(svc)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(os.path.join(base, 'cam', 'playlist.m3u8')) as f:
                    if f.read().count('#EXTINF') >= 2:
                        break
            except OSError:
                pass
            time.sleep(0.2)
        else:
            sys.exit('no playlist in 30 s')
        idle_window = min(10.0, args.window)
        c0 = cpu_seconds([svc.pid])
        time.sleep(idle_window)
        idle_cpu = (cpu_seconds([svc.pid]) - c0) / idle_window
        c0 = cpu_seconds([svc.pid])
        t0 = time.monotonic()
        delays, counts, failed = run_clients(args, 'cam')
        elapsed = time.monotonic() - t0
        busy_cpu = (cpu_seconds([svc.pid]) - c0) / elapsed
        per_viewer = (busy_cpu - idle_cpu) / max(args.viewers, 1)
        print(f'| low-latency viewers | {args.viewers} over {args.window:.0f} s, parts {args.part_duration} s |')
        print('|---|---|')
        print(f'| blocking reload answered after the part (ms) | p50 {percentile(delays, 50):.1f}, '
              f'p99 {percentile(delays, 99):.1f}, max {max(delays) if delays else float("nan"):.1f} '
              f'({len(delays)} answers) |')
        print(f'| parts fetched, errors, viewers failed | {counts["parts"]}, {counts["errors"]}, {len(failed)} '
              f'({args.clients} client processes) |')
        print(f'| vidstow CPU | {idle_cpu * 100:.1f} % of a core without viewers, {busy_cpu * 100:.1f} % with; '
              f'{per_viewer * 1000:.2f} ms CPU per viewer-second |')
        for e in failed[:3]:
            print(f'viewer failed: {e!r}')

        if args.static:
            static_compare(args, base, svc, work, procs)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


def wrk(url, seconds, connections):
    out = subprocess.run(['wrk', '-t1', f'-c{connections}', f'-d{seconds}s', url], capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    m = re.search(r'Requests/sec:\s*([0-9.]+)', out)
    return float(m.group(1)) if m else float('nan')


def static_compare(args, base, svc, work, procs):
    if shutil.which('wrk') is None or not os.path.exists('/usr/sbin/nginx'):
        print('static: wrk or nginx missing (apt-get install wrk nginx-light); skipped')
        return
    segs = re.findall(r'^(segment\d+\.ts)$', open(os.path.join(base, 'cam', 'playlist.m3u8')).read(), re.M)
    seg = segs[0]
    size = os.path.getsize(os.path.join(base, 'cam', seg))
    nport = free_port()
    nconf = os.path.join(work, 'nginx.conf')
    with open(nconf, 'w') as f:
        f.write(f'''worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types {{ video/mp2t ts; application/vnd.apple.mpegurl m3u8; }}
  server {{
    listen 127.0.0.1:{nport};
    root {base};
  }}
}}
''')
    nginx = subprocess.Popen(['/usr/sbin/nginx', '-c', nconf, '-p', work], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    procs.append(nginx)
    time.sleep(0.5)  # nginx has no readiness signal; wrk's first requests would fail, not hang
    seconds = 10
    rows = []
    for name, port, pids in (('vidstow', args.port, lambda: [svc.pid]),
                             ('nginx', nport, lambda: nginx_pids(nginx.pid))):
        c0 = cpu_seconds(pids())
        t0 = time.monotonic()
        rps = wrk(f'http://127.0.0.1:{port}/cam/{seg}', seconds, 8)
        cpu = (cpu_seconds(pids()) - c0) / (time.monotonic() - t0)
        rows.append((name, rps, cpu))
    print(f'| static segment ({size} bytes), wrk 1 thread 8 connections, {seconds} s | requests/s | '
          'server CPU (cores) | requests/s per core |')
    print('|---|---|---|---|')
    for name, rps, cpu in rows:
        print(f'| {name} | {rps:.0f} | {cpu:.2f} | {rps / cpu if cpu > 0 else float("nan"):.0f} |')
    v, n = rows[0], rows[1]
    if v[2] > 0 and n[2] > 0:
        print(f'| vidstow / nginx, per core | {(v[1] / v[2]) / (n[1] / n[2]):.2f} | | |')


def nginx_pids(master):
    pids = [master]
    try:
        with open(f'/proc/{master}/task/{master}/children') as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


if __name__ == '__main__':
    main()
