#!/usr/bin/env python3
"""Files are opened by name only where a client's path cannot reach.

    scripts/check-file-opens.py BUILD-DIR             the server's objects
    scripts/check-file-opens.py BUILD-DIR --fixture   the fixture must be named, then the server

A client's path is opened only through the file-root judge's openers,
which take a QX_JudgedPath (src/synth/server/QX_FileAccess.h): an opener
handed the client's text does not compile, and libsndfile's open by name
does not compile in any target linked into the server
(cmake/NoSoundFileOpenByName.h). What neither can see is code that opens,
probes or changes a file by name with the system's, the standard library's
or JUCE's own calls, however it is spelled. This reads the built objects
instead of the text: every object linked into the server (found from the
server's link in build.ninja) may reference one of the calls below only
when its source file is listed, with what it opens and the calls it may
use, in cmake/FileOpeners.txt. The listed files compile alone, outside
the unity batches, so their objects are theirs; a batch that references a
call is compiled again file by file, to name the file.

With --fixture it first reads the objects of tests/tools/file_roads/ (one
file per way around the judge, each naming its way in its first line) and
fails unless it names every one of them with its call; then it checks that
every target linked into the server compiles with the poison header forced
in, and that the header refuses libsndfile's open by name there.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# Calls that open, make, change, probe or run a file by its name, as `nm -C`
# shows them. C library names match whole, with a "64" or fortified form.
C_CALLS = '''open openat openat2 creat fopen freopen opendir scandir scandirat glob nftw ftw
    stat lstat fstatat statx statfs statvfs __xstat __lxstat __fxstatat truncate
    rename renameat renameat2 unlink unlinkat remove rmdir mkdir mkdirat mkfifo mkfifoat mknod mknodat
    link linkat symlink symlinkat readlink readlinkat realpath canonicalize_file_name
    access faccessat euidaccess eaccess chmod fchmodat chown lchown fchownat utime utimes lutimes
    utimensat futimesat chdir chroot name_to_handle_at open_by_handle_at inotify_add_watch
    mkstemp mkostemp mkdtemp shm_open shm_unlink syscall dlopen dlmopen
    execv execve execvp execvpe execl execlp execle posix_spawn posix_spawnp system popen
    sf_open sf_wchar_open sf_open_fd sf_open_virtual'''.split()
C_CALL = re.compile(r'^(?:__)?(' + '|'.join(C_CALLS) + r')(?:64)?(?:_2)?$')
CXX_CALLS = [
    re.compile(r'^std::basic_filebuf<.*>::open\('),
    re.compile(r'^std::__basic_file<.*>::open\('),
    re.compile(r'^(?:VTT for |vtable for )?std::basic_[io]?fstream<'),
    re.compile(r'^std::filesystem::(?!(?:__cxx11::)?path::|(?:__cxx11::)?filesystem_error)'),
    re.compile(r'^(?:typeinfo for |vtable for )?juce::(?:File|FileInputStream|FileOutputStream|MemoryMappedFile|'
               r'DirectoryIterator|RangedDirectoryIterator|TemporaryFile|FileInputSource|PropertiesFile|ZipFile)::'),
    re.compile(r'^juce::AudioFormatManager::createReaderFor\('),
    re.compile(r'^juce::URL::(?:createInputStream|getLocalFile|readEntire)'),
    re.compile(r'^juce::(?:ChildProcess::start|DynamicLibrary::open)'),
]
# JUCE's own modules, built from the Debian package's sources: our code
# reaches them only through the names above.
THIRD_PARTY_TARGETS = {'corvjuce'}


def road_of(symbol):
    """The call a symbol stands for, or None."""
    if C_CALL.match(symbol):
        return symbol
    for pattern in CXX_CALLS:
        if pattern.search(symbol):
            return symbol
    return None


def listed_openers(repo):
    """cmake/FileOpeners.txt: file -> (calls it may use, what it opens)."""
    out = {}
    with open(os.path.join(repo, 'cmake', 'FileOpeners.txt'), encoding='utf-8') as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith('#'):
                continue
            path, calls, what = (part.strip() for part in line.split('|', 2))
            out[path] = (calls.split(), what)
    return out


def allowed(symbol, calls):
    for call in calls:
        if call.startswith('std::') or call.startswith('juce::'):
            if symbol.startswith(call) or symbol.split(' for ', 1)[-1].startswith(call):
                return True
        elif re.match(r'^(?:__)?' + re.escape(call) + r'(?:64)?(?:_2)?$', symbol):
            return True
    return False


def undefined(obj):
    run = subprocess.run(['nm', '-u', '-C', obj], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f'nm failed on {obj}: {run.stderr.strip()}')
    return sorted({line.split(None, 1)[1].strip() for line in run.stdout.splitlines() if line.strip()
                   and len(line.split(None, 1)) == 2})


def objects_of_the_server(build):
    """{object path: target} for every object the server's link takes in."""
    with open(os.path.join(build, 'build.ninja'), encoding='utf-8') as f:
        ninja = f.read().replace('$\n', '')
    statements = {}
    for m in re.finditer(r'^build ([^:\n]+?): (\S+) ([^\n]*)', ninja, re.M):
        for out in m.group(1).split():
            statements[out] = m.group(3).split('||')[0].replace('|', ' ').split()
    if 'corvantine' not in statements:
        raise SystemExit('build.ninja has no link of the server (corvantine)')
    objects = {}
    todo = list(statements['corvantine'])
    seen = set()
    while todo:
        item = todo.pop()
        if item in seen:
            continue
        seen.add(item)
        if item.endswith('.o'):
            m = re.match(r'CMakeFiles/([^/]+)\.dir/', item)
            objects[os.path.normpath(os.path.join(build, item))] = m.group(1) if m else '?'
        elif item.endswith('.a') and item in statements:
            todo.extend(statements[item])
    return {o: t for o, t in objects.items() if t not in THIRD_PARTY_TARGETS}


