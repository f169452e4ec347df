#!/usr/bin/env python3
"""Relay benchmark: vidstow against one ffmpeg per camera, and the floor.

Starts the project's test camera on 127.0.0.1, then, one relay kind after the
other, relays N copies of its stream and measures, over a window after a
warm-up:

  - CPU ms per camera-second: time on CPU of every task of the relay
    processes (/proc/PID/task/*/schedstat, in ns; a process whose threads
    changed during the window falls back to /proc/PID/stat's ticks);
  - threads of all the processes together and per camera;
  - context switches per camera-second (every task's voluntary+nonvoluntary);
  - PSS per camera (/proc/PID/smaps_rollup);
  - time from start to the first playlist entry (median and worst);
  - with --frames S: the video frames in the segments camera 0 lists over the
    S seconds after the window, against fps x their EXTINF sum;
  - time from the camera's return (killed, its port refusing connections
    meanwhile, restarted on the same port --down seconds later) to the next
    new segment of every relay, --returns times per kind, pooled (median and
    worst over every relay and return).

Three runs, each optional:

  --n N          one table at N cameras for --kinds, with the camera return
                 and --frames measures;
  --scaling L    side by side, for each N in the list L, every kind of
                 --scaling-kinds (default vidstow,ffmpeg,floor,ffmpeg-null),
                 with the ratios vidstow / ffmpeg and the goals;
  --loss N       N cameras on vidstow (--loss-kinds), every segment each
                 camera lists over --frames seconds kept and read back: the
                 frames listed against the frames the camera sent over the
                 same span (their timestamps run without a gap when none is
                 lost).

Without any of them: --scaling 1,10,50.

Relay kinds:

  vidstow        one vidstow process for all cameras, on its own RTSP sessions
                 and receive loops
  ffmpeg         one `ffmpeg -rtsp_transport udp -i URL -c copy -f hls` per
                 camera
  floor          vidstow-floor: the same RTSP sessions and receive loops in
                 one process, the media read (recvmmsg) into nothing: what
                 receiving alone costs with vidstow's design
  ffmpeg-null    one `ffmpeg -rtsp_transport udp -i URL -c copy -f null -` per
                 camera: FFmpeg's receive and demux alone
  gst            one gst-launch-1.0 per camera running a fixed reference
                 pipeline: rtspsrc latency=50 ! rtph264depay ! h264parse !
                 hlssink2 (and rtpmp4gdepay/rtpmp4adepay ! aacparse into its
                 audio pad when the camera sends audio); in --n's default
                 kinds only

floor and ffmpeg-null write no playlist: their first entry is not measured;
their warm-up starts once every camera's media flows (the floor's sessions
all play; every ffmpeg has passed a frame on).

ffmpeg and gst-launch-1.0 do not reconnect by themselves: as an operator's
service manager would, the benchmark starts a per-camera process again
--restart-delay seconds after it exits. vidstow reconnects on its own.

With --hog CORES, a busy loop pinned (taskset -c) to each listed core runs
while each kind is measured, so that the cores are unevenly loaded.

Goals are printed, never asserted. Run through bench/run.sh, which builds.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import socket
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


def task_ns(pid):
    """Nanoseconds on CPU of each live task of the process: tid -> ns."""
    found = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tasks:
        text = read_text(f"/proc/{pid}/task/{tid}/schedstat")
        if text:
            found[tid] = int(text.split()[0])
    return found


def cpu_seconds(before, after):
    """Seconds on CPU of one process between two samples (ticks, tasks):
    the sum over its tasks when they are the same at both, else (a thread
    came or went, its time lost with it) the coarser ticks."""
    (ticks0, tasks0), (ticks1, tasks1) = before, after
    if tasks0 and tasks0.keys() == tasks1.keys():
        return sum(tasks1[t] - tasks0[t] for t in tasks1) / 1e9
    return (ticks1 - ticks0) / CLK_TCK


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


def playlist_segments(path):
    """Listed segments as (media sequence number, uri, EXTINF seconds); an
    entry whose EXTINF is missing (a playlist read while written) is left
    out."""
    sequence = 0
    duration = None
    found = []
    index = 0
    for line in read_text(path).splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            try:
                sequence = int(line.split(":", 1)[1])
            except ValueError:
                pass
        elif line.startswith("#EXTINF:"):
            try:
                duration = float(line.split(":", 1)[1].split(",", 1)[0])
            except ValueError:
                duration = None
        elif not line.startswith("#"):
            if duration is not None:
                found.append((sequence + index, line, duration))
            index += 1
            duration = None
    return found


def segment_files(directory):
    """Segment files on disk: name -> (inode, mtime in ns)."""
    found = {}
    try:
        names = os.listdir(directory)
    except OSError:
        return found
    for name in names:
        if name.endswith(".ts"):
            try:
                st = os.stat(os.path.join(directory, name))
            except OSError:
                continue
            found[name] = (st.st_ino, st.st_mtime_ns)
    return found


def port_refuses(port):
    """Whether a TCP connection to 127.0.0.1:port is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
        except OSError:
            return False
    return False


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
        # A camera losing power: no TEARDOWN, no goodbye. Once the process is
        # reaped its listening socket is closed and the port refuses.
        stop(self.proc, signal.SIGKILL)
        self.proc = None


