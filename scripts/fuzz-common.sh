# Sourced by the fuzz scripts: builds one fuzzer of fuzz/clang/ and runs it
# for a time with a random seed, over the kept seeds and what earlier runs
# found.
#
#   fuzz_main PROGRAM SEEDS-FOLDER [seconds] [extra libFuzzer arguments...]
#
# The calling script puts its own fixed arguments in FUZZ_ARGS and its
# build's further targets in EXTRA_TARGETS.
# seconds defaults to 300. FUZZ_OUT selects the build and corpus folder
# (default build-fuzz/ in the project root), CXX_FUZZ the compiler,
# FUZZ_JOBS the build's parallel jobs. A crash leaves its input in FUZZ_OUT
# as PROGRAM-crash-*; once the fault is fixed, that file joins the kept seeds
# in fuzz/, where every CTest run replays it.
ROOT="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd -P)"
OUT="${FUZZ_OUT:-$ROOT/build-fuzz}"
CXX_FUZZ="${CXX_FUZZ:-clang++}"
FUZZ_ARGS=()
EXTRA_TARGETS=()

fuzz_main() {
    local program=$1 seeds=$2 budget=${3:-300}
    shift 2
    [[ $# -gt 0 ]] && shift
    cmake -S "$ROOT/fuzz/clang" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER="$CXX_FUZZ" >/dev/null
    cmake --build "$OUT" -j "${FUZZ_JOBS:-2}" --target "$program" "${EXTRA_TARGETS[@]}"
    mkdir -p "$OUT/$program-corpus"
    cd "$OUT"
    # -len_control=0: inputs may grow to -max_len at once, as the lying sizes
    # and long argument lists that find faults here are long.
    exec "$OUT/$program" -artifact_prefix="$OUT/$program-" -max_total_time="$budget" -print_final_stats=1 -len_control=0 \
        "${FUZZ_ARGS[@]}" "$@" "$OUT/$program-corpus" "$seeds"
}
