#!/usr/bin/env bash
# The gateway's command surfaces ("/corvantine/", "/clock/", "/midi/",
# "/gamepad/", "/osc/") behind the engine's door and the audio side's routing
# (libFuzzer, ASan, UBSan), over the seeds in fuzz/gateway-seeds/.
#
#   scripts/fuzz-gateway.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
FUZZ_ARGS=(-max_len=8192 -dict="$ROOT/fuzz/osc.dict" -rss_limit_mb=2048)
fuzz_main gateway_fuzz "$ROOT/fuzz/gateway-seeds" "$@"