# ---------------------------------------------------------------- busy loops


class Hog:
    """A busy loop pinned to each of the given cores (a core listed twice
    gets two)."""

    def __init__(self, cores):
        self.cores = cores
        self.procs = []

    def start(self):
        for core in self.cores:
            self.procs.append(spawn(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        for proc in self.procs:
            stop(proc, signal.SIGKILL)
        self.procs = []


# ---------------------------------------------------------------- relays


def one_process(kind):
    return kind in ("vidstow", "floor")


def writes_playlists(kind):
    return kind not in ("floor", "ffmpeg-null")


def gst_reference(args, url, directory):
    """The reference pipeline of the gst kind, as gst-launch-1.0 arguments."""
    text = [f"rtspsrc name=src location={url} latency=50"] + (["protocols=tcp"] if args.tcp else [])
    text += ["! rtph264depay ! h264parse ! hlssink2 name=sink",
             f"target-duration={args.target_duration} max-files={args.max_files} "
             f"playlist-length={args.max_files}",
             f"location={os.path.join(directory, 'segment%05d.ts')}",
             f"playlist-location={os.path.join(directory, 'playlist.m3u8')}",
             "send-keyframe-requests=false"]
    if args.audio == "aac-generic":
        text.append("src. ! rtpmp4gdepay ! aacparse ! sink.audio")
    elif args.audio == "aac-latm":
        text.append("src. ! rtpmp4adepay ! aacparse ! sink.audio")
    return " ".join(text).split()


class Relay:
    """N relays of one kind: their processes, outputs and measures."""

    def __init__(self, kind, n, args, camera, workdir):
        self.kind = kind
        self.n = n
        self.args = args
        self.camera = camera
        self.dir = os.path.join(workdir, kind)
        self.dirs = [os.path.join(self.dir, f"cam{i:03d}") for i in range(n)]
        self.procs = []  # vidstow: one; others: one per camera
        self.restart_at = {}  # camera index -> monotonic time of its next start
        self.starts = 0
        self.log_path = os.path.join(self.dir, "relay.log")
        self.log = None

    def playlist(self, i):
        return os.path.join(self.dirs[i], "playlist.m3u8")

    def progress(self, i):
        """Where an ffmpeg-null process writes its -progress lines."""
        return os.path.join(self.dirs[i], "progress")

    # -- starting

    def start(self):
        os.makedirs(self.dir)
        for d in self.dirs:
            os.makedirs(d)
        self.log = open(self.log_path, "w")
        t0 = time.monotonic()
        if self.kind == "floor":
            # It runs until stopped (SIGINT: TEARDOWN of every session).
            argv = [self.args.floor, f"--url={self.camera.url}", f"--n={self.n}", "--warmup=86400",
                    "--window=0"] + (["--tcp"] if self.args.tcp else [])
            self.procs = [spawn(argv, stdout=self.log, stderr=self.log)]
            self.starts = 1
            return [t0] * self.n
        if one_process(self.kind):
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
                    "-hls_segment_filename", os.path.join(d, "segment%05d.ts"), self.playlist(i)]
        if self.kind == "ffmpeg-null":
            return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                    "tcp" if a.tcp else "udp", "-i", self.camera.url, "-c", "copy", "-f", "null",
                    "-progress", self.progress(i), "-stats_period", "0.5", "-"]
        return ["gst-launch-1.0", "-q"] + gst_reference(a, self.camera.url, d)

    def start_one(self, i):
        t = time.monotonic()
        self.procs[i] = spawn(self.argv_one(i), stdout=self.log, stderr=self.log)
        self.starts += 1
        return t

    def supervise(self):
        """Restarts per-camera processes that ended, after the restart delay."""
        if one_process(self.kind):
            if self.procs[0].poll() is not None:
                raise RuntimeError(f"{self.kind} exited with {self.procs[0].returncode}; see {self.log_path}")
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
        if self.log is not None:
            self.log.close()

    def pids(self):
        return [p.pid for p in self.procs if p is not None and p.poll() is None]

    # -- measures

    def flowing(self, i):
        """Whether camera i's media flows: its first playlist entry, the
        floor's sessions all playing, an ffmpeg-null that passed a frame on."""
        if self.kind == "floor":
            return re.search(r"^playing ", read_text(self.log_path), re.M) is not None
        if self.kind == "ffmpeg-null":
            return re.search(r"^frame=[1-9]", read_text(self.progress(i)), re.M) is not None
        return bool(playlist_entries(self.playlist(i)))

    def first_entries(self, starts, timeout):
        """Seconds from each relay's start until its media flows (for a kind
        that writes playlists: its first playlist entry)."""
        found = [None] * self.n
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and None in found:
            self.supervise()
            now = time.monotonic()
            for i in range(self.n):
                if found[i] is None and self.flowing(i):
                    found[i] = now - starts[i]
            time.sleep(POLL)
        return found

    def sample(self):
        pids = self.pids()
        return {
            "t": time.monotonic(),
            "cpu": {p: (cpu_ticks(p), task_ns(p)) for p in pids},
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
        cpu = sum(cpu_seconds(before["cpu"].get(p, (0, {})), after["cpu"][p]) for p in pids)
        total_threads = sum(threads(p) for p in pids)
        return {
            "cpu_ms": cpu * 1000.0 / seconds / self.n,
            "ctx": (after["ctx"] - before["ctx"]) / seconds / self.n,
            "pss_mb": sum(pss_kb(p) for p in pids) / 1024.0 / self.n,
            "threads": total_threads / self.n,
            "threads_total": total_threads,
        }

    def keep_segments(self, seconds, side, cameras=(0,), poll=POLL):
        """Hard-links into side every segment the given cameras newly list
        over the next seconds, as soon as it is listed (before the relay
        deletes it), looking every poll seconds. Returns, per camera,
        [(media sequence, EXTINF, kept path or None)] in listing order."""
        os.makedirs(side)
        listed = {i: {(seq, uri) for seq, uri, _ in playlist_segments(self.playlist(i))} for i in cameras}
        kept = {i: [] for i in cameras}
        deadline = time.monotonic() + seconds
        while True:
            self.supervise()
            for i in cameras:
                for seq, uri, duration in playlist_segments(self.playlist(i)):
                    if (seq, uri) in listed[i]:
                        continue
                    listed[i].add((seq, uri))
                    name = os.path.basename(uri)
                    target = os.path.join(side, f"cam{i:03d}-{len(kept[i]):05d}-{name}")
                    try:
                        os.link(os.path.join(self.dirs[i], name), target)
                    except OSError:
                        target = None
                    kept[i].append((seq, duration, target))
            if time.monotonic() >= deadline:
                return kept
            time.sleep(poll)

    def camera_return(self, down, timeout):
        """Kills the camera, brings it back after down seconds on the same
        port, and returns the seconds until each relay lists a new segment,
        and whether the port refused connections while the camera was away."""
        port = self.camera.port
        self.camera.kill()
        killed = time.monotonic()
        refused = port_refuses(port)
        self.wait(killed + down - 0.5 - time.monotonic())
        refused = port_refuses(port) and refused
        self.wait(killed + down - time.monotonic())
        back = self.camera.start(port)
        # What was on disk and listed when the camera came back is old: a
        # listed segment is new when its file was not there then, is another
        # file now, or (a complete file then, as it was listed) was written
        # again since, as a restarted per-camera process reusing its name
        # does. The segment a relay was writing when the camera went away
        # was not listed yet and may only be closed and listed later: it is
        # not new.
        known = [segment_files(d) for d in self.dirs]
        was_listed = [{os.path.basename(e) for e in playlist_entries(self.playlist(i))} for i in range(self.n)]
        found = [None] * self.n
        deadline = back + timeout
        while time.monotonic() < deadline and None in found:
            self.supervise()
            now = time.monotonic()
            for i in range(self.n):
                if found[i] is not None:
                    continue
                d = self.dirs[i]
                for name in playlist_entries(self.playlist(i)):
                    name = os.path.basename(name)
                    try:
                        st = os.stat(os.path.join(d, name))
                    except OSError:
                        continue
                    old = known[i].get(name)
                    if old is None or old[0] != st.st_ino or (name in was_listed[i] and old[1] != st.st_mtime_ns):
                        found[i] = now - back
                        break
            time.sleep(POLL)
        return found, refused

    def camera_returns(self, downs, timeout, settle):
        """camera_return for each down time; between two, settle seconds for
        the relays to list segments again and drop the old ones."""
        samples = []
        refused = True
        for k, down in enumerate(downs):
            if k:
                self.wait(settle)
            log(f"{self.kind}: camera away for {down:.1f} s ({k + 1}/{len(downs)})")
            found, ok = self.camera_return(down, timeout)
            if not ok:
                log(f"{self.kind}: the camera's port did not refuse connections while it was away")
            refused = refused and ok
            samples.append(found)
        return samples, refused

    def files(self):
        """Streams of the newest listed segment and mean EXTINF of camera 0."""
        d = self.dirs[0]
        entries = playlist_entries(self.playlist(0))
        durations = playlist_durations(self.playlist(0))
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


def count_frames(kept, fps):
    """Video packets in the kept segments (ffprobe), against fps x their
    EXTINF sum."""
    frames = 0
    seconds = 0.0
    lost = 0  # listed, but deleted before it could be kept
    for _, duration, path in kept:
        if path is None:
            lost += 1
            continue
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
        # An MPEG-TS stream is shown under its program and again on its own.
        lines = [line.strip() for line in out.splitlines() if line.strip()]
        frames += int(lines[0]) if lines and lines[0].isdigit() else 0
        seconds += duration
    sequences = sorted(seq for seq, _, _ in kept)
    # Listed and gone between two looks at the playlist.
    missed = sum(b - a - 1 for a, b in zip(sequences, sequences[1:]) if b > a)
    expected = fps * seconds
    return {
        "frames": frames,
        "expected": expected,
        "seconds": seconds,
        "segments": len(kept) - lost,
        "lost": lost + missed,
        "share": frames / expected if expected else None,
    }


def pts_runs(kept):
    """The kept segments in runs of consecutive media sequence numbers:
    [[path, ...], ...]."""
    runs = []
    last = None
    for seq, _, path in sorted(kept, key=lambda k: k[0]):
        if path is None:
            last = None
            continue
        if last is None or seq != last + 1:
            runs.append([])
        runs[-1].append(path)
        last = seq
    return runs


def stream_frames(pts):
    """(frames listed, frames sent, repeated) of one stream over one run of
    segments: sent counts every step of the stream's frame duration (the
    most common gap between two timestamps) from its first timestamp to its
    last."""
    if not pts:
        return 0, 0, 0
    distinct = sorted(set(pts))
    gaps = [b - a for a, b in zip(distinct, distinct[1:])]
    if not gaps:
        return 1, 1, len(pts) - 1
    step = statistics.mode(gaps)
    sent = round((distinct[-1] - distinct[0]) / step) + 1
    return len(distinct), sent, len(pts) - len(distinct)


def count_by_pts(kept):
    """Frames one camera listed against frames sent, per stream kind, over
    the kept segments (read back by ffprobe, each run of consecutive
    segments as one stream): {"video": (listed, sent, repeated), "audio":
    ..., "segments": kept, "missed": listed but not kept}."""
    out = {"video": [0, 0, 0], "audio": [0, 0, 0], "segments": 0, "missed": 0,
           "seconds": sum(duration for _, duration, path in kept if path is not None)}
    sequences = sorted(seq for seq, _, _ in kept)
    out["missed"] = sum(1 for _, _, path in kept if path is None)
    out["missed"] += sum(b - a - 1 for a, b in zip(sequences, sequences[1:]) if b > a)
    for run in pts_runs(kept):
        out["segments"] += len(run)
        text = subprocess.run(
            ["ffprobe", "-v", "error", "-analyzeduration", "0", "-show_entries",
             "stream=index,codec_type:packet=stream_index,pts",
             "-of", "json", "concat:" + "|".join(run)], capture_output=True, text=True).stdout
        try:
            probed = json.loads(text)
        except ValueError:
            continue
        types = {st.get("index"): st.get("codec_type") for st in probed.get("streams", [])}
        pts = {}
        for packet in probed.get("packets", []):
            if "pts" in packet:
                pts.setdefault(types.get(packet.get("stream_index")), []).append(int(packet["pts"]))
        for kind in ("video", "audio"):
            listed, sent, repeated = stream_frames(pts.get(kind, []))
            out[kind][0] += listed
            out[kind][1] += sent
            out[kind][2] += repeated
    return out


def run_kind(kind, n, args, camera, workdir, downs, frames, every_camera=False):
    """Runs one relay kind at n cameras. With frames > 0, keeps what camera 0
    (every_camera: every camera) lists over that many seconds after the
    window and counts its frames."""
    relay = Relay(kind, n, args, camera, workdir)
    hog = Hog(args.hog)
    log(f"{kind}: {n} camera(s)" + (f", busy loop on core(s) {args.hog_text}" if args.hog else ""))
    result = {"kind": kind, "n": n}
    side = os.path.join(workdir, f"{kind}-frames")
    playlists = writes_playlists(kind)
    frames = frames if playlists else 0
    kept = {}
    try:
        hog.start()
        starts = relay.start()
        flowing = relay.first_entries(starts, args.start_timeout)
        result["first"] = flowing if playlists else []
        if not playlists and None in flowing:
            log(f"{kind}: the media of {flowing.count(None)} camera(s) did not flow within "
                f"{args.start_timeout:g} s")
        # Warm-up: every relay settled (or gave up), then some seconds more.
        relay.wait(args.warmup)
        result.update(relay.steady(args.window))
        if playlists:
            result["streams"], result["segment"] = relay.files()
        if frames > 0:
            # Looking at a hundred playlists 20 times a second would take
            # CPU from the relay; a segment stays listed for max-files x
            # target-duration seconds.
            cameras = range(n) if every_camera else (0,)
            kept = relay.keep_segments(frames, side, cameras, POLL if len(cameras) == 1 else 0.5)
        if downs and playlists:
            settle = (args.max_files + 2) * args.target_duration
            samples, refused = relay.camera_returns(downs, args.return_timeout, settle)
            result["returns"] = samples
            result["return"] = [t for found in samples for t in found]
            result["refused"] = refused
    finally:
        relay.stop()
        hog.stop()
        if not args.keep:
            shutil.rmtree(relay.dir, ignore_errors=True)
    if frames > 0:
        if every_camera:
            log(f"{kind}: reading back the segments of {n} camera(s)")
            # A few at once: on a busy machine a hundred ffprobes one after
            # the other take minutes.
            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                result["loss"] = list(pool.map(count_by_pts, (kept[i] for i in range(n))))
        else:
            result["frames"] = count_frames(kept[0], args.fps)
        if not args.keep:
            shutil.rmtree(side, ignore_errors=True)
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


def worst_or_none(values):
    got = [v for v in values if v is not None]
    return max(got) if got and len(got) == len(values) else None


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "n/a"


LABELS = {
    "vidstow": "vidstow, one process",
    "ffmpeg": "ffmpeg -c copy, process/camera",
    "gst": "gst-launch-1.0, process/camera",
    "floor": "floor: receive into nothing",
    "ffmpeg-null": "ffmpeg -f null, process/camera",
}


def fmt_down(args):
    lo, hi = args.down
    return f"{lo:g}" if lo == hi else f"{lo:g}-{hi:g}"


def fmt_frames(fr):
    if fr["share"] is None:
        return f"frames {fr['frames']} / 0 expected: no segment kept"
    text = (f"frames {fr['frames']} / {fr['expected']:.0f} expected over {fr['seconds']:.1f} s: "
            f"{100.0 * fr['share']:.1f}% ({fr['segments']} segment{'' if fr['segments'] == 1 else 's'}")
    if fr["lost"]:
        text += f", {fr['lost']} listed but not kept"
    return text + ")"


def versus(a, b, unit, digits=2):
    """'a unit vs b unit: a/b x' for a goal's line."""
    if a is None or b is None:
        return "n/a"
    return f"{a:.{digits}f} {unit} vs {b:.{digits}f} {unit}: {ratio(a, b)}"


def goals(r, f):
    """(text, met) for one vidstow kind against the ffmpeg result f (or None)."""
    cores = len(os.sched_getaffinity(0))
    out = [(f"threads of the whole service <= cores + 6 = {cores + 6} ({r['threads_total']})",
            r["threads_total"] <= cores + 6)]
    if f is not None:
        vf, ff = median_or_none(r["first"]), median_or_none(f["first"])
        out += [
            (f"CPU per camera <= 0.5x ffmpeg's ({versus(r['cpu_ms'], f['cpu_ms'], 'ms/s')})",
             r["cpu_ms"] <= 0.5 * f["cpu_ms"]),
            (f"context switches per camera-second <= 0.5x ffmpeg's ({versus(r['ctx'], f['ctx'], '/s', 0)})",
             r["ctx"] <= 0.5 * f["ctx"]),
            (f"PSS per camera <= 0.25x ffmpeg's ({versus(r['pss_mb'], f['pss_mb'], 'MB')})",
             r["pss_mb"] <= 0.25 * f["pss_mb"]),
            (f"median first playlist entry <= 0.5x ffmpeg's ({versus(vf, ff, 's')})",
             vf is not None and ff is not None and vf <= 0.5 * ff),
        ]
    if "return" in r:
        worst = worst_or_none(r["return"])
        out.append((f"camera back -> next segment: worst <= 9 s "
                    f"({f'{worst:.2f} s' if worst is not None else 'a relay never came back'})",
                    worst is not None and worst <= 9.0))
        if f is not None and "return" in f:
            vr, fr = median_or_none(r["return"]), median_or_none(f["return"])
            out.append((f"camera back -> next segment: median <= ffmpeg's ({versus(vr, fr, 's')})",
                        vr is not None and fr is not None and vr <= fr))
    if "frames" in r:
        share = r["frames"]["share"]
        out.append((f"frames >= 99.5% of expected "
                    f"({f'{100.0 * share:.1f}%' if share is not None else 'none kept'})",
                    share is not None and share >= 0.995))
    return out


def describe_load(args):
    cores = len(os.sched_getaffinity(0))
    hog = f"busy loop pinned to core(s) {args.hog_text} while each kind runs" if args.hog else "no busy loop"
    return f"{cores} core(s), {hog}"


def print_table(results, args, downs):
    n = results[0]["n"]
    transport = "tcp" if args.tcp else "udp"
    print()
    print(f"Relays of {n} camera(s): one test camera {args.width}x{args.height} {args.fps} fps, "
          f"{args.bitrate} kbit/s H.264 (GOP {args.gop:g} s), audio {args.audio}, RTSP over {transport}, "
          f"target duration {args.target_duration} s; window {args.window:g} s after {args.warmup:g} s warm-up; "
          f"{describe_load(args)}")
    head = (f"| {'relay':<31} | {'CPU ms/cam-s':>12} | {'PSS MB/cam':>10} | {'threads/cam':>11} | "
            f"{'ctxsw/cam-s':>11} | {'first entry s med/worst':>23} | {'return s med/worst':>19} | "
            f"{'files: streams, mean EXTINF':<27} |")
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for r in results:
        files = f"{r['streams']} {r['segment']:.2f}s" if "streams" in r else "-"
        print(f"| {LABELS[r['kind']]:<31} | {r['cpu_ms']:>12.2f} | {r['pss_mb']:>10.2f} | {r['threads']:>11.1f} | "
              f"{r['ctx']:>11.0f} | {fmt_times(r['first']):>23} | {fmt_times(r.get('return', [])):>19} | "
              f"{files:<27} |")
    by = {r["kind"]: r for r in results}
    f = by.get("ffmpeg")
    v = by.get("vidstow")
    if v is not None and f is not None:
        vf, ff = median_or_none(v["first"]), median_or_none(f["first"])
        vr, fr = median_or_none(v.get("return", [])), median_or_none(f.get("return", []))
        print(f"| {'vidstow / ffmpeg':<31} | {ratio(v['cpu_ms'], f['cpu_ms']):>12} | "
              f"{ratio(v['pss_mb'], f['pss_mb']):>10} | {ratio(v['threads'], f['threads']):>11} | "
              f"{ratio(v['ctx'], f['ctx']):>11} | {ratio(vf, ff):>23} | {ratio(vr, fr):>19} | {'':<27} |")
    if args.frames > 0:
        print()
        print(f"Frames in the segments camera 0 listed over {args.frames:g} s after the window "
              f"(ffprobe's video packets against {args.fps} fps x their EXTINF sum):")
        for r in results:
            print(f"  {LABELS[r['kind']]:<31}  {fmt_frames(r['frames'])}")
    if v is not None:
        print()
        print("Goals for vidstow (printed, not asserted):")
        if f is None:
            print("  (the goals set against ffmpeg need the ffmpeg kind)")
        for text, ok in goals(v, f):
            print(f"  [{'met' if ok else 'NOT met'}] {text}")
    print()
    if "gst" in by:
        print("gst-launch-1.0 reference pipeline: "
              + " ".join(gst_reference(args, "URL", "DIR")))
    print(f"per-camera processes restarted {args.restart_delay:g} s after they exit")
    if downs:
        refused = all(r.get("refused", True) for r in results)
        print(f"camera return: down {fmt_down(args)} s (seed {args.seed}: "
              f"{', '.join(f'{d:.1f}' for d in downs)} s), {len(downs)} return(s) per kind, pooled; "
              f"port refusing while down: {'yes' if refused else 'NOT always'}")
    sys.stdout.flush()


def print_scaling(rows, args):
    """The side-by-side table: every kind at each N, the ratios vidstow /
    ffmpeg, then the goals."""
    transport = "tcp" if args.tcp else "udp"
    print()
    print(f"Side by side: one test camera {args.width}x{args.height} {args.fps} fps, {args.bitrate} kbit/s H.264 "
          f"(GOP {args.gop:g} s), audio {args.audio}, RTSP over {transport}, target duration "
          f"{args.target_duration} s; window {args.window:g} s after {args.warmup:g} s warm-up; "
          f"{describe_load(args)}")
    head = (f"| {'N':>4} | {'relay':<31} | {'CPU ms/cam-s':>12} | {'threads':>7} | {'threads/cam':>11} | "
            f"{'ctxsw/cam-s':>11} | {'PSS MB/cam':>10} | {'first entry s med/worst':>23} |")
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    ns = []
    for r in rows:
        if r["n"] not in ns:
            ns.append(r["n"])
    for n in ns:
        by = {r["kind"]: r for r in rows if r["n"] == n}
        for r in (r for r in rows if r["n"] == n):
            first = fmt_times(r["first"]) if writes_playlists(r["kind"]) else "-"
            print(f"| {n:>4} | {LABELS[r['kind']]:<31} | {r['cpu_ms']:>12.2f} | {r['threads_total']:>7} | "
                  f"{r['threads']:>11.2f} | {r['ctx']:>11.1f} | {r['pss_mb']:>10.2f} | {first:>23} |")
        f = by.get("ffmpeg")
        v = by.get("vidstow")
        if v is not None and f is not None:
            vf, ff = median_or_none(v["first"]), median_or_none(f["first"])
            print(f"| {n:>4} | {'vidstow / ffmpeg':<31} | {ratio(v['cpu_ms'], f['cpu_ms']):>12} | {'':>7} | "
                  f"{ratio(v['threads'], f['threads']):>11} | {ratio(v['ctx'], f['ctx']):>11} | "
                  f"{ratio(v['pss_mb'], f['pss_mb']):>10} | {ratio(vf, ff):>23} |")
    for n in ns:
        by = {r["kind"]: r for r in rows if r["n"] == n}
        if "vidstow" not in by:
            continue
        print()
        print(f"Goals for vidstow at N={n} (printed, not asserted):")
        if "ffmpeg" not in by:
            print("  (the goals set against ffmpeg need the ffmpeg kind)")
        for text, ok in goals(by["vidstow"], by.get("ffmpeg")):
            print(f"  [{'met' if ok else 'NOT met'}] {text}")
    sys.stdout.flush()


def print_loss(rows, args):
    """Frames listed against frames sent, every camera, per kind."""
    print()
    print(f"Frames at N={rows[0]['n']}: every segment each camera listed over {args.frames:g} s after the window, "
          f"read back (ffprobe); frames sent counted from the first timestamp to the last of each run of "
          f"consecutive segments, one frame per frame duration; {describe_load(args)}")
    head = (f"| {'relay':<31} | {'CPU ms/cam-s':>12} | {'threads':>7} | {'segments kept':>13} | "
            f"{'listed, not kept':>16} | {'media s / wall s':>16} | {'video listed / sent':>21} | "
            f"{'audio listed / sent':>21} | {'cameras losing':>14} |")
    print(head)
    print("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for r in rows:
        cams = r["loss"]
        total = {k: [sum(c[k][j] for c in cams) for j in range(3)] for k in ("video", "audio")}
        kept = sum(c["segments"] for c in cams)
        missed = sum(c["missed"] for c in cams)
        losing = sum(1 for c in cams if c["video"][0] < c["video"][1] or c["audio"][0] < c["audio"][1]
                     or c["missed"] or not c["segments"])
        r["lossless"] = losing == 0 and kept > 0
        # Below 1 when the camera (one encoder on the same cores) or the
        # relay falls behind the clock.
        pace = sum(c["seconds"] for c in cams) / (len(cams) * args.frames)
        print(f"| {LABELS[r['kind']]:<31} | {r['cpu_ms']:>12.2f} | {r['threads_total']:>7} | {kept:>13} | "
              f"{missed:>16} | {pace:>16.2f} | {total['video'][0]:>9} / {total['video'][1]:>9} | "
              f"{total['audio'][0]:>9} / {total['audio'][1]:>9} | {losing:>14} |")
        repeated = total["video"][2] + total["audio"][2]
        if repeated:
            print(f"  ({repeated} frame(s) listed twice)")
    for r in rows:
        lost_v = sum(c["video"][1] - c["video"][0] for c in r["loss"])
        lost_a = sum(c["audio"][1] - c["audio"][0] for c in r["loss"])
        print(f"  [{'met' if r['lossless'] else 'NOT met'}] {r['kind']}: no frame lost at N={r['n']} "
              f"({lost_v} video and {lost_a} audio frame(s) missing, "
              f"{sum(1 for c in r['loss'] if not c['segments'])} camera(s) without a segment kept)")
    sys.stdout.flush()


# ---------------------------------------------------------------- options


def down_range(text):
    """--down: seconds, or a range A-B."""
    m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*(?:-\s*([0-9]*\.?[0-9]+)\s*)?", text)
    if not m:
        raise argparse.ArgumentTypeError(f"not seconds or a range A-B: {text!r}")
    lo = float(m.group(1))
    hi = float(m.group(2)) if m.group(2) is not None else lo
    if hi < lo:
        raise argparse.ArgumentTypeError(f"range ends before it starts: {text!r}")
    return lo, hi


def core_list(text):
    """--hog: cores as taskset -c takes them (0,1 or 0-1); a core listed twice
    gets two busy loops."""
    cores = []
    for item in text.split(","):
        item = item.strip()
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", item)
        if not m:
            raise argparse.ArgumentTypeError(f"not a list of cores: {text!r}")
        lo = int(m.group(1))
        hi = int(m.group(2)) if m.group(2) is not None else lo
        if hi < lo:
            raise argparse.ArgumentTypeError(f"range ends before it starts: {item!r}")
        cores.extend(range(lo, hi + 1))
    return cores


def kind_list(text):
    kinds = [k.strip() for k in text.split(",") if k.strip()]
    for k in kinds:
        if k not in LABELS:
            raise argparse.ArgumentTypeError(f"unknown relay kind {k!r} (known: {', '.join(LABELS)})")
    return kinds


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--n", type=int, default=None,
                   help="one table at this many cameras per relay kind (--kinds), with the camera return and "
                        "--frames measures (default: none)")
    p.add_argument("--width", type=int, default=1280, help="test camera's picture width (default 1280)")
    p.add_argument("--height", type=int, default=720, help="test camera's picture height (default 720)")
    p.add_argument("--fps", type=int, default=25, help="test camera's frames per second (default 25)")
    p.add_argument("--gop", type=float, default=1.0, help="seconds between key frames (default 1)")
    p.add_argument("--bitrate", type=int, default=2000, help="kbit/s (default 2000)")
    p.add_argument("--audio", default="aac-generic", choices=["aac-generic", "aac-latm", "none"],
                   help="the test camera's audio stream (default aac-generic)")
    p.add_argument("--tcp", action="store_true", help="RTSP over TCP (default UDP)")
    p.add_argument("--target-duration", type=int, default=2, help="segment target duration, s (default 2)")
    p.add_argument("--max-files", type=int, default=5, help="segments listed and kept (default 5)")
    p.add_argument("--window", type=float, default=20.0, help="CPU measuring window, seconds (default 20)")
    p.add_argument("--warmup", type=float, default=5.0, help="seconds after the first entries (default 5)")
    p.add_argument("--frames", type=float, default=0.0, metavar="SECONDS",
                   help="after the window, keep the segments camera 0 (with --loss: every camera) lists over "
                        "SECONDS seconds and count their frames (default 0: off; 30 with --loss)")
    p.add_argument("--down", type=down_range, default=(3.0, 3.0), metavar="S|A-B",
                   help="seconds the camera stays away (its port refusing), or a range A-B each return draws "
                        "uniformly from (default 3)")
    p.add_argument("--returns", type=int, default=1, metavar="K",
                   help="camera kills and returns per kind, samples pooled (default 1; 0: none)")
    p.add_argument("--seed", type=int, default=1, help="seed of the down times drawn from a range (default 1)")
    p.add_argument("--restart-delay", type=float, default=1.0,
                   help="seconds before a per-camera process that ended is started again (default 1)")
    p.add_argument("--start-timeout", type=float, default=90.0,
                   help="seconds to wait for the first playlist entries (default 90: fifty ffmpeg processes "
                        "starting at once on a busy machine take a while)")
    p.add_argument("--return-timeout", type=float, default=60.0,
                   help="seconds to wait, per return, for every relay's next segment (default 60)")
    p.add_argument("--no-return", action="store_true", help="skip the camera return measure (as --returns 0)")
    p.add_argument("--hog", type=core_list, default=[], metavar="CORES",
                   help="while each kind runs, a busy loop pinned (taskset -c) to each listed core, e.g. 1 or "
                        "0,1,1 (default none)")
    p.add_argument("--kinds", type=kind_list, default=kind_list("vidstow,ffmpeg,gst"),
                   help=f"relay kinds of --n's table, in order, among {', '.join(LABELS)} "
                        "(default vidstow,ffmpeg,gst)")
    p.add_argument("--scaling", default=None,
                   help="comma-separated N values for the side-by-side table (default 1,10,50 when neither --n "
                        "nor --loss is given, else none)")
    p.add_argument("--scaling-kinds", type=kind_list, default=kind_list("vidstow,ffmpeg,floor,ffmpeg-null"),
                   help="relay kinds of the side-by-side table (default vidstow,ffmpeg,floor,ffmpeg-null)")
    p.add_argument("--loss", type=int, default=0, metavar="N",
                   help="N cameras on each of --loss-kinds, frames listed by every camera against frames sent "
                        "(default 0: off)")
    p.add_argument("--loss-kinds", type=kind_list, default=kind_list("vidstow"),
                   help="relay kinds of the --loss run (default vidstow)")
    p.add_argument("--build-dir", default="build-bench", help="build directory (default build-bench)")
    p.add_argument("--keep", action="store_true", help="keep the output directories")
    args = p.parse_args()

    args.vidstow = os.path.join(args.build_dir, "vidstow")
    args.testcam = os.path.join(args.build_dir, "vidstow-testcam")
    args.floor = os.path.join(args.build_dir, "vidstow-floor")
    if args.n is not None and args.n < 1:
        p.error("--n must be at least 1")
    if args.loss < 0:
        p.error("--loss must be at least 1")
    if args.scaling is None:
        args.scaling = "" if args.n is not None or args.loss else "1,10,50"
    if args.loss and args.frames <= 0:
        args.frames = 30.0
    if args.returns < 0:
        p.error("--returns must be at least 0")
    try:
        scaling = [int(x) for x in args.scaling.split(",") if x.strip()]
    except ValueError:
        p.error(f"--scaling takes comma-separated whole numbers, not {args.scaling!r}")
    if any(x < 1 for x in scaling):
        p.error("--scaling values must be at least 1")
    if args.hog:
        usable = os.sched_getaffinity(0)
        bad = sorted({c for c in args.hog if c not in usable})
        if bad:
            p.error(f"--hog: core(s) {','.join(map(str, bad))} not usable here (usable: "
                    f"{','.join(map(str, sorted(usable)))})")
        if not shutil.which("taskset"):
            p.error("--hog needs taskset (util-linux)")
    args.hog_text = ",".join(map(str, args.hog))
    if (args.frames > 0 or args.loss) and not shutil.which("ffprobe"):
        p.error("--frames needs ffprobe")
    returns = 0 if args.no_return else args.returns
    rng = random.Random(args.seed)
    lo, hi = args.down
    # The same down times for every kind.
    downs = [lo if lo == hi else rng.uniform(lo, hi) for _ in range(returns)]

    signal.signal(signal.SIGINT, on_signal)  # also when started with SIGINT ignored
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    workdir = tempfile.mkdtemp(prefix="vidstow-bench-")
    camera = Camera(args)
    status = 0
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = " ".join(read_text("/proc/loadavg").split()[:3])
    try:
        log(f"load: {read_text('/proc/loadavg').strip()}")
        camera.start()
        log(f"test camera at {camera.url}")
        time.sleep(1.0)
        if args.n is not None:
            results = []
            for kind in args.kinds:
                results.append(run_kind(kind, args.n, args, camera, workdir, downs, args.frames))
            if results:
                print_table(results, args, downs)
        if scaling:
            rows = []
            for n in scaling:
                for kind in args.scaling_kinds:
                    rows.append(run_kind(kind, n, args, camera, workdir, [], 0))
            print_scaling(rows, args)
        if args.loss:
            rows = [run_kind(kind, args.loss, args, camera, workdir, [], args.frames, every_camera=True)
                    for kind in args.loss_kinds if writes_playlists(kind)]
            if rows:
                print_loss(rows, args)
        log(f"load: {read_text('/proc/loadavg').strip()}")
        print()
        print(f"Run started {started}, ended {time.strftime('%H:%M UTC', time.gmtime())}; load average "
              f"(1, 5, 15 min) {load_before} at the start, {' '.join(read_text('/proc/loadavg').split()[:3])} "
              f"at the end")
    except KeyboardInterrupt:
        log("interrupted")
        status = 130
    except RuntimeError as e:
        log(f"error: {e}")
        status = 1
    finally:
        # A second Ctrl-C must not cut the cleanup short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        stop_all()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            log(f"outputs kept in {workdir}")
    return status


if __name__ == "__main__":
    sys.exit(main())
