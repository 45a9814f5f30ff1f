#!/usr/bin/env bash
# The Link Audio state machine under arbitrary events (libFuzzer, ASan,
# UBSan), over fuzz/linkaudio-core-seeds/.
#
#   scripts/fuzz-linkaudio-core.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
fuzz_main linkaudio_core_fuzz "$ROOT/fuzz/linkaudio-core-seeds" "$@"
