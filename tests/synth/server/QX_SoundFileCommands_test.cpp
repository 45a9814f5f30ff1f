// Frames between sound files and buffers, on real files that each test
// writes with libsndfile into its own temporary folder.

#include "synth/server/QX_BufferFree.h"
#include "synth/server/QX_PendingHooks.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "FileSizeLimit.h"
#include "ReplyRecorder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace sound_file_commands_test {

using osc_test::Msg;

namespace {

// Sample k of channel c of the test signal: distinct everywhere, inside full scale.
float signal(int frame, int channel)
{
    // The ramp peaks at 96/128 = 0.75. Channel 1 is negated and shifted by 0.001, so signal(7, 1)
    // is -7/128 + 0.001, and the channels differ even at frame 0, where they hold 0 and 0.001.
    return (channel == 0 ? 1.f : -1.f) * float(frame % 97) / 128.f + 0.001f * float(channel);
}

// Most tests write a source file directly with libsndfile or fill a buffer by hand, send one
// command, take its single reply and then compare samples. Files and buffers are thus checked
// against signal() and not against the server's own idea of them.
class SoundFiles : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        BufferFree_Reset();
        // The hook is a global that outlives any one world. While it is null the server loads
        // files itself, which the tests here rely on unless they install fakeLoader.
        gBufferSampleLoad = nullptr;
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/corv-sf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // Cleared here as well, so a test that installed a loader does not leave it to whatever
        // runs next in the process.
        gBufferSampleLoad = nullptr;
        CommandWorld::TearDown();
        std::filesystem::remove_all(dir);
    }

    std::string write(const std::string& name, int format, int channels, int frames, int rate = 44100)
    {
        const std::string path = dir + "/" + name;
        // In write mode libsndfile takes rate, channels and format from this struct, so they must
        // be set before the open.
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
        // Frames are widened before the multiplication, so the product is not computed in int.
        // Samples are interleaved: frame 3 of channel 1 in a stereo file sits at 3 * 2 + 1 = 7.
        std::vector<float> data(size_t(frames) * channels);
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                data[size_t(i) * channels + c] = signal(i, c);
        sf_writef_float(f, data.data(), frames);
        // Closing completes the header and flushes the data, so it must come before any command
        // reads the file.
        sf_close(f);
        return path;
    }

    void alloc(int b, int frames, int channels)
    {
        ASSERT_EQ(send(Msg("/b_alloc").i(b).i(frames).i(channels)), 0);
        // Takes the "/done" away, because expectDone and expectFail each accept exactly one reply.
        ASSERT_EQ(replies().size(), 1u);
    }
    void fill(int b, float v)
    {
        // Tests fill with 9, which lies far outside the range of signal(), so a sample that was
        // never written is easy to tell from one that was.
        SndBuf& buf = world->mSndBufs[b];
        for (int i = 0; i < buf.samples; ++i)
            buf.data[i] = v;
    }
    float at(int b, int frame, int channel) const
    {
        const SndBuf& buf = world->mSndBufs[b];
        return buf.data[frame * buf.channels + channel];
    }
    void expectDone(const char* cmd, int index)
    {
        // Reading the replies here also clears them, so the next command in the test starts from
        // an empty recorder.
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u) << cmd;
        EXPECT_EQ(r[0].address, "/done") << cmd;
        EXPECT_EQ(r[0].s(0), cmd);
        EXPECT_EQ(r[0].i(1), index);
    }
    void expectFail(const char* cmd, const std::string& text, int index)
    {
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u) << cmd << " " << text;
        EXPECT_EQ(r[0].address, "/fail");
        // The reason, then the buffer, as every buffer command answers; it
        // ends in no line break, and the log has it as a line.
        EXPECT_EQ(r[0].tags, ",ssi");
        EXPECT_EQ(r[0].s(0), cmd);
        EXPECT_EQ(r[0].s(1), text);
        EXPECT_EQ(r[0].i(2), index);
        // The log keeps lines from earlier commands. A loop that expects the same text more than
        // once calls clearLog first, or an old line would satisfy this check.
        EXPECT_TRUE(logged(text + "\n")) << text;
    }

    std::string dir;
};

