#!/usr/bin/env python3
"""Receive floor: what receiving alone costs, against FFmpeg receiving the same.

Starts the project's test camera on 127.0.0.1 (720p25 2 Mbit/s H.264 + AAC by
default), then, one after the other, in one run:

  - vidstow-floor: N RTSP sessions of our own in one process, their media
    read by the receive loops (one per core, recvmmsg) into nothing, once per
    loop tick given (--ticks, µs; 0: wake on readiness);
  - ffmpeg: one `ffmpeg -rtsp_transport udp -i URL -c copy -f null -` per
    camera (receive, depayload, demux; no file written).

For each row: CPU ms per camera-second (utime+stime over the window: the
floor's own getrusage, ffmpeg's /proc/PID/stat in ticks of 10 ms, so give N=1
a long window), context switches per camera-second (every task's), wake-ups
per camera-second (of the receive loops; ffmpeg: its context switches are the
nearest figure), datagrams per camera-second and per wake-up, and threads;
for ffmpeg the video frames per camera-second it passed on (from -progress),
so that a row whose processes did not receive shows it.
Nothing is asserted. Run through bench/floor.sh, which builds.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def read_text(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def cpu_ticks(pid):
    text = read_text(f"/proc/{pid}/stat")
    if not text:
        return 0
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def status_value(text, key):
    m = re.search(rf"^{key}:\s+(\d+)", text, re.M)
    return int(m.group(1)) if m else 0


def ctx_switches(pid):
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        text = read_text(f"/proc/{pid}/task/{tid}/status")
        total += status_value(text, "voluntary_ctxt_switches")
        total += status_value(text, "nonvoluntary_ctxt_switches")
    return total


def threads(pid):
    return status_value(read_text(f"/proc/{pid}/status"), "Threads")


def sample(pids):
    return sum(cpu_ticks(p) for p in pids), sum(ctx_switches(p) for p in pids)


def stop(proc, sig=signal.SIGINT, grace=5.0):
    if proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_camera(a):
    argv = [a.testcam, "--port=0", "--video=h264", f"--audio={a.audio}", f"--width={a.width}",
            f"--height={a.height}", f"--fps={a.fps}", f"--bitrate={a.bitrate}"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    if not url.startswith("rtsp://"):
        stop(proc)
        raise RuntimeError("the test camera did not start")
    return proc, url


def fields(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}


def floor_row(a, url, n, tick):
    argv = [a.floor, f"--url={url}", f"--n={n}", f"--warmup={a.warmup}", f"--window={a.window}",
            f"--tick-us={tick}"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    marks = {}
    try:
        for line in proc.stdout:
            word = line.split(" ", 1)[0]
            if word in ("start", "end"):
                marks[word] = (fields(line), sample([proc.pid]), threads(proc.pid))
            if word == "end":
                break
    finally:
        stop(proc)
    if "start" not in marks or "end" not in marks:
        raise RuntimeError("vidstow-floor ended early")
    (f0, (_, c0), _), (f1, (_, c1), nthreads) = marks["start"], marks["end"]
    cam_s = n * (f1["t"] - f0["t"])
    return {
        "row": f"floor tick={tick / 1000:g}ms",
        # The process's own count (getrusage) is finer than /proc's ticks.
        "cpu": (f1["cpu_ms"] - f0["cpu_ms"]) / cam_s,
        "ctx": (c1 - c0) / cam_s,
        "wake": (f1["wakeups"] - f0["wakeups"]) / cam_s,
        "dgram": (f1["datagrams"] - f0["datagrams"]) / cam_s,
        "per_wake": (f1["datagrams"] - f0["datagrams"]) / max(1.0, f1["wakeups"] - f0["wakeups"]),
        "fps": None,
        "threads": nthreads,
    }


def frames_said(path):
    """The last frame count an ffmpeg's -progress output gave."""
    found = re.findall(r"^frame=(\d+)", read_text(path), re.M)
    return int(found[-1]) if found else 0


