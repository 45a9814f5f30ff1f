# Sourced by the fuzz scripts: the project root, the build and corpus folder
# (FUZZ_OUT, default build-fuzz/ in the project root) and the compiler
# (CXX_FUZZ, default clang++).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${FUZZ_OUT:-$ROOT/build-fuzz}"
CXX_FUZZ="${CXX_FUZZ:-clang++}"
# Flags of every fuzzer program that is built in one step.
FUZZ_FLAGS=(-std=c++20 -g -O1 -Wall -Wextra -ffp-contract=off
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
