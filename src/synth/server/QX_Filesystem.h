#pragma once

// File-system helpers of the definition loader: glob expansion and the
// folder names the directory walk skips.

#include <glob.h>

#include <cstddef>
#include <filesystem>
#include <string>

class QX_Filesystem {
public:
    // A glob result and the next entry to hand out.
    struct Glob {
        glob_t mHandle;
        size_t mEntry;
    };

    static QX_Filesystem& instance();

    // Always "none"; folders named "qxide_" plus another name are skipped.
    const std::string& getIdeName() const { return mIdeName; }

    // Expands with tilde expansion and a "/" after every matching directory.
    static Glob* makeGlob(const char* inPattern);
    // The next match, or an empty path when none is left.
    static std::filesystem::path globNext(Glob* inGlob);
    static void freeGlob(Glob* inGlob);

    // "osx", "windows" and "iphone", matched exactly.
    static bool isNonHostPlatformDirectoryName(const std::string& inName);

private:
    std::string mIdeName = "none";
};
