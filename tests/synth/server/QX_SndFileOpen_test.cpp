// Client-named sound files on real paths: a read left open on a buffer goes
// when the entry is replaced, paths that could block never do, and every
// failed open reports its own cause.

#include "QX_SndBuf.h"
#include "synth/server/QX_SndFileOpen.h"
#include "QX_World.h"

#include "JudgedPaths.h"
#include "ReplyRecorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace snd_file_open_test {

using osc_test::Msg;

namespace {

int openDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        ++n;
    if (d)
        closedir(d);
    return n;
}

class ClientPaths : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        char tmpl[] = "/tmp/corv-paths-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        wav = dir + "/tone.wav";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> data(64, 0.25f);
        sf_writef_float(f, data.data(), 64);
        sf_close(f);
    }
    void TearDown() override
    {
        CommandWorld::TearDown();
        std::filesystem::remove_all(dir);
    }

    std::string dir, wav;
};

TEST_F(ClientPaths, ReplacingABufferClosesTheFileAReadLeftOpen)
{
    ASSERT_EQ(send(Msg("/b_alloc").i(3).i(64).i(1)), 0);
    replies();
    const int before = openDescriptors();
    const char* replacing[] = {"/b_allocRead", "/b_allocReadChannel", "/b_alloc"};
    for (int round = 0; round < 30; ++round) {
        // Leave-open read, then an entry that is wholly new.
        ASSERT_EQ(send(Msg("/b_read").i(3).s(wav).i(0).i(-1).i(0).i(1)), 0);
        ASSERT_NE(world->mSndBufsNonRealTimeMirror[3].sndfile, nullptr);
        const char* cmd = replacing[round % 3];
        if (std::string(cmd) == "/b_alloc")
            ASSERT_EQ(send(Msg(cmd).i(3).i(64).i(1)), 0);
        else
            ASSERT_EQ(send(Msg(cmd).i(3).s(wav)), 0);
        const auto r = replies();
        ASSERT_EQ(r.back().address, "/done") << cmd;
        EXPECT_EQ(world->mSndBufsNonRealTimeMirror[3].sndfile, nullptr) << cmd;
        EXPECT_EQ(world->mSndBufs[3].sndfile, nullptr) << cmd;
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ClientPaths, PathsThatAreNotRegularFilesFailAtOnce)
{
    const std::string fifo = dir + "/pipe.aiff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(send(Msg("/b_alloc").i(1).i(64).i(1)), 0);
    replies();
    for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
        for (const char* cmd : {"/b_read", "/b_readChannel", "/b_allocRead", "/b_allocReadChannel", "/b_write"}) {
            // A blocking open would hold this thread until a writer came.
            ASSERT_EQ(send(Msg(cmd).i(1).s(path)), 0);
            const auto r = replies();
            ASSERT_EQ(r.size(), 1u) << cmd << " " << path;
            EXPECT_EQ(r[0].address, "/fail") << cmd << " " << path;
            EXPECT_EQ(r[0].s(0), cmd);
            // A write is refused by its name first where it is no aiff's.
            const bool byName = std::string(cmd) == "/b_write" && path != fifo;
            const std::string said = byName ? path + ": a file with this header is written only under a name"
                                            : "File '" + path + "' could not be opened: ";
            EXPECT_EQ(r[0].s(1).rfind(said, 0), 0u) << r[0].s(1);
            EXPECT_EQ(world->mSndBufs[1].frames, 64) << cmd;
        }
    }
    // A FIFO named like a sound file is refused with its own cause; /b_write
    // to one finds no reader and says so.
    ASSERT_EQ(send(Msg("/b_read").i(1).s(fifo)), 0);
    EXPECT_EQ(replies()[0].s(1), "File '" + fifo + "' could not be opened: Not a regular file.");
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the refused write must not replace the FIFO";
}