TEST_F(SoundFiles, WavFloatRoundTrip)
{
    alloc(1, 300, 2);
    for (int i = 0; i < 300; ++i)
        for (int c = 0; c < 2; ++c)
            world->mSndBufs[1].data[i * 2 + c] = signal(i, c) * 3.f; // beyond full scale: floats keep it
    const std::string path = dir + "/out.wav";
    // The sample format is given in capitals on purpose, while other tests write "float"; both
    // must be understood.
    EXPECT_EQ(send(Msg("/b_write").i(1).s(path).s("wav").s("FLOAT")), 0);
    expectDone("/b_write", 1);

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.channels, 2);
    // The buffer came from "/b_alloc", so the file carries the world's rate of 48000.
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.frames, 300);
    sf_close(f);

    EXPECT_EQ(send(Msg("/b_allocRead").i(2).s(path)), 0);
    expectDone("/b_allocRead", 2);
    const SndBuf& back = world->mSndBufs[2];
    ASSERT_EQ(back.frames, 300);
    ASSERT_EQ(back.channels, 2);
    EXPECT_EQ(back.samplerate, 48000.0);
    // Compared bit for bit: 300 frames of 2 channels are 600 floats, and a float file must neither
    // clip nor round the values of up to 2.25.
    EXPECT_EQ(0, std::memcmp(back.data, world->mSndBufs[1].data, 600 * sizeof(float)));
}

// A write takes what the buffer holds from its start frame on and never a
// frame past the buffer's end, however many frames it asks for.
TEST_F(SoundFiles, WriteStopsAtTheBuffersEnd)
{
    alloc(1, 100, 2);
    for (int i = 0; i < 100; ++i)
        for (int c = 0; c < 2; ++c)
            world->mSndBufs[1].data[i * 2 + c] = signal(i, c);
    // A negative frame count means all that is left, so -1 from 30 writes 70. Otherwise the count
    // is cut to what remains: 50 from 60 writes 40. A start at or past frame 100 writes none, and
    // the command still succeeds with an empty file.
    const struct {
        int frames, start, written;
    } rows[] = {
        {-1, 0, 100}, {-1, 30, 70}, {50, 60, 40}, {100, 1, 99}, {99, 1, 99}, {1, 99, 1}, {10, 100, 0}, {-1, 150, 0},
    };
    for (const auto& r : rows) {
        const std::string at = std::to_string(r.frames) + " from " + std::to_string(r.start);
        // All rows use one path, so each write must also replace the longer or shorter file left
        // by the row before.
        const std::string path = dir + "/part.wav";
        EXPECT_EQ(send(Msg("/b_write").i(1).s(path).s("wav").s("float").i(r.frames).i(r.start)), 0) << at;
        expectDone("/b_write", 1);
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << at;
        EXPECT_EQ(info.frames, r.written) << at;
        // At least one frame is allocated, so the rows that write nothing still have a buffer to
        // hand to the read.
        std::vector<float> got(size_t(std::max(r.written, 1)) * 2);
        ASSERT_EQ(sf_readf_float(f, got.data(), r.written), r.written) << at;
        sf_close(f);
        for (int i = 0; i < r.written; ++i)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(got[size_t(i) * 2 + c], signal(r.start + i, c)) << at << ", frame " << i;
    }
}

