#!/bin/bash
# Installs what is missing, builds, and runs the whole test suite: the CTest
# suite, then every extra stage in scripts/test.d in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j4 --timeout 300)
echo "=== build and CTest suite took $SECONDS s"
shopt -s nullglob
for stage in scripts/test.d/*.sh; do
  echo "=== ${stage##*/}"
  started=$SECONDS
  bash "$stage"
  echo "=== ${stage##*/} took $((SECONDS - started)) s"
done
