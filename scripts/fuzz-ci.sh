#!/usr/bin/env bash
# One deterministic run of a built fuzzer, as CTest runs it: every kept seed,
# then a fixed number of mutations from a fixed random seed, so that the
# result depends on the code alone. What the run finds stays in a scratch
# folder next to the program, emptied at each start; a crash leaves its
# input there as crash-*.
#
#   scripts/fuzz-ci.sh PROGRAM SEEDS-FOLDER RUNS [libFuzzer arguments...]
set -euo pipefail

PROGRAM=$(realpath "$1") SEEDS=$(realpath "$2") RUNS=$3
shift 3
WORK="$(dirname "$PROGRAM")/ci-$(basename "$PROGRAM")"
rm -rf "$WORK"
mkdir -p "$WORK/corpus"
cd "$WORK"
# One input that takes seconds is a fault as much as a crash is.
exec "$PROGRAM" -seed=1 -runs="$RUNS" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$WORK/" "$@" "$WORK/corpus" "$SEEDS"
