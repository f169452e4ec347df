#!/usr/bin/env python3
"""Web server benchmark: low-latency viewers of one camera, and static
segment serving against nginx.

Starts the project's test camera and vidstow (built-in web server on
127.0.0.1) relaying it, then:

  viewers  N low-latency viewers of one camera, all in one thread of
           bench/web_viewers.cpp (epoll, HTTP/1.1 keep-alive), so that the
           client is not what is measured: every viewer asks live.m3u8 with
           _HLS_msn/_HLS_part for the hinted part (a blocking reload), then
           fetches that part, and again. The viewers come from 127.0.0.2,
           127.0.0.3, ... (ten per address: the server caps waiting requests
           per address). Printed: the delay of each blocking-reload answer
           after the part's completion (p50, p99, max), taking for its
           completion the earliest answer that listed the part across all
           viewers, and again taking the part's end by the playlist's dates;
           parts fetched, errors, and the server's CPU per viewer
           (utime+stime of vidstow over the window, less the same without
           viewers).
  static   wrk (Debian's) fetching one segment file over keep-alive
           connections from vidstow and from nginx (Debian's nginx-light,
           serving the same basedir); requests per second and the server's
           CPU, so requests per second per core of each, in a few rounds
           that alternate the servers; the ratio of each round and their
           median.

Not run by ctest: bench/web.sh builds and runs it. Network: 127.0.0.0/8 only;
every loop is bounded in time.
"""
import argparse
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


