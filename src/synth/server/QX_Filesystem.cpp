// The definition loader's walks: pattern expansion and the folder tree.
//
// The expansion walks the folders itself instead of asking glob(3): glob's
// wildcards match ".." (".*" does), so a pattern could climb out of a file
// root, and glob reads as far as a pattern reaches, the whole disk for
// "/*/*/*/*/*", while every later command waits. The tree walk opens each
// folder from its parent's descriptor: a walk that opened each by its path
// would read every folder above it again, and a deep tree would cost the
// square of its depth.

#include "synth/server/QX_Filesystem.h"

#include "synth/server/QX_FileAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace qx_filesystem_file {
namespace {

using Clock = std::chrono::steady_clock;

const char kStoppedText[] = "the pattern's search was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                            "name its folders more closely";
const char kFolderStoppedText[] = "the folder's walk was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                                  "name a folder further down";
const char kFolderMovedText[] = "the folder's walk was stopped: a folder of it was moved while it was walked";

std::atomic<int> gTimeLimitMs{-1};

int timeLimitMs()
{
    const int set = gTimeLimitMs.load(std::memory_order_relaxed);
    return set >= 0 ? set : QX_Filesystem::kGlobMaxMilliseconds;
}

// Whether a name of the pattern holds a wildcard that is not quoted.
bool hasWildcard(const std::string& inPart)
{
    for (size_t i = 0; i < inPart.size(); ++i) {
        if (inPart[i] == '\\')
            ++i;
        else if (inPart[i] == '*' || inPart[i] == '?' || inPart[i] == '[')
            return true;
    }
    return false;
}

// A name without wildcards, its quoting taken away.
std::string unquoted(const std::string& inPart)
{
    std::string out;
    for (size_t i = 0; i < inPart.size(); ++i) {
        if (inPart[i] == '\\' && i + 1 < inPart.size())
            ++i;
        out += inPart[i];
    }
    return out;
}

std::string homeOf(const std::string& inUser)
{
    if (inUser.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home)
            return home;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    const int rc = inUser.empty() ? ::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found)
                                  : ::getpwnam_r(inUser.c_str(), &entry, buffer, sizeof buffer, &found);
    return rc == 0 && found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// "~" and "~user" at the start, as a shell reads them; left as they are for
// a user who is not there.
std::string withHome(const std::string& inPattern)
{
    if (inPattern.empty() || inPattern[0] != '~')
        return inPattern;
    const size_t slash = inPattern.find('/');
    const std::string home = homeOf(inPattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    if (home.empty())
        return inPattern;
    return home + (slash == std::string::npos ? std::string() : inPattern.substr(slash));
}

std::string joined(const std::string& inFolder, const std::string& inName)
{
    if (inFolder.empty())
        return inName;
    return inFolder.back() == '/' ? inFolder + inName : inFolder + "/" + inName;
}

// The limits one walk keeps: folders read, names read and its own time.
class Limits {
public:
    Limits() : mDeadline(Clock::now() + std::chrono::milliseconds(timeLimitMs())) {}

    bool stopped() const { return mStopped; }

    // Whether the time is up; checked every so many steps.
    bool over()
    {
        if (!mStopped && Clock::now() > mDeadline)
            mStopped = true;
        return mStopped;
    }

    // One more folder to read; false (stopped) past the limit.
    bool takeFolder()
    {
        if (++mFolders > QX_Filesystem::kGlobMaxFolders)
            mStopped = true;
        return !mStopped;
    }

    // One more name read; false (stopped) past the limit or the time.
    bool takeName()
    {
        if (++mNames > QX_Filesystem::kGlobMaxNames)
            mStopped = true;
        else if ((mNames & 255) == 0)
            over();
        return !mStopped;
    }

    // Time spent elsewhere (reading a definition file) is not the walk's.
    void pause() { mPaused = Clock::now(); }
    void resume() { mDeadline += Clock::now() - mPaused; }

private:
    Clock::time_point mDeadline;
    Clock::time_point mPaused{};
    int mFolders = 0;
    size_t mNames = 0;
    bool mStopped = false;
};

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// The names of an open folder, "." and ".." left out; false with errno when
// reading them failed. Stops early, keeping what it read, once the limits do.
bool readNames(int inFolder, Limits& ioLimits, std::vector<Entry>& outNames)
{
    const int fd = ::fcntl(inFolder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        const int saved = errno;
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (!ioLimits.takeName())
            break;
        outNames.push_back(Entry{entry->d_name, entry->d_type});
    }
    const int saved = errno;
    ::closedir(dir);
    errno = saved;
    return ok;
}

// A judged path's status, opened beneath its root and not followed there
// (its judged form holds no link); followed without roots, where it is the
// user's own. False with errno when there is none.
bool statusOf(const QX_JudgedPath& inPath, struct stat* outStatus, bool inFollow)
{
    if (!QX_HasFileRoots())
        return (inFollow ? ::stat(inPath.c_str(), outStatus) : ::lstat(inPath.c_str(), outStatus)) == 0;
    const int folder = QX_OpenFolder(inPath);
    if (folder >= 0) {
        const bool ok = ::fstat(folder, outStatus) == 0;
        ::close(folder);
        return ok;
    }
    std::string name;
    const int parent = QX_OpenFolderOf(inPath, &name);
    if (parent < 0)
        return false;
    const bool ok = ::fstatat(parent, name.c_str(), outStatus, AT_SYMLINK_NOFOLLOW) == 0;
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return ok;
}

bool hasDefExtension(const std::string& inName)
{
    static constexpr char kExt[] = ".qxsyndef";
    constexpr size_t n = sizeof kExt - 1;
    return inName.size() >= n && inName.compare(inName.size() - n, n, kExt) == 0;
}

// What a walk found, judged as the judge of found paths does (QX_FoundPaths,
// handed in by QX_Filesystem, which alone may name it).
using Judge = std::optional<QX_JudgedPath> (*)(const std::string&, QX_FileUse);

// The names in inFolder that inPart matches, added to outMatches.
void listMatches(Judge inJudge, Limits& ioLimits, const std::string& inFolder, const std::string& inPart,
                 std::vector<std::string>& outMatches)
{
    const std::string folder = inFolder.empty() ? std::string(".") : inFolder;
    // What lies outside the roots is not looked at, so that no answer
    // depends on it.
    const std::optional<QX_JudgedPath> judged = inJudge(folder, QX_FileUse::Folder);
    if (!judged || ioLimits.over())
        return;
    const int fd = QX_OpenFolder(*judged);
    if (fd < 0)
        return;
    std::vector<Entry> names;
    if (ioLimits.takeFolder())
        readNames(fd, ioLimits, names);
    ::close(fd);
    if (ioLimits.stopped())
        return;
    for (const Entry& e : names)
        // A leading dot is matched only by a dot the pattern names.
        if (::fnmatch(inPart.c_str(), e.name.c_str(), FNM_PERIOD) == 0)
            outMatches.push_back(joined(inFolder, e.name));
}

std::vector<std::string> expand(Judge inJudge, const std::string& inPattern, bool* outStopped)
{
    const std::string pattern = withHome(inPattern);
    std::vector<std::string> found{pattern.size() && pattern[0] == '/' ? "/" : ""};
    std::vector<std::string> parts;
    for (size_t from = 0; from <= pattern.size();) {
        size_t slash = pattern.find('/', from);
        if (slash == std::string::npos)
            slash = pattern.size();
        if (slash > from)
            parts.push_back(pattern.substr(from, slash - from));
        from = slash + 1;
    }
    if (pattern.empty()) {
        *outStopped = false;
        return {};
    }
    Limits limits;
    for (const std::string& part : parts) {
        std::vector<std::string> next;
        if (!hasWildcard(part)) {
            for (const std::string& f : found)
                next.push_back(joined(f, unquoted(part)));
        } else {
            for (const std::string& f : found)
                listMatches(inJudge, limits, f, part, next);
        }
        found = std::move(next);
        if (limits.stopped() || found.empty())
            break;
    }
    // A pattern that ends in "/" matches folders only.
    const bool foldersOnly = pattern.size() > 1 && pattern.back() == '/';
    std::vector<std::string> out;
    for (size_t n = 0; n < found.size() && !limits.stopped(); ++n) {
        if ((n & 255) == 255 && limits.over())
            break;
        std::string& path = found[n];
        const std::optional<QX_JudgedPath> judged = inJudge(path, QX_FileUse::Read);
        struct stat st;
        if (!judged || !statusOf(*judged, &st, false))
            continue;
        const bool folder = statusOf(*judged, &st, true) && S_ISDIR(st.st_mode);
        if (foldersOnly && !folder)
            continue;
        if (folder && path.back() != '/')
            path += '/';
        out.push_back(std::move(path));
    }
    *outStopped = limits.stopped();
    if (*outStopped)
        return {};
    std::sort(out.begin(), out.end());
    return out;
}


using FolderWalk = QX_Filesystem::FolderWalk;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// One folder of the tree walk: what it shows, which file it is (so that the
// walk enters it once and knows it again when it comes back), and the names
// still to look at.
struct Level {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Entry> names;
    size_t next = 0;
    // Entered through a link: its folder is not its ".." and is opened
    // again by this path (judged again under roots) when it is left.
    bool throughLink = false;
    std::string returnTo;
};

class TreeWalk {
public:
    TreeWalk(Judge inJudge, const std::function<void(int, const std::string&)>& inFile)
        : mJudge(inJudge), mFile(inFile), mRoots(QX_HasFileRoots())
    {
    }

    ~TreeWalk()
    {
        if (mCurrent >= 0)
            ::close(mCurrent);
    }

    FolderWalk run(const QX_JudgedPath& inTop)
    {
        const int top = QX_OpenFolder(inTop);
        if (top < 0) {
            // A name below a file is no more there than a missing one.
            if (errno == ENOENT || errno == ENOTDIR) {
                struct stat st;
                if (!statusOf(inTop, &st, true))
                    return ended(FolderWalk::End::Missing);
                return ended(FolderWalk::End::Unopened, std::strerror(ENOTDIR));
            }
            // There but not a folder to read; or not even its status can
            // be taken, which is the client's to hear.
            const int saved = errno;
            struct stat st;
            if (!statusOf(inTop, &st, true) && errno != ENOENT && errno != ENOTDIR)
                throw std::runtime_error("status of " + inTop.str() + ": " + std::strerror(errno));
            return ended(FolderWalk::End::Unopened, std::strerror(saved));
        }
        std::string shown = inTop.str();
        while (shown.size() > 1 && shown.back() == '/')
            shown.pop_back();
        if (!descend(top, shown, false, {}))
            return mEnd;
        while (!mLevels.empty()) {
            if (mLimits.over())
                return ended(FolderWalk::End::Stopped, kFolderStoppedText);
            Level& level = mLevels.back();
            if (level.next == level.names.size()) {
                if (!leave())
                    return mEnd;
                continue;
            }
            const Entry entry = level.names[level.next++];
            const std::string folder = level.path;
            if (!visit(folder, entry))
                return mEnd;
        }
        return mEnd;
    }

private:
    FolderWalk ended(FolderWalk::End inEnd, std::string inWhy = {}, std::string inAt = {})
    {
        mEnd.end = inEnd;
        mEnd.why = std::move(inWhy);
        mEnd.at = std::move(inAt);
        return mEnd;
    }

    // A folder opened to be read next (inChild, owned from here on). Each
    // folder is entered once: a link back up the tree (or "/proc/self")
    // would lead round in circles. False when the walk ends here.
    bool descend(int inChild, const std::string& inPath, bool inThroughLink, std::string inReturnTo)
    {
        struct stat st;
        if (::fstat(inChild, &st) != 0 || !mVisited.emplace(st.st_dev, st.st_ino).second) {
            ::close(inChild);
            return true;
        }
        Level level;
        level.path = inPath;
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        level.throughLink = inThroughLink;
        level.returnTo = std::move(inReturnTo);
        const bool read = mLimits.takeFolder() && readNames(inChild, mLimits, level.names);
        const int saved = errno;
        if (mCurrent >= 0)
            ::close(mCurrent);
        mCurrent = inChild;
        if (mLimits.stopped()) {
            ended(FolderWalk::End::Stopped, kFolderStoppedText);
            return false;
        }
        if (!read) {
            ended(FolderWalk::End::Broken, std::strerror(saved), inPath);
            return false;
        }
        mLevels.push_back(std::move(level));
        return true;
    }

    // The folder being read is done: back to the one it lies in, its ".."
    // or, when it was entered through a link, the folder that holds the link.
    bool leave()
    {
        const Level done = std::move(mLevels.back());
        mLevels.pop_back();
        if (mLevels.empty())
            return true;
        int up = -1;
        if (!done.throughLink) {
            up = ::openat(mCurrent, "..", kFolderFlags);
        } else if (const std::optional<QX_JudgedPath> back = mJudge(done.returnTo, QX_FileUse::Folder)) {
            up = QX_OpenFolder(*back);
        }
        ::close(mCurrent);
        mCurrent = up;
        // It must be the folder left: one moved while it was walked would
        // lead elsewhere, out of the roots perhaps.
        struct stat st;
        const Level& level = mLevels.back();
        if (mCurrent < 0 || ::fstat(mCurrent, &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino
            || !QX_OpenedInsideFileRoots(mCurrent)) {
            ended(FolderWalk::End::Stopped, kFolderMovedText);
            return false;
        }
        return true;
    }

    unsigned char typeOf(const Entry& inEntry, const std::string& inPath)
    {
        if (inEntry.type != DT_UNKNOWN)
            return inEntry.type;
        struct stat st;
        if (::fstatat(mCurrent, inEntry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return DT_UNKNOWN;
            throw std::runtime_error("status of " + inPath + ": " + std::strerror(errno));
        }
        return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }

    // One name of the folder being read; false when the walk ends.
    bool visit(const std::string& inFolder, const Entry& inEntry)
    {
        const std::string path = inFolder + "/" + inEntry.name;
        const unsigned char type = typeOf(inEntry, path);
        if (type == DT_UNKNOWN)
            return true;  // gone since it was listed
        if (type == DT_DIR) {
            if (QX_Filesystem::skipsFolder(inEntry.name))
                return true;
            // Never through a link: one put in its place since it was listed
            // is refused here, and one moved out of the roots is not read.
            const int child = ::openat(mCurrent, inEntry.name.c_str(), kFolderFlags | O_NOFOLLOW);
            if (child < 0)
                return true;
            if (!QX_OpenedInsideFileRoots(child)) {
                ::close(child);
                return true;
            }
            return descend(child, path, false, {});
        }
        if (type == DT_LNK)
            return visitLink(inFolder, inEntry, path);
        if (hasDefExtension(inEntry.name))
            hand(::openat(mCurrent, inEntry.name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (mRoots ? O_NOFOLLOW : 0)),
                 path);
        return true;
    }

    // A link, followed to a folder or a file; under roots only where the
    // judge finds it lies inside them, and passed by otherwise, whatever it
    // names.
    bool visitLink(const std::string& inFolder, const Entry& inEntry, const std::string& inPath)
    {
        // Where this folder is now: the link is judged from there, and the
        // walk comes back there by that path.
        const std::string here = mRoots ? QX_OpenedPath(mCurrent) : inFolder;
        if (here.empty())
            return true;
        const std::string through = here + "/" + inEntry.name;
        const std::optional<QX_JudgedPath> judged = mJudge(through, QX_FileUse::Folder);
        if (!judged)
            return true;
        struct stat st;
        const bool there = mRoots ? statusOf(*judged, &st, false)
                                  : ::fstatat(mCurrent, inEntry.name.c_str(), &st, 0) == 0;
        if (!there && errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
            throw std::runtime_error("status of " + inPath + ": " + std::strerror(errno));
        if (there && S_ISDIR(st.st_mode)) {
            if (QX_Filesystem::skipsFolder(inEntry.name))
                return true;
            const int child = mRoots ? QX_OpenFolder(*judged) : ::openat(mCurrent, inEntry.name.c_str(), kFolderFlags);
            if (child < 0)
                return true;
            return descend(child, inPath, true, here);
        }
        // A file, or a link whose target is missing, which counts as one.
        if (hasDefExtension(inEntry.name)) {
            int fd = -1;
            if (!mRoots)
                fd = ::openat(mCurrent, inEntry.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            else if (const std::optional<QX_JudgedPath> file = mJudge(through, QX_FileUse::Read))
                fd = QX_OpenJudgedFile(*file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            hand(fd, inPath);
        }
        return true;
    }

    void hand(int inFd, const std::string& inPath)
    {
        mLimits.pause();
        mFile(inFd, inPath);
        mLimits.resume();
    }

    Judge mJudge;
    const std::function<void(int, const std::string&)>& mFile;
    const bool mRoots;
    Limits mLimits;
    int mCurrent = -1;
    std::vector<Level> mLevels;
    std::set<std::pair<dev_t, ino_t>> mVisited;
    FolderWalk mEnd;
};

} // namespace
} // namespace qx_filesystem_file

QX_Filesystem& QX_Filesystem::instance()
{
    static QX_Filesystem sInstance;
    return sInstance;
}

QX_Filesystem::Glob* QX_Filesystem::makeGlob(const QX_JudgedPattern& inPattern)
{
    Glob* result = new Glob;
    bool stopped = false;
    result->mPaths = qx_filesystem_file::expand(&QX_FoundPaths::judge, inPattern.str(), &stopped);
    if (stopped)
        result->mStopped = qx_filesystem_file::kStoppedText;
    return result;
}

std::filesystem::path QX_Filesystem::globNext(Glob* inGlob)
{
    if (inGlob->mEntry >= inGlob->mPaths.size())
        return {};
    return inGlob->mPaths[inGlob->mEntry++];
}

std::optional<QX_JudgedPath> QX_Filesystem::judgeLastMatch(const Glob* inGlob)
{
    if (inGlob->mEntry == 0 || inGlob->mEntry > inGlob->mPaths.size())
        return std::nullopt;
    return QX_FoundPaths::judge(inGlob->mPaths[inGlob->mEntry - 1], QX_FileUse::Read);
}

void QX_Filesystem::freeGlob(Glob* inGlob) { delete inGlob; }

QX_Filesystem::FolderWalk QX_Filesystem::walkFolder(const QX_JudgedPath& inFolder,
                                                    const std::function<void(int, const std::string&)>& inFile)
{
    qx_filesystem_file::TreeWalk walk(&QX_FoundPaths::judge, inFile);
    return walk.run(inFolder);
}

bool QX_Filesystem::skipsFolder(const std::string& inName)
{
    std::string name = inName;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "help" || name == "ignore" || name == ".svn" || name == ".git" || name == "_darcs")
        return true;
    static constexpr std::string_view kIdePrefix = "qxide_";
    if (name.compare(0, kIdePrefix.size(), kIdePrefix) == 0 && name.substr(kIdePrefix.size()) != instance().getIdeName())
        return true;
    return isNonHostPlatformDirectoryName(name);
}

void QX_Filesystem::setTimeLimitForTests(int inMilliseconds)
{
    qx_filesystem_file::gTimeLimitMs.store(inMilliseconds, std::memory_order_relaxed);
}

bool QX_Filesystem::isNonHostPlatformDirectoryName(const std::string& inName)
{
    return inName == "osx" || inName == "windows" || inName == "iphone";
}