def ffmpeg_row(a, url, n):
    workdir = tempfile.mkdtemp(prefix="vidstow-floor-")
    outputs = [os.path.join(workdir, f"progress{i}") for i in range(n)]
    procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "udp",
                               "-i", url, "-c", "copy", "-f", "null", "-progress", out, "-stats_period", "0.5", "-"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for out in outputs]
    try:
        # Many processes starting at once on a busy machine take a while to
        # receive: the window starts once every one has passed frames on.
        time.sleep(a.warmup)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(frames_said(out) == 0 for out in outputs):
            time.sleep(0.5)
        time.sleep(1)
        pids = [p.pid for p in procs if p.poll() is None]
        if len(pids) < n:
            raise RuntimeError(f"only {len(pids)} of {n} ffmpeg processes run")
        start = time.monotonic()
        t0, c0 = sample(pids)
        f0 = sum(frames_said(out) for out in outputs)
        time.sleep(a.window)
        t1, c1 = sample(pids)
        f1 = sum(frames_said(out) for out in outputs)
        cam_s = n * (time.monotonic() - start)
        nthreads = sum(threads(p) for p in pids)
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(workdir, ignore_errors=True)
    return {
        "row": "ffmpeg -c copy -f null",
        # Video frames it passed on: a row whose processes did not receive
        # shows it.
        "fps": (f1 - f0) / cam_s,
        "cpu": (t1 - t0) * 1000.0 / CLK_TCK / cam_s,
        "ctx": (c1 - c0) / cam_s,
        "wake": None,
        "dgram": None,
        "per_wake": None,
        "threads": nthreads,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default="build-bench")
    p.add_argument("--n", default="1,10,50", help="cameras, comma-separated (default 1,10,50)")
    p.add_argument("--ticks", default="0,10000,20000", help="loop ticks in µs, 0: on readiness (default 0,10000,20000)")
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--window", type=float, default=10)
    p.add_argument("--width", type=int, default=1280)
    p.add_argument("--height", type=int, default=720)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--bitrate", type=int, default=2000)
    p.add_argument("--audio", default="aac-generic")
    p.add_argument("--no-ffmpeg", action="store_true")
    a = p.parse_args()
    a.testcam = os.path.join(a.build_dir, "vidstow-testcam")
    a.floor = os.path.join(a.build_dir, "vidstow-floor")
    camera, url = start_camera(a)
    rows = []
    try:
        for n in [int(x) for x in a.n.split(",")]:
            for tick in [int(x) for x in a.ticks.split(",")]:
                rows.append((n, floor_row(a, url, n, tick)))
                print(f"N={n} {rows[-1][1]}", file=sys.stderr)
            if not a.no_ffmpeg:
                rows.append((n, ffmpeg_row(a, url, n)))
                print(f"N={n} {rows[-1][1]}", file=sys.stderr)
    finally:
        stop(camera)

    def fmt(v, spec):
        return format("-", ">" + spec.split(".")[0]) if v is None else format(v, spec)

    print(f"camera {a.width}x{a.height}@{a.fps} {a.bitrate} kbit/s + {a.audio}, UDP, "
          f"window {a.window:g} s, {os.cpu_count()} cores")
    print(f"{'N':>4}  {'row':<24} {'ms CPU/cam-s':>12} {'ctx/cam-s':>10} {'wake/cam-s':>10} "
          f"{'pkt/cam-s':>10} {'pkt/wake':>9} {'frames/s':>9} {'threads':>8}")
    for n, r in rows:
        print(f"{n:>4}  {r['row']:<24} {fmt(r['cpu'], '12.3f')} {fmt(r['ctx'], '10.1f')} {fmt(r['wake'], '10.1f')} "
              f"{fmt(r['dgram'], '10.1f')} {fmt(r['per_wake'], '9.1f')} {fmt(r['fps'], '9.1f')} {r['threads']:>8}")


if __name__ == "__main__":
    main()
