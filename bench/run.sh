#!/bin/bash
# Relay benchmark, side by side in one run: vidstow (its own RTSP session and
# receive loops, one process for all cameras) against one ffmpeg -c copy -f hls
# per camera, with the floor (vidstow-floor: the same sessions and receive
# loops reading into nothing) and FFmpeg's receive-and-demux alone (-f null)
# beside them, all on the project's test camera (720p25 2 Mbit/s H.264 + AAC
# over UDP). Rows: ms CPU per camera-second, threads (all, per camera),
# context switches per camera-second, PSS per camera, first playlist entry
# (median / worst), the ratios vidstow / ffmpeg, then the goals.
# Builds vidstow, vidstow-floor and the test camera when needed, then runs
# bench/bench.py with the given options (bench/run.sh --help lists them).
#
#   bench/run.sh                          # side by side at N=1,10,50 (20 s windows)
#   bench/run.sh --scaling 1,10,50 --loss 100 --window 20   # and the frame check
#   bench/run.sh --loss 100 --frames 30   # N=100 on vidstow: frames listed against sent
#   bench/run.sh --n 50 --kinds vidstow,ffmpeg --window 30 --frames 60 --no-return
#   bench/run.sh --n 10 --kinds vidstow,ffmpeg --target-duration 1 --down 10-14 --returns 3
#   bench/run.sh --n 20 --hog 1 --kinds vidstow,ffmpeg   # one core busy
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-bench
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
  --build-dir) build_dir="${args[$((i + 1))]}" ;;
  --build-dir=*) build_dir="${args[$i]#--build-dir=}" ;;
  esac
done

if [ ! -x "$build_dir/vidstow" ] || [ ! -x "$build_dir/vidstow-testcam" ] || [ ! -x "$build_dir/vidstow-floor" ] ||
  [ -n "$(find src tools bench -newer "$build_dir/vidstow" -name '*.[ch]*' -print -quit 2>/dev/null)" ] ||
  [ -n "$(find src bench -newer "$build_dir/vidstow-floor" -name '*.[ch]*' -print -quit 2>/dev/null)" ]; then
  [ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j2 --target vidstow vidstow-testcam vidstow-floor >/dev/null
fi

exec python3 bench/bench.py --build-dir "$build_dir" "$@"
