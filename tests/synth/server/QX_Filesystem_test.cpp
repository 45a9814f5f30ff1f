// The definition loader's pattern walk: wildcards never take "." or "..", so
// no pattern climbs; under file roots nothing outside them is listed or
// matched; and a pattern that reaches too far stops at its limit with a
// reason instead of holding the commands behind it.

#include <gtest/gtest.h>

#include <cstdlib>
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
    const std::string wide = root + "/wide";
    for (int n = 0; n <= QX_Filesystem::kGlobMaxFolders; ++n) fs::create_directory(wide + std::to_string(n));
    std::string stopped;
    EXPECT_EQ(matches(root + "/*/*", &stopped), std::vector<std::string>{});
    EXPECT_EQ(stopped, "the pattern's search was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                       "name its folders more closely");
    // At the limit (the root, a, b.d, link-out and 996 more) it is walked whole.
    for (int n = 0; n < 5; ++n) fs::remove(wide + std::to_string(n));
    EXPECT_EQ(matches(root + "/*/*.qxsyndef", &stopped).size(), 3u);
    EXPECT_EQ(stopped, "");
}

}  // namespace
}  // namespace qx_filesystem_test
