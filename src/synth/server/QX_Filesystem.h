#pragma once

// The definition loader's walks of the file system: the expansion of a
// "/d_load" pattern and the walk of a "/d_loadDir" folder tree, with the
// folder names the tree walk passes by. Both start from what the file-root
// judge allowed and judge what they find there themselves (QX_FoundPaths):
// under file roots every folder is opened beneath its root and checked to
// lie in one before a name of it is read, so no answer names what lies
// outside. Both are bounded by the same limits (folders, names, time) and
// stop there with a reason, so that no walk holds the commands behind it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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

    // What one walk may read. The time counts the walk's own reading of
    // folders, not the definition files a folder walk hands out.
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
    // The next match as it was found, or an empty path when none is left.
    static std::filesystem::path globNext(Glob* inGlob);
    // The match globNext handed out last, judged now for reading: it may
    // have changed since the expansion saw it. None when it lies outside.
    static std::optional<QX_JudgedPath> judgeLastMatch(const Glob* inGlob);
    static void freeGlob(Glob* inGlob);

    // How a folder walk ended.
    struct FolderWalk {
        enum class End {
            Whole,     // every folder of the tree was read
            Missing,   // the folder is not there
            Unopened,  // it is there but could not be opened as a folder
            Stopped,   // past a limit: `why` is the reason for the client
            Broken,    // a folder's names could not be read; `why` (with `at`) says why
        };
        End end = End::Whole;
        std::string why;
        std::string at;
    };

    // Walks the tree of a judged folder depth first, each folder opened from
    // its parent's descriptor (and its parent opened again from it when it is
    // left), so the cost grows with the folders, not with their depth, and
    // no more than a few descriptors are open at a time. Links are followed
    // (under roots only to what lies inside them), each folder is entered
    // once, and the folders skipsFolder names are passed by. Each file whose
    // name ends in ".qxsyndef" (case counts) is opened and handed to inFile
    // with its path, in the order the folders list them: the descriptor, not
    // yet judged (QX_OpenedFileRefusal), or -1 when it could not be opened;
    // inFile closes it. A status that cannot be taken for a reason other
    // than a missing target throws a std::runtime_error with the system's text.
    static FolderWalk walkFolder(const QX_JudgedPath& inFolder,
                                 const std::function<void(int inFd, const std::string& inPath)>& inFile);

    // The folders of a definition tree that hold no definitions for this
    // host: "help", "ignore", ".svn", ".git", "_darcs" in any case, "qxide_"
    // and another IDE's name, and the other platforms' folders.
    static bool skipsFolder(const std::string& inName);

    // "osx", "windows" and "iphone", matched exactly.
    static bool isNonHostPlatformDirectoryName(const std::string& inName);

    // Tests: the time a walk may take, in milliseconds (below 0: the default).
    static void setTimeLimitForTests(int inMilliseconds);

private:
    std::string mIdeName = "none";
};
