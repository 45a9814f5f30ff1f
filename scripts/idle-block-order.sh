#!/usr/bin/env bash
# Writes cmake/idle-block.order: the functions an idle headless block runs,
# which the server's link places next to each other.
#
# Each block follows a sleep, and on a virtual machine the block then finds
# its code cold: what it pays is one fetch per stretch of code lines, so
# fifty functions spread over two dozen pages cost far more than the same
# code packed into four. The list comes from a real server: its render
# thread is counted under callgrind for some seconds of idle blocks, and
# every function of the program that ran there goes into the list, the most
# run first. Run it again after the block's code has changed much; a name
# that no longer exists is passed over by the link, and `--check` says how
# many of the listed names the program still has.
#
#   scripts/idle-block-order.sh [BUILD-DIR]          (default: build)
#   scripts/idle-block-order.sh --check PROGRAM      (exit 1 when most are gone)
set -euo pipefail
# Paths given are the caller's, resolved before the script moves to the top
# of the tree; the build defaults to the tree's own.
if [ "${1:-}" = --check ]; then set -- --check "$(realpath "$2")"
elif [ -n "${1:-}" ]; then set -- "$(realpath "$1")"; fi
cd "$(dirname "$(readlink -f "$0")")/.."
ORDER=cmake/idle-block.order

if [ "${1:-}" = --check ]; then
  program=$2
  listed=$(grep -cv '^#' "$ORDER")
  present=$(nm "$program" | awk '$2 ~ /^[tTwW]$/ { print $3 }' | sort -u |
    comm -12 - <(grep -v '^#' "$ORDER" | sort -u) | wc -l)
  echo "$present of the $listed functions in $ORDER are in $program"
  # A rename or two is no loss; most of the list gone means it is stale.
  [ $((present * 2)) -ge "$listed" ]
  exit
fi

BUILD=${1:-$PWD/build}
command -v valgrind >/dev/null || { echo "needs valgrind (and callgrind_annotate)" >&2; exit 2; }
[ -x "$BUILD/corvantine" ] || { echo "no $BUILD/corvantine: build it first" >&2; exit 2; }

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/xdg"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work" && XDG_RUNTIME_DIR="$work/xdg" exec valgrind --tool=callgrind --separate-threads=yes \
  --instr-atstart=no --demangle=no "$BUILD/corvantine" -u "$port" --headless -z 64 \
  >"$work/server.log" 2>&1) &
pid=$!
# Boot under the emulating core takes seconds; the counting starts after it
# and the first counted blocks (which warm the tool's own caches) are dropped.
sleep 15
callgrind_control -i on "$pid" >/dev/null 2>&1
sleep 3
callgrind_control -z "$pid" >/dev/null 2>&1
sleep 10
callgrind_control -d "$pid" >/dev/null 2>&1
sleep 2
kill -INT "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

# The render thread is the one that ran the block's entry point.
dump=$(grep -l '^fn=.*HeadlessDriver12processBlock' "$work"/callgrind.out.*.1-* | head -n1)
[ -n "$dump" ] || { echo "no dump holds the render thread" >&2; exit 1; }
{
  echo "# Functions of an idle headless block, the most run first; written by"
  echo "# scripts/idle-block-order.sh, read by the server's link."
  callgrind_annotate --threshold=100 --inclusive=no "$dump" |
    awk '/\[.*\/corvantine\]$/ { sub(/^ *[0-9,]+ \( *[0-9.]+%\) +[^:]*:/, ""); sub(/ \[.*$/, ""); sub(/'"'"'[0-9]+$/, ""); print }' |
    awk '!seen[$0]++'
} >"$ORDER"
echo "wrote $ORDER ($(grep -cv '^#' "$ORDER") functions)"
