// Resolving client-named paths against the file roots, the extensions a
// written file may have, and the one refusal for a client on another host.

#include "synth/server/QX_FileAccess.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

namespace fs = std::filesystem;

namespace qx_file_access_file {
namespace {

std::vector<std::string> gRoots;
QX_CallerIsLocalFn gCallerIsLocal = nullptr;

// A root as the command line spelled it, where that differs from its
// resolution: its names, absolute, and the root they stand for. A client's
// absolute path spelled through them is the same root, whatever the links on
// the way lead to now: what is opened stays beneath the root resolved at start.
struct RootSpelling {
    std::vector<std::string> names;
    std::string root;
};
std::vector<RootSpelling> gSpellings;

const char kRemoteText[] = "file commands from other hosts need --file-root";

// The system's resolution of a path that exists, or empty.
std::string realPath(const std::string& inPath)
{
    char* resolved = ::realpath(inPath.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool insideRoot(const std::string& inPath, const std::string& inRoot)
{
    if (inRoot == "/")
        return true;
    if (inPath.compare(0, inRoot.size(), inRoot) != 0)
        return false;
    return inPath.size() == inRoot.size() || inPath[inRoot.size()] == '/';
}

bool insideAnyRoot(const std::string& inResolved)
{
    if (inResolved.empty())
        return false;
    for (const std::string& root : gRoots)
        if (insideRoot(inResolved, root))
            return true;
    return false;
}

// Whether a walk may step on this (resolved) path: inside a root, or a
// folder on the way to one. Nothing else is looked at, so that what lies
// outside the roots, links included, never changes an answer.
bool mayWalk(const std::string& inPath)
{
    if (insideAnyRoot(inPath))
        return true;
    for (const std::string& root : gRoots)
        if (inPath == "/" || root.compare(0, inPath.size() + 1, inPath + "/") == 0)
            return true;
    return false;
}

// As many links as the system follows in one path before it gives up.
constexpr int kMaxLinks = 40;

std::string parentOf(const std::string& inPath)
{
    const size_t slash = inPath.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : inPath.substr(0, slash);
}

// An absolute path with every link and ".." resolved, name by name, also
// where a name is missing: each step is looked at as it is reached, so a link
// is followed wherever the walk comes to it (after a "..", past a file or a
// missing folder, or a dangling one, which an open would follow too), and a
// missing name is kept as text. Nothing the system could open there lies
// elsewhere than the result; empty after too many links, or as soon as the
// walk steps outside the roots and the folders that lead to them.
std::string resolveLoosely(const fs::path& inAbsolute)
{
    std::deque<std::string> todo;
    for (const fs::path& part : inAbsolute.relative_path())
        todo.push_back(part.string());
    std::string current = "/";
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            current = parentOf(current);
            continue;
        }
        const std::string next = current == "/" ? "/" + part : current + "/" + part;
        if (!mayWalk(next))
            return {};
        struct stat st;
        if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec || ++links > kMaxLinks)
                return {};
            if (target.is_absolute())
                current = "/";
            const fs::path rest = target.is_absolute() ? target.relative_path() : target;
            std::vector<std::string> parts;
            for (const fs::path& p : rest)
                parts.push_back(p.string());
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        current = next;
    }
    return current;
}

bool callerIsLocal(const ReplyAddress* inCaller)
{
    return !gCallerIsLocal || !inCaller || gCallerIsLocal(inCaller);
}

// The names of an absolute path, "." and empty names left out; false when
// one is "..", whose meaning depends on the links before it.
bool namesOf(const fs::path& inAbsolute, std::vector<std::string>& outNames)
{
    for (const fs::path& part : inAbsolute.relative_path()) {
        const std::string name = part.string();
        if (name == "..")
            return false;
        if (!name.empty() && name != ".")
            outNames.push_back(name);
    }
    return true;
}

// An absolute path whose first names are a root's spelling, those names put
// in the resolved root's place; else the path as it was.
fs::path throughSpelledRoot(const fs::path& inAbsolute)
{
    for (const RootSpelling& spelling : gSpellings) {
        fs::path rest;
        size_t matched = 0;
        bool differs = false;
        for (const fs::path& part : inAbsolute.relative_path()) {
            const std::string name = part.string();
            if (matched < spelling.names.size()) {
                if (name.empty() || name == ".")
                    continue;
                if (name != spelling.names[matched]) {
                    differs = true;
                    break;
                }
                ++matched;
            } else {
                rest /= part;
            }
        }
        if (!differs && matched == spelling.names.size())
            return rest.empty() ? fs::path(spelling.root) : fs::path(spelling.root) / rest;
    }
    return inAbsolute;
}

// What a relative path is taken in: the first root, else the working folder.
fs::path absoluteOf(const char* inPath)
{
    const fs::path path(inPath);
    if (path.is_absolute())
        return throughSpelledRoot(path);
    if (!gRoots.empty())
        return fs::path(gRoots.front()) / path;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? path : cwd / path;
}

struct ExtensionRow {
    int format;
    const char* extensions;  // each with its dot, separated by spaces
};

// The names a written file may have, by its header. A name ending in any
// other way is refused, so that no command writes a file a shell, an editor
// or a login would take for its own.
const ExtensionRow kWriteExtensions[] = {
    {SF_FORMAT_WAV, ".wav .wave"},   {SF_FORMAT_WAVEX, ".wav"},      {SF_FORMAT_RF64, ".rf64 .wav"},
    {SF_FORMAT_AIFF, ".aif .aiff .aifc"}, {SF_FORMAT_AU, ".au .snd"}, {SF_FORMAT_RAW, ".raw .pcm"},
    {SF_FORMAT_PAF, ".paf"},         {SF_FORMAT_SVX, ".8svx .svx .iff"}, {SF_FORMAT_NIST, ".nist .sph"},
    {SF_FORMAT_VOC, ".voc"},         {SF_FORMAT_IRCAM, ".sf .ircam"}, {SF_FORMAT_W64, ".w64"},
    {SF_FORMAT_MAT4, ".mat"},        {SF_FORMAT_MAT5, ".mat"},        {SF_FORMAT_PVF, ".pvf"},
    {SF_FORMAT_XI, ".xi"},           {SF_FORMAT_HTK, ".htk"},         {SF_FORMAT_SDS, ".sds"},
    {SF_FORMAT_AVR, ".avr"},         {SF_FORMAT_SD2, ".sd2"},         {SF_FORMAT_FLAC, ".flac"},
    {SF_FORMAT_CAF, ".caf"},
};

// The extension, dot included, in lower case; empty for a name without one
// (a leading dot alone, as in ".bashrc", makes no extension).
std::string lowerExtension(const char* inPath)
{
    const char* slash = std::strrchr(inPath, '/');
    const char* name = slash ? slash + 1 : inPath;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name)
        return {};
    std::string ext(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool listHas(const char* inList, const std::string& inExt)
{
    for (const char* p = inList; *p;) {
        const char* end = std::strchr(p, ' ');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        if (n == inExt.size() && inExt.compare(0, n, p, n) == 0)
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

bool hasGlobCharacter(const std::string& inName)
{
    return inName.find_first_of("*?[") != std::string::npos;
}

// Cleared once the kernel says it has no openat2; set by tests.
std::atomic<bool> gHaveOpenat2{true};
std::atomic<bool> gOneByOne{false};

// The folder at inRelative (no "..", no link, no empty name) below inRoot,
// which is open. openat2 refuses every link and every step above the root
// in one call; without it each name is opened on its own, refusing links.
int openBeneath(int inRoot, const std::string& inRelative)
{
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    if (inRelative.empty())
        return ::fcntl(inRoot, F_DUPFD_CLOEXEC, 0);
    if (gHaveOpenat2.load(std::memory_order_relaxed) && !gOneByOne.load(std::memory_order_relaxed)) {
        struct open_how how = {};
        how.flags = static_cast<uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, inRoot, inRelative.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return static_cast<int>(fd);
        // A kernel before 5.6, or a sandbox that filters the call.
        if (errno == ENOSYS)
            gHaveOpenat2.store(false, std::memory_order_relaxed);
    }
    int at = inRoot;
    size_t from = 0;
    while (from < inRelative.size()) {
        size_t slash = inRelative.find('/', from);
        if (slash == std::string::npos)
            slash = inRelative.size();
        const std::string name = inRelative.substr(from, slash - from);
        const int next = ::openat(at, name.c_str(), flags | O_NOFOLLOW);
        const int saved = errno;
        if (at != inRoot)
            ::close(at);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        at = next;
        from = slash + 1;
    }
    return at;
}

} // namespace
} // namespace qx_file_access_file

bool QX_SetFileRoots(const std::vector<std::string>& inRoots, std::string* outError)
{
    using namespace qx_file_access_file;
    std::vector<std::string> roots;
    std::vector<RootSpelling> spellings;
    for (const std::string& root : inRoots) {
        std::error_code ec;
        const std::string resolved = root.empty() ? std::string() : realPath(root);
        if (resolved.empty() || !fs::is_directory(resolved, ec)) {
            if (outError)
                *outError = "--file-root " + (root.empty() ? std::string("\"\"") : root) + ": not a folder";
            return false;
        }
        roots.push_back(resolved);
        fs::path spelled(root);
        if (!spelled.is_absolute()) {
            const fs::path cwd = fs::current_path(ec);
            spelled = ec ? fs::path() : cwd / spelled;
        }
        RootSpelling spelling;
        spelling.root = resolved;
        std::vector<std::string> real;
        if (spelled.is_absolute() && namesOf(spelled, spelling.names) && namesOf(resolved, real)
            && spelling.names != real && !spelling.names.empty())
            spellings.push_back(std::move(spelling));
    }
    gRoots = std::move(roots);
    gSpellings = std::move(spellings);
    return true;
}

void QX_SetCallerIsLocal(QX_CallerIsLocalFn inFn) { qx_file_access_file::gCallerIsLocal = inFn; }

bool QX_HasFileRoots() { return !qx_file_access_file::gRoots.empty(); }

std::string QX_OutsideRootsText(const char* inPath)
{
    return std::string(inPath) + " is outside the file roots (--file-root)";
}

std::optional<QX_JudgedPath> QX_AllowPath(const char* inPath, const ReplyAddress* inCaller, QX_FileUse inUse,
                                          std::string* outRefusal)
{
    using namespace qx_file_access_file;
    if (!inPath)
        inPath = "";
    if (gRoots.empty()) {
        if (!callerIsLocal(inCaller)) {
            *outRefusal = kRemoteText;
            return std::nullopt;
        }
        return QX_JudgedPath(inPath, inUse);
    }
    if (!*inPath) {
        *outRefusal = QX_OutsideRootsText(inPath);
        return std::nullopt;
    }
    const fs::path absolute = absoluteOf(inPath);
    std::string resolved;
    if (inUse == QX_FileUse::Write) {
        // The name itself is opened without following it, so only its folder
        // is resolved; a name of "." or ".." is its folder's own.
        const fs::path name = absolute.filename();
        const std::string folder = resolveLoosely(absolute.parent_path());
        if (!folder.empty())
            resolved = (fs::path(folder) / name).lexically_normal().string();
        if (!resolved.empty() && resolved.size() > 1 && resolved.back() == '/')
            resolved.pop_back();
    } else {
        resolved = resolveLoosely(absolute);
    }
    if (!insideAnyRoot(resolved)) {
        *outRefusal = QX_OutsideRootsText(inPath);
        return std::nullopt;
    }
    return QX_JudgedPath(std::move(resolved), inUse);
}

std::optional<QX_JudgedPattern> QX_AllowPattern(const char* inPattern, const ReplyAddress* inCaller,
                                                std::string* outRefusal)
{
    using namespace qx_file_access_file;
    if (!inPattern)
        inPattern = "";
    if (gRoots.empty()) {
        if (!callerIsLocal(inCaller)) {
            *outRefusal = kRemoteText;
            return std::nullopt;
        }
        return QX_JudgedPattern(inPattern);
    }
    if (!*inPattern || inPattern[0] == '~') {
        *outRefusal = QX_OutsideRootsText(inPattern);
        return std::nullopt;
    }
    // The folders before the first wildcard are resolved like any path; after
    // it no name may climb, or an expansion could test paths outside.
    const fs::path absolute = absoluteOf(inPattern);
    fs::path fixed;
    fs::path wild;
    bool inWild = false;
    for (const fs::path& part : absolute) {
        inWild = inWild || hasGlobCharacter(part.string());
        if (inWild) {
            if (part == "..") {
                *outRefusal = QX_OutsideRootsText(inPattern);
                return std::nullopt;
            }
            wild /= part;
        } else {
            fixed /= part;
        }
    }
    const std::string resolved = resolveLoosely(fixed);
    if (!insideAnyRoot(resolved)) {
        *outRefusal = QX_OutsideRootsText(inPattern);
        return std::nullopt;
    }
    return QX_JudgedPattern(wild.empty() ? resolved : (fs::path(resolved) / wild).string());
}

std::optional<QX_JudgedPath> QX_FoundPaths::judge(const std::string& inPath, QX_FileUse inUse)
{
    using namespace qx_file_access_file;
    if (gRoots.empty())
        return QX_JudgedPath(inPath, inUse);
    // Resolved, as the judge's own paths are: opened beneath the root, a
    // link inside it would refuse the path.
    std::string resolved = resolveLoosely(absoluteOf(inPath.c_str()));
    if (!insideAnyRoot(resolved))
        return std::nullopt;
    return QX_JudgedPath(std::move(resolved), inUse);
}

std::string QX_OpenedPath(int inFd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", inFd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool QX_OpenedInsideFileRoots(int inFd)
{
    using namespace qx_file_access_file;
    return gRoots.empty() || insideAnyRoot(QX_OpenedPath(inFd));
}

std::string QX_OpenedFileRefusal(int inFd, QX_FileUse inUse)
{
    using namespace qx_file_access_file;
    struct stat st;
    if (::fstat(inFd, &st) != 0)
        return std::string("System error : ") + std::strerror(errno) + ".";
    if (!S_ISREG(st.st_mode))
        return "Not a regular file.";
    if (!QX_OpenedInsideFileRoots(inFd))
        return "the file lies outside the file roots (--file-root).";
    if (st.st_nlink > 1 && (inUse == QX_FileUse::Write || !gRoots.empty()))
        return std::string("the file has ") + std::to_string(static_cast<unsigned long long>(st.st_nlink))
            + " hard links, and " + (inUse == QX_FileUse::Write ? "a file with more than one is not written."
                                                               : "under --file-root a file with more than one is not read.");
    return {};
}

int QX_OpenFolderOf(const QX_JudgedPath& inJudged, std::string* outName)
{
    using namespace qx_file_access_file;
    const std::string& judged = inJudged.str();
    if (gRoots.empty()) {
        // The user's own path as given: relative to the working folder, and
        // a name with a "/" after it is still that name.
        std::string path = judged;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        if (path.empty() || path == "/") {
            errno = path.empty() ? ENOENT : EISDIR;
            return -1;
        }
        *outName = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0              ? std::string("/")
                                                             : path.substr(0, slash);
        return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // A judged path is absolute and ends in a name.
    const size_t slash = judged.rfind('/');
    if (slash == std::string::npos || slash + 1 == judged.size()) {
        errno = judged.empty() ? ENOENT : EISDIR;
        return -1;
    }
    *outName = judged.substr(slash + 1);
    for (const std::string& root : gRoots) {
        if (!insideRoot(judged, root))
            continue;
        if (judged.size() == root.size()) {
            errno = EISDIR;
            return -1;
        }
        // The root's own name was resolved at start; a link put in its place
        // since is not followed.
        const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (rootFd < 0)
            return -1;
        const size_t skip = root == "/" ? 1 : root.size() + 1;
        const std::string below = slash + 1 > skip ? judged.substr(skip, slash - skip) : std::string();
        const int folder = openBeneath(rootFd, below);
        const int saved = errno;
        ::close(rootFd);
        errno = saved;
        return folder;
    }
    errno = EXDEV;
    return -1;
}

int QX_OpenFolder(const QX_JudgedPath& inJudged)
{
    using namespace qx_file_access_file;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    if (gRoots.empty())
        return ::open(inJudged.c_str(), kFlags);
    int fd = -1;
    if (std::find(gRoots.begin(), gRoots.end(), inJudged.str()) != gRoots.end()) {
        fd = ::open(inJudged.c_str(), kFlags | O_NOFOLLOW);
    } else {
        std::string name;
        const int folder = QX_OpenFolderOf(inJudged, &name);
        if (folder < 0)
            return -1;
        fd = ::openat(folder, name.c_str(), kFlags | O_NOFOLLOW);
        const int saved = errno;
        ::close(folder);
        errno = saved;
    }
    if (fd >= 0 && !QX_OpenedInsideFileRoots(fd)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

int QX_OpenJudgedFile(const QX_JudgedPath& inJudged, int inFlags)
{
    using namespace qx_file_access_file;
    if (gRoots.empty())
        return ::open(inJudged.c_str(), inFlags);
    std::string name;
    const int folder = QX_OpenFolderOf(inJudged, &name);
    if (folder < 0)
        return -1;
    const int fd = ::openat(folder, name.c_str(), inFlags | O_NOFOLLOW);
    const int saved = errno;
    ::close(folder);
    errno = saved;
    return fd;
}

void QX_OpenFoldersOneByOne(bool inOneByOne) { qx_file_access_file::gOneByOne.store(inOneByOne); }

std::string QX_WriteNameRefusal(const char* inPath, int inSfFormat)
{
    using namespace qx_file_access_file;
    if (!gRoots.empty())
        return {};
    const int major = inSfFormat & SF_FORMAT_TYPEMASK;
    const std::string ext = lowerExtension(inPath ? inPath : "");
    for (const ExtensionRow& row : kWriteExtensions) {
        if (row.format != major)
            continue;
        if (listHas(row.extensions, ext))
            return {};
        std::string names = row.extensions;
        for (size_t at = names.find(' '); at != std::string::npos; at = names.find(' ', at + 4))
            names.replace(at, 1, " or ");
        return std::string(inPath ? inPath : "") + ": a file with this header is written only under a name ending in "
            + names;
    }
    return std::string(inPath ? inPath : "") + ": a file with this header is not written";
}
