#!/usr/bin/env bash
# The Link Audio datagram parser (libFuzzer, ASan, UBSan), over a request,
# a stereo audio buffer and an announcement in fuzz/linkaudio-seeds/.
#
#   scripts/fuzz-linkaudio.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
fuzz_main linkaudio_wire_fuzz "$ROOT/fuzz/linkaudio-seeds" "$@"
