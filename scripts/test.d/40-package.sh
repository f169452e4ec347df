#!/bin/bash
# Operator-facing files: the manual page renders without warnings, cmake
# --install puts everything in place (DESTDIR and prefix honoured, an
# existing hls.conf kept), the installed binary accepts the installed example
# configuration and stops on SIGINT, the systemd units pass systemd-analyze
# verify, and the Debian package has the right files and dependencies.
set -euo pipefail
cd "$(dirname "$0")/../.."
SRC="$PWD"
BUILD="${VIDSTOW_BUILD_DIR:-$SRC/build}"
WORK="$(mktemp -d /tmp/vidstow-package.XXXXXX)"
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

passed=0
failed=0
check() { # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    echo "ok   $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    failed=$((failed + 1))
  fi
}
no_output() { # no_output COMMAND...: succeeds, printing nothing at all
  local out
  out="$("$@" 2>&1)" || {
    printf '%s\n' "$out"
    return 1
  }
  [ -z "$out" ] || {
    printf '%s\n' "$out"
    return 1
  }
}
has() { [ -e "$1" ] || { echo "missing: $1"; return 1; }; }

# Manual page.
check "mandoc -Tlint: vidstow.8 clean" mandoc -Tlint -Wwarning man/vidstow.8
check "man --warnings: vidstow.8 renders without warnings" \
  no_output sh -c 'LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l man/vidstow.8 >/dev/null'

# cmake --install with DESTDIR and prefix /usr.
ROOT="$WORK/root"
DESTDIR="$ROOT" cmake --install "$BUILD" --prefix /usr >"$WORK/install.log"
files_in_place() {
  local f
  for f in usr/bin/vidstow usr/share/man/man8/vidstow.8 usr/lib/systemd/system/vidstow.service \
    usr/lib/systemd/system/vidstow@.service usr/lib/sysusers.d/vidstow.conf \
    usr/share/doc/vidstow/hls.conf.example usr/share/vidstow/viewer/index.html \
    usr/share/vidstow/viewer/hls.min.js etc/hls.conf etc/vidstow; do
    has "$ROOT/$f" || return 1
  done
  ! [ -e "$ROOT/usr/bin/vidstow-testcam" ]
}
check "install (prefix /usr): every file in its place, no test camera" files_in_place
check "install (prefix /usr): units run /usr/bin/vidstow with /etc configuration" \
  grep -qx 'ExecStart=/usr/bin/vidstow -d -f /etc/hls.conf' "$ROOT/usr/lib/systemd/system/vidstow.service"
check "install (prefix /usr): template reads /etc/vidstow/%i.conf" \
  grep -qx 'ExecStart=/usr/bin/vidstow -d -f /etc/vidstow/%i.conf' "$ROOT/usr/lib/systemd/system/vidstow@.service"

echo "# edited by the operator" >>"$ROOT/etc/hls.conf"
cp "$ROOT/etc/hls.conf" "$WORK/edited.conf"
DESTDIR="$ROOT" cmake --install "$BUILD" --prefix /usr >"$WORK/install2.log"
check "install again: an existing /etc/hls.conf is kept" cmp -s "$ROOT/etc/hls.conf" "$WORK/edited.conf"

LOCAL="$WORK/local"
DESTDIR="$LOCAL" cmake --install "$BUILD" --prefix /usr/local >"$WORK/install3.log"
check "install (prefix /usr/local): binary, units and configuration below the prefix" \
  grep -qx 'ExecStart=/usr/local/bin/vidstow -d -f /usr/local/etc/hls.conf' \
  "$LOCAL/usr/local/lib/systemd/system/vidstow.service"
check "install (prefix /usr/local): configuration in /usr/local/etc" has "$LOCAL/usr/local/etc/hls.conf"

