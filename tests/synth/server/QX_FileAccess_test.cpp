// Judging client-named paths against the file roots: a deterministic run
// of many paths built from "..", ".", links up, out, in, dangling, in a loop
// and into a folder beside the root whose name begins with the root's, and
// names that are or are not there, each checked against the system's own
// resolution of what was asked: nothing allowed lies outside the root,
// nothing refused is told apart from another refusal, and nothing outside
// the root changes an answer. Then the patterns, the opening of a judged
// path's folder after a swap, and the hard-link rule.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "JudgedPaths.h"
#include "TempDir.h"
#include "synth/server/QX_FileAccess.h"

namespace fs = std::filesystem;

namespace qx_file_access_test {
namespace {

// Only the judge makes what an opener takes: a client's text, or one made up,
// is no judged path.
static_assert(!std::is_constructible_v<QX_JudgedPath, const char*>);
static_assert(!std::is_constructible_v<QX_JudgedPath, std::string, QX_FileUse>);
static_assert(!std::is_constructible_v<QX_JudgedPattern, std::string>);
static_assert(!std::is_invocable_v<decltype(&QX_OpenFolderOf), const std::string&, std::string*>);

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

// The root is "snd" and a folder beside it is "snd-private": a judge that
// compared names by their first letters alone would take the one for the
// other.
struct FileAccess : ::testing::Test {
    void SetUp() override {
        base = systemRealPath(dir.path);
        root = base + "/snd";
        outside = base + "/outside";
        sibling = base + "/snd-private";
        fs::create_directories(root + "/a/b");
        fs::create_directories(outside);
        fs::create_directories(sibling);
        std::ofstream(root + "/file.wav") << "in";
        std::ofstream(outside + "/x.wav") << "out";
        std::ofstream(sibling + "/x.wav") << "private";
        fs::create_directory_symlink("..", root + "/link-up");
        fs::create_directory_symlink(outside, root + "/link-out");
        fs::create_directory_symlink(sibling, root + "/link-private");
        fs::create_directory_symlink("a", root + "/link-in");
        fs::create_symlink(outside + "/none.wav", root + "/dangling-out");
        fs::create_symlink("loop", root + "/loop");
        std::string error;
        ASSERT_TRUE(QX_SetFileRoots({root}, &error)) << error;
    }
    void TearDown() override {
        QX_SetFileRoots({}, nullptr);
        QX_OpenFoldersOneByOne(false);
    }

    // What the client asked for, as the system resolves it: a relative path
    // is taken in the root.
    std::string asked(const std::string& inPath) const { return inPath[0] == '/' ? inPath : root + "/" + inPath; }

