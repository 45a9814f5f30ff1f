#!/usr/bin/env python3
"""Test files keep their file-local names in a namespace named for the file.

    scripts/check-file-namespaces.py [REPO]

A test program is one unity file of many test files, so two of them that
define the same name in a bare anonymous namespace fail to compile, depending
on which files share a program. Lists every tests/**/*_test.cpp with an
anonymous namespace at file scope, outside any named one, and exits 1 if
there is one. Comments, strings and raw strings are read past.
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


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    bad = 0
    for root, dirs, files in os.walk(os.path.join(repo, 'tests')):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith('_test.cpp'):
                continue
            path = os.path.join(root, f)
            for line in bare_anonymous_lines(open(path, encoding='utf-8').read()):
                print('%s:%d: a file-scope anonymous namespace outside the one named for the file'
                      % (os.path.relpath(path, repo), line))
                bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
