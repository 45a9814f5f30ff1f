#!/usr/bin/env bash
# The render's fast forms against their plain twins over generated command
# programs (libFuzzer, ASan, UBSan), over fuzz/render-seeds/.
#
#   scripts/fuzz-render-forms.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
FUZZ_ARGS=(-max_len=4096)
fuzz_main render_forms_fuzz "$ROOT/fuzz/render-seeds" "$@"