    e2e::TempDir dir{"file-access"};
    std::string base, root, outside, sibling;
};

TEST_F(FileAccess, NoPathOfManyResolvesOutsideTheRoot) {
    const std::vector<std::string> names = {"..",      ".",        "a",           "b",         "file.wav",
                                            "link-up", "link-out", "link-private", "link-in",   "loop",
                                            "dangling-out", "missing", "x.wav",   "snd-private", "snd",
                                            "back",    ""};
    std::mt19937 random(20261224);
    int allowed = 0, refused = 0, sawSibling = 0;
    std::vector<std::pair<std::string, QX_FileUse>> asks;
    std::vector<std::string> answers;
    for (int n = 0; n < 20000; ++n) {
        std::string path;
        const unsigned start = random() % 7;
        if (start < 2) path = root + "/";
        else if (start == 2) path = outside + "/";
        else if (start == 3) path = sibling + "/";
        const int count = 1 + int(random() % 6);
        for (int k = 0; k < count; ++k) path += (k ? "/" : "") + names[random() % names.size()];
        const QX_FileUse use = random() % 2 ? QX_FileUse::Read : QX_FileUse::Write;
        SCOPED_TRACE(path + (use == QX_FileUse::Write ? " (write)" : " (read)"));

        std::string refusal;
        const std::optional<QX_JudgedPath> judged = QX_AllowPath(path.c_str(), nullptr, use, &refusal);
        const bool ok = judged.has_value();
        const std::string open = ok ? judged->str() : std::string();
        asks.emplace_back(path, use);
        answers.push_back(ok ? open : refusal);
        // The system's answer for what was asked: where a read lands, or the
        // name a write makes in the folder the system finds.
        std::string real;
        if (use == QX_FileUse::Read) {
            real = systemRealPath(asked(path));
        } else if (const std::string folder = systemRealPath(fs::path(asked(path)).parent_path().string());
                   !folder.empty()) {
            real = (fs::path(folder) / fs::path(asked(path)).filename()).lexically_normal().string();
            if (real.size() > 1 && real.back() == '/') real.pop_back();
        }
        if (inside(real, sibling)) ++sawSibling;
        if (!ok) {
            ++refused;
            ASSERT_EQ(refusal, path + " is outside the file roots (--file-root)");
            continue;
        }
        ++allowed;
        ASSERT_TRUE(inside(open, root)) << open;
        if (!real.empty()) {
            ASSERT_TRUE(inside(real, root)) << real;
        }
        if (!real.empty()) {
            ASSERT_EQ(open, real) << "what is opened is what was asked for";
        }
        if (use == QX_FileUse::Write) {
            // The name is opened without following it; a name that climbs
            // ends at a folder, the root at most, which no write opens.
            const std::string name = fs::path(open).filename().string();
            ASSERT_NE(name, "..");
            ASSERT_NE(name, ".");
        }
    }
    // The run reaches both sides, and the sibling.
    EXPECT_GT(allowed, 1000);
    EXPECT_GT(refused, 1000);
    EXPECT_GT(sawSibling, 100);

    // What lies outside the root is never looked at: links there, even
    // ones leading back in, change no answer.
    fs::remove(outside + "/x.wav");
    fs::create_directory_symlink(root, outside + "/x.wav");
    fs::create_directory_symlink(root, outside + "/back");
    for (size_t n = 0; n < asks.size(); ++n) {
        std::string refusal;
        const std::optional<QX_JudgedPath> judged = QX_AllowPath(asks[n].first.c_str(), nullptr, asks[n].second, &refusal);
        ASSERT_EQ(judged ? judged->str() : refusal, answers[n]) << asks[n].first;
    }
}

// A pattern's fixed folders must lie in a root, and its wildcard part may
// not climb: a walk could then list folders outside.
TEST_F(FileAccess, PatternsStayInTheRoot) {
    struct Row {
        std::string pattern;
        std::string expanded;  // empty: refused
    } rows[] = {
        {"*.wav", root + "/*.wav"},
        {root + "/a/*", root + "/a/*"},
        {"link-in/*", root + "/a/*"},
        {".*/.*/x.wav", root + "/.*/.*/x.wav"},  // the walk never takes ".*" for ".."
        {root + "/*/../x", ""},
        {root + "/a*/..", ""},
        {"*/../../outside/*", ""},
        {"../outside/*", ""},
        {"../snd-private/*", ""},
        {"link-private/*", ""},
        {"link-out/*", ""},
        {"link-up/*", ""},
        {sibling + "/*", ""},
        {"~/*", ""},
        {"", ""},
    };
    for (const Row& r : rows) {
        std::string refusal;
        const std::optional<QX_JudgedPattern> expanded = QX_AllowPattern(r.pattern.c_str(), nullptr, &refusal);
        EXPECT_EQ(expanded.has_value(), !r.expanded.empty()) << r.pattern << ": " << (expanded ? expanded->str() : refusal);
        if (expanded) {
            EXPECT_EQ(expanded->str(), r.expanded) << r.pattern;
        } else {
            EXPECT_EQ(refusal, r.pattern + " is outside the file roots (--file-root)");
        }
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

// A folder swapped for a link to outside after the judging: the folder of
// the judged path is not opened, whichever way the kernel offers.
TEST_F(FileAccess, AJudgedPathsFolderIsOpenedOnlyWhereItWasJudged) {
    fs::create_directories(outside + "/b");
    for (const bool oneByOne : {false, true}) {
        SCOPED_TRACE(oneByOne ? "one folder at a time" : "openat2");
        QX_OpenFoldersOneByOne(oneByOne);
        std::string refusal;
        const std::optional<QX_JudgedPath> judged = QX_AllowPath("a/b/new.wav", nullptr, QX_FileUse::Write, &refusal);
        ASSERT_TRUE(judged) << refusal;
        ASSERT_EQ(judged->str(), root + "/a/b/new.wav");
        std::string name;
        int folder = QX_OpenFolderOf(*judged, &name);
        ASSERT_GE(folder, 0) << std::strerror(errno);
        EXPECT_EQ(name, "new.wav");
        const int made = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(made, 0);
        ::close(made);
        ::close(folder);
        EXPECT_TRUE(fs::is_regular_file(root + "/a/b/new.wav"));
        fs::remove(root + "/a/b/new.wav");

        // Swapped after the judging, at the first folder and at the last.
        for (const std::string& swapped : {root + "/a", root + "/a/b"}) {
            SCOPED_TRACE(swapped);
            fs::rename(swapped, swapped + "-kept");
            fs::create_directory_symlink(swapped == root + "/a" ? outside : outside + "/b", swapped);
            errno = 0;
            folder = QX_OpenFolderOf(*judged, &name);
            EXPECT_LT(folder, 0);
            EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR || errno == EXDEV) << std::strerror(errno);
            if (folder >= 0) ::close(folder);
            fs::remove(swapped);
            fs::rename(swapped + "-kept", swapped);
        }
        // The root itself is no file's folder here, and a path judged under
        // roots that held it is opened under none of these.
        EXPECT_LT(QX_OpenFolderOf(judged::path(root, QX_FileUse::Write), &name), 0);
        ASSERT_TRUE(QX_SetFileRoots({sibling}, nullptr));
        const QX_JudgedPath elsewhere = judged::path(sibling + "/x.wav", QX_FileUse::Write);
        ASSERT_TRUE(QX_SetFileRoots({root}, nullptr));
        EXPECT_LT(QX_OpenFolderOf(elsewhere, &name), 0);
    }
    EXPECT_TRUE(fs::is_empty(outside + "/b")) << "nothing was made outside";
}

// While another process swaps a folder of the root with a link out of it
// again and again, files made in the folders the judge allowed, opened
// either way, are all made inside.
TEST_F(FileAccess, FilesMadeDuringAFolderSwapAreAllMadeInside) {
    const std::string race = root + "/race", swap = root + "/race-swap", target = outside + "/race";
    fs::create_directories(race);
    fs::create_directories(target);
    fs::create_directory_symlink(target, swap);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        for (;;) ::renameat2(AT_FDCWD, race.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
    int made = 0;
    for (int n = 0; n < 2000; ++n) {
        QX_OpenFoldersOneByOne(n % 2 == 1);
        const std::string asked = "race/" + std::to_string(n) + ".wav";
        std::string refusal, name;
        const std::optional<QX_JudgedPath> judged = QX_AllowPath(asked.c_str(), nullptr, QX_FileUse::Write, &refusal);
        if (!judged) continue;
        const int folder = QX_OpenFolderOf(*judged, &name);
        if (folder < 0) continue;
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ++made;
            ::close(fd);
        }
        ::close(folder);
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(fs::is_empty(target)) << "made outside the root";
    EXPECT_GT(made, 0);
}

// A file with another link may lie anywhere on the disk by that link: it is
// never written, and under roots never read.
TEST_F(FileAccess, AFileWithHardLinksIsNotWrittenAndUnderRootsNotRead) {
    fs::create_hard_link(outside + "/x.wav", root + "/twin.wav");
    const int twin = ::open((root + "/twin.wav").c_str(), O_RDONLY | O_CLOEXEC);
    const int single = ::open((root + "/file.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(twin, 0);
    ASSERT_GE(single, 0);
    EXPECT_EQ(QX_OpenedFileRefusal(twin, QX_FileUse::Write), "the file has 2 hard links, and a file with more than one is not written.");
    EXPECT_EQ(QX_OpenedFileRefusal(twin, QX_FileUse::Read),
              "the file has 2 hard links, and under --file-root a file with more than one is not read.");
    EXPECT_EQ(QX_OpenedFileRefusal(single, QX_FileUse::Write), "");
    EXPECT_EQ(QX_OpenedFileRefusal(single, QX_FileUse::Read), "");
    QX_SetFileRoots({}, nullptr);
    EXPECT_NE(QX_OpenedFileRefusal(twin, QX_FileUse::Write), "") << "without roots too";
    EXPECT_EQ(QX_OpenedFileRefusal(twin, QX_FileUse::Read), "") << "without roots the user's own files are read";
    ::close(twin);
    ::close(single);
}

// With several roots, a relative path (or pattern) is taken in the first
// as given, whatever the others hold, and every root takes what lies in
// it: by its own path, through an absolute link from another root (the
// walk starts again at "/"), and for a judged path's folder.
TEST_F(FileAccess, ARelativePathIsTakenInTheFirstRootAndEveryRootTakesItsOwn) {
    const std::string second = base + "/more";
    fs::create_directories(second + "/c");
    std::ofstream(second + "/only-here.wav") << "second";
    std::ofstream(second + "/file.wav") << "second";
    fs::create_directory_symlink(second + "/c", root + "/link-second");
    for (const bool secondFirst : {false, true}) {
        SCOPED_TRACE(secondFirst ? "the second root given first" : "in the order given");
        const std::string first = secondFirst ? second : root;
        std::string error;
        ASSERT_TRUE(QX_SetFileRoots(secondFirst ? std::vector<std::string>{second, root}
                                                : std::vector<std::string>{root, second},
                                    &error))
            << error;
        struct Row {
            std::string asked;
            QX_FileUse use;
            std::string judged;
        };
        const Row rows[] = {
            {"file.wav", QX_FileUse::Read, first + "/file.wav"},
            // Taken in the first even where only another holds it.
            {"only-here.wav", QX_FileUse::Read, first + "/only-here.wav"},
            {"new.wav", QX_FileUse::Write, first + "/new.wav"},
            {second + "/only-here.wav", QX_FileUse::Read, second + "/only-here.wav"},
            {root + "/link-second/take.wav", QX_FileUse::Write, second + "/c/take.wav"},
            {root + "/link-second/../file.wav", QX_FileUse::Read, second + "/file.wav"},
        };
        for (const Row& r : rows) {
            std::string refusal;
            const std::optional<QX_JudgedPath> judged = QX_AllowPath(r.asked.c_str(), nullptr, r.use, &refusal);
            ASSERT_TRUE(judged) << r.asked << ": " << refusal;
            EXPECT_EQ(judged->str(), r.judged) << r.asked;
        }
        std::string refusal;
        const std::optional<QX_JudgedPattern> pattern = QX_AllowPattern("*.wav", nullptr, &refusal);
        ASSERT_TRUE(pattern) << refusal;
        EXPECT_EQ(pattern->str(), first + "/*.wav");

        // The folder of a path judged in the second root opens beneath it.
        const std::optional<QX_JudgedPath> inSecond =
            QX_AllowPath((second + "/c/take.wav").c_str(), nullptr, QX_FileUse::Write, &refusal);
        ASSERT_TRUE(inSecond) << refusal;
        std::string name;
        const int folder = QX_OpenFolderOf(*inSecond, &name);
        ASSERT_GE(folder, 0) << std::strerror(errno);
        EXPECT_EQ(name, "take.wav");
        struct stat opened {}, expected {};
        EXPECT_EQ(::fstat(folder, &opened), 0);
        EXPECT_EQ(::stat((second + "/c").c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
        ::close(folder);
    }
}

// A root given through a link (here base/through, a link to base) takes a
// path spelled the same way as its own, for every use and as a pattern,
// however the link changes later; a spelling that leaves it by "..", and
// the link's other folders, stay outside.
TEST_F(FileAccess, ARootIsARootHoweverItWasSpelled) {
    const std::string link = base + "/through";
    fs::create_directory_symlink(base, link);
    std::string error;
    ASSERT_TRUE(QX_SetFileRoots({link + "/snd/"}, &error)) << error;
    const std::string outsideText = " is outside the file roots (--file-root)";
    struct Row {
        std::string asked;
        QX_FileUse use;
        std::string judged;  // empty: refused
    };
    const Row rows[] = {
        {link + "/snd/file.wav", QX_FileUse::Read, root + "/file.wav"},
        {link + "//snd/./a/b", QX_FileUse::Folder, root + "/a/b"},
        {link + "/snd/new.wav", QX_FileUse::Write, root + "/new.wav"},
        {link + "/snd", QX_FileUse::Folder, root},
        {root + "/file.wav", QX_FileUse::Read, root + "/file.wav"},
        {link + "/snd/../outside/x.wav", QX_FileUse::Read, ""},
        {link + "/outside/x.wav", QX_FileUse::Read, ""},
        {link + "/snd-private/x.wav", QX_FileUse::Read, ""},
        {link + "/snd/link-out/x.wav", QX_FileUse::Read, ""},
    };
    const auto judgeAll = [&] {
        for (const Row& r : rows) {
            std::string refusal;
            const std::optional<QX_JudgedPath> judged = QX_AllowPath(r.asked.c_str(), nullptr, r.use, &refusal);
            EXPECT_EQ(judged ? judged->str() : "", r.judged) << r.asked;
            if (!judged) {
                EXPECT_EQ(refusal, r.asked + outsideText);
            }
        }
        std::string refusal;
        const std::optional<QX_JudgedPattern> pattern =
            QX_AllowPattern((link + "/snd/a/*.wav").c_str(), nullptr, &refusal);
        ASSERT_TRUE(pattern) << refusal;
        EXPECT_EQ(pattern->str(), root + "/a/*.wav");
    };
    judgeAll();
    // The link now leads elsewhere: the spelling still names the root it
    // named at start, never what the link holds now.
    fs::remove(link);
    fs::create_directory_symlink(outside, link);
    judgeAll();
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
