#!/bin/bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each for
# the given number of seconds (default 60), starting from the seed corpus in
# fuzz/corpus/<target> and keeping what it finds in build-fuzz/corpus/<target>.
#   scripts/fuzz.sh [seconds] [target...]     targets: sdp config rtp interleaved answer retime
# A crash leaves build-fuzz/crash-* and fails; its report is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(sdp config rtp interleaved answer retime)

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDSTOW_FUZZ=ON \
  -DVIDSTOW_TOOLS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j2 $(printf -- '--target fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS="halt_on_error=1:print_stacktrace=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp"
status=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  echo "=== fuzz_$t for ${seconds}s"
  # stderr of the code under test (refused configurations) is closed; a crash
  # is run again below with it open.
  if build-fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -artifact_prefix=build-fuzz/ -print_final_stats=1 "$work" "fuzz/corpus/$t" 2>&1 |
    tee "build-fuzz/fuzz_$t.log" | grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done|INFO: seed corpus)'; then
    :
  fi
  if ! grep -q '^Done ' "build-fuzz/fuzz_$t.log"; then
    status=1
    tail -n 20 "build-fuzz/fuzz_$t.log"
    for crash in build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* build-fuzz/oom-*; do
      [ -e "$crash" ] || continue
      echo "--- $crash"
      build-fuzz/fuzz/fuzz_$t "$crash" 2>&1 | tail -n 40 || true
    done
  fi
done
exit $status
