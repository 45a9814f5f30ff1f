#!/usr/bin/env python3
"""No folder of src/ includes from a folder above it in the layer order.

    scripts/check-layers.py [REPO]

The order is the numbered list of ARCHITECTURE.md's "The layers", lowest
first, one folder of src/ an item. A file belongs to the longest listed
folder its path begins with (src/synth/units/osc/ is synth/units/). Every
include of every file under src/, in quotes or angle brackets, that names a
file under src/ is resolved as the build resolves it: beside the including
file (quotes only), then in src/, src/synth/include/ and
src/clock/linkhost/include/. Exits 1, naming each, on an include from a
folder to one above it, on a file in a folder the list does not place, and
on a listed folder that is not there.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
ITEM = re.compile(r'^\d+\.\s+`([^`]+?)/?`')
SOURCES = ('.h', '.hpp', '.cpp', '.inc', '.ipp')


def layer_order(repo):
    """The folders of the list, lowest first."""
    folders, inside = [], False
    with open(os.path.join(repo, 'ARCHITECTURE.md'), encoding='utf-8') as doc:
        for line in doc:
            if line.startswith('## '):
                inside = line.strip() == '## The layers'
                continue
            m = ITEM.match(line) if inside else None
            if m:
                folders.append(m.group(1).strip('/'))
    return folders


def folder_of(rel, folders):
    best = None
    for f in folders:
        if (rel.startswith(f + '/')) and (best is None or len(f) > len(best)):
            best = f
    return best


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    src = os.path.join(repo, 'src')
    folders = layer_order(repo)
    problems = []
    if not folders:
        print('ARCHITECTURE.md has no numbered list under "## The layers"')
        return 1
    rank = {f: i for i, f in enumerate(folders)}
    for f in folders:
        if not os.path.isdir(os.path.join(src, f)):
            problems.append(f'ARCHITECTURE.md: the layer order names src/{f}/, which is not there')
    search = [src, os.path.join(src, 'synth', 'include'), os.path.join(src, 'clock', 'linkhost', 'include')]
    for top, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, src)
            own = folder_of(rel, folders)
            if own is None:
                problems.append(f'src/{rel}: its folder has no place in the layer order (ARCHITECTURE.md)')
                continue
            with open(path, encoding='utf-8', errors='replace') as text:
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    places = ([top] if m.group(1) == '"' else []) + search
                    found = next((os.path.normpath(os.path.join(p, m.group(2))) for p in places
                                  if os.path.isfile(os.path.join(p, m.group(2)))), None)
                    if found is None or not found.startswith(src + os.sep):
                        continue
                    target = folder_of(os.path.relpath(found, src), folders)
                    if target is not None and rank[target] > rank[own]:
                        problems.append(f'src/{rel}:{number}: includes {os.path.relpath(found, src)}: '
                                        f'{target}/ is above {own}/ in the layer order (ARCHITECTURE.md)')
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
