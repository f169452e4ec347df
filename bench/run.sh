#!/bin/bash
# Relay benchmark: vidstow with N cameras in one process (and with its
# threads pinned, pin-threads=1) against one ffmpeg and one gst-launch-1.0
# reference pipeline (hlssink2) per camera, all relaying the project's test camera.
# Builds vidstow and its test camera when needed, then runs bench/bench.py
# with the given options (bench/run.sh --help lists them).
#
#   bench/run.sh                          # N=20, 720p 2 Mbit/s H.264 + AAC, UDP
#   bench/run.sh --n 50 --window 30       # the goals are set at N=50
#   bench/run.sh --scaling 1,10,50,100 --kinds vidstow,ffmpeg
#   bench/run.sh --target-duration 1 --down 10-14 --returns 5 --frames 60
#   bench/run.sh --hog 1 --kinds vidstow,vidstow-pin,ffmpeg   # one core busy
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

if [ ! -x "$build_dir/vidstow" ] || [ ! -x "$build_dir/vidstow-testcam" ] ||
  [ -n "$(find src tools -newer "$build_dir/vidstow" -print -quit 2>/dev/null)" ]; then
  [ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j2 --target vidstow vidstow-testcam >/dev/null
fi

exec python3 bench/bench.py --build-dir "$build_dir" "$@"
