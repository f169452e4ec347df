#!/usr/bin/env python3
"""The disk goal, measured: three cameras of the test camera record with 1 s
segments onto a small tmpfs with min-free set, for about two minutes.
Every 200 ms the free space of the filesystem is sampled, every camera's
live playlist is read and every segment it lists must exist, and every
segment listed in any hourly playlist (rec/) must exist. Prints the figures
and exits 1 when a goal is missed:

  - free space never stays below min-free longer than one retention pass
    (the service looks every 200 ms);
  - the live window is whole at every sample;
  - nothing listed in any playlist is missing.

Needs root (it mounts the tmpfs, and unmounts it whatever happens):

  sudo bench/disk_goal.py --build build [--seconds 120] [--size 64]
                          [--min-free 40] [--bitrate 1000]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SEGMENT_RE = re.compile(r"^(?:\.\./\.\./)?(segment\d{5,}\.ts)$")
PERIOD = 0.2  # seconds between samples
PASS = 0.2  # seconds between two retention passes of the service


def listed(path):
    """The segment file names a playlist lists (None: the file is not there)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    names = []
    for line in text.splitlines():
        m = SEGMENT_RE.match(line.strip())
        if m:
            names.append(m.group(1))
    return names


def missing(camdir, playlist, names):
    """The names listed in playlist that are not in camdir, read twice: a
    name counts when the playlist still lists it after the file was found
    missing (a playlist read just before it was rewritten is no fault)."""
    gone = [n for n in names if not os.path.exists(os.path.join(camdir, n))]
    if not gone:
        return []
    again = set(listed(playlist) or [])
    return [n for n in gone if n in again and not os.path.exists(os.path.join(camdir, n))]


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="build directory with vidstow and vidstow-testcam")
    p.add_argument("--seconds", type=float, default=120, help="how long the cameras record (default 120)")
    p.add_argument("--size", type=int, default=64, help="size of the tmpfs in MiB (default 64)")
    p.add_argument("--min-free", type=int, default=40, help="min-free in MiB (default 40)")
    p.add_argument("--bitrate", type=int, default=1000, help="the test camera's kbit/s (default 1000)")
    a = p.parse_args()
    if os.geteuid() != 0:
        print("disk_goal: needs root to mount a tmpfs", file=sys.stderr)
        return 2
    vidstow = os.path.join(a.build, "vidstow")
    testcam = os.path.join(a.build, "vidstow-testcam")
    for binary in (vidstow, testcam):
        if not os.access(binary, os.X_OK):
            print(f"disk_goal: {binary} is not built", file=sys.stderr)
            return 2

    work = tempfile.mkdtemp(prefix="vidstow-disk.")
    base = os.path.join(work, "hls")
    os.mkdir(base)
    children = []
    mounted = False
    log = open(os.path.join(work, "vidstow.log"), "w+")

    def stop_all():
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGINT)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={a.size}m", "tmpfs", base], check=True)
        mounted = True
        cam = subprocess.Popen([testcam, "--port", "0", "--width", "320", "--height", "240",
                                "--bitrate", str(a.bitrate)], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        children.append(cam)
        url = cam.stdout.readline().strip()
        if not url.startswith("rtsp://"):
            print("disk_goal: the test camera did not start", file=sys.stderr)
            return 2
        names = ["cam0", "cam1", "cam2"]
        conf = os.path.join(work, "hls.conf")
        with open(conf, "w") as f:
            f.write(f"[generic]\nbasedir={base}\ntarget-duration=1\nmin-free={a.min_free}M\n")
            for name in names:
                f.write(f"\n[{name}]\nurl={url}\n")
        service = subprocess.Popen([vidstow, "-d", "-f", conf], stdout=log, stderr=subprocess.STDOUT)
        children.append(service)

        min_free = a.min_free << 20
        samples = 0
        below_samples = 0
        longest_below = 0.0  # seconds from the first sample below to the next one not below
        below_since = None
        lowest = None
        window_faults = []
        listed_faults = []
        listed_max = 0
        start = time.monotonic()
        next_at = start
        while time.monotonic() - start < a.seconds:
            if service.poll() is not None:
                print("disk_goal: the service ended", file=sys.stderr)
                break
            now = time.monotonic()
            free = free_bytes(base)
            samples += 1
            lowest = free if lowest is None else min(lowest, free)
            if free < min_free:
                below_samples += 1
                if below_since is None:
                    below_since = now
            elif below_since is not None:
                longest_below = max(longest_below, now - below_since)
                below_since = None
            t = now - start
            total = 0
            for name in names:
                camdir = os.path.join(base, name)
                playlist = os.path.join(camdir, "playlist.m3u8")
                for seg in missing(camdir, playlist, listed(playlist) or []):
                    window_faults.append(f"{t:.1f}s {name}/{seg} (live)")
                recdir = os.path.join(camdir, "rec")
                for root, _, files in os.walk(recdir):
                    for file in files:
                        if not file.endswith(".m3u8"):
                            continue
                        path = os.path.join(root, file)
                        hour = listed(path) or []
                        total += len(hour)
                        for seg in missing(camdir, path, hour):
                            listed_faults.append(f"{t:.1f}s {name}/{seg} ({os.path.relpath(path, camdir)})")
            listed_max = max(listed_max, total)
            next_at += PERIOD
            time.sleep(max(0.0, next_at - time.monotonic()))
        if below_since is not None:
            longest_below = max(longest_below, time.monotonic() - below_since)
        elapsed = time.monotonic() - start
        stop_all()
        log.seek(0)
        text = log.read()
        passes = len(re.findall(r"below min-free", text))
        kept = {name: len([f for f in os.listdir(os.path.join(base, name)) if SEGMENT_RE.match(f)])
                for name in names if os.path.isdir(os.path.join(base, name))}

        print(f"tmpfs {a.size} MiB, min-free {a.min_free} MiB, 3 cameras at {a.bitrate} kbit/s, "
              f"1 s segments, {elapsed:.0f} s, {samples} samples every {PERIOD * 1000:.0f} ms")
        print(f"lowest free space: {lowest / 1048576:.2f} MiB" if lowest is not None else "no sample")
        print(f"samples below min-free: {below_samples}; longest time below: {longest_below * 1000:.0f} ms "
              f"(one pass: {PASS * 1000:.0f} ms plus a sample)")
        print(f"passes that deleted for space (log lines): {passes}")
        print(f"segment files at the end: " + ", ".join(f"{k} {v}" for k, v in kept.items()))
        print(f"most segments listed in hourly playlists at once (all cameras): {listed_max}")
        print(f"live window missing a segment: {len(window_faults)} samples")
        for fault in window_faults[:10]:
            print("  " + fault)
        print(f"listed in an hourly playlist but missing: {len(listed_faults)}")
        for fault in listed_faults[:10]:
            print("  " + fault)
        ok = longest_below <= PASS + PERIOD + 0.05 and not window_faults and not listed_faults and passes > 0
        print("goal met" if ok else "goal MISSED" + ("" if passes else " (min-free was never reached)"))
        return 0 if ok else 1
    except KeyboardInterrupt:
        return 130
    finally:
        stop_all()
        log.close()
        if mounted:
            subprocess.run(["umount", base])
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
