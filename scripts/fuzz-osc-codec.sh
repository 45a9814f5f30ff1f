#!/usr/bin/env bash
# The I/O library's OSC codec (libFuzzer, ASan, UBSan); the command path's
# seeds serve as its seeds too.
#
#   scripts/fuzz-osc-codec.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
FUZZ_ARGS=(-dict="$ROOT/fuzz/osc.dict")
fuzz_main osc_codec_fuzz "$ROOT/fuzz/osc-seeds" "$@"
