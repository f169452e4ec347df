#!/bin/bash
# Installs what is missing, builds, and relays the built-in test camera
# (H.264 + AAC on 127.0.0.1) into ./demo/hls/testcam until Ctrl-C; the
# service's own web server on 127.0.0.1 serves the viewer page, the
# playlists (standard and low-latency) and the metrics.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vidstow vidstow-testcam

DEMO="$PWD/demo"
PORT="${DEMO_PORT:-8554}"
HTTP_PORT="${DEMO_HTTP_PORT:-8080}"
mkdir -p "$DEMO/hls"
cat >"$DEMO/hls.conf" <<CONF
[generic]
basedir=$DEMO/hls
target-duration=2
http-listen=127.0.0.1:$HTTP_PORT

[testcam]
url=rtsp://127.0.0.1:$PORT/cam
CONF

build/vidstow-testcam --port "$PORT" --audio aac-generic --width 1280 --height 720 --bitrate 2000 >/dev/null &
CAM=$!
trap 'kill $CAM 2>/dev/null || true' EXIT

# The service starts once the camera answers, so that its first attempt
# connects.
deadline=$((SECONDS + 30))
until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do
  if ! kill -0 "$CAM" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: the test camera did not start on port $PORT (DEMO_PORT= picks another)" >&2
    exit 1
  fi
  sleep 0.1
done

cat <<TEXT
vidstow relays the test camera rtsp://127.0.0.1:$PORT/cam
  configuration: $DEMO/hls.conf
  playlist:      $DEMO/hls/testcam/playlist.m3u8
  state file:    $DEMO/hls/testcam/state
Watch it in a browser: http://127.0.0.1:$HTTP_PORT/
  low-latency playlist: http://127.0.0.1:$HTTP_PORT/testcam/live.m3u8
  standard playlist:    http://127.0.0.1:$HTTP_PORT/testcam/playlist.m3u8
  metrics:              http://127.0.0.1:$HTTP_PORT/metrics
Press Ctrl-C to stop.
TEXT
build/vidstow -d -f "$DEMO/hls.conf" "$@"