# The installed binary accepts the installed example (plus one camera on a
# closed loopback port, whose state file shows that the service is running)
# and stops on SIGINT.
mkdir "$WORK/out"
sed "s|^basedir=.*|basedir=$WORK/out|" "$ROOT/usr/share/doc/vidstow/hls.conf.example" >"$WORK/example.conf"
printf '\n[nocam]\nurl=rtsp://127.0.0.1:9/none\n' >>"$WORK/example.conf"
"$ROOT/usr/bin/vidstow" -d -f "$WORK/example.conf" >"$WORK/run.out" 2>&1 &
PID=$!
stops_on_sigint() {
  local deadline=$((SECONDS + 20))
  until [ -s "$WORK/out/nocam/state" ]; do
    kill -0 "$PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || { cat "$WORK/run.out"; return 1; }
    sleep 0.1
  done
  kill -INT "$PID"
  deadline=$((SECONDS + 20))
  while kill -0 "$PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  local rc=0
  wait "$PID" || rc=$?
  PID=""
  [ "$rc" -eq 0 ] && grep -q "catched SIGINT" "$WORK/run.out" || { cat "$WORK/run.out"; return 1; }
}
check "installed vidstow runs with the example configuration and stops on SIGINT" stops_on_sigint

# systemd-analyze verify, in a root with the installed tree and the system's
# targets (its unit search path then finds only those and ours).
verify_units() { # verify_units ROOTDIR
  mkdir -p "$1/lib/systemd/system"
  cp -a /lib/systemd/system/*.target /lib/systemd/system/*.slice "$1/lib/systemd/system/"
  no_output systemd-analyze verify --man=no --root="$1" vidstow.service vidstow@frontdoor.service
}
check "systemd-analyze verify: installed units" verify_units "$ROOT"

# Debian package.
rm -rf "$BUILD/package"
(cd "$BUILD" && cpack -G DEB >"$WORK/cpack.log") || { cat "$WORK/cpack.log"; exit 1; }
DEB="$(ls "$BUILD"/package/vidstow_*.deb)"
echo "package: $DEB"
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$WORK/deb.files"
deb_has_files() {
  local f
  for f in /usr/bin/vidstow /usr/share/man/man8/vidstow.8 /usr/lib/systemd/system/vidstow.service \
    /usr/lib/systemd/system/vidstow@.service /usr/lib/sysusers.d/vidstow.conf /etc/hls.conf \
    /usr/share/doc/vidstow/hls.conf.example /usr/share/vidstow/viewer/index.html \
    /usr/share/vidstow/viewer/hls.min.js; do
    grep -qx "$f" "$WORK/deb.files" || { echo "not in the package: $f"; return 1; }
  done
  ! grep -q testcam "$WORK/deb.files"
}
check "package: file list" deb_has_files
deb_depends() {
  local deps p
  deps="$(dpkg-deb -f "$DEB" Depends)"
  for p in libglib2.0-0 libgstreamer1.0-0 libgstreamer-plugins-base1.0-0 gstreamer1.0-plugins-good \
    gstreamer1.0-plugins-bad; do
    [[ ", $deps," == *", $p"[,\ ]* ]] || { echo "Depends lacks $p: $deps"; return 1; }
  done
}
check "package: depends on the GStreamer runtime and plugins" deb_depends
mkdir "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control"
check "package: /etc/hls.conf is a conffile" grep -qx /etc/hls.conf "$WORK/control/conffiles"
check "package: maintainer scripts are executable shell" \
  sh -c 'for s in postinst prerm postrm; do [ -x "$0/$s" ] && sh -n "$0/$s" || exit 1; done' "$WORK/control"
mkdir "$WORK/deb"
dpkg-deb -x "$DEB" "$WORK/deb"
check "package: units run /usr/bin/vidstow" \
  grep -qx 'ExecStart=/usr/bin/vidstow -d -f /etc/hls.conf' "$WORK/deb/usr/lib/systemd/system/vidstow.service"
check "systemd-analyze verify: packaged units" verify_units "$WORK/deb"

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
