#!/usr/bin/env bash
# The TCP and Unix stream transports' length-prefix framer (libFuzzer, ASan,
# UBSan), over fuzz/stream-seeds/.
#
#   scripts/fuzz-stream-framer.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
fuzz_main stream_framer_fuzz "$ROOT/fuzz/stream-seeds" "$@"
