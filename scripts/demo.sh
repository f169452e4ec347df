#!/bin/bash
# Installs what is missing, builds, and relays the built-in test camera
# (H.264 + AAC on 127.0.0.1) into ./demo/hls/testcam until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vidstow vidstow-testcam

DEMO="$PWD/demo"
PORT="${DEMO_PORT:-8554}"
mkdir -p "$DEMO/hls"
cat >"$DEMO/hls.conf" <<CONF
[generic]
basedir=$DEMO/hls
target-duration=2
max-files=5

[testcam]
url=rtsp://127.0.0.1:$PORT/cam
CONF

build/vidstow-testcam --port "$PORT" --audio aac-generic --width 1280 --height 720 --bitrate 2000 &
CAM=$!
trap 'kill $CAM 2>/dev/null || true' EXIT

cat <<TEXT
vidstow relays the test camera rtsp://127.0.0.1:$PORT/cam
  configuration: $DEMO/hls.conf
  playlist:      $DEMO/hls/testcam/playlist.m3u8
  state file:    $DEMO/hls/testcam/state
Press Ctrl-C to stop.
TEXT
build/vidstow -d -f "$DEMO/hls.conf" "$@"