// A disk that fills part way through a write (here a file-size limit, with
// its signal ignored as the server does): the reply says why and how much
// reached the file, and the file holds just that.
TEST_F(SoundFiles, AShortWriteFailsWithTheReasonAndWhatWasWritten)
{
    // 20000 stereo float frames need 160000 bytes, far above the limit of 32768. At 8 bytes a
    // frame the file has room for fewer than 4096 once the header is counted.
    alloc(1, 20000, 2);
    const std::string path = dir + "/cut.wav";
    {
        // The limit lives only in this block, so it is lifted before the file is opened again
        // below.
        const e2e::FileSizeLimit limit(32768);
        ASSERT_TRUE(limit.set());
        send(Msg("/b_write").i(1).s(path).s("wav").s("float"));
    }

    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "/b_write");
    EXPECT_EQ(r[0].i(2), 1);
    const std::string text = r[0].s(1);
    // rfind with position 0 is a test for a prefix. The cause after the colon is left open, since
    // its wording comes from the system or the library.
    EXPECT_EQ(text.rfind("File '" + path + "' could not be written: ", 0), 0u) << text;
    const size_t wrote = text.find("; wrote ");
    ASSERT_NE(wrote, std::string::npos) << text;
    EXPECT_NE(text.find(" of 20000 frames (", wrote), std::string::npos) << text;
    // "; wrote " is 8 characters long, so the number starts right after it, and stoll stops at the
    // space that follows.
    const long long frames = std::stoll(text.substr(wrote + 8));
    EXPECT_GT(frames, 0) << text;
    EXPECT_LT(frames, 20000) << text;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, frames) << "what the reply counts is what the file holds";
}

TEST_F(SoundFiles, AllocReadTakesCompressedFormats)
{
    // Lossy Ogg is held to its overall error; the lossless formats to a
    // step of their sample format.
    struct Case {
        const char* name;
        int format;
        // The largest error allowed for one sample, and the root mean square allowed over all of
        // them.
        double maxError, rmsError;
    };
    // One step of 16-bit audio is 1/32768 and of 24-bit audio 1/8388608. Single samples may be off
    // by two steps and the average by one. For Ogg the limit of 1.0 is loose, so the average of
    // 0.05 decides.
    const std::vector<Case> cases = {
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2.0 / 32768, 1.0 / 32768},
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1.0, 0.05},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2.0 / 8388608, 1.0 / 8388608},
    };
    for (const Case& c : cases) {
        // The rate of 22050 differs from the world's 48000, so the check below shows that the
        // buffer took the file's rate.
        const std::string path = write(c.name, c.format, 2, 4410, 22050);
        EXPECT_EQ(send(Msg("/b_allocRead").i(3).s(path).i(100).i(1000)), 0) << c.name;
        expectDone("/b_allocRead", 3);
        const SndBuf& buf = world->mSndBufs[3];
        ASSERT_EQ(buf.frames, 1000) << c.name;
        ASSERT_EQ(buf.channels, 2);
        EXPECT_EQ(buf.samplerate, 22050.0);
        double maxErr = 0, sumSq = 0;
        for (int i = 0; i < 1000; ++i)
            for (int ch = 0; ch < 2; ++ch) {
                // The read began at file frame 100, so buffer frame i is compared with file frame
                // i + 100.
                const double e = std::fabs(double(at(3, i, ch)) - double(signal(i + 100, ch)));
                maxErr = std::max(maxErr, e);
                sumSq += e * e;
            }
        EXPECT_LE(maxErr, c.maxError) << c.name;
        // 1000 frames of 2 channels give the 2000 squared errors that are averaged here.
        EXPECT_LE(std::sqrt(sumSq / 2000), c.rmsError) << c.name;
    }
}

