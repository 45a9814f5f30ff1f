// Judging client-named paths against the file roots: a deterministic run
// of many paths built from "..", ".", links up, out, in, dangling and in a
// loop, and names that are or are not there, each checked against the
// system's own resolution: nothing allowed lies outside the root, nothing
// refused is told apart from another refusal, and nothing outside the root
// changes an answer.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "synth/server/QX_FileAccess.h"

namespace fs = std::filesystem;

namespace qx_file_access_test {
namespace {

std::string systemRealPath(const std::string& inPath) {
    char* r = ::realpath(inPath.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    return out;
}

bool inside(const std::string& inPath, const std::string& inRoot) {
    return inPath == inRoot || inPath.rfind(inRoot + "/", 0) == 0;
}

struct FileAccess : ::testing::Test {
    void SetUp() override {
        base = systemRealPath(dir.path);
        root = base + "/root";
        outside = base + "/outside";
        fs::create_directories(root + "/a/b");
        fs::create_directories(outside);
        std::ofstream(root + "/file.wav") << "in";
        std::ofstream(outside + "/x.wav") << "out";
        fs::create_directory_symlink("..", root + "/link-up");
        fs::create_directory_symlink(outside, root + "/link-out");
        fs::create_directory_symlink("a", root + "/link-in");
        fs::create_symlink(outside + "/none.wav", root + "/dangling-out");
        fs::create_symlink("loop", root + "/loop");
        std::string error;
        ASSERT_TRUE(QX_SetFileRoots({root}, &error)) << error;
    }
    void TearDown() override { QX_SetFileRoots({}, nullptr); }

    e2e::TempDir dir{"file-access"};
    std::string base, root, outside;
};

TEST_F(FileAccess, NoPathOfManyResolvesOutsideTheRoot) {
    const std::vector<std::string> names = {"..",           ".",    "a",       "b",     "file.wav",
                                            "link-up",      "link-out", "link-in", "loop", "dangling-out",
                                            "missing",      "x.wav", "back", ""};
    std::mt19937 random(20261224);
    int allowed = 0, refused = 0;
    std::vector<std::pair<std::string, QX_FileUse>> asked;
    std::vector<std::string> answers;
    for (int n = 0; n < 20000; ++n) {
        std::string path;
        const unsigned start = random() % 6;
        if (start < 2) path = root + "/";
        else if (start == 2) path = outside + "/";
        const int count = 1 + int(random() % 6);
        for (int k = 0; k < count; ++k) path += (k ? "/" : "") + names[random() % names.size()];
        const QX_FileUse use = random() % 2 ? QX_FileUse::Read : QX_FileUse::Write;
        SCOPED_TRACE(path + (use == QX_FileUse::Write ? " (write)" : " (read)"));

        std::string open, refusal;
        const bool ok = QX_AllowPath(path.c_str(), nullptr, use, &open, &refusal);
        asked.emplace_back(path, use);
        answers.push_back(ok ? open : refusal);
        if (!ok) {
            ++refused;
            ASSERT_EQ(refusal, path + " is outside the file roots (--file-root)");
            continue;
        }
        ++allowed;
        ASSERT_TRUE(inside(open, root)) << open;
        if (use == QX_FileUse::Read) {
            // What the system opens there, when anything is.
            const std::string real = systemRealPath(open);
            if (!real.empty()) {
                ASSERT_TRUE(inside(real, root)) << real;
            }
        } else {
            // The name is opened without following it; its folder is the
            // system's. A name that climbs ends at a folder, the root at
            // most, which no write opens.
            const std::string folder = systemRealPath(fs::path(open).parent_path().string());
            if (!folder.empty() && open != root) {
                ASSERT_TRUE(inside(folder, root)) << folder;
            }
            const std::string name = fs::path(open).filename().string();
            ASSERT_NE(name, "..");
            ASSERT_NE(name, ".");
        }
    }
    // The run reaches both sides.
    EXPECT_GT(allowed, 1000);
    EXPECT_GT(refused, 1000);

    // What lies outside the root is never looked at: links there, even
    // ones leading back in, change no answer.
    fs::remove(outside + "/x.wav");
    fs::create_directory_symlink(root, outside + "/x.wav");
    fs::create_directory_symlink(root, outside + "/back");
    for (size_t n = 0; n < asked.size(); ++n) {
        std::string open, refusal;
        const bool ok = QX_AllowPath(asked[n].first.c_str(), nullptr, asked[n].second, &open, &refusal);
        ASSERT_EQ(ok ? open : refusal, answers[n]) << asked[n].first;
    }
}

TEST_F(FileAccess, AnOpenedFileIsJudgedWhereTheSystemHasIt) {
    // As when a folder was swapped for a link after the path was judged.
    const int in = ::open((root + "/file.wav").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((root + "/link-out/x.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_TRUE(QX_OpenedInsideFileRoots(in));
    EXPECT_FALSE(QX_OpenedInsideFileRoots(out));
    QX_SetFileRoots({}, nullptr);
    EXPECT_TRUE(QX_OpenedInsideFileRoots(out)) << "without roots every file is the user's";
    ::close(in);
    ::close(out);
}

TEST_F(FileAccess, WrittenNamesFollowTheHeaderOnlyWithoutRoots) {
    EXPECT_EQ(QX_WriteNameRefusal("x.sh", SF_FORMAT_WAV), "") << "with roots the place alone decides";
    QX_SetFileRoots({}, nullptr);
    struct Case {
        const char* path;
        int format;
        bool ok;
    } cases[] = {
        {"take.wav", SF_FORMAT_WAV, true},      {"TAKE.WAV", SF_FORMAT_WAV, true},
        {"dir.wav/take", SF_FORMAT_WAV, false}, {".wav", SF_FORMAT_WAV, false},
        {".bashrc", SF_FORMAT_RAW, false},      {"a.raw", SF_FORMAT_RAW, true},
        {"a.aif", SF_FORMAT_AIFF, true},        {"a.wav", SF_FORMAT_AIFF, false},
        {"a.flac", SF_FORMAT_FLAC, true},       {"a.wav.sh", SF_FORMAT_WAV, false},
        {"", SF_FORMAT_WAV, false},             {"a.ogg", SF_FORMAT_OGG, false},
    };
    for (const Case& c : cases) {
        const std::string refusal = QX_WriteNameRefusal(c.path, c.format);
        EXPECT_EQ(refusal.empty(), c.ok) << c.path << ": " << refusal;
    }
    EXPECT_EQ(QX_WriteNameRefusal("x.sh", SF_FORMAT_AIFF),
              "x.sh: a file with this header is written only under a name ending in .aif or .aiff or .aifc");
}

}  // namespace
}  // namespace qx_file_access_test
