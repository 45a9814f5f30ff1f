#!/usr/bin/env bash
# The shared-memory peer plane's command-ring drain and reply writer
# (libFuzzer, ASan, UBSan), over fuzz/shm-seeds/.
#
#   scripts/fuzz-shm-plane.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
fuzz_main shm_plane_fuzz "$ROOT/fuzz/shm-seeds" "$@"
