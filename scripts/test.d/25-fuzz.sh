#!/bin/bash
# Each libFuzzer target (SDP classification, configuration loading, the RTP
# receive path, an RTSP connection's interleaved bytes, a camera's answers,
# the clip's timestamp rewriter) for 40 s; see scripts/fuzz.sh to run them
# longer.
set -euo pipefail
exec "$(dirname "$0")/../fuzz.sh" 40
