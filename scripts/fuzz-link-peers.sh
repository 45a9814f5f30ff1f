#!/usr/bin/env bash
# The Link discovery tap's peer table under arbitrary discovery datagrams
# and own messages (libFuzzer, ASan, UBSan), over fuzz/link-peers-seeds/.
#
#   scripts/fuzz-link-peers.sh [seconds] [extra libFuzzer arguments...]
#
# See scripts/fuzz-common.sh for the folders and the compiler.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
fuzz_main link_peers_fuzz "$ROOT/fuzz/link-peers-seeds" "$@"
