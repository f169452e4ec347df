#!/bin/bash
# Web server benchmark (bench/web_bench.py --help): 200 low-latency viewers of
# one camera, and static segment serving against nginx. Builds vidstow and
# its test camera when needed.
#
#   bench/web.sh                        # 200 viewers, 30 s, then vidstow vs nginx
#   bench/web.sh --viewers 50 --window 10 --no-static
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target vidstow vidstow-testcam vidstow-web-viewers >/dev/null
exec python3 bench/web_bench.py --build-dir build "$@"
