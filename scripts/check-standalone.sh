#!/usr/bin/env bash
# Every source file compiles on its own: each includes and declares what it
# uses. The unity batches of the real build put several files in one
# translation unit, where a file can lean on what an earlier one of its
# batch included or declared; adding a file then moves the batch boundaries
# and breaks someone else's file. Here each file of the server, iolib, the
# tests and the benchmarks is parsed alone (-fsyntax-only, no object, no
# precompiled header) with the flags of a build whose batches are off, so
# the check costs a parse per file and no link. First, every host, iolib and
# test file keeps its file-local names in a namespace named for the file
# (scripts/check-file-namespaces.py).
#
#   scripts/check-standalone.sh [BUILD-DIR] [JOBS] [PATTERN]
#
# PATTERN (an extended regular expression) checks only the files whose path
# from the top of the tree it matches, for a quick look at a few.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
dir=${1:-build-standalone}
jobs=${2:-$(nproc 2>/dev/null || echo 2)}
only=${3:-}
start=$SECONDS

# The files' file-local names, in a namespace named for the file, are
# checked first: a read of the sources, no compiler.
names=0
python3 scripts/check-file-namespaces.py . || names=1

# A configure only: nothing is built in this tree.
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCORV_UNITY_BUILD=OFF -DCORV_UNITY_TESTS=OFF -DCORV_TEST_PCH=OFF >"$dir/standalone-configure.log" 2>&1 || {
  cat "$dir/standalone-configure.log"; exit 1; }

list=$(mktemp)
failed=$(mktemp -d)
trap 'rm -rf "$list" "$failed"' EXIT

# One line per file of ours: its directory, then its compile command with
# -fsyntax-only in place of the object it would write. Third-party sources
# (JUCE's modules) and the build's own stubs are not ours to check.
python3 - "$dir/compile_commands.json" "$PWD" "$only" >"$list" <<'EOF'
import json, os, re, shlex, sys
entries = json.load(open(sys.argv[1]))
# Compared resolved: a tree configured through a symbolic link names its
# files by the link.
root = os.path.realpath(sys.argv[2]).rstrip('/') + '/'
only = re.compile(sys.argv[3]) if sys.argv[3] else None
seen = set()
for e in entries:
    f = os.path.realpath(e['file'])
    if not f.startswith(root):
        continue
    rel = f[len(root):]
    if rel.split('/')[0] not in ('src', 'iolib', 'tests', 'bench') or f in seen:
        continue
    if only and not only.search(rel):
        continue
    seen.add(f)
    args = shlex.split(e['command'])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == '-o':
            skip = True
            continue
        if a == '-c':
            continue
        out.append(a)
    out.insert(1, '-fsyntax-only')
    print(e['directory'] + '\t' + rel + '\t' + shlex.join(out))
EOF

count=$(wc -l <"$list")
# A pattern that matches nothing checks nothing; a whole tree with no file
# of ours is a check gone wrong, not a pass.
if [ "$count" -eq 0 ] && [ -z "$only" ]; then
  echo "standalone: $dir/compile_commands.json lists no file under $PWD"
  exit 1
fi
# Each failure leaves the compiler's words in a file named for the source.
export failed
tr '\n' '\0' <"$list" | xargs -0 -P "$jobs" -n 1 bash -c '
  IFS=$'"'"'\t'"'"' read -r d rel cmd <<<"$1"
  if ! out=$(cd "$d" && eval "$cmd" 2>&1); then
    printf "%s\n" "$out" >"$failed/$(printf %s "$rel" | tr / _)"
    echo "does not compile alone: $rel"
  fi
' _ || true

bad=$(find "$failed" -type f | wc -l)
if [ "$names" -ne 0 ]; then
  echo "standalone: files keep file-local names outside the namespace named for the file (above)"
fi
if [ "$bad" -gt 0 ]; then
  for f in "$failed"/*; do head -n 20 "$f"; done
  echo "standalone: $bad of $count files do not compile on their own ($((SECONDS - start)) s)"
  exit 1
fi
echo "standalone: all $count files compile on their own ($((SECONDS - start)) s)"
exit "$names"
