#!/usr/bin/env bash
# One deterministic run of a built fuzzer, as CTest runs it: every kept seed,
# then a fixed number of mutations from a fixed random seed, so that the
# result depends on the code alone. Each run works in a folder of its own
# next to the program, so that two test runs at once on one build do not
# share one; a passing run removes it, a failing one keeps it and names it,
# with a crash's input there as crash-*.
#
#   scripts/fuzz-ci.sh PROGRAM SEEDS-FOLDER RUNS [libFuzzer arguments...]
set -euo pipefail

PROGRAM=$(realpath "$1") SEEDS=$(realpath "$2") RUNS=$3
shift 3
WORK=$(mktemp -d "$(dirname "$PROGRAM")/ci-$(basename "$PROGRAM").XXXXXX")
mkdir -p "$WORK/corpus"
cd "$WORK"
# One input that takes seconds is a fault as much as a crash is.
rc=0
"$PROGRAM" -seed=1 -runs="$RUNS" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$WORK/" "$@" "$WORK/corpus" "$SEEDS" || rc=$?
cd /
if [ "$rc" -eq 0 ]; then
  rm -rf "$WORK"
else
  echo "fuzz-ci: the run failed ($rc); its inputs and findings are kept in $WORK" >&2
fi
exit "$rc"