def compile_commands(build):
    """{object path: (source file, command, directory)}"""
    with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as f:
        entries = json.load(f)
    out = {}
    for e in entries:
        args = shlex.split(e['command'])
        if '-o' not in args:
            continue
        obj = os.path.normpath(os.path.join(e['directory'], args[args.index('-o') + 1]))
        out[obj] = (e['file'], args, e['directory'])
    return out


def members(source):
    """The files a unity batch compiles, or the file itself."""
    if not re.search(r'/Unity/unity_\d+_cxx\.cxx$', source):
        return [source]
    with open(source, encoding='utf-8') as f:
        return re.findall(r'^#include "([^"]+)"', f.read(), re.M)


def recompiled_alone(member, args, directory):
    """The undefined symbols of one member of a batch, compiled on its own."""
    fd, out = tempfile.mkstemp(suffix='.o')
    os.close(fd)
    try:
        cmd = list(args)
        cmd[cmd.index('-o') + 1] = out
        cmd[cmd.index('-c') + 1] = member
        for flag in ('-MD', '-MMD'):
            while flag in cmd:
                cmd.remove(flag)
        while '-MF' in cmd:
            at = cmd.index('-MF')
            del cmd[at:at + 2]
        while '-MT' in cmd:
            at = cmd.index('-MT')
            del cmd[at:at + 2]
        run = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        if run.returncode != 0:
            return None
        return undefined(out)
    finally:
        os.unlink(out)


def relative(path, repo):
    path = os.path.normpath(path)
    return os.path.relpath(path, repo) if path.startswith(repo + os.sep) else path


def check_objects(objects, commands, repo, openers):
    """Problems, one line each: a call outside the list, or a listed file that
    is not an object of its own."""
    problems = []
    for obj in sorted(objects):
        if obj not in commands:
            problems.append(f'{relative(obj, repo)}: no compile command names this object')
            continue
        source, args, directory = commands[obj]
        roads = [s for s in undefined(obj) if road_of(s)]
        files = members(source)
        if len(files) > 1:
            for member in files:
                if relative(member, repo) in openers:
                    problems.append(f'{relative(member, repo)}: listed in cmake/FileOpeners.txt but built in a '
                                    f'unity batch; a listed file compiles alone')
            if not roads:
                continue
            for member in files:
                found = recompiled_alone(member, args, directory)
                if found is None:
                    problems.append(f'{relative(member, repo)}: does not compile alone; its batch '
                                    f'{relative(obj, repo)} references {", ".join(roads)}')
                    continue
                for symbol in found:
                    if road_of(symbol):
                        problems.append(judged(relative(member, repo), symbol, openers))
            continue
        for symbol in roads:
            problem = judged(relative(source, repo), symbol, openers)
            if problem:
                problems.append(problem)
    return [p for p in problems if p]


