#!/bin/bash
# Browser end-to-end test: the viewer page plays a camera relayed by the real
# vidstow in headless Chromium (playwright-core), and plays through the
# camera going away and coming back with its player alone; so does a page
# with hls.js in its default configuration and no recovery logic
# (tests/browser/pages/stock.html). The service's own page shows why a
# camera is down (tests/browser/viewer.test.mjs). Screenshots, logs, the playlists around
# each break and the pages' player events are kept in {build}/browser-artifacts.
#
# It runs wherever Chromium is installed (scripts/install-deps.sh installs
# it). VIDSTOW_SKIP_BROWSER=1 skips it on purpose; a missing Chromium without
# that is a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="$(realpath "${VIDSTOW_BUILD_DIR:-build}")"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"

if [ "${VIDSTOW_SKIP_BROWSER:-0}" = 1 ]; then
  echo "######## SKIP: browser test skipped on purpose (VIDSTOW_SKIP_BROWSER=1) ########"
  exit 0
fi
for need in "$CHROMIUM" "$BUILD/vidstow" "$BUILD/vidstow-testcam" "$BUILD/viewer/hls.min.js" \
  tests/browser/node_modules/playwright-core; do
  if [ ! -e "$need" ]; then
    echo "browser test: missing $need (run scripts/install-deps.sh and build; VIDSTOW_SKIP_BROWSER=1 skips)" >&2
    exit 1
  fi
done

rm -rf "$BUILD/browser-artifacts"
export VIDSTOW_BUILD_DIR="$BUILD" CHROMIUM VIDSTOW_ARTIFACTS="$BUILD/browser-artifacts"
# node's own test timeouts bound every case; this bounds the whole stage.
timeout -k 10 600 node --test --test-reporter=spec tests/browser/
