#!/bin/bash
# Valgrind memcheck over a relay that is lost, comes back and is stopped.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/valgrind.sh build