def judged(rel, symbol, openers):
    calls, _ = openers.get(rel, ([], ''))
    if allowed(symbol, calls):
        return None
    return (f'{rel}: {symbol}: opens or names a file by its path; a client\'s path goes through the judge\'s '
            f'openers (src/synth/server/QX_FileAccess.h), and a file that opens a path of the process\'s '
            f'own is listed with the call and what it opens in cmake/FileOpeners.txt')


def check_fixture(build, repo, commands, openers):
    fixture = os.path.join(repo, 'tests', 'tools', 'file_roads')
    sources = sorted(os.path.join(fixture, n) for n in os.listdir(fixture) if n.endswith('.cpp'))
    objects = {o: 'file_roads_fixture' for o, (src, _, _) in commands.items() if os.path.normpath(src) in sources}
    problems = check_objects(objects, commands, repo, openers)
    failures = []
    for src in sources:
        rel = relative(src, repo)
        with open(src, encoding='utf-8') as f:
            first = f.readline()
        m = re.match(r'// Road: (\S+)', first)
        if not m:
            failures.append(f'{rel}: its first line names no road ("// Road: CALL")')
            continue
        road = m.group(1)
        said = [p[len(rel) + 2:].split(': opens or names', 1)[0] for p in problems if p.startswith(rel + ': ')]
        named = [s for s in said if s in (road, road + '64') or ('::' in road and s.startswith(road))]
        if not named:
            failures.append(f'{rel}: the check does not name its road {m.group(1)} '
                            f'(it named: {said})')
    if len(objects) < len(sources):
        failures.append(f'the fixture has {len(sources)} files but the build made {len(objects)} of their objects')
    return failures


def check_poison(build, repo, commands, objects):
    """Every target linked into the server compiles with the poison header,
    which refuses libsndfile's open by name there."""
    header = os.path.join(repo, 'cmake', 'NoSoundFileOpenByName.h')
    probe = os.path.join(repo, 'tests', 'tools', 'file_roads', 'poisoned', 'sf_open_by_name.cpp')
    failures = []
    by_target = {}
    for obj, target in objects.items():
        if obj in commands:
            by_target.setdefault(target, commands[obj])
    for target, (_, args, directory) in sorted(by_target.items()):
        if '-include' not in args or os.path.normpath(args[args.index('-include') + 1]) != header:
            failures.append(f'target {target}: compiles without -include cmake/NoSoundFileOpenByName.h')
            continue
        cmd = list(args)
        cmd[cmd.index('-c') + 1] = probe
        cmd[cmd.index('-o') + 1] = os.devnull
        cmd = [a for a in cmd if a not in ('-MD', '-MMD')] + ['-fsyntax-only']
        run = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
        if run.returncode == 0 or 'poisoned' not in run.stderr:
            failures.append(f'target {target}: libsndfile\'s open by name compiles there')
    return failures


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    if not args:
        print(__doc__)
        return 2
    build = os.path.abspath(args[0])
    repo = os.path.abspath(args[1]) if len(args) > 1 else REPO
    openers = listed_openers(repo)
    commands = compile_commands(build)
    objects = objects_of_the_server(build)
    failures = []
    if '--fixture' in sys.argv:
        failures += check_fixture(build, repo, commands, openers)
        failures += check_poison(build, repo, commands, objects)
    failures += check_objects(objects, commands, repo, openers)
    targets = sorted(set(objects.values()))
    for want in ('corvlayout', 'qxsynth', 'cvio', 'corvhost', 'corvantine'):
        if want not in targets:
            failures.append(f'the server\'s link takes no object of {want}: the check would not see it')
    for path in openers:
        if not os.path.isfile(os.path.join(repo, path)):
            failures.append(f'cmake/FileOpeners.txt: {path} is listed but not there')
    for f in failures:
        print(f)
    if not failures:
        print(f'{len(objects)} objects of {", ".join(targets)}: no file opened by name outside cmake/FileOpeners.txt')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
