#!/usr/bin/env bash
# The file-root judge and the definition loader's pattern walk (libFuzzer,
# ASan, UBSan), over fuzz/path-seeds/.
#
#   scripts/fuzz-paths.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
FUZZ_ARGS=(-max_len=512 -dict="$ROOT/fuzz/paths.dict")
fuzz_main file_paths_fuzz "$ROOT/fuzz/path-seeds" "$@"
