/*
 * Records float audio into real WAV and FLAC files in a temporary directory and reads them back
 * through libsndfile. write() puts a block into the writer's FIFO whole or not at all; the I/O
 * thread, where a test has started it, empties the FIFO, and finish() or destruction flushes the
 * rest. Each file is read only after that, since until then it may lack frames.
 */
#include "engine/RecordWriter.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "FileSizeLimit.h"
#include "JudgedPaths.h"

namespace record_writer_test {

namespace {

namespace fs = std::filesystem;

class RecordWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir = fs::temp_directory_path() / ("corv-rec-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) { return (dir / name).string(); }

    // Reads a whole file back: format code, channels and interleaved frames.
    static std::vector<float> readBack(const std::string& p, SF_INFO& info) {
        // libsndfile wants the format field zero when opening for reading. A file that cannot be
        // opened gives an empty vector, so callers check the frame count before indexing.
        info = {};
        SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
        if (!f) return {};
        std::vector<float> v(size_t(info.frames) * size_t(info.channels));
        sf_readf_float(f, v.data(), info.frames);
        sf_close(f);
        return v;
    }

    fs::path dir;
    RecordIoThread io;
};

// 0 means the pair is refused. Names match by exact case: "FLAC" and the empty name at depth 16
// both come out as 16-bit WAV. Depth 32 is float in WAV and refused for FLAC.
TEST_F(RecordWriterTest, FormatTable) {
    const struct {
        const char* format;
        int depth;
        int expect;
    } cases[] = {
        {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}, {"flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {"flac", 32, 0},                                  {"FLAC", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"wav", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},    {"wav", 32, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"wav", 8, 0},                                    {"", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    };
    for (const auto& c : cases) EXPECT_EQ(RecordWriter::formatFor(c.format, c.depth), c.expect) << c.format << c.depth;
}

TEST_F(RecordWriterTest, RefusedSettingsOpenNothingAndEveryWriteFails) {
    const float zero[4] = {};
    const float* chans[2] = {zero, zero};
    // Each row spoils one setting: depth twice, then rate, channel count and directory. The sample
    // pointers stay valid, so they cannot be what makes write() fail.
    const struct {
        const char* format;
        int depth;
        double rate;
        int channels;
        std::string file;
    } cases[] = {
        {"flac", 32, 48000, 2, path("a.flac")}, {"wav", 8, 48000, 2, path("b.wav")},
        {"wav", 16, 0, 2, path("c.wav")},       {"wav", 16, 48000, 0, path("d.wav")},
        {"wav", 16, 48000, 2, path("no/such/dir/e.wav")},
    };
    for (const auto& c : cases) {
        RecordWriter w(judged::path(c.file, QX_FileUse::Write), c.format, c.depth, c.rate, c.channels, io, 1024);
        EXPECT_FALSE(w.openedOk()) << c.file;
        EXPECT_FALSE(w.write(chans, 4));
        EXPECT_FALSE(fs::exists(c.file));
    }
}

TEST_F(RecordWriterTest, FullFifoDropsTheWholeBuffer) {
    // No I/O thread runs, so nothing drains while we fill.
    RecordWriter w(judged::path(path("full.wav"), QX_FileUse::Write), "wav", 32, 48000, 1, io, 100);
    ASSERT_TRUE(w.openedOk());
    // The 100 frames asked for become 1024. One slot stays unused, so after 512 frames 1024 - 1 -
    // 512 = 511 are free, one too few for a second block.
    EXPECT_EQ(w.fifoCapacity(), 1024);
    std::vector<float> buf(512, 0.5f);
    const float* chans[1] = {buf.data()};
    ASSERT_TRUE(w.write(chans, 512));
    EXPECT_EQ(w.fifoFreeFrames(), 511);
    EXPECT_FALSE(w.write(chans, 512));
    EXPECT_EQ(w.fifoFreeFrames(), 511) << "nothing partial is stored";
    EXPECT_FALSE(w.write(chans, 0));
    EXPECT_EQ(w.droppedFrames(), 512);
    // The file keeps what fitted, and the outcome says what it lacks.
    const RecordWriter::Outcome kept = w.finish();
    // A dropped block makes the outcome not ok although the rest was written. 512 / 48000 is
    // 0.01067 s, shown as 0.011.
    EXPECT_FALSE(kept.ok);
    EXPECT_EQ(kept.frames, 512);
    EXPECT_EQ(kept.error, "the disk did not keep up, and 512 frames (0.011 s) were left out");
}

TEST_F(RecordWriterTest, RoundTripThroughTheIoThreadAndFinalFlush) {
    const struct {
        const char* name;
        const char* format;
        int depth;
        int sfFormat;
        // One 16-bit step is 1/32768 and one 24-bit step 1/8388608, so each limit allows about two
        // steps. Float samples get only the 1e-7 added in the comparison.
        double tolerance;
    } cases[] = {
        {"rt.wav", "wav", 32, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0},
        {"rt16.wav", "wav", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 16384},
        {"rt.flac", "flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0 / 4000000},
        {"rt16.flac", "flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 16384},
    };
    io.start();
    for (const auto& c : cases) {
        const int blocks = 40, n = 100;  // crosses the FIFO wrap several times
        {
            RecordWriter w(judged::path(path(c.name), QX_FileUse::Write), c.format, c.depth, 44100, 2, io, 1024);
            ASSERT_TRUE(w.openedOk()) << c.name;
            std::vector<float> left(n);
            for (int b = 0; b < blocks; ++b) {
                // The phase runs on across blocks (block 3 starts at sample 300), so a lost,
                // repeated or swapped block shows in the comparison.
                for (int i = 0; i < n; ++i) left[i] = 0.5f * std::sin(0.01f * float(b * n + i));
                // A refused write() has stored nothing, so offering the same block again cannot
                // duplicate frames.
                const float* chans[2] = {left.data(), nullptr};  // channel 1: silence
                while (!w.write(chans, n)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }  // destruction flushes what the I/O thread has not written yet
        SF_INFO info;
        const std::vector<float> v = readBack(path(c.name), info);
        EXPECT_EQ(info.format, c.sfFormat) << c.name;
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 44100);
        // Fatal, because the loop indexes v for all 4000 frames: frame i has its left sample at 2i
        // and the silent channel at 2i + 1.
        ASSERT_EQ(info.frames, blocks * n) << c.name;
        for (int i = 0; i < blocks * n; ++i) {
            ASSERT_NEAR(v[size_t(i) * 2], 0.5f * std::sin(0.01f * float(i)), c.tolerance + 1e-7) << c.name << i;
            ASSERT_EQ(v[size_t(i) * 2 + 1], 0.0f);
        }
    }
}

TEST_F(RecordWriterTest, DestroyingWithoutIoThreadStillWritesEverything) {
    {
        // All 3000 frames fit the FIFO and nothing drains it, so they reach the file through the
        // destructor at the end of this block.
        RecordWriter w(judged::path(path("late.wav"), QX_FileUse::Write), "wav", 32, 48000, 1, io, 4096);
        ASSERT_TRUE(w.openedOk());
        std::vector<float> buf(3000, 0.25f);
        const float* chans[1] = {buf.data()};
        ASSERT_TRUE(w.write(chans, 3000));
    }
    SF_INFO info;
    const std::vector<float> v = readBack(path("late.wav"), info);
    ASSERT_EQ(info.frames, 3000);
    EXPECT_EQ(v.front(), 0.25f);
    EXPECT_EQ(v.back(), 0.25f);
}

// A disk that fills part way through the recording (here a file-size limit,
// with its signal ignored as the server does): the outcome says why and how
// much reached the file, the file holds just that, and no block is taken
// after it.
TEST_F(RecordWriterTest, AShortWriteEndsTheRecordingWithTheReasonAndWhatWasKept) {
    const std::string p = path("cut.wav");
    RecordWriter w(judged::path(p, QX_FileUse::Write), "wav", 32, 48000, 1, io, 32768);
    ASSERT_TRUE(w.openedOk());
    // 20000 float frames need 80000 bytes against a limit of 32768, which is room for fewer than
    // 8192 once the header is counted. They wait in the FIFO until finish() meets the limit.
    std::vector<float> buf(20000, 0.5f);
    const float* chans[1] = {buf.data()};
    ASSERT_TRUE(w.write(chans, 20000));
    RecordWriter::Outcome kept;
    {
        const e2e::FileSizeLimit limit(32768);
        ASSERT_TRUE(limit.set());
        kept = w.finish();
    }

    EXPECT_FALSE(kept.ok);
    EXPECT_TRUE(w.failed());
    EXPECT_NE(kept.error.find("File too large"), std::string::npos) << kept.error;
    EXPECT_GT(kept.frames, 0);
    EXPECT_LT(kept.frames, 20000);
    EXPECT_FALSE(w.write(chans, 1)) << "a block taken after the failure";
    SF_INFO info;
    readBack(p, info);
    EXPECT_EQ(info.frames, kept.frames) << "what the outcome counts is what the file holds";
}

// A recording stopped before its first block still leaves a file every
// reader opens, of its format and holding no sound.
TEST_F(RecordWriterTest, ARecordingWithoutFramesIsStillAReadableFile) {
    for (const char* format : {"flac", "wav"}) {
        const std::string p = path(std::string("empty.") + format);
        {
            RecordWriter w(judged::path(p, QX_FileUse::Write), format, 16, 48000, 2, io, 4096);
            ASSERT_TRUE(w.openedOk()) << format;
            EXPECT_TRUE(w.finish().ok) << format;
        }
        SF_INFO info{};
        SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << format << ": " << sf_strerror(nullptr);
        float frame[2];
        // A total of zero in a FLAC header means an unknown length, so emptiness is tested by
        // trying to read a frame, not by info.frames.
        EXPECT_EQ(sf_readf_float(f, frame, 1), 0) << format;
        sf_close(f);
        EXPECT_EQ(info.format, RecordWriter::formatFor(format, 16)) << format;
    }
}

}  // namespace

}  // namespace record_writer_test
