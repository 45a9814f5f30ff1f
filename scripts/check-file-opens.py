#!/usr/bin/env python3
"""Files are opened by name only where a client's path cannot reach.

    scripts/check-file-opens.py [REPO]

A client's path is opened only through the file-root judge's openers,
which take a QX_JudgedPath (src/synth/server/QX_FileAccess.h): an opener
handed the client's text does not compile, and libsndfile's open by name
does not compile in the server's code at all (cmake/NoSoundFileOpenByName.h).
What neither catches is a new file that opens a path with the system's or
the standard library's own calls. This reads every file under src/, with
comments and literals blanked, and exits 1 naming each such call in a file
outside the list below, where each file says what it opens.

The calls: open (with O_ flags), openat, openat2, open64, creat, fopen,
freopen, fdopen, opendir, fdopendir, sf_open_fd, sf_open_virtual, a
std::fstream of any kind and a directory iterator.
"""
import importlib.util
import os
import re
import sys

# Each file that may open by name, and what it opens.
ALLOWED = {
    'synth/server/QX_FileAccess.cpp': 'the judge itself: the roots and the folders beneath them',
    'synth/server/QX_SndFileOpen.cpp': 'the sound files of judged paths',
    'synth/server/QX_Filesystem.cpp': 'the folders of a judged pattern, each judged as it is read',
    'synth/server/QX_GraphDefLib.cpp': 'judged definition files and the walk of a judged folder',
    'layout/CorvShm.cpp': 'the process\'s own lock file and /proc/locks',
    'app/main.cpp': '/dev/null, while the device list is read',
    'transport/HostLookup.cpp': 'the hosts file',
    'engine/CorvantineEngine_Piano.cpp': 'the piano table the command line names',
    'devices/JackServerSocket.cpp': '/proc/<pid>/stat of the JACK server process it saw listening',
}

CALLS = re.compile(
    r'(?<![\w.>:])(?:::|std::)?(openat2|openat|open64|creat|fopen|freopen|fdopen|fdopendir|opendir|'
    r'sf_open_fd|sf_open_virtual)\s*\('
    r'|\bstd::(?:basic_)?[io]?fstream\b'
    r'|\b(?:recursive_)?directory_iterator\b'
    r'|\bSYS_open\w*')
# open( itself names members too (a device's, the boot queue's): the
# system's takes O_ flags.
OPEN = re.compile(r'(?<![\w.>:])(?:::)?open\s*\(([^;{]*)')


def code_of_loader(repo):
    found = importlib.util.spec_from_file_location('file_namespaces',
                                                   os.path.join(repo, 'scripts', 'check-file-namespaces.py'))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.code_of


def main():
    repo = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
    src = os.path.join(repo, 'src')
    code_of = code_of_loader(repo)
    problems = []
    for top, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(('.h', '.hpp', '.cpp', '.inc', '.ipp')):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, src)
            # Link's own interface scan, as the host builds it.
            if rel.startswith('clock/linkhost/include/') or rel in ALLOWED:
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                code = code_of(f.read())
            found = [m.start() for m in CALLS.finditer(code)]
            found += [m.start() for m in OPEN.finditer(code) if re.search(r'\bO_[A-Z]', m.group(1))]
            for at in sorted(found):
                line = code.count('\n', 0, at) + 1
                problems.append(f'src/{rel}:{line}: opens a file by name: a client\'s path goes through the '
                                f'judge\'s openers (QX_FileAccess.h); a path of the process\'s own is listed, '
                                f'with what it is, in scripts/check-file-opens.py')
    for p in problems:
        print(p)
    missing = [f for f in ALLOWED if not os.path.isfile(os.path.join(src, f))]
    for f in missing:
        print(f'scripts/check-file-opens.py: src/{f} is listed but not there')
    return 1 if problems or missing else 0


if __name__ == '__main__':
    sys.exit(main())
