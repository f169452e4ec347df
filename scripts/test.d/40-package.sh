#!/bin/bash
# Operator-facing files: the manual page renders without warnings, cmake
# --install puts everything in place (DESTDIR and prefix honoured, an
# existing hls.conf kept), the installed binary accepts the installed example
# configuration and stops on SIGINT, the systemd units pass systemd-analyze
# verify and let the service write the example's basedir, and the Debian
# package has the right files and versioned dependencies and passes lintian
# without errors.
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
  for f in usr/bin/vidstow usr/share/man/man8/vidstow.8.gz usr/lib/systemd/system/vidstow.service \
    usr/lib/systemd/system/vidstow@.service usr/lib/systemd/system/vidstow-shard@.service \
    usr/lib/sysusers.d/vidstow.conf \
    usr/share/doc/vidstow/hls.conf.example usr/share/doc/vidstow/copyright \
    usr/share/doc/vidstow/changelog.gz usr/share/vidstow/viewer/index.html \
    usr/share/vidstow/viewer/hls.min.js etc/hls.conf etc/vidstow; do
    has "$ROOT/$f" || return 1
  done
  ! [ -e "$ROOT/usr/bin/vidstow-testcam" ]
}
check "install (prefix /usr): every file in its place, no test camera" files_in_place
# Compressed as Debian wants it: gzip -9n, no name or time in the header.
check "install (prefix /usr): manual page is man/vidstow.8, gzip -9n" \
  sh -c 'gzip -9nc man/vidstow.8 | cmp -s - "$0"' "$ROOT/usr/share/man/man8/vidstow.8.gz"
check "install (prefix /usr): man reads the installed manual page" \
  no_output sh -c 'LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$0" >/dev/null' \
  "$ROOT/usr/share/man/man8/vidstow.8.gz"
check "install (prefix /usr): units run /usr/bin/vidstow with /etc configuration" \
  grep -qx 'ExecStart=/usr/bin/vidstow -d -f /etc/hls.conf' "$ROOT/usr/lib/systemd/system/vidstow.service"
check "install (prefix /usr): template reads /etc/vidstow/%i.conf" \
  grep -qx 'ExecStart=/usr/bin/vidstow -d -f /etc/vidstow/%i.conf' "$ROOT/usr/lib/systemd/system/vidstow@.service"
# Stop, reload, limits for hundreds of cameras and the sandbox, the same in
# both units.
unit_settings() { # unit_settings UNITFILE
  local line
  for line in 'KillSignal=SIGINT' 'ExecReload=/bin/kill -HUP $MAINPID' 'LimitNOFILE=65536' \
    'TasksMax=65536' 'ProtectSystem=strict'; do
    grep -qxF "$line" "$1" || { echo "$1 lacks: $line"; return 1; }
  done
  grep -q 'ReadWritePaths=' "$1" || { echo "$1 does not tell about ReadWritePaths="; return 1; }
}
check "units: SIGINT stop, SIGHUP reload, limits, strict sandbox" \
  unit_settings "$ROOT/usr/lib/systemd/system/vidstow.service"
check "units (template): SIGINT stop, SIGHUP reload, limits, strict sandbox" \
  unit_settings "$ROOT/usr/lib/systemd/system/vidstow@.service"
check "units (shard template): SIGINT stop, SIGHUP reload, limits, strict sandbox" \
  unit_settings "$ROOT/usr/lib/systemd/system/vidstow-shard@.service"
check "install (prefix /usr): shard template runs shard %i of \${VIDSTOW_SHARDS}" \
  grep -qxF 'ExecStart=/usr/bin/vidstow -d -f /etc/hls.conf --shard %i/${VIDSTOW_SHARDS}' \
  "$ROOT/usr/lib/systemd/system/vidstow-shard@.service"
# ProtectSystem=strict leaves only the StateDirectory= (and cache) writable:
# the example's basedir must be one of them, and the template's own
# /var/lib/vidstow/%i too.
state_dirs() { # state_dirs UNITFILE: the StateDirectory= paths, one a line
  sed -n 's/^StateDirectory=//p' "$1" | tr ' ' '\n' | sed -n 's|^.|/var/lib/&|p'
}
basedir_writable() { # basedir_writable UNITFILE DIR...
  local unit="$1" dir
  shift
  for dir in "$@"; do
    state_dirs "$unit" | grep -qxF "$dir" || { echo "$unit: $dir is not a StateDirectory="; return 1; }
  done
}
EXAMPLE_BASEDIR="$(sed -n 's/^basedir=//p' "$ROOT/usr/share/doc/vidstow/hls.conf.example")"
check "units: the example's basedir ($EXAMPLE_BASEDIR) is writable by the service" \
  basedir_writable "$ROOT/usr/lib/systemd/system/vidstow.service" "$EXAMPLE_BASEDIR"
