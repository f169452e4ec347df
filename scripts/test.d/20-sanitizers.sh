#!/bin/bash
# Builds the service, its test camera and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan) and runs the whole CTest suite
# under them. Any report fails the stage: errors halt the process, leaks make
# it exit non-zero, and the tests check the exit status of the service.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# Full unwinding on malloc: GLib and GStreamer are built without frame
# pointers, and the suppressions in tests/sanitizers/lsan.supp match on
# functions deep in a stack.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:print_stacktrace=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
# Everything runs a few times slower: stretch the tests' deadlines.
export VIDSTOW_TEST_TIME_SCALE=3

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDSTOW_SANITIZE=ON >/dev/null
cmake --build build-asan -j2
cd build-asan
# The tests mostly wait on real time (cameras, segments, reconnects): four at
# once keep two cores about half busy.
ctest --output-on-failure -j4 --timeout 600