// A write is judged as a write (its name never followed, its folder alone
// resolved): a path judged for anything else is not written, nor a path
// judged for writing read, and the file is left as it was.
TEST(SoundFileOpen, APathOpensOnlyForTheUseItWasJudgedFor)
{
    char tmpl[] = "/tmp/corv-sfuse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string kept = dir + "/kept.wav";
    std::ofstream(kept) << "not a sound file, and not to be replaced";
    const auto size = std::filesystem::file_size(kept);
    const struct {
        QX_FileUse judgedFor;
        bool write;
        const char* said;
    } cases[] = {
        {QX_FileUse::Read, true, "the path was not judged for writing."},
        {QX_FileUse::Folder, true, "the path was not judged for writing."},
        {QX_FileUse::Write, false, "the path was not judged for reading."},
        {QX_FileUse::Folder, false, "the path was not judged for reading."},
    };
    for (const auto& c : cases) {
        char text[256] = {};
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        const QX_JudgedPath path = judged::path(kept, c.judgedFor);
        SNDFILE* f = c.write ? QX_OpenSoundFileWrite(path, &info, text, sizeof text)
                             : QX_OpenSoundFileRead(path, &info, text, sizeof text);
        EXPECT_EQ(f, nullptr) << c.said;
        if (f)
            sf_close(f);
        EXPECT_STREQ(text, c.said);
        EXPECT_EQ(std::filesystem::file_size(kept), size) << c.said;
    }
    std::filesystem::remove_all(dir);
}

// A file that was there is opened as it is, never made anew: a write over
// a longer file leaves nothing of it behind the new one, and a write the
// sound-file library refuses (a header and sample format that do not go
// together) leaves it byte for byte, where taking it for a file this open
// made would take it away.
TEST(SoundFileOpen, AWriteOverAFileReplacesItWholeAndARefusedOneLeavesItAsItWas)
{
    char tmpl[] = "/tmp/corv-sfover-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const auto contents = [](const std::string& inPath) {
        std::ifstream in(inPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto write = [](const std::string& inPath, int inFormat, char* outText, size_t inTextSize) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = inFormat;
        SNDFILE* f = QX_OpenSoundFileWrite(judged::path(inPath, QX_FileUse::Write), &info, outText, inTextSize);
        if (!f)
            return false;
        const float frames[4] = {0.25f, -0.25f, 0.5f, -0.5f};
        sf_writef_float(f, frames, 4);
        sf_close(f);
        return true;
    };
    const std::string longer(100000, 'x');
    const struct {
        const char* name;
        int format;
        bool written;
    } rows[] = {
        {"over-a-longer-file.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"refused-over-a-file.flac", SF_FORMAT_FLAC | SF_FORMAT_DOUBLE, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir + "/" + r.name;
        std::ofstream(path, std::ios::binary) << longer;
        char text[256] = {};
        EXPECT_EQ(write(path, r.format, text, sizeof text), r.written) << text;
        if (r.written) {
            char fresh[256] = {};
            ASSERT_TRUE(write(dir + "/fresh.wav", r.format, fresh, sizeof fresh)) << fresh;
            EXPECT_EQ(contents(path), contents(dir + "/fresh.wav")) << "the longer file's tail stayed";
        } else {
            EXPECT_STREQ(text, "Format not recognised.");
            EXPECT_EQ(contents(path), longer) << "a refused write changed the file that was there";
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(SoundFileOpen, ConcurrentFailuresEachReportTheirOwnCause)
{
    char tmpl[] = "/tmp/corv-sferr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string garbage = dir + "/garbage.wav";
    std::ofstream(garbage) << std::string(4096, 'x');
    const std::string missing = dir + "/missing.wav";

    char expectGarbage[256], expectMissing[256];
    SF_INFO info{};
    ASSERT_EQ(QX_OpenSoundFileRead(judged::path(garbage), &info, expectGarbage, sizeof expectGarbage), nullptr);
    ASSERT_EQ(QX_OpenSoundFileRead(judged::path(missing), &info, expectMissing, sizeof expectMissing), nullptr);
    ASSERT_STRNE(expectGarbage, expectMissing);
    EXPECT_STREQ(expectMissing, "System error : No such file or directory.");

    std::atomic<int> mixed{0};
    auto hammer = [&](const std::string& path, const char* expected) {
        for (int i = 0; i < 2000; ++i) {
            char text[256];
            SF_INFO in{};
            if (QX_OpenSoundFileRead(judged::path(path), &in, text, sizeof text) != nullptr
                || std::strcmp(text, expected) != 0)
                ++mixed;
        }
    };
    std::thread a(hammer, garbage, expectGarbage);
    std::thread b(hammer, missing, expectMissing);
    a.join();
    b.join();
    EXPECT_EQ(mixed.load(), 0);
    std::filesystem::remove_all(dir);
}

} // namespace

} // namespace snd_file_open_test