def run_viewers(args, build):
    """The viewers: vidstow-web-viewers (bench/web_viewers.cpp), one thread
    with every connection; its result line as a dict."""
    prefix = ['nice', '-n', str(args.nice)] if args.nice else []
    out = subprocess.run(prefix + [f'{build}/bench/vidstow-web-viewers', '--port', str(args.port), '--camera', 'cam',
                          '--viewers', str(args.viewers), '--seconds', str(args.window)],
                         capture_output=True, text=True, timeout=args.window + 30)
    for line in out.stdout.splitlines():
        if line.startswith('result '):
            return {k: float(v) for k, v in (kv.split('=') for kv in line.split()[1:])}
    sys.exit(f'vidstow-web-viewers: {out.stderr.strip() or "no result"}')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build-dir', default='build')
    ap.add_argument('--viewers', type=int, default=200)
    ap.add_argument('--window', type=float, default=30, help='seconds of measurement (default 30)')
    ap.add_argument('--part-duration', default='0.2')
    ap.add_argument('--nice', type=int, default=0,
                    help='niceness of the camera, vidstow and the viewers (below 0 needs root): on a shared '
                         'machine, other load weighs less on the figures (default 0)')
    ap.add_argument('--viewers-run', dest='viewers_run', action=argparse.BooleanOptionalAction, default=True,
                    help='measure the low-latency viewers (default on)')
    ap.add_argument('--static', action=argparse.BooleanOptionalAction, default=True,
                    help='also compare static segment serving with nginx (default on)')
    ap.add_argument('--static-seconds', type=int, default=10, help='seconds of wrk for each server (default 10)')
    ap.add_argument('--connections', type=int, default=8, help='wrk connections (default 8)')
    ap.add_argument('--files', type=int, default=1,
                    help='static: ask this many files in turn, each a link to the segment under a name of its own '
                         '(default 1; 64 are more than vidstow keeps in memory)')
    ap.add_argument('--rounds', type=int, default=3,
                    help='rounds of the static comparison, the servers taking turns (default 3)')
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    work = tempfile.mkdtemp(prefix='vidstow-webbench.')
    procs = []
    try:
        prefix = ['nice', '-n', str(args.nice)] if args.nice else []
        cam = subprocess.Popen(prefix + [f'{build}/vidstow-testcam', '--port', '0', '--audio', 'aac-generic', '--width',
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
        svc = subprocess.Popen(prefix + [f'{build}/vidstow', '-d', '-f', conf], stdout=subprocess.DEVNULL,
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
        if args.viewers_run:
            idle_window = min(10.0, args.window)
            c0 = cpu_seconds([svc.pid])
            time.sleep(idle_window)
            idle_cpu = (cpu_seconds([svc.pid]) - c0) / idle_window
            c0 = cpu_seconds([svc.pid])
            t0 = time.monotonic()
            r = run_viewers(args, build)
            elapsed = time.monotonic() - t0
            busy_cpu = (cpu_seconds([svc.pid]) - c0) / elapsed
            per_viewer = (busy_cpu - idle_cpu) / max(args.viewers, 1)
            print(f'| low-latency viewers | {args.viewers} over {args.window:.0f} s, parts {args.part_duration} s, '
                  f'one client thread, nice {args.nice}, load average {os.getloadavg()[0]:.1f} |')
            print('|---|---|')
            print(f'| blocking reload answered after the first answer listing the part (ms) | '
                  f'p50 {r["fanout_p50"]:.1f}, p99 {r["fanout_p99"]:.1f}, max {r["fanout_max"]:.1f} '
                  f'({r["answers"]:.0f} answers, {r["distinct_parts"]:.0f} parts) |')
            print(f'| blocking reload answered after the part\'s end by its date (ms) | '
                  f'p50 {r["media_p50"]:.1f}, p99 {r["media_p99"]:.1f}, max {r["media_max"]:.1f} |')
            print(f'| parts fetched, errors, connections lost | {r["parts"]:.0f} '
                  f'({r["part_bytes"] / 1e6:.0f} MB), {r["errors"]:.0f}, {r["lost"]:.0f} |')
            print(f'| vidstow CPU | {idle_cpu * 100:.1f} % of a core without viewers, {busy_cpu * 100:.1f} % with; '
                  f'{per_viewer * 1000:.2f} ms CPU per viewer-second |')
            print(f'| client CPU | {r["client_cpu"] / elapsed * 100:.1f} % of a core |')

        if args.static:
            static_compare(args, base, svc, work, procs, cam)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


def wrk(url, seconds, connections, script=None):
    """Requests per second, and how many answers were not 2xx (or failed)."""
    out = subprocess.run(['wrk', '-t1', f'-c{connections}', f'-d{seconds}s'] + (['-s', script] if script else []) +
                         [url], capture_output=True, text=True, timeout=seconds + 30).stdout
    m = re.search(r'Requests/sec:\s*([0-9.]+)', out)
    bad = re.search(r'Non-2xx or 3xx responses:\s*(\d+)', out)
    errors = re.search(r'Socket errors:.*', out)
    return (float(m.group(1)) if m else float('nan'), int(bad.group(1)) if bad else 0,
            errors.group(0) if errors else '')


def fetch(port, path):
    """Status and body length of one GET."""
    with socket.create_connection(('127.0.0.1', port), timeout=5) as s:
        s.sendall(f'GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'.encode())
        data = b''
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b'\r\n\r\n')
    return int(head.split(b' ', 2)[1]), len(body)


def static_compare(args, base, svc, work, procs, camera):
    if shutil.which('wrk') is None or not os.path.exists('/usr/sbin/nginx'):
        print('static: wrk or nginx missing (apt-get install wrk nginx-light); skipped')
        return
    # The camera stops: the segment files stay as they are (nothing new
    # removes them) and vidstow's CPU is the serving alone.
    camera.send_signal(signal.SIGTERM)
    camera.wait(10)
    segs = re.findall(r'^(segment\d+\.ts)$', open(os.path.join(base, 'cam', 'playlist.m3u8')).read(), re.M)
    # A whole segment (the last one ended with the camera).
    seg = max(segs, key=lambda name: os.path.getsize(os.path.join(base, 'cam', name)))
    size = os.path.getsize(os.path.join(base, 'cam', seg))
    # More files than a server keeps in memory: links to the segment under
    # names of their own (the camera has stopped, none of them is written),
    # asked in turn.
    script = None
    if args.files > 1:
        first = int(re.search(r'\d+', seg).group(0)) + 1000
        for i in range(args.files):
            os.link(os.path.join(base, 'cam', seg), os.path.join(base, 'cam', f'segment{first + i:05d}.ts'))
        script = os.path.join(work, 'files.lua')
        with open(script, 'w') as f:
            f.write(f'local i = 0\nrequest = function()\n  i = (i + 1) % {args.files}\n'
                    f'  return wrk.format("GET", string.format("/cam/segment%05d.ts", {first} + i))\nend\n')
    # nginx's worker reads the files as its user: the work directory is
    # private to this user otherwise.
    os.chmod(work, 0o755)
    nport = free_port()
    nconf = os.path.join(work, 'nginx.conf')
    with open(nconf, 'w') as f:
        f.write(f'''{'user root;' if os.geteuid() == 0 else ''}
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx.err;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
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
    deadline = time.monotonic() + 10
    while True:
        try:
            fetch(nport, '/')
            break
        except OSError:
            if time.monotonic() > deadline:
                sys.exit('nginx did not answer in 10 s')
            time.sleep(0.1)
    seconds = args.static_seconds
    servers = (('vidstow', args.port, lambda: [svc.pid]), ('nginx', nport, lambda: nginx_pids(nginx.pid)))
    for name, port, _ in servers:
        status, length = fetch(port, f'/cam/{seg}')
        if status != 200 or length != size:
            sys.exit(f'{name}: /cam/{seg} answered {status} with {length} bytes, not 200 with {size}')
    # The two servers take turns, so that what else the machine does weighs
    # on both alike; each round gives a ratio.
    rounds = []
    for _ in range(max(args.rounds, 1)):
        rows = []
        for name, port, pids in servers:
            c0 = cpu_seconds(pids())
            t0 = time.monotonic()
            rps, bad, errors = wrk(f'http://127.0.0.1:{port}/cam/{seg}', seconds, args.connections, script)
            cpu = (cpu_seconds(pids()) - c0) / (time.monotonic() - t0)
            if bad or errors:
                print(f'{name}: {bad} answers not 2xx; {errors}')
            rows.append((name, rps, cpu))
        rounds.append((rows, os.getloadavg()[0]))
    files = f', {args.files} files in turn' if args.files > 1 else ''
    print(f'| static segment ({size} bytes{files}), wrk 1 thread {args.connections} connections, {seconds} s a '
          'server and round | requests/s | server CPU (cores) | requests/s per core | load average |')
    print('|---|---|---|---|---|')
    ratios = []
    for i, (rows, load) in enumerate(rounds):
        for name, rps, cpu in rows:
            print(f'| {name}{f" (round {i + 1})" if len(rounds) > 1 else ""} | {rps:.0f} | {cpu:.2f} | '
                  f'{rps / cpu if cpu > 0 else float("nan"):.0f} | {load:.1f} |')
        v, n = rows[0], rows[1]
        if v[2] > 0 and n[2] > 0:
            ratios.append((v[1] / v[2]) / (n[1] / n[2]))
    if ratios:
        each = ', '.join(f'{r:.2f}' for r in ratios)
        print(f'| vidstow / nginx, per core | {percentile(ratios, 50):.2f}'
              f'{f" (median; rounds: {each})" if len(ratios) > 1 else ""} | | | |')
    if len(rounds) > 1:
        # Every round alike long: requests and CPU summed over the rounds.
        per_core = []
        for k in range(2):
            rps = sum(rows[k][1] for rows, _ in rounds)
            cpu = sum(rows[k][2] for rows, _ in rounds)
            per_core.append(rps / cpu if cpu > 0 else float('nan'))
        print(f'| all rounds together, per core | vidstow {per_core[0]:.0f}, nginx {per_core[1]:.0f}: '
              f'{per_core[0] / per_core[1]:.2f} | | | |')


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
