#!/bin/bash
# A short soak: three camera groups lose their camera and get it back six
# times; fails if vidstow's descriptors or threads grow (scripts/soak.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/soak.sh -q -c 6 -k 3 -b build
