#!/usr/bin/env bash
# Builds the synth-definition reader fuzzer with clang++ (libFuzzer, ASan,
# UBSan) and runs it.
#
#   scripts/fuzz-graphdef.sh [seconds] [extra libFuzzer arguments...]
#
# seconds defaults to 300. FUZZ_OUT selects the build and corpus folder
# (default build-fuzz/ in the project root); CXX_FUZZ the compiler.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
BUDGET="${1:-300}"
[[ $# -gt 0 ]] && shift

INCLUDES=(-I"$ROOT/src/synth/include" -I"$ROOT/src/synth/common" -I"$ROOT/src/synth/server"
          -I"$ROOT/src/synth/plugins" -I"$ROOT/src" -I"$ROOT/tests/support")
FLAGS=(-std=c++20 -g -O1 -Wall -Wextra -ffp-contract=off)

mkdir -p "$OUT/corpus"

"$CXX_FUZZ" "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${INCLUDES[@]}" \
    "$ROOT/fuzz/graphdef_reader_fuzz.cpp" \
    "$ROOT/src/synth/server/QX_GraphDefReader.cpp" \
    "$ROOT/src/synth/server/QX_WireColouring.cpp" \
    -o "$OUT/graphdef_reader_fuzz"

"$CXX_FUZZ" "${FLAGS[@]}" "${INCLUDES[@]}" \
    "$ROOT/fuzz/graphdef_seeds.cpp" "$ROOT/tests/support/QXgfWriter.cpp" \
    -o "$OUT/graphdef_seeds"
"$OUT/graphdef_seeds" "$OUT/corpus"

# Crash reproducers and job logs land in the build folder, not the caller's.
cd "$OUT"
exec "$OUT/graphdef_reader_fuzz" -artifact_prefix="$OUT/" -max_total_time="$BUDGET" -dict="$ROOT/fuzz/graphdef.dict" \
    -print_final_stats=1 "$@" "$OUT/corpus"
