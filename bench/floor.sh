#!/bin/bash
# Receive floor: our receive loops into nothing against FFmpeg receiving the
# same cameras (bench/floor.py --help lists the options). Builds the test
# camera and vidstow-floor when needed.
#
#   bench/floor.sh                       # N=1,10,50; ticks 0 (readiness), 10, 20 ms
#   bench/floor.sh --n 20 --ticks 20000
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

if [ ! -x "$build_dir/vidstow-floor" ] || [ ! -x "$build_dir/vidstow-testcam" ] ||
  [ -n "$(find src tools bench -newer "$build_dir/vidstow-floor" -name '*.[ch]*' -print -quit 2>/dev/null)" ]; then
  [ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j2 --target vidstow-floor vidstow-testcam >/dev/null
fi

exec python3 bench/floor.py --build-dir "$build_dir" "$@"
