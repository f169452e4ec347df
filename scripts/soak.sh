#!/bin/bash
# Soak: one test camera relayed by CAMERAS camera groups of one vidstow is
# killed and started again on the same port CYCLES times, so that every group
# fails and comes back each cycle. After every cycle, once all groups relay
# again, it prints vidstow's open descriptors, threads, resident memory and
# the GStreamer objects alive, and at the end it fails if any of them grew.
#
#   scripts/soak.sh [-c CYCLES] [-k CAMERAS] [-t] [-b BUILD_DIR] [-q]
#     -c  cycles (default 200)      -k  camera groups (default 1)
#     -t  RTSP over TCP (vidstow -t) -b  build directory (default build)
#     -q  only descriptors and threads are checked (short CI run)
#
# GStreamer objects alive: vidstow runs with the leaks tracer
# (GST_TRACERS=leaks, GST_LEAKS_TRACER_SIG set), which on SIGUSR1 logs every
# live GstObject and mini object. Counted are the GstObjects (elements, pads,
# buses, tasks, pools, clocks): the buffers, events and caps in flight vary
# from one moment to the next and are shown apart, not judged.
#
# What counts as growth, against the most during the warm-up (the first
# quarter of the cycles, at least 2): descriptors, threads or GstObjects that
# never come back to it in the last quarter; resident memory that stays more
# than 10% above it there.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=200
cameras=1
tcp=0
build=build
quick=0
while getopts "c:k:tb:q" opt; do
  case $opt in
  c) cycles=$OPTARG ;;
  k) cameras=$OPTARG ;;
  t) tcp=1 ;;
  b) build=$OPTARG ;;
  q) quick=1 ;;
  *) exit 2 ;;
  esac
done
vidstow=$build/vidstow
testcam=$build/vidstow-testcam
[ -x "$vidstow" ] && [ -x "$testcam" ] || { echo "soak: build $build first" >&2; exit 2; }