check "units (template): the example's basedir and /var/lib/vidstow/%i are writable" \
  basedir_writable "$ROOT/usr/lib/systemd/system/vidstow@.service" "$EXAMPLE_BASEDIR" /var/lib/vidstow/%i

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
  mkdir -p "$1/lib/systemd/system" "$1/bin"
  cp -a /lib/systemd/system/*.target /lib/systemd/system/*.slice "$1/lib/systemd/system/"
  cp /bin/kill "$1/bin/kill" # ExecReload=
  no_output systemd-analyze verify --man=no --root="$1" vidstow.service vidstow@frontdoor.service \
    vidstow-shard@0.service
}
check "systemd-analyze verify: installed units" verify_units "$ROOT"

# Debian package.
rm -rf "$BUILD/package"
(cd "$BUILD" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
DEB="$(ls "$BUILD"/package/vidstow_*.deb)"
echo "package: $DEB"
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$WORK/deb.files"
deb_has_files() {
  local f
  for f in /usr/bin/vidstow /usr/share/man/man8/vidstow.8.gz /usr/lib/systemd/system/vidstow.service \
    /usr/lib/systemd/system/vidstow@.service /usr/lib/systemd/system/vidstow-shard@.service \
    /usr/lib/sysusers.d/vidstow.conf /etc/hls.conf \
    /usr/share/doc/vidstow/hls.conf.example /usr/share/doc/vidstow/copyright \
    /usr/share/doc/vidstow/changelog.gz /usr/share/vidstow/viewer/index.html \
    /usr/share/vidstow/viewer/hls.min.js; do
    grep -qx "$f" "$WORK/deb.files" || { echo "not in the package: $f"; return 1; }
  done
  ! grep -q testcam "$WORK/deb.files" && ! grep -qx /usr/share/man/man8/vidstow.8 "$WORK/deb.files"
}
check "package: file list" deb_has_files
# The libraries with the versions dpkg-shlibdeps derived, and the plugin
# sets that it cannot see.
deb_depends() {
  local deps p
  deps="$(dpkg-deb -f "$DEB" Depends)"
  echo "Depends: $deps"
  for p in libglib2.0-0 libgstreamer1.0-0 libgstreamer-plugins-base1.0-0; do
    [[ ", $deps," == *", $p (>= "[0-9]*")"[,\ ]* ]] || { echo "Depends lacks $p (>= VERSION)"; return 1; }
  done
  for p in gstreamer1.0-plugins-good gstreamer1.0-plugins-bad; do
    [[ ", $deps," == *", $p"[,\ ]* ]] || { echo "Depends lacks $p"; return 1; }
  done
}
check "package: versioned library dependencies, and the plugin sets" deb_depends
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
deb_changelog() {
  local version
  version="$(dpkg-deb -f "$DEB" Version)"
  zcat "$WORK/deb/usr/share/doc/vidstow/changelog.gz" >"$WORK/changelog"
  [ "$(dpkg-parsechangelog -l "$WORK/changelog" -S Version)" = "$version" ] ||
    { echo "the changelog's latest entry is not for $version"; return 1; }
  [ "$(dpkg-parsechangelog -l "$WORK/changelog" -S Distribution)" = unstable ]
}
check "package: the changelog's latest entry is for the package's version" deb_changelog

# Debian's own checks. Errors fail the stage; warnings and information are
# shown. Overrides, each with its reason, are in dist/debian/lintian-overrides.
run_lintian() {
  local rc=0
  timeout 600 lintian --fail-on error --display-info "$DEB" >"$WORK/lintian.out" 2>&1 || rc=$?
  grep -v '^running with root privileges is not recommended!$' "$WORK/lintian.out" | sed 's/^/  /'
  [ "$rc" -eq 0 ]
}
check "lintian: no errors" run_lintian

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
