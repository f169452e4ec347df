#!/bin/bash
# Installs the Debian 12 packages that building, running and testing need:
# every name listed in scripts/packages/*.list (one per line, # comments).
# Quick when everything is there already.
set -euo pipefail
cd "$(dirname "$0")"

mapfile -t PACKAGES < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' packages/*.list | sort -u)

# Names that installed packages provide count as present (e.g. a nodejs
# build that bundles npm).
PROVIDED=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
  sed -n 's/^ii *|//p' | tr ',' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sort -u | tr '\n' ' ') "

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  [[ "$PROVIDED" == *" $p "* ]] && continue
  missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages of the viewer (hls.js) and the browser test (playwright-core),
# exactly as locked.
cd ..
for dir in viewer tests/browser; do
  [ -f "$dir/package-lock.json" ] || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
