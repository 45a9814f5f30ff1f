#!/usr/bin/env bash
# Builds the OSC command-path fuzzer with clang++ (libFuzzer, ASan, UBSan)
# and runs it over the seeds in fuzz/osc-seeds/.
#
#   scripts/fuzz-osc.sh [seconds] [extra libFuzzer arguments...]
#
# seconds defaults to 300. FUZZ_OUT selects the build and corpus folder
# (default build-fuzz/ in the project root); CXX_FUZZ the compiler. Objects
# go through ccache when it is installed, so a second run rebuilds little.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/fuzz-common.sh"
BUDGET="${1:-300}"
[[ $# -gt 0 ]] && shift
LAUNCH=()
command -v ccache >/dev/null && LAUNCH=(ccache)

# The host's Link interface scan comes before the library's own.
INCLUDES=(-I"$ROOT/src/native/linkhost/include" -I"$ROOT/src/synth/include" -I"$ROOT/src/synth/common" -I"$ROOT/src/synth/server"
          -I"$ROOT/src/synth/plugins" -I"$ROOT/src" -I"$ROOT/src/native" -I"$ROOT/iolib"
          -I"$ROOT/tests/support")
FLAGS=(-std=c++20 -g -O1 -Wall -Wextra -Wno-unused-parameter -ffp-contract=off -pthread
       -DCORV_GIT_REV=\"fuzz\" -DLINK_PLATFORM_UNIX=1 -DLINK_PLATFORM_LINUX=1 $(pkg-config --cflags sndfile))
SAN=(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)

OBJ="$OUT/osc-obj"
mkdir -p "$OBJ" "$OUT/osc-corpus"
# Objects of sources that no longer exist must not reach the link.
rm -f "$OBJ"/*.o

# The synthesis core and the engine host without its device and transport
# glue: what runs between the inbound ring and the outbound one.
mapfile -t SOURCES < <(cd "$ROOT" && ls src/synth/*/*.cpp src/synth/plugins/*/*.cpp src/*.cpp src/lanes/*.cpp src/scheduler/*.cpp \
                                      src/workers/*.cpp src/native/LinkSession.cpp src/native/linkhost/*.cpp src/native/linkaudio/*.cpp \
                                      src/native/LinkAudioBridge.cpp src/native/LinkAudioInputRenderer.cpp \
                                      src/native/MidiTimelines.cpp tests/support/QXgfWriter.cpp fuzz/osc_ingress_fuzz.cpp)
printf '%s\n' "${SOURCES[@]}" | xargs -P "${FUZZ_JOBS:-2}" -I{} sh -c \
    '"$0" "$@" -c "'"$ROOT"'/{}" -o "'"$OBJ"'/$(echo {} | tr / _).o"' \
    "${LAUNCH[@]}" "$CXX_FUZZ" "${FLAGS[@]}" "${SAN[@]}" "${INCLUDES[@]}"

"$CXX_FUZZ" -fsanitize=fuzzer,address,undefined "$OBJ"/*.o -o "$OUT/osc_ingress_fuzz" \
    $(pkg-config --libs sndfile fftw3f) -pthread -ldl -lrt -latomic

# Seeds kept in the repository, and whatever earlier runs found.
cp -n "$ROOT"/fuzz/osc-seeds/* "$OUT/osc-corpus/" 2>/dev/null || true

cd "$OUT"
exec "$OUT/osc_ingress_fuzz" -artifact_prefix="$OUT/osc-" -max_total_time="$BUDGET" -max_len=8192 \
    -dict="$ROOT/fuzz/osc.dict" -print_final_stats=1 -rss_limit_mb=4096 "$@" "$OUT/osc-corpus"
