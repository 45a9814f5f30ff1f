// The definition loader's pattern walk: wildcards never take "." or "..", so
// no pattern climbs; under file roots nothing outside them is listed or
// matched; and a pattern that reaches too far stops at its limit with a
// reason instead of holding the commands behind it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "JudgedPaths.h"
#include "TempDir.h"
#include "synth/server/QX_FileAccess.h"
#include "synth/server/QX_Filesystem.h"

namespace fs = std::filesystem;

namespace qx_filesystem_test {
namespace {

struct PatternWalk : ::testing::Test {
    void SetUp() override {
        char* real = ::realpath(dir.path.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        base = real;
        std::free(real);
        root = base + "/snd";
        outside = base + "/outside";
        for (const std::string& d : {root + "/a", root + "/.hidden", root + "/b.d", outside + "/deep"})
            fs::create_directories(d);
        for (const std::string& f : {root + "/a/x.qxsyndef", root + "/.hidden/h.qxsyndef", root + "/.dot.qxsyndef",
                                     root + "/b.d/y.qxsyndef", outside + "/o.qxsyndef", outside + "/deep/x.qxsyndef"})
            std::ofstream(f) << "x";
        fs::create_directory_symlink(outside, root + "/link-out");
        fs::create_symlink(outside + "/o.qxsyndef", root + "/o.qxsyndef");
    }
    void TearDown() override { QX_SetFileRoots({}, nullptr); }

    // The matches of a pattern walked under `roots`. The pattern is taken as
    // a server without roots takes any, so that what is seen is the walk's
    // own judging of each folder it reads and each match.
    std::vector<std::string> matches(const std::string& inPattern, std::string* outStopped = nullptr) {
        QX_SetFileRoots({}, nullptr);
        const QX_JudgedPattern pattern = judged::pattern(inPattern);
        EXPECT_TRUE(QX_SetFileRoots(roots, nullptr));
        QX_Filesystem::Glob* glob = QX_Filesystem::makeGlob(pattern);
        std::vector<std::string> out;
        for (fs::path p = QX_Filesystem::globNext(glob); !p.empty(); p = QX_Filesystem::globNext(glob))
            out.push_back(p.string());
        if (outStopped) *outStopped = glob->mStopped;
        QX_Filesystem::freeGlob(glob);
        return out;
    }

    e2e::TempDir dir{"pattern-walk"};
    std::string base, root, outside;
    std::vector<std::string> roots;
};

TEST_F(PatternWalk, AWildcardNeverMatchesADotFolderOrALeadingDot) {
    using V = std::vector<std::string>;
    struct Row {
        std::string pattern;
        V found;
    } rows[] = {
        {root + "/*", V{root + "/a/", root + "/b.d/", root + "/link-out/", root + "/o.qxsyndef"}},
        {root + "/*/*.qxsyndef", V{root + "/a/x.qxsyndef", root + "/b.d/y.qxsyndef", root + "/link-out/o.qxsyndef"}},
        // A dot the pattern names is matched, "." and ".." never.
        {root + "/.*", V{root + "/.dot.qxsyndef", root + "/.hidden/"}},
        {root + "/.*/*", V{root + "/.hidden/h.qxsyndef"}},
        {root + "/a/.*/.*/outside/o.qxsyndef", V{}},
        {root + "/a/.?/snd/a/x.qxsyndef", V{}},
        {root + "/a/[.]*/x.qxsyndef", V{}},
        {root + "/*/", V{root + "/a/", root + "/b.d/", root + "/link-out/"}},
        {root + "/a/x.qxsyndef", V{root + "/a/x.qxsyndef"}},
        {root + "/a/\\x.qxsyndef", V{root + "/a/x.qxsyndef"}},
        {root + "/a/missing.qxsyndef", V{}},
        {root + "/?/x*", V{root + "/a/x.qxsyndef"}},
    };
    for (const Row& r : rows) EXPECT_EQ(matches(r.pattern), r.found) << r.pattern;

    // Under a root the link out of it is neither listed nor matched: the
    // answers are those of a root without it.
    std::string error;
    ASSERT_TRUE(QX_SetFileRoots({root}, &error)) << error;
    roots = {root};
    EXPECT_EQ(matches(root + "/*"), (V{root + "/a/", root + "/b.d/"}));
    EXPECT_EQ(matches(root + "/*/*.qxsyndef"), (V{root + "/a/x.qxsyndef", root + "/b.d/y.qxsyndef"}));
    EXPECT_EQ(matches(root + "/link-out/*"), V{});
    EXPECT_EQ(matches(root + "/.*/.*/outside/*"), V{});
}

TEST_F(PatternWalk, APatternThatReachesTooFarStopsWithAReason) {
    const char* const reason = "the pattern's search was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                               "name its folders more closely";
    // The root, a, b.d, link-out and 997 more: one folder past the limit.
    const std::string wide = root + "/wide";
    for (int n = 0; n < QX_Filesystem::kGlobMaxFolders - 3; ++n) fs::create_directory(wide + std::to_string(n));
    std::string stopped;
    EXPECT_EQ(matches(root + "/*/*", &stopped), std::vector<std::string>{});
    EXPECT_EQ(stopped, reason);
    // At the limit it is walked whole.
    fs::remove(wide + "0");
    EXPECT_EQ(matches(root + "/*/*.qxsyndef", &stopped).size(), 3u);
    EXPECT_EQ(stopped, "");
    // A walk out of time stops with the same reason, whatever it has left.
    QX_Filesystem::setTimeLimitForTests(0);
    EXPECT_EQ(matches(root + "/*/*.qxsyndef", &stopped), std::vector<std::string>{});
    QX_Filesystem::setTimeLimitForTests(-1);
    EXPECT_EQ(stopped, reason);
}

// The folder walk, over a tree judged as the process itself names it:
// which definition files it hands out, and how it ended.
struct FolderWalk : PatternWalk {
    std::vector<std::string> walk(const std::string& inFolder, QX_Filesystem::FolderWalk* outEnd = nullptr,
                                  const std::function<void(const std::string&)>& inDuring = {}) {
        std::vector<std::string> files;
        const QX_Filesystem::FolderWalk end =
            QX_Filesystem::walkFolder(judged::path(inFolder, QX_FileUse::Folder), [&](int inFd, const std::string& inPath) {
                EXPECT_GE(inFd, 0) << inPath;
                if (inFd >= 0) ::close(inFd);
                files.push_back(inPath);
                if (inDuring) inDuring(inPath);
            });
        if (outEnd) *outEnd = end;
        std::sort(files.begin(), files.end());
        return files;
    }
    static int openDescriptors() {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
        return n;
    }
};

TEST_F(FolderWalk, ItStopsWithAReasonOneFolderPastItsLimitOrOutOfTime) {
    using End = QX_Filesystem::FolderWalk::End;
    const char* const reason = "the folder's walk was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                               "name a folder further down";
    const std::string tree = base + "/tree";
    fs::create_directories(tree);
    std::ofstream(tree + "/top.qxsyndef") << "x";
    // The folder it starts in counts: with 1000 below it the walk reads 1001.
    for (int n = 0; n < QX_Filesystem::kGlobMaxFolders; ++n) fs::create_directory(tree + "/f" + std::to_string(n));
    QX_Filesystem::FolderWalk end;
    walk(tree, &end);
    EXPECT_EQ(end.end, End::Stopped);
    EXPECT_EQ(end.why, reason);
    fs::remove(tree + "/f0");
    EXPECT_EQ(walk(tree, &end), std::vector<std::string>{tree + "/top.qxsyndef"});
    EXPECT_EQ(end.end, End::Whole);
    QX_Filesystem::setTimeLimitForTests(0);
    walk(tree, &end);
    QX_Filesystem::setTimeLimitForTests(-1);
    EXPECT_EQ(end.end, End::Stopped);
    EXPECT_EQ(end.why, reason);
    walk(base + "/nowhere", &end);
    EXPECT_EQ(end.end, End::Missing);
}

// Each folder is opened from the one it lies in and that one again from it
// when the walk comes back: a tree as deep as the folder limit holds no
// descriptor per level, and its cost is its folders, not their depth squared.
TEST_F(FolderWalk, ADeepTreeHoldsAFewDescriptorsAtATime) {
    std::string deep = base + "/deep";
    for (int n = 0; n < QX_Filesystem::kGlobMaxFolders - 1; ++n) deep += "/d";
    fs::create_directories(deep);
    std::ofstream(deep + "/bottom.qxsyndef") << "x";
    std::ofstream(base + "/deep/d/top.qxsyndef") << "x";
    const int before = openDescriptors();
    int during = 0;
    QX_Filesystem::FolderWalk end;
    const auto files = walk(base + "/deep", &end, [&](const std::string&) { during = std::max(during, openDescriptors()); });
    EXPECT_EQ(end.end, QX_Filesystem::FolderWalk::End::Whole) << end.why;
    EXPECT_EQ(files, (std::vector<std::string>{deep + "/bottom.qxsyndef", base + "/deep/d/top.qxsyndef"}));
    EXPECT_LE(during, before + 3);
}

// Under a root a link out of it is passed by and one inside is followed
// once; a folder moved out of the root while it is walked stops the walk,
// and nothing beyond it is handed out.
TEST_F(FolderWalk, UnderRootsItReadsOnlyWhatLiesInside) {
    using End = QX_Filesystem::FolderWalk::End;
    fs::create_directories(root + "/m/n/k");
    std::ofstream(root + "/m/n/first.qxsyndef") << "x";
    std::ofstream(root + "/m/n/k/second.qxsyndef") << "x";
    fs::create_directory_symlink(root + "/a", root + "/z-link-in");
    ASSERT_TRUE(QX_SetFileRoots({root}, nullptr));
    QX_Filesystem::FolderWalk end;
    auto files = walk(root, &end);
    EXPECT_EQ(end.end, End::Whole) << end.why;
    // a's file once, by whichever way came first; nothing from link-out or
    // the link to a file outside.
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.find("x.qxsyndef") != std::string::npos; }), 1);
    for (const std::string& f : files) {
        EXPECT_EQ(f.find("link-out"), std::string::npos) << f;
        EXPECT_NE(f, root + "/o.qxsyndef");
    }

    // The folder being read leaves the root under the walk's feet: what
    // it holds below is not read, and the way back is not taken.
    files = walk(root + "/m", &end, [&](const std::string& inPath) {
        if (inPath == root + "/m/n/first.qxsyndef") fs::rename(root + "/m/n", outside + "/n");
    });
    EXPECT_EQ(end.end, End::Stopped);
    EXPECT_EQ(end.why, "the folder's walk was stopped: a folder of it was moved while it was walked");
    EXPECT_EQ(files, std::vector<std::string>{root + "/m/n/first.qxsyndef"}) << "walked on outside the root";
}

}  // namespace
}  // namespace qx_filesystem_test
