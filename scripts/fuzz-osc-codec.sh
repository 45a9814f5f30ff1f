#!/usr/bin/env bash
# Builds the I/O library's OSC codec fuzzer with clang++ (libFuzzer, ASan,
# UBSan) and runs it.
#
#   scripts/fuzz-osc-codec.sh [seconds] [extra libFuzzer arguments...]
#
# seconds defaults to 300. FUZZ_OUT selects the build and corpus folder
# (default build-fuzz/ in the project root); CXX_FUZZ the compiler. The
# command-path seeds serve as its seeds too.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
BUDGET="${1:-300}"
[[ $# -gt 0 ]] && shift

mkdir -p "$OUT/osc-codec-corpus"
"$CXX_FUZZ" "${FUZZ_FLAGS[@]}" \
    -I"$ROOT/iolib" "$ROOT/fuzz/osc_codec_fuzz.cpp" "$ROOT/iolib/osc_codec.cpp" "$ROOT/iolib/cv_osc_support.cpp" \
    -o "$OUT/osc_codec_fuzz"
cp -n "$ROOT"/fuzz/osc-seeds/* "$OUT/osc-codec-corpus/" 2>/dev/null || true

cd "$OUT"
exec "$OUT/osc_codec_fuzz" -artifact_prefix="$OUT/" -max_total_time="$BUDGET" -dict="$ROOT/fuzz/osc.dict" \
    -print_final_stats=1 "$@" "$OUT/osc-codec-corpus"
