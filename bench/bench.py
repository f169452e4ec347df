#!/usr/bin/env python3
"""Relay benchmark: vidstow against one ffmpeg or one gst-launch-1.0 per camera.

Starts the project's test camera on 127.0.0.1, then, one relay kind after the
other, relays N copies of its stream to HLS on disk and measures:

  - CPU ms per camera-second: utime+stime of the relay processes over a fixed
    window after a warm-up (/proc/PID/stat);
  - PSS per camera (/proc/PID/smaps_rollup), threads per camera;
  - context switches per camera-second (every task's voluntary+nonvoluntary);
  - time from start to the first playlist entry (median and worst);
  - time from the camera's return (killed, restarted on the same port) to the
    next new segment of every relay (median and worst).

ffmpeg and gst-launch-1.0 do not reconnect by themselves: as an operator's
service manager would, the benchmark starts a per-camera process again
--restart-delay seconds after it exits. vidstow reconnects on its own.

Goals are printed, never asserted. Run through bench/run.sh, which builds.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
POLL = 0.05  # seconds between playlist polls

# Every process the benchmark started and that may still run, by pid.
CHILDREN = {}


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def spawn(argv, **kwargs):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
    CHILDREN[proc.pid] = proc
    return proc


def stop(proc, sig=signal.SIGINT, grace=5.0):
    """Stops one child: sig, then SIGKILL after grace seconds."""
    if proc is None:
        return
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        except ProcessLookupError:
            pass
    CHILDREN.pop(proc.pid, None)


def stop_all():
    procs = list(CHILDREN.values())
    for proc in procs:
        if proc.poll() is None:
            try:
                proc.send_signal(signal.SIGINT)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 5
    for proc in procs:
        try:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        CHILDREN.pop(proc.pid, None)


def on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


# ---------------------------------------------------------------- /proc reads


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
    return int(fields[11]) + int(fields[12])  # utime, stime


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


def pss_kb(pid):
    return status_value(read_text(f"/proc/{pid}/smaps_rollup"), "Pss")


# ---------------------------------------------------------------- playlists


def playlist_entries(path):
    return [line.strip() for line in read_text(path).splitlines()
            if line.strip() and not line.startswith("#")]


def playlist_durations(path):
    return [float(m) for m in re.findall(r"^#EXTINF:([0-9.]+)", read_text(path), re.M)]


def segment_files(directory):
    try:
        return {name: os.stat(os.path.join(directory, name)).st_ino
                for name in os.listdir(directory) if name.endswith(".ts")}
    except OSError:
        return {}


# ---------------------------------------------------------------- test camera


class Camera:
    def __init__(self, args):
        self.args = args
        self.proc = None
        self.port = 0
        self.url = ""

    def start(self, port=0):
        a = self.args
        argv = [a.testcam, f"--port={port}", "--video=h264", f"--audio={a.audio}", f"--width={a.width}",
                f"--height={a.height}", f"--fps={a.fps}", f"--gop={a.gop}", f"--bitrate={a.bitrate}"]
        for attempt in range(50):
            self.proc = spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = self.proc.stdout.readline().strip()
            if line.startswith("rtsp://"):
                self.url = line
                self.port = int(re.search(r":(\d+)/", line).group(1))
                return time.monotonic()
            stop(self.proc)  # the port may still be held for a moment
            time.sleep(0.1)
        raise RuntimeError("the test camera did not start")

    def kill(self):
        # A camera losing power: no TEARDOWN, no goodbye.
        stop(self.proc, signal.SIGKILL)
        self.proc = None


# ---------------------------------------------------------------- relays


class Relay:
    """N relays of one kind: their processes, outputs and measures."""

    def __init__(self, kind, n, args, camera, workdir, description):
        self.kind = kind
        self.n = n
        self.args = args
        self.camera = camera
        self.dir = os.path.join(workdir, kind)
        self.description = description
        self.dirs = [os.path.join(self.dir, f"cam{i:03d}") for i in range(n)]
        self.procs = []  # vidstow: one; others: one per camera
        self.restart_at = {}  # camera index -> monotonic time of its next start
        self.starts = 0
        self.log_path = os.path.join(self.dir, "relay.log")

    # -- starting

    def start(self):
        os.makedirs(self.dir)
        for d in self.dirs:
            os.makedirs(d)
        self.log = open(self.log_path, "w")
        t0 = time.monotonic()
        if self.kind == "vidstow":
            conf = os.path.join(self.dir, "hls.conf")
            with open(conf, "w") as f:
                f.write(f"[generic]\nbasedir={self.dir}\ntarget-duration={self.args.target_duration}\n"
                        f"max-files={self.args.max_files}\n")
                for i in range(self.n):
                    f.write(f"\n[cam{i:03d}]\nurl={self.camera.url}\n")
            argv = [self.args.vidstow, "-d", "-v", "-f", conf] + (["-t"] if self.args.tcp else [])
            self.procs = [spawn(argv, stdout=self.log, stderr=self.log)]
            self.starts = 1
            return [t0] * self.n
        times = []
        self.procs = [None] * self.n
        for i in range(self.n):
            times.append(self.start_one(i))
        return times

    def argv_one(self, i):
        d = self.dirs[i]
        a = self.args
        if self.kind == "ffmpeg":
            return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                    "tcp" if a.tcp else "udp", "-i", self.camera.url, "-c", "copy", "-f", "hls", "-hls_time",
                    str(a.target_duration), "-hls_list_size", str(a.max_files), "-hls_flags", "delete_segments",
                    "-hls_segment_filename", os.path.join(d, "segment%05d.ts"), os.path.join(d, "playlist.m3u8")]
        # gst-launch-1.0 with the description vidstow logged, the locations
        # added as properties the way vidstow sets them.
        text = self.description.replace("rtspsrc name=src", f"rtspsrc name=src location={self.camera.url}", 1)
        text = text.replace(
            "hlssink2 name=sink",
            f"hlssink2 name=sink location={os.path.join(d, 'segment%05d.ts')} "
            f"playlist-location={os.path.join(d, 'playlist.m3u8')}", 1)
        return ["gst-launch-1.0", "-q"] + shlex.split(text)

    def start_one(self, i):
        t = time.monotonic()
        self.procs[i] = spawn(self.argv_one(i), stdout=self.log, stderr=self.log)
        self.starts += 1
        return t

    def supervise(self):
        """Restarts per-camera processes that ended, after the restart delay."""
        if self.kind == "vidstow":
            if self.procs[0].poll() is not None:
                raise RuntimeError(f"vidstow exited with {self.procs[0].returncode}; see {self.log_path}")
            return
        now = time.monotonic()
        for i, proc in enumerate(self.procs):
            if proc is not None and proc.poll() is not None:
                CHILDREN.pop(proc.pid, None)
                self.procs[i] = None
                self.restart_at[i] = now + self.args.restart_delay
            if self.procs[i] is None and now >= self.restart_at.get(i, now):
                self.restart_at.pop(i, None)
                self.start_one(i)

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.supervise()
            time.sleep(min(0.2, max(0.0, deadline - time.monotonic())))

    def stop(self):
        for proc in self.procs:
            if proc is not None:
                stop(proc, signal.SIGINT)
        self.procs = []
        self.log.close()

    def pids(self):
        return [p.pid for p in self.procs if p is not None and p.poll() is None]

    # -- measures

    def first_entries(self, starts, timeout):
        """Seconds from each relay's start to its playlist's first entry."""
        found = [None] * self.n
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and None in found:
            self.supervise()
            now = time.monotonic()
            for i in range(self.n):
                if found[i] is None and playlist_entries(os.path.join(self.dirs[i], "playlist.m3u8")):
                    found[i] = now - starts[i]
            time.sleep(POLL)
        return found

    def sample(self):
        pids = self.pids()
        return {
            "t": time.monotonic(),
            "cpu": sum(cpu_ticks(p) for p in pids),
            "ctx": sum(ctx_switches(p) for p in pids),
            "pids": pids,
            "starts": self.starts,
        }

    def steady(self, window):
        """CPU, context switches, memory and threads over window seconds."""
        before = self.sample()
        self.wait(window)
        after = self.sample()
        if after["starts"] != before["starts"] or after["pids"] != before["pids"]:
            log(f"{self.kind}: a relay process restarted during the window; CPU figures are low")
        seconds = after["t"] - before["t"]
        pids = after["pids"]
        return {
            "cpu_ms": (after["cpu"] - before["cpu"]) * 1000.0 / CLK_TCK / seconds / self.n,
            "ctx": (after["ctx"] - before["ctx"]) / seconds / self.n,
            "pss_mb": sum(pss_kb(p) for p in pids) / 1024.0 / self.n,
            "threads": sum(threads(p) for p in pids) / self.n,
        }

    def camera_return(self, down, timeout):
        """Kills the camera, brings it back after down seconds on the same
        port, and returns the seconds until each relay lists a new segment."""
        port = self.camera.port
        self.camera.kill()
        self.wait(down)
        back = self.camera.start(port)
        known = [segment_files(d) for d in self.dirs]
        found = [None] * self.n
        deadline = back + timeout
        while time.monotonic() < deadline and None in found:
            self.supervise()
            now = time.monotonic()
            for i in range(self.n):
                if found[i] is not None:
                    continue
                d = self.dirs[i]
                for name in playlist_entries(os.path.join(d, "playlist.m3u8")):
                    name = os.path.basename(name)
                    try:
                        ino = os.stat(os.path.join(d, name)).st_ino
                    except OSError:
                        continue
                    if known[i].get(name) != ino:
                        found[i] = now - back
                        break
            time.sleep(POLL)
        return found

    def files(self):
        """Streams of the newest listed segment and mean EXTINF of camera 0."""
        d = self.dirs[0]
        entries = playlist_entries(os.path.join(d, "playlist.m3u8"))
        durations = playlist_durations(os.path.join(d, "playlist.m3u8"))
        streams = "-"
        if entries and shutil.which("ffprobe"):
            out = subprocess.run(
                ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json",
                 os.path.join(d, os.path.basename(entries[-1]))], capture_output=True, text=True).stdout
            try:
                names = [s.get("codec_name", "?") for s in json.loads(out).get("streams", [])]
            except ValueError:
                names = []
            streams = "+".join(names) or "-"
        mean = statistics.mean(durations) if durations else 0.0
        return streams, mean


# ---------------------------------------------------------------- runs


def pipeline_description(relay):
    """The launch description vidstow logged (vidstow runs with -v)."""
    for line in read_text(relay.log_path).splitlines():
        m = re.search(r"pipeline: (rtspsrc .*)$", line)
        if m:
            return m.group(1).strip()
    return ""


def run_kind(kind, n, args, camera, workdir, description, reconnect):
    relay = Relay(kind, n, args, camera, workdir, description)
    log(f"{kind}: {n} camera(s)")
    result = {"kind": kind, "n": n}
    try:
        starts = relay.start()
        result["first"] = relay.first_entries(starts, args.start_timeout)
        if kind == "vidstow":
            result["description"] = pipeline_description(relay)
        # Warm-up: every relay settled (or gave up), then some seconds more.
        relay.wait(args.warmup)
        result.update(relay.steady(args.window))
        result["streams"], result["segment"] = relay.files()
        if reconnect:
            result["return"] = relay.camera_return(args.down, args.return_timeout)
    finally:
        relay.stop()
        if not args.keep:
            shutil.rmtree(relay.dir, ignore_errors=True)
    return result


def fmt_times(values):
    got = [v for v in values if v is not None]
    if not got:
        return "n/a"
    missing = len(values) - len(got)
    text = f"{statistics.median(got):.2f} / {max(got):.2f}"
    return text + (f" ({missing} none)" if missing else "")


def median_or_none(values):
    got = [v for v in values if v is not None]
    return statistics.median(got) if got and len(got) == len(values) else None


LABELS = {
    "vidstow": "vidstow, one process",
    "ffmpeg": "ffmpeg -c copy, process/camera",
    "gst": "gst-launch-1.0, process/camera",
}


def print_table(results, args):
    n = results[0]["n"]
    transport = "tcp" if args.tcp else "udp"
    print()
    print(f"Relays of {n} camera(s): one test camera {args.width}x{args.height} {args.fps} fps, "
          f"{args.bitrate} kbit/s H.264 (GOP {args.gop} s), audio {args.audio}, RTSP over {transport}, "
          f"target duration {args.target_duration} s; window {args.window} s after {args.warmup} s warm-up")
    head = (f"| {'relay':<31} | {'CPU ms/cam-s':>12} | {'PSS MB/cam':>10} | {'threads/cam':>11} | "
            f"{'ctxsw/cam-s':>11} | {'first entry s med/worst':>23} | {'return s med/worst':>19} | "
            f"{'files: streams, mean EXTINF':<27} |")
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for r in results:
        files = f"{r['streams']} {r['segment']:.2f}s"
        print(f"| {LABELS[r['kind']]:<31} | {r['cpu_ms']:>12.2f} | {r['pss_mb']:>10.2f} | {r['threads']:>11.1f} | "
              f"{r['ctx']:>11.0f} | {fmt_times(r['first']):>23} | {fmt_times(r.get('return', [])):>19} | "
              f"{files:<27} |")
    by = {r["kind"]: r for r in results}
    if "vidstow" in by and "ffmpeg" in by:
        v, f = by["vidstow"], by["ffmpeg"]

        def ratio(a, b):
            return f"{a / b:.2f}x" if b else "n/a"

        vf, ff = median_or_none(v["first"]), median_or_none(f["first"])
        vr, fr = median_or_none(v.get("return", [])), median_or_none(f.get("return", []))
        print(f"| {'vidstow / ffmpeg':<31} | {ratio(v['cpu_ms'], f['cpu_ms']):>12} | "
              f"{ratio(v['pss_mb'], f['pss_mb']):>10} | {ratio(v['threads'], f['threads']):>11} | "
              f"{ratio(v['ctx'], f['ctx']):>11} | {(ratio(vf, ff) if vf and ff else 'n/a'):>23} | "
              f"{(ratio(vr, fr) if vr and fr else 'n/a'):>19} | {'':<27} |")
        print()
        print("Goals for vidstow (printed, not asserted):")
        goals = [
            ("CPU per camera <= 1.0x ffmpeg", v["cpu_ms"] <= f["cpu_ms"]),
            ("PSS per camera <= 0.25x ffmpeg", v["pss_mb"] <= 0.25 * f["pss_mb"]),
            ("median first entry <= ffmpeg's", vf is not None and ff is not None and vf <= ff),
            ("median first entry < 2.5 s", vf is not None and vf < 2.5),
        ]
        for text, ok in goals:
            print(f"  [{'met' if ok else 'NOT met'}] {text}")
    if "vidstow" in by and by["vidstow"].get("description"):
        print()
        print(f"pipeline (vidstow and gst-launch-1.0): {by['vidstow']['description']}")
    print(f"per-camera processes restarted {args.restart_delay:g} s after they exit; "
          f"camera down {args.down:g} s for the return measure", flush=True)


def print_scaling(rows):
    print()
    print("Scaling (one run per relay kind and N, no camera restart):")
    head = f"| {'relay':<31} | {'N':>4} | {'CPU ms/cam-s':>12} | {'PSS MB/cam':>10} | {'threads/cam':>11} | " \
           f"{'ctxsw/cam-s':>11} | {'first entry s med/worst':>23} |"
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for r in rows:
        print(f"| {LABELS[r['kind']]:<31} | {r['n']:>4} | {r['cpu_ms']:>12.2f} | {r['pss_mb']:>10.2f} | "
              f"{r['threads']:>11.1f} | {r['ctx']:>11.0f} | {fmt_times(r['first']):>23} |", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=20, help="cameras per relay kind (default 20)")
    p.add_argument("--width", type=int, default=1280)
    p.add_argument("--height", type=int, default=720)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--gop", type=float, default=1.0, help="seconds between key frames (default 1)")
    p.add_argument("--bitrate", type=int, default=2000, help="kbit/s (default 2000)")
    p.add_argument("--audio", default="aac-generic", choices=["aac-generic", "aac-latm", "none"])
    p.add_argument("--tcp", action="store_true", help="RTSP over TCP (default UDP)")
    p.add_argument("--target-duration", type=int, default=2)
    p.add_argument("--max-files", type=int, default=5)
    p.add_argument("--window", type=float, default=20.0, help="CPU measuring window, seconds (default 20)")
    p.add_argument("--warmup", type=float, default=5.0, help="seconds after the first entries (default 5)")
    p.add_argument("--down", type=float, default=3.0, help="seconds the camera stays away (default 3)")
    p.add_argument("--restart-delay", type=float, default=1.0,
                   help="seconds before a per-camera process that ended is started again (default 1)")
    p.add_argument("--start-timeout", type=float, default=30.0)
    p.add_argument("--return-timeout", type=float, default=60.0)
    p.add_argument("--no-return", action="store_true", help="skip the camera restart measure")
    p.add_argument("--kinds", default="vidstow,ffmpeg,gst", help="relay kinds, in order (default all)")
    p.add_argument("--scaling", default="", help="comma-separated N values for a scaling table, e.g. 1,10,50,100")
    p.add_argument("--scaling-kinds", default="vidstow,ffmpeg",
                   help="relay kinds of the scaling table (default vidstow,ffmpeg: a process per camera of "
                        "gst-launch-1.0 saturates 2 cores well before N=100)")
    p.add_argument("--build-dir", default="build-bench", help="build directory (default build-bench)")
    p.add_argument("--keep", action="store_true", help="keep the output directories")
    args = p.parse_args()

    args.vidstow = os.path.join(args.build_dir, "vidstow")
    args.testcam = os.path.join(args.build_dir, "vidstow-testcam")
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in LABELS:
            p.error(f"unknown relay kind {k}")
    if "gst" in kinds and "vidstow" not in kinds:
        p.error("gst runs the pipeline vidstow logs: keep vidstow in --kinds, before gst")

    signal.signal(signal.SIGINT, on_signal)  # also when started with SIGINT ignored
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    workdir = tempfile.mkdtemp(prefix="vidstow-bench-")
    camera = Camera(args)
    status = 0
    try:
        log(f"load: {read_text('/proc/loadavg').strip()}")
        camera.start()
        log(f"test camera at {camera.url}")
        time.sleep(1.0)
        results = []
        description = ""
        for kind in kinds:
            r = run_kind(kind, args.n, args, camera, workdir, description, not args.no_return)
            description = r.get("description", description)
            if kind == "vidstow" and not description:
                raise RuntimeError("vidstow logged no pipeline description")
            results.append(r)
        print_table(results, args)
        if args.scaling:
            rows = []
            for n in [int(x) for x in args.scaling.split(",") if x]:
                for kind in [k for k in args.scaling_kinds.split(",") if k in LABELS]:
                    rows.append(run_kind(kind, n, args, camera, workdir, description, False))
            print_scaling(rows)
        log(f"load: {read_text('/proc/loadavg').strip()}")
    except KeyboardInterrupt:
        log("interrupted")
        status = 130
    except RuntimeError as e:
        log(f"error: {e}")
        status = 1
    finally:
        stop_all()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            log(f"outputs kept in {workdir}")
    return status


if __name__ == "__main__":
    sys.exit(main())
