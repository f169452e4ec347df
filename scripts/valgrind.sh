#!/bin/bash
# Valgrind memcheck over one end-to-end run of vidstow: a test camera is
# relayed, killed (the relay is lost), started again on its port (the relay
# comes back), then vidstow is stopped with SIGINT. Fails on any memory error
# and on any definite leak; GLib/GStreamer noise is suppressed, each entry
# with its reason, in tests/sanitizers/valgrind.supp.
#   scripts/valgrind.sh [build_dir]      (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
vidstow=$build/vidstow
testcam=$build/vidstow-testcam
[ -x "$vidstow" ] && [ -x "$testcam" ] || { echo "valgrind: build $build first" >&2; exit 2; }

work=$(mktemp -d /tmp/vidstow-valgrind-XXXXXX)
cam_pid=
svc_pid=
cleanup() {
  [ -n "$svc_pid" ] && kill -KILL "$svc_pid" 2>/dev/null || true
  [ -n "$cam_pid" ] && kill -KILL "$cam_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/hls"

wait_until() { # wait_until SECONDS COMMAND...: polls every 0.2 s
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
state_is() { [ "$(cat "$work/hls/cam/state" 2>/dev/null)" = "$1" ]; }
# The highest segment number the playlist lists (-1 for none), and whether
# it reaches a number.
last_listed() {
  local n
  n=$(grep -o '^segment[0-9]*\.ts$' "$work/hls/cam/playlist.m3u8" 2>/dev/null | tr -dc '0-9\n' | sort -n | tail -n 1)
  echo "${n:-"-1"}" | sed 's/^0*\([0-9]\)/\1/'
}
listed_from() { (($(last_listed) >= $1)); }
fail() {
  echo "valgrind: $*" >&2
  tail -n 30 "$work/vidstow.err" >&2 || true
  exit 1
}

port=0
start_camera() {
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    "$testcam" --port "$port" --width 320 --height 240 >"$work/cam.out" 2>>"$work/cam.err" &
    cam_pid=$!
    # A whole first line, on the port asked for once there is one.
    if wait_until 10 grep -q '^rtsp://127.0.0.1:[0-9]*/cam$' "$work/cam.out"; then
      local got
      got=$(head -n 1 "$work/cam.out")
      got=${got##*:}
      got=${got%%/*}
      if [ "$port" = 0 ] || [ "$got" = "$port" ]; then
        url=$(head -n 1 "$work/cam.out")
        port=$got
        return 0
      fi
    fi
    kill -KILL "$cam_pid" 2>/dev/null || true
    wait "$cam_pid" 2>/dev/null || true
    sleep 0.5
  done
  fail "the test camera does not start"
}

start_camera
printf '[generic]\nbasedir=%s\ntarget-duration=1\nplaylist-length=3\n[cam]\nurl=%s\n' "$work/hls" "$url" >"$work/hls.conf"

# GLib's slice allocator would hide leaks behind its own pools.
G_SLICE=always-malloc G_DEBUG=gc-friendly valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --error-exitcode=99 \
  --suppressions="$root/tests/sanitizers/valgrind.supp" --gen-suppressions=all --num-callers=40 \
  --log-file="$work/memcheck.log" "$vidstow" -d -v -f "$work/hls.conf" >"$work/vidstow.out" 2>"$work/vidstow.err" &
svc_pid=$!

wait_until 120 listed_from 1 || fail "the camera was not relayed"
echo "valgrind: relaying"
base=$(last_listed)
kill -KILL "$cam_pid"
wait "$cam_pid" 2>/dev/null || true
wait_until 90 state_is DICONNECTED || fail "the loss of the camera was not noticed"
echo "valgrind: camera lost"
start_camera
# The second segment of the new session (the lost relay's last, partial
# segment takes a number too).
wait_until 120 listed_from $((base + 3)) || fail "the camera was not relayed again"
echo "valgrind: relaying again"
kill -INT "$svc_pid"
status=0
wait "$svc_pid" || status=$?
svc_pid=
grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|suppressed:' "$work/memcheck.log" | sed 's/^==[0-9]*== */valgrind: /'
if [ "$status" -ne 0 ]; then
  cp "$work/memcheck.log" "${TMPDIR:-/tmp}/vidstow-memcheck.log"
  grep -B2 -A40 -E 'Invalid|uninitialised|definitely lost in' "$work/memcheck.log" | head -n 200
  fail "vidstow exited with status $status under memcheck (log kept in ${TMPDIR:-/tmp}/vidstow-memcheck.log)"
fi
echo "valgrind: clean"