TEST_F(SoundFiles, ChannelListsPickReorderAndSilence)
{
    const std::string stereo = write("s.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 50);
    const std::string mono = write("m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 50);

    // After the path come the file's start frame, the frame count (0 takes the whole file) and
    // then the channel list. The list 1, 0 swaps the two channels.
    EXPECT_EQ(send(Msg("/b_allocReadChannel").i(1).s(stereo).i(0).i(0).i(1).i(0)), 0);
    expectDone("/b_allocReadChannel", 1);
    ASSERT_EQ(world->mSndBufs[1].channels, 2);
    EXPECT_EQ(at(1, 7, 0), signal(7, 1));
    EXPECT_EQ(at(1, 7, 1), signal(7, 0));

    // The list sets the buffer's channel count: 0, -1, 0 makes three channels from a mono file,
    // with -1 giving a silent one and channel 0 used twice.
    EXPECT_EQ(send(Msg("/b_allocReadChannel").i(2).s(mono).i(0).i(0).i(0).i(-1).i(0)), 0);
    expectDone("/b_allocReadChannel", 2);
    ASSERT_EQ(world->mSndBufs[2].channels, 3);
    ASSERT_EQ(world->mSndBufs[2].frames, 50);
    for (int i : {0, 13, 49}) {
        EXPECT_EQ(at(2, i, 0), signal(i, 0));
        EXPECT_EQ(at(2, i, 1), 0.f);
        EXPECT_EQ(at(2, i, 2), signal(i, 0));
    }

    // Into an existing buffer: the list fills its channels from the start frame.
    alloc(3, 60, 2);
    fill(3, 9.f);
    // The file has 50 frames, but from buffer frame 20 only 60 - 20 = 40 fit. File frame 0 lands
    // on buffer frame 20 and file frame 39 on the last one, 59.
    EXPECT_EQ(send(Msg("/b_readChannel").i(3).s(stereo).i(0).i(-1).i(20).i(0).i(1).i(0)), 0);
    expectDone("/b_readChannel", 3);
    EXPECT_EQ(at(3, 19, 0), 9.f);
    EXPECT_EQ(at(3, 20, 0), signal(0, 1));
    EXPECT_EQ(at(3, 59, 1), signal(39, 0)); // 40 frames of room
}

TEST_F(SoundFiles, RefusedTransfersLeaveTheBufferUntouched)
{
    const std::string stereo = write("s.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 50);
    const std::string mono = write("m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 50);
    const std::string mismatch = "Channel mismatch. File '" + stereo + "' has 2 channels. Buffer has 1 channels.";
    // The refusal names the channel and what the file or buffer has.
    const std::string range = "Channel index out of range: ";
    const std::string negative = "Buffer start frame out of range.";
    struct Case {
        Msg msg;
        const char* cmd;
        std::string text;
    };
    // Each row breaks one rule: the channel counts must match when no list is given, a listed
    // channel must exist in the file, a list must not name more channels than an existing buffer
    // has, and a buffer start frame must not be negative.
    const std::vector<Case> cases = {
        {Msg("/b_read").i(1).s(stereo), "/b_read", mismatch},
        {Msg("/b_readChannel").i(1).s(stereo), "/b_readChannel", mismatch},
        {Msg("/b_readChannel").i(1).s(stereo).i(0).i(-1).i(0).i(0).i(2), "/b_readChannel",
         range + "channel 2, and the file has 2 channels (0 to 1)"},
        {Msg("/b_readChannel").i(1).s(stereo).i(0).i(-1).i(0).i(0).i(0).i(1), "/b_readChannel",
         range + "2 channels named, and buffer 1 has 1"},
        {Msg("/b_allocReadChannel").i(1).s(mono).i(0).i(0).i(0).i(1), "/b_allocReadChannel",
         range + "channel 1, and the file has 1 channel (0)"},
        {Msg("/b_read").i(1).s(mono).i(0).i(-1).i(-5), "/b_read", negative},
        {Msg("/b_readChannel").i(1).s(mono).i(0).i(-1).i(-5), "/b_readChannel", negative},
        {Msg("/b_write").i(1).s(dir + "/w.wav").s("wav").s("float").i(-1).i(-5), "/b_write", negative},
    };
    alloc(1, 40, 1);
    fill(1, 9.f);
    // The address is kept as well as the samples, because a refusal that allocated again and
    // copied the old contents would still move the data.
    float* data = world->mSndBufs[1].data;
    for (const Case& c : cases) {
        clearLog();
        EXPECT_EQ(send(c.msg), 0) << c.cmd;
        expectFail(c.cmd, c.text, 1);
        const SndBuf& buf = world->mSndBufs[1];
        EXPECT_EQ(buf.data, data);
        EXPECT_EQ(buf.frames, 40);
        EXPECT_EQ(buf.channels, 1);
        EXPECT_EQ(buf.samplerate, 48000.0);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(buf.data[i], 9.f) << c.cmd << " " << c.text;
    }
    // The same stereo file fills the mono buffer through a channel list.
    EXPECT_EQ(send(Msg("/b_readChannel").i(1).s(stereo).i(0).i(-1).i(0).i(0).i(0)), 0);
    expectDone("/b_readChannel", 1);
    // The list named only channel 0, so the mismatch that refused the plain read of this stereo
    // file no longer applies.
    EXPECT_EQ(at(1, 30, 0), signal(30, 0));
}

TEST_F(SoundFiles, MissingFileFailsEveryReadWithLibsndfilesText)
{
    const std::string path = dir + "/nothing.wav";
    SF_INFO probe{};
    ASSERT_EQ(sf_open(path.c_str(), SFM_READ, &probe), nullptr);
    // sf_strerror with a null handle reports the library's latest failed open, so the text is
    // taken straight after the probe. The expected wording then follows the installed libsndfile.
    const std::string text = "File '" + path + "' could not be opened: " + sf_strerror(nullptr);
    alloc(2, 10, 1);
    for (const char* cmd : {"/b_allocRead", "/b_allocReadChannel", "/b_read", "/b_readChannel"}) {
        clearLog();
        EXPECT_EQ(send(Msg(cmd).i(2).s(path)), 0);
        expectFail(cmd, text, 2);
        // The buffer of 10 frames must survive even the two allocating commands, which replace it
        // only once the file can be read.
        EXPECT_EQ(world->mSndBufs[2].frames, 10);
    }
}

TEST_F(SoundFiles, ReadClampsToTheFileAndTheBuffer)
{
    const std::string path = write("m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100, 22050);
    alloc(1, 30, 1);
    struct Case {
        const char* what;
        Msg msg;
        // Where nothing is to be written both bounds are -1, so no frame index from 0 up falls
        // between them.
        int firstWritten, lastWritten, fileStart; // buffer frames, first file frame read
        double rate;
    };
    // In the second row only 10 frames remain from file frame 90, so buffer frames 5 to 14 are
    // written. A start past the file's end is no error: the command reads nothing but still takes
    // the file's rate.
    const std::vector<Case> cases = {
        {"whole file into the room", Msg("/b_read").i(1).s(path), 0, 29, 0, 22050},
        {"file start and buffer start", Msg("/b_read").i(1).s(path).i(90).i(-1).i(5), 5, 14, 90, 22050},
        {"start past the file's end", Msg("/b_read").i(1).s(path).i(500).i(10), -1, -1, 0, 22050},
        {"frames 0 still takes the rate", Msg("/b_read").i(1).s(path).i(0).i(0), -1, -1, 0, 22050},
        // No room at the start frame: answered without opening the file.
        {"start frame past the buffer", Msg("/b_read").i(1).s(dir + "/absent.wav").i(0).i(-1).i(30), -1, -1, 0,
         48000},
    };
    for (const Case& c : cases) {
        fill(1, 9.f);
        // The rate is put back before each row, so a value of 22050 afterwards can only come from
        // that row's command.
        world->mSndBufs[1].samplerate = 48000;
        EXPECT_EQ(send(c.msg), 0) << c.what;
        expectDone("/b_read", 1);
        EXPECT_EQ(world->mSndBufs[1].samplerate, c.rate) << c.what;
        for (int i = 0; i < 30; ++i) {
            const bool written = i >= c.firstWritten && i <= c.lastWritten;
            // Maps a buffer frame back to its file frame: in the second row buffer frame 14 holds
            // 90 + 14 - 5 = 99, the last frame of the file.
            EXPECT_EQ(at(1, i, 0), written ? signal(c.fileStart + i - c.firstWritten, 0) : 9.f) << c.what << " " << i;
        }
    }
}

TEST_F(SoundFiles, AllocReadFailsWhenNothingCanBeLoaded)
{
    const std::string path = write("m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100);
    alloc(1, 8, 1);
    float* before = world->mSndBufs[1].data;
    // The query travels as a completion message. Had it run, its own reply would stand beside the
    // "/fail", and expectFail accepts only one.
    const std::string query = Msg("/b_query").i(1).bytes();
    // Frame 100 is just past the last of the file's 100 frames, so there is nothing to hold and
    // the old buffer stays in place.
    EXPECT_EQ(send(Msg("/b_allocRead").i(1).s(path).i(100).i(0).b(query)), 0);
    expectFail("/b_allocRead", "Buffer allocation failed: 1 channels x 0 frames hold no samples",
               1); // and no completion message
    EXPECT_EQ(world->mSndBufs[1].data, before);

    // Frames 0 or negative: the rest of the file from the start frame.
    EXPECT_EQ(send(Msg("/b_allocRead").i(1).s(path).i(40).i(-3)), 0);
    expectDone("/b_allocRead", 1);
    // From frame 40 the file has 100 - 40 = 60 frames left.
    EXPECT_EQ(world->mSndBufs[1].frames, 60);
    EXPECT_EQ(at(1, 0, 0), signal(40, 0));

    // Without a path the command is refused with a code of its own, unlike the failures above,
    // where the dispatcher returns 0 and only the reply tells.
    EXPECT_EQ(send(Msg("/b_allocRead").i(1)), 7);
    EXPECT_EQ(replies().at(0).address, "/fail");
}

// The hook is a plain function pointer that can carry no state, so the fake records its arguments
// in this global. Assigning {} before each step resets the count and sets accept back to true.
struct LoaderCall {
    int calls = 0;
    bool accept = true;
    int bufnum = 0, start = 0, frames = 0;
    std::string path;
} gLoader;

bool fakeLoader(World*, int bufnum, const char* path, int start, int frames, const ReplyAddress*)
{
    ++gLoader.calls;
    gLoader.bufnum = bufnum;
    // The path is copied into a string, so the later comparison does not depend on how long the
    // caller keeps its pointer.
    gLoader.path = path;
    gLoader.start = start;
    gLoader.frames = frames;
    return gLoader.accept;
}

TEST_F(SoundFiles, AllocReadGoesToTheLoaderUnlessItDeclinesOrMustRunACompletion)
{
    const std::string path = write("m.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 100);
    gBufferSampleLoad = &fakeLoader;

    gLoader = {};
    EXPECT_EQ(send(Msg("/b_allocRead").i(4).s(path).i(10).i(20)), 0);
    EXPECT_EQ(gLoader.calls, 1);
    EXPECT_EQ(gLoader.bufnum, 4);
    EXPECT_EQ(gLoader.path, path);
    EXPECT_EQ(gLoader.start, 10);
    EXPECT_EQ(gLoader.frames, 20);
    EXPECT_TRUE(replies().empty()); // the loader answers later
    // Once the loader accepts, the command leaves the buffer alone; the fake loads nothing, so the
    // entry stays empty.
    EXPECT_EQ(world->mSndBufs[4].data, nullptr);

    gLoader = {};
    gLoader.accept = false;
    EXPECT_EQ(send(Msg("/b_allocRead").i(4).s(path).i(10).i(20)), 0);
    EXPECT_EQ(gLoader.calls, 1);
    // After the loader returns false the server loads the file itself and answers in the usual
    // way.
    expectDone("/b_allocRead", 4);
    EXPECT_EQ(world->mSndBufs[4].frames, 20);

    gLoader = {};
    const std::string query = Msg("/b_query").i(5).bytes();
    EXPECT_EQ(send(Msg("/b_allocRead").i(5).s(path).i(0).i(0).b(query)), 0);
    // With a completion message the loader is not even asked. The "/b_info" reply comes ahead of
    // "/done" and reports 100 frames, so the completion ran after the buffer was in place.
    EXPECT_EQ(gLoader.calls, 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/b_info");
    EXPECT_EQ(r[0].i(1), 100);
    EXPECT_EQ(r[1].address, "/done");
}

TEST_F(SoundFiles, WriteLeftOpenStaysOnTheBufferUntilClosed)
{
    alloc(1, 20, 1);
    const std::string path = dir + "/open.aiff";
    // The last argument, 1, leaves the file open after the write; the two zeros before it ask for
    // no frames from frame 0.
    EXPECT_EQ(send(Msg("/b_write").i(1).s(path).s("aiff").s("int16").i(0).i(0).i(1)), 0);
    expectDone("/b_write", 1);
    EXPECT_NE(world->mSndBufsNonRealTimeMirror[1].sndfile, nullptr);

    // Another write replaces it; "/b_close" ends it.
    EXPECT_EQ(send(Msg("/b_write").i(1).s(path).s("aiff").s("int16").i(0).i(0).i(1)), 0);
    expectDone("/b_write", 1);
    EXPECT_EQ(send(Msg("/b_close").i(1)), 0);
    expectDone("/b_close", 1);
    EXPECT_EQ(world->mSndBufsNonRealTimeMirror[1].sndfile, nullptr);
    // The close has to clear the handle in both copies of the entry, or one of them would keep
    // pointing at a closed file.
    EXPECT_EQ(world->mSndBufs[1].sndfile, nullptr);
}

TEST_F(SoundFiles, WriteRefusesFormatNamesOutsideTheTables)
{
    alloc(1, 20, 1);
    for (const Msg& m : {Msg("/b_write").i(1).s(dir + "/x").s("mp3"), Msg("/b_write").i(1).s(dir + "/x").s("wav").s("")}) {
        EXPECT_EQ(send(m), 1);
        EXPECT_EQ(replies().at(0).address, "/fail");
    }
    // The names are checked before the path is opened, so a refused write creates no file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));
    EXPECT_EQ(send(Msg("/b_write").i(1)), 7);
}

TEST(SndFileFormats, NamesMapToLibsndfileCodes)
{
    struct Case {
        const char* header;
        const char* sample;
        int result;
        int format;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, 0, SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"wav", "float", 0, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"RIFF", "int24", 0, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"WaveX", "ulaw", 0, SF_FORMAT_WAVEX | SF_FORMAT_ULAW},
        {"next", "alaw", 0, SF_FORMAT_AU | SF_FORMAT_ALAW},
        {"flac", "int16", 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"RF64", "uint8", 0, SF_FORMAT_RF64 | SF_FORMAT_PCM_U8},
        {"mat5", "double", 0, SF_FORMAT_MAT5 | SF_FORMAT_DOUBLE},
        {"", "int16", 1, -1},
        {"wav", "", 1, -1},
        {"wave64", "int16", 1, -1},
        {"wav", "int12", 1, -1},
    };
    for (const Case& c : cases) {
        SF_INFO info{};
        // The field starts at -1 and the refused rows expect -1 afterwards, so a refusal that left
        // a half-built format behind would show.
        info.format = -1;
        EXPECT_EQ(sndfileFormatInfoFromStrings(&info, c.header, c.sample), c.result)
            << (c.header ? c.header : "null") << " " << (c.sample ? c.sample : "null");
        EXPECT_EQ(info.format, c.format);
    }
}

} // namespace

} // namespace sound_file_commands_test
