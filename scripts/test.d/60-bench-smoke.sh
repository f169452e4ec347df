#!/bin/bash
# Smoke run of the relay benchmark: two cameras, a short window. Checks only
# that it completes and prints its table; its figures are not judged here.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bench/run.sh --build-dir build --n 2 --window 3 --warmup 1 --down 1 --return-timeout 40 --frames 2 | tee "$out"
grep -q '^| vidstow, one process ' "$out"
grep -q '^| ffmpeg -c copy, process/camera ' "$out"
grep -q '^| gst-launch-1.0, process/camera ' "$out"
grep -q '^| vidstow / ffmpeg ' "$out"
echo "bench smoke: table printed"
