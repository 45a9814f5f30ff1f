#pragma once

// File-system helpers of the definition loader: pattern expansion and the
// folder names the directory walk skips.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "synth/server/QX_FileAccess.h"

class QX_Filesystem {
public:
    // The matches of a pattern and the next one to hand out.
    struct Glob {
        std::vector<std::string> mPaths;
        size_t mEntry = 0;
        std::string mStopped;  // why the search was cut short; empty when it was not
    };

    // What one expansion may read, so that no pattern holds the command
    // path behind it (a pattern of the whole disk included).
    static constexpr int kGlobMaxFolders = 1000;
    static constexpr size_t kGlobMaxNames = 100000;
    static constexpr int kGlobMaxMilliseconds = 500;

    static QX_Filesystem& instance();

    // Always "none"; folders named "qxide_" plus another name are skipped.
    const std::string& getIdeName() const { return mIdeName; }

    // Expands a glob pattern ("*", "?", "[...]", "\" quoting, a leading "~"),
    // in name order, with a "/" after every matching folder. A wildcard never
    // matches "." or "..", nor a name that begins with "." unless the pattern
    // names that dot itself; under file roots no folder outside them is
    // read and no match outside them is given. A search past the limits
    // above gives no match and says so in mStopped.
    static Glob* makeGlob(const QX_JudgedPattern& inPattern);
    // The next match, or an empty path when none is left. A match is a name
    // to judge (QX_JudgeFound) before it is opened: it may change since.
    static std::filesystem::path globNext(Glob* inGlob);
    static void freeGlob(Glob* inGlob);

    // "osx", "windows" and "iphone", matched exactly.
    static bool isNonHostPlatformDirectoryName(const std::string& inName);

private:
    std::string mIdeName = "none";
};
