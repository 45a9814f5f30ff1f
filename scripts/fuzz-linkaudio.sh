#!/usr/bin/env bash
# Builds the Link Audio datagram parser's fuzzer with clang++ (libFuzzer,
# ASan, UBSan) and runs it.
#
#   scripts/fuzz-linkaudio.sh [seconds] [extra libFuzzer arguments...]
#
# seconds defaults to 300. FUZZ_OUT selects the build and corpus folder
# (default build-fuzz/ in the project root); CXX_FUZZ the compiler.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
BUDGET="${1:-300}"
[[ $# -gt 0 ]] && shift

mkdir -p "$OUT/linkaudio-corpus"
"$CXX_FUZZ" "${FUZZ_FLAGS[@]}" \
    -I"$ROOT/src/native" "$ROOT/fuzz/linkaudio_wire_fuzz.cpp" "$ROOT/src/native/linkaudio/LinkAudioWire.cpp" \
    -o "$OUT/linkaudio_wire_fuzz"
# Seeds: a request, a stereo audio buffer and an announcement.
printf 'chnnlsv\001\004\005\000\000\021\022\023\024\025\026\027\030chid\000\000\000\010\301\302\303\304\305\306\307\310' \
    >"$OUT/linkaudio-corpus/request"
printf 'chnnlsv\001\006\000\000\000\021\022\023\024\025\026\027\030\301\302\303\304\305\306\307\310QRSTUVWX\000\000\000\001\000\000\000\000\000\000\000\007\000\002\000\000\000\000\000\026\343\140\000\000\000\000\000\007\241\040\001\000\000\273\200\002\000\010\000\001\377\377\022\064\200\000' \
    >"$OUT/linkaudio-corpus/audio"
printf 'chnnlsv\001\001\005\000\000\021\022\023\024\025\026\027\030sess\000\000\000\010QRSTUVWX__pi\000\000\000\006\000\000\000\002Abauca\000\000\000\024\000\000\000\001\000\000\000\004Main\301\302\303\304\305\306\307\310__ht\000\000\000\010\001\002\003\004\005\006\007\010' \
    >"$OUT/linkaudio-corpus/announcement"

cd "$OUT"
exec "$OUT/linkaudio_wire_fuzz" -artifact_prefix="$OUT/" -max_total_time="$BUDGET" -print_final_stats=1 "$@" \
    "$OUT/linkaudio-corpus"
