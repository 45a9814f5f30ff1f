#!/usr/bin/env python3
"""Source files keep their file-local names in a namespace named for the file.

    scripts/check-file-namespaces.py [REPO]

The libraries compile in unity batches of several .cpp files, and a test
program is one unity file of many test files, so two files that define the
same name in a bare anonymous namespace fail to compile, depending on which
files share a batch. Lists every file with an anonymous namespace at file
scope, outside any named one, and exits 1 if there is one. The files read
are the host's (every .cpp under src/ but synth/, layout/ and app/main.cpp,
the binary's one source, which shares no batch), iolib/*.cpp and
tests/**/*_test.cpp. Comments, strings and raw strings are read past.
"""
import os
import re
import sys


def code_of(text):
    """The text with comments and literals blanked, same length."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, min(b, n)):
            if out[k] != '\n':
                out[k] = ' '

    while i < n:
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
        else:
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:i + 20]) if text[i] == 'R' and (
                i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')) else None
            if m:
                end = ')' + m.group(1) + '"'
                j = text.find(end, i + m.end())
                j = n if j < 0 else j + len(end)
            elif text[i] == '"' or (text[i] == "'" and not (i > 0 and text[i - 1].isalnum())):
                j = i + 1
                while j < n and text[j] != text[i]:
                    j += 2 if text[j] == '\\' else 1
                j += 1
            else:
                i += 1
                continue
        blank(i, j)
        i = j
    return ''.join(out)


def bare_anonymous_lines(text):
    code = code_of(text)
    lines, depth, stmt = [], 0, 0
    for i, c in enumerate(code):
        if c == '{':
            if depth == 0 and re.search(r'(^|\s)namespace\s*$', code[stmt:i]):
                lines.append(code.count('\n', 0, i) + 1)
            depth += 1
        elif c == '}':
            depth -= 1
            if depth == 0:
                stmt = i + 1
        elif c == ';' and depth == 0:
            stmt = i + 1
    return lines


# Under src/, what is not the host's: the synthesis core and the segment's
# layout, and the binary's one source.
NOT_HOST_DIRS = ('src/synth/', 'src/layout/')
NOT_HOST_FILES = ('src/app/main.cpp',)


def checked_files(repo):
    """Paths, from the top of the tree, of the files the rule holds for."""
    def walk(top, keep):
        for root, dirs, files in os.walk(os.path.join(repo, top)):
            dirs.sort()
            for f in sorted(files):
                rel = os.path.relpath(os.path.join(root, f), repo).replace(os.sep, '/')
                if keep(rel):
                    yield rel

    yield from walk('src', lambda rel: rel.endswith('.cpp') and not rel.startswith(NOT_HOST_DIRS)
                    and rel not in NOT_HOST_FILES)
    iolib = os.path.join(repo, 'iolib')
    if os.path.isdir(iolib):
        for f in sorted(os.listdir(iolib)):
            if f.endswith('.cpp') and os.path.isfile(os.path.join(iolib, f)):
                yield 'iolib/' + f
    yield from walk('tests', lambda rel: rel.endswith('_test.cpp'))


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    bad = 0
    for rel in checked_files(repo):
        for line in bare_anonymous_lines(open(os.path.join(repo, rel), encoding='utf-8').read()):
            print('%s:%d: a file-scope anonymous namespace outside the one named for the file' % (rel, line))
            bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
