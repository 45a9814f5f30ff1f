#!/usr/bin/env bash
# The synth-definition reader (libFuzzer, ASan, UBSan), over seeds that its
# build writes: one well-formed file per version.
#
#   scripts/fuzz-graphdef.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
EXTRA_TARGETS=(graphdef_seed_corpus)
FUZZ_ARGS=(-dict="$ROOT/fuzz/graphdef.dict")
fuzz_main graphdef_reader_fuzz "$OUT/graphdef-seeds" "$@"
