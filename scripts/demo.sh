#!/bin/bash
# Installs what is missing, builds, and relays the built-in test camera
# (H.264 + AAC on 127.0.0.1) into ./demo/hls/testcam until Ctrl-C, while a
# small web server on 127.0.0.1 serves ./demo/hls and the viewer page.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vidstow vidstow-testcam viewer

DEMO="$PWD/demo"
PORT="${DEMO_PORT:-8554}"
HTTP_PORT="${DEMO_HTTP_PORT:-8080}"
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
node tools/webserve.mjs --port "$HTTP_PORT" build/viewer "$DEMO/hls" >/dev/null &
WEB=$!
trap 'kill $CAM $WEB 2>/dev/null || true' EXIT

cat <<TEXT
vidstow relays the test camera rtsp://127.0.0.1:$PORT/cam
  configuration: $DEMO/hls.conf
  playlist:      $DEMO/hls/testcam/playlist.m3u8
  state file:    $DEMO/hls/testcam/state
Watch it in a browser: http://127.0.0.1:$HTTP_PORT/?cam=testcam
Press Ctrl-C to stop.
TEXT
build/vidstow -d -f "$DEMO/hls.conf" "$@"