work=$(mktemp -d /tmp/vidstow-soak-XXXXXX)
cam_pid=
svc_pid=
cleanup() {
  [ -n "$svc_pid" ] && kill -KILL "$svc_pid" 2>/dev/null || true
  [ -n "$cam_pid" ] && kill -KILL "$cam_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if ((failed)); then
    echo "soak: logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
failed=1
trap cleanup EXIT
mkdir -p "$work/hls"

# Polls a condition (a shell command) every 0.1 s for up to $1 seconds.
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

port=
start_camera() {
  local args=(--width 320 --height 240 --port "${port:-0}")
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    "$testcam" "${args[@]}" >"$work/cam.out" 2>>"$work/cam.err" &
    cam_pid=$!
    # A whole first line, on the port asked for once there is one.
    if wait_until 10 grep -q '^rtsp://127.0.0.1:[0-9]*/cam$' "$work/cam.out"; then
      local got
      got=$(head -n 1 "$work/cam.out")
      got=${got##*:}
      got=${got%%/*}
      if [ -z "$port" ] || [ "$got" = "$port" ]; then
        url=$(head -n 1 "$work/cam.out")
        port=$got
        return 0
      fi
    fi
    kill -KILL "$cam_pid" 2>/dev/null || true
    wait "$cam_pid" 2>/dev/null || true
    sleep 0.5 # the port is still held
  done
  echo "soak: the test camera does not start" >&2
  return 1
}

all_state() { # all_state WORD: every group is in that state
  local i
  for ((i = 0; i < cameras; i++)); do
    [ "$(cat "$work/hls/cam$i/state" 2>/dev/null)" = "$1" ] || return 1
  done
}
none_connected() {
  local i
  for ((i = 0; i < cameras; i++)); do
    [ "$(cat "$work/hls/cam$i/state" 2>/dev/null)" != CONNECTED ] || return 1
  done
}
all_sessions_at_least() { # every group started at least $1 relays
  [ "$(grep -c 'session start: ' "$work/vidstow.out" 2>/dev/null)" -ge $(($1 * cameras)) ]
}
# The highest segment number a group's playlist lists (-1 for none).
last_listed() {
  local n
  n=$(grep -o '^segment[0-9]*\.ts$' "$work/hls/cam$1/playlist.m3u8" 2>/dev/null | tr -dc '0-9\n' | sort -n | tail -n 1)
  echo "${n:-"-1"}" | sed 's/^0*\([0-9]\)/\1/'
}
# Every group has listed the second segment of a new session this cycle:
# numbering goes on across sessions, so that is a number at least three past
# the last one listed before the camera was lost (its last, partial segment
# takes one). A group may list it at another moment than the others (one
# whose relay failed and was started again lists it 5 s later, after the
# others have moved on), so each group's sighting is kept until the cycle
# ends.
declare -a SEEN BASE
all_new_segments() {
  local i all=0
  for ((i = 0; i < cameras; i++)); do
    if ((!${SEEN[i]:-0})) && (($(last_listed "$i") >= ${BASE[i]:-"-1"} + 3)); then
      SEEN[i]=1
    fi
    ((${SEEN[i]:-0})) || all=1
  done
  return $all
}

gst_objects=0
gst_mini=0
count_gst_objects() {
  local before after
  before=$(wc -l <"$work/trace.log")
  kill -USR1 "$svc_pid"
  # The dump is complete once the log stops growing; with no object alive
  # there is nothing to dump, and the log stays as it was (3 s).
  after=$before
  local still=0
  while sleep 0.3; do
    local now
    now=$(wc -l <"$work/trace.log")
    [ "$now" -eq "$after" ] && [ "$now" -gt "$before" ] && break
    if [ "$now" -eq "$after" ]; then
      still=$((still + 1))
      ((still < 10)) || break
    else
      still=0
    fi
    after=$now
  done
  local dump
  dump=$(tail -n +"$((before + 1))" "$work/trace.log" | grep 'object-alive, ' || true)
  gst_objects=$(grep -c 'description=(string)<' <<<"$dump" || true)
  gst_mini=$(($(grep -c . <<<"$dump" || true) - gst_objects))
}

start_camera
conf=$work/hls.conf
{
  printf '[generic]\nbasedir=%s\ntarget-duration=1\nplaylist-length=3\n' "$work/hls"
  for ((i = 0; i < cameras; i++)); do printf '[cam%d]\nurl=%s\n' "$i" "$url"; done
} >"$conf"
args=(-d -v -f "$conf")
((tcp)) && args+=(-t)
GST_TRACERS=leaks GST_LEAKS_TRACER_SIG=1 GST_DEBUG=GST_TRACER:7 GST_DEBUG_NO_COLOR=1 \
  GST_DEBUG_FILE="$work/trace.log" "$vidstow" "${args[@]}" >"$work/vidstow.out" 2>"$work/vidstow.err" &
svc_pid=$!

printf '%5s %5s %7s %8s %10s %10s %7s\n' cycle fds threads rss_kib gstobjects gstmini seconds
declare -a FDS THREADS RSS OBJECTS
for ((c = 1; c <= cycles; c++)); do
  t0=$SECONDS
  SEEN=()
  # Relaying: every group has a new session and its second segment listed.
  wait_until 60 all_sessions_at_least "$c" && wait_until 60 all_state CONNECTED && wait_until 60 all_new_segments || {
    echo "soak: cycle $c: the cameras did not all come back" >&2
    for ((i = 0; i < cameras; i++)); do echo "cam$i: $(cat "$work/hls/cam$i/state" 2>/dev/null)" >&2; done
    kill -0 "$cam_pid" 2>/dev/null || echo "soak: the test camera has died" >&2
    exit 1
  }
  kill -0 "$svc_pid" 2>/dev/null || { echo "soak: vidstow died" >&2; exit 1; }
  # The fewest of five looks 0.1 s apart: a thread or descriptor that is on
  # its way out is not counted, one that stays is.
  fds=1000000 threads=1000000
  for ((look = 0; look < 5; look++)); do
    n=$(ls "/proc/$svc_pid/fd" | wc -l)
    ((n < fds)) && fds=$n
    n=$(ls "/proc/$svc_pid/task" | wc -l)
    ((n < threads)) && threads=$n
    sleep 0.1
  done
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$svc_pid/status")
  count_gst_objects
  FDS[c]=$fds THREADS[c]=$threads RSS[c]=$rss OBJECTS[c]=$gst_objects
  # Lose the camera, see every group notice, bring it back.
  for ((i = 0; i < cameras; i++)); do BASE[i]=$(last_listed "$i"); done
  kill -KILL "$cam_pid"
  wait "$cam_pid" 2>/dev/null || true
  wait_until 60 none_connected || { echo "soak: cycle $c: the loss was not noticed" >&2; exit 1; }
  start_camera
  printf '%5d %5d %7d %8d %10d %10d %7d\n' "$c" "$fds" "$threads" "$rss" "$gst_objects" "$gst_mini" $((SECONDS - t0))
done

kill -INT "$svc_pid"
wait "$svc_pid" && svc_pid= || { echo "soak: vidstow did not stop cleanly" >&2; svc_pid=; exit 1; }

warm=$((cycles / 4))
((warm >= 2)) || warm=2
((cycles > warm)) || { echo "soak: too few cycles to judge (need more than $warm)"; failed=0; exit 0; }
max() {
  local -n values=$1
  local m=0 i
  for ((i = $2; i <= $3; i++)); do ((values[i] > m)) && m=${values[i]}; done
  echo "$m"
}
min() {
  local -n values=$1
  local m=${values[$2]} i
  for ((i = $2; i <= $3; i++)); do ((values[i] < m)) && m=${values[i]}; done
  echo "$m"
}
status=0
# What leaks stays: growth is the last quarter never coming back down to the
# warm-up's level. A thread or descriptor that lingers for a while (an idle
# pool thread, say) only lifts single cycles.
judge() { # judge NAME ARRAY SLACK_PERCENT
  local base floor peak
  base=$(max "$2" 1 "$warm")
  floor=$(min "$2" $((cycles - warm + 1)) "$cycles")
  peak=$(max "$2" $((warm + 1)) "$cycles")
  if ((floor * 100 > base * (100 + $3))); then
    echo "soak: $1 grew: $base after warm-up, never below $floor in the last $warm cycles"
    status=1
  else
    echo "soak: $1 steady: $base after warm-up, $floor at least in the last $warm cycles (peak $peak)"
  fi
}
judge descriptors FDS 0
judge threads THREADS 0
if ((!quick)); then
  judge "resident KiB" RSS 10
  judge "GstObjects alive" OBJECTS 0
fi
echo "soak: $cycles cycles of $cameras camera group(s) over $([ $tcp = 1 ] && echo TCP || echo UDP)"
failed=$status
exit $status
