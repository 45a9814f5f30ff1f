// Pattern expansion and folder-name rules of the definition loader.
//
// The expansion walks the folders itself instead of asking glob(3): glob's
// wildcards match ".." (".*" does), so a pattern could climb out of a file
// root, and glob reads as far as a pattern reaches, the whole disk for
// "/*/*/*/*/*", while every later command waits.

#include "synth/server/QX_Filesystem.h"

#include "synth/server/QX_FileAccess.h"

#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qx_filesystem_file {
namespace {

using Clock = std::chrono::steady_clock;

const char kStoppedText[] = "the pattern's search was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                            "name its folders more closely";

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

class Walk {
public:
    Walk() : mDeadline(Clock::now() + std::chrono::milliseconds(QX_Filesystem::kGlobMaxMilliseconds)) {}

    bool stopped() const { return mStopped; }

    // Whether the time is up; checked every so many steps.
    bool over()
    {
        if (!mStopped && Clock::now() > mDeadline)
            mStopped = true;
        return mStopped;
    }

    // The names in inFolder that inPart matches, added to outMatches.
    void list(const std::string& inFolder, const std::string& inPart, std::vector<std::string>& outMatches)
    {
        const std::string folder = inFolder.empty() ? std::string(".") : inFolder;
        // What lies outside the roots is not looked at, so that no answer
        // depends on it.
        const std::optional<QX_JudgedPath> judged = QX_JudgeFound(folder, QX_FileUse::Folder);
        if (!judged || over())
            return;
        DIR* dir = ::opendir(judged->c_str());
        if (!dir)
            return;
        if (++mFolders > QX_Filesystem::kGlobMaxFolders)
            mStopped = true;
        while (!mStopped) {
            const dirent* entry = ::readdir(dir);
            if (!entry)
                break;
            if ((++mNames & 255) == 0 && over())
                break;
            if (mNames > QX_Filesystem::kGlobMaxNames) {
                mStopped = true;
                break;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            // A leading dot is matched only by a dot the pattern names.
            if (::fnmatch(inPart.c_str(), name, FNM_PERIOD) == 0)
                outMatches.push_back(joined(inFolder, name));
        }
        ::closedir(dir);
    }

private:
    Clock::time_point mDeadline;
    int mFolders = 0;
    size_t mNames = 0;
    bool mStopped = false;
};

std::vector<std::string> expand(const std::string& inPattern, bool* outStopped)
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
    Walk walk;
    for (const std::string& part : parts) {
        std::vector<std::string> next;
        if (!hasWildcard(part)) {
            for (const std::string& f : found)
                next.push_back(joined(f, unquoted(part)));
        } else {
            for (const std::string& f : found)
                walk.list(f, part, next);
        }
        found = std::move(next);
        if (walk.stopped() || found.empty())
            break;
    }
    // A pattern that ends in "/" matches folders only.
    const bool foldersOnly = pattern.size() > 1 && pattern.back() == '/';
    std::vector<std::string> out;
    for (size_t n = 0; n < found.size() && !walk.stopped(); ++n) {
        if ((n & 255) == 255 && walk.over())
            break;
        std::string& path = found[n];
        const std::optional<QX_JudgedPath> judged = QX_JudgeFound(path, QX_FileUse::Read);
        struct stat st;
        if (!judged || ::lstat(judged->c_str(), &st) != 0)
            continue;
        const bool folder = ::stat(judged->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (foldersOnly && !folder)
            continue;
        if (folder && path.back() != '/')
            path += '/';
        out.push_back(std::move(path));
    }
    *outStopped = walk.stopped();
    if (*outStopped)
        return {};
    std::sort(out.begin(), out.end());
    return out;
}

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
    result->mPaths = qx_filesystem_file::expand(inPattern.str(), &stopped);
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

void QX_Filesystem::freeGlob(Glob* inGlob) { delete inGlob; }

bool QX_Filesystem::isNonHostPlatformDirectoryName(const std::string& inName)
{
    return inName == "osx" || inName == "windows" || inName == "iphone";
}
