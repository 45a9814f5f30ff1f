// What a client of the shipped server sees over UDP: notification
// subscriptions and the state changes they bring, sample loading answered to
// the caller, the clock query, recording and the clock offset, refused
// buffer numbers and memory addresses, restarts over a segment left behind,
// and a segment that cannot be made.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "E2eTone.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServedFixture.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::UdpClient;
using osc_test::Msg;
using osc_test::Parsed;
namespace fs = std::filesystem;

namespace client_paths_test {

using e2e::toneDefinition;

namespace {

// The segment name carries the UDP port, so two servers on different ports never share one. Linux
// shows shm_open objects as files under /dev/shm, which lets the tests look at the segment with
// plain stat, open and pread.
std::string segmentPath(int port) { return "/dev/shm/Corvantine_" + std::to_string(port); }

// Only a regular file counts: a directory under the same name, such as
// UnusableSegmentNameRunsOnProcessMemory makes, is not taken for a segment.
bool segmentExists(int port) {
    struct stat st {};
    return stat(segmentPath(port).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One 32-bit word of the server's segment, or of the engine layout in it.
uint32_t segmentWord(int port, size_t offset) {
    const int fd = open(segmentPath(port).c_str(), O_RDONLY);
    if (fd < 0) return 0xFFFFFFFFu;
    uint32_t w = 0;
    // A short read past the end of the segment counts as a failure too. Failures come back as all
    // ones, which none of the tests expects as a value, so a segment that is absent or too small
    // fails the comparison.
    const bool ok = pread(fd, &w, sizeof w, off_t(offset)) == sizeof w;
    close(fd);
    return ok ? w : 0xFFFFFFFFu;
}
// Offsets into the layout count from byte 128 of the segment: offset 1057052 is read at byte
// 1057180.
uint32_t layoutWord(int port, size_t offset) { return segmentWord(port, 128 + offset); }
constexpr size_t kGlobalOffsetWord = 1057052;

// A mono WAV of `frames` samples.
void writeWav(const std::string& path, int frames) {
    // The ASSERT below returns from this helper only, and the calling test goes on. A caller then
    // sees the trouble later, when the server cannot load the file.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> v(size_t(frames), 0.25f);
    sf_writef_float(f, v.data(), frames);
    sf_close(f);
}

struct Channel {
    std::vector<float> samples;
    int rate = 0;
};

// One channel of a sound file; empty when it cannot be read.
Channel readChannel(const std::string& path, int channel, int* channelsOut = nullptr) {
    // libsndfile wants the format field zeroed before it opens a file for reading; the open then
    // fills in frames, channels and rate.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Channel c;
    // On this path channelsOut is left as it was and the rate stays 0, so callers should set their
    // own starting value.
    if (f == nullptr) return c;
    std::vector<float> all(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    if (channelsOut) *channelsOut = info.channels;
    c.rate = info.samplerate;
    // Samples are interleaved by frame: in a stereo file, channel 1 of frame 3 sits at 3 * 2 + 1 =
    // 7. The channel must be below the file's channel count.
    for (sf_count_t i = 0; i < info.frames; ++i) c.samples.push_back(all[size_t(i * info.channels + channel)]);
    return c;
}

// An empty vector gives 0, the same as silence, so a low result means something only once the file
// is known to hold samples.
double rms(const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += double(x) * double(x);
    return v.empty() ? 0.0 : std::sqrt(sum / double(v.size()));
}

// Frequency from the rising zero crossings.
double frequency(const Channel& c) {
    // Each crossing stands for one cycle: 220 of them in 24000 samples at 48000 Hz give 220 *
    // 48000 / 24000 = 440 Hz. Pairing a strict "below zero" with "zero or above" counts a sample
    // of exactly zero once. A cycle cut off at the ends can shift the count by about one, which is
    // 4 Hz over a quarter second.
    int crossings = 0;
    for (size_t i = 1; i < c.samples.size(); ++i)
        if (c.samples[i - 1] < 0.f && c.samples[i] >= 0.f) ++crossings;
    return c.samples.empty() ? 0.0 : crossings * double(c.rate) / double(c.samples.size());
}

using e2e::Served;

void expectFail(const std::optional<Parsed>& r, const std::string& cmd, const std::string& text,
                int32_t number) {
    // Ends the helper before the optional is dereferenced. The checks after it do not stop the
    // test, so one run shows every field that differs.
    ASSERT_TRUE(r) << cmd << ": no /fail";
    EXPECT_EQ(r->tags, ",ssi") << cmd;
    EXPECT_EQ(r->s(0), cmd);
    EXPECT_EQ(r->s(1), text);
    EXPECT_EQ(r->i(2), number);
}

}  // namespace

TEST_F(Served, NotifySubscribesAndOnlySubscribersSeeTheShutdown) {
    UdpClient stays, leaves;
    // Both clients subscribe in the same way and both use up their snapshot here, so a statechange
    // read later can only be a newer one.
    for (UdpClient* c : {&stays, &leaves}) {
        auto r = ask(*c, Msg("/corvantine/notify").bytes(), "/corvantine/notify.reply");
        ASSERT_TRUE(r) << server.err();
        EXPECT_EQ(r->tags, ",is");
        EXPECT_EQ(r->i(0), 1);
        EXPECT_EQ(r->s(1), "0.71.0");
        // The state follows, to the same client.
        auto state = c->receiveAddress("/corvantine/statechange", 2000ms);
        ASSERT_TRUE(state);
        const Parsed s = osc_test::parse(*state);
        EXPECT_EQ(s.s(0), "running");
        EXPECT_EQ(s.s(1), "snapshot");
    }
    leaves.send(server.port(), Msg("/corvantine/notify/unregister").bytes());
    // Handled in arrival order: once this answers, the unregister is done.
    ASSERT_TRUE(ask(stays, Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply"));

    EXPECT_EQ(server.stop(SIGTERM), 0);
    // Read after the server has exited: the shutdown notice waits in this client's socket until it
    // is asked for.
    auto last = stays.receiveAddress("/corvantine/statechange", 3000ms);
    ASSERT_TRUE(last) << server.err();
    const Parsed s = osc_test::parse(*last);
    EXPECT_EQ(s.s(0), "stopped");
    EXPECT_EQ(s.s(1), "shutdown");
    // The server has exited, and what it sent on loopback is queued by now.
    while (const auto d = leaves.receive(0ms))
        EXPECT_NE(osc_test::parse(*d).address, "/corvantine/statechange") << "unregistered";
}

TEST_F(Served, ClearEmptiesTheSubscriberList) {
    ASSERT_TRUE(ask(Msg("/corvantine/notify").bytes(), "/corvantine/notify.reply"));
    client.send(server.port(), Msg("/corvantine/notify/clear").bytes());
    // The clear gets no awaited answer of its own, so this command serves as the barrier. It is
    // answered even when nothing is being recorded.
    ASSERT_TRUE(ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply"));
    // Drop the snapshot that came with the subscription.
    while (client.receive(100ms)) {
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // The server has exited, and what it sent on loopback is queued by now.
    while (const auto d = client.receive(0ms))
        EXPECT_NE(osc_test::parse(*d).address, "/corvantine/statechange");
}

TEST_F(Served, AllocReadIsAnsweredToItsCaller) {
    TempDir dir("paths");
    const std::string file = dir / "ramp.wav";
    writeWav(file, 1000);

    // The reply repeats the command and the buffer number, which tells the caller which of its
    // loads has finished.
    auto done = ask(Msg("/b_allocRead").i(1).s(file).bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    EXPECT_EQ(done->tags, ",si");
    EXPECT_EQ(done->s(0), "/b_allocRead");
    EXPECT_EQ(done->i(1), 1);
    auto info = ask(Msg("/b_query").i(1).bytes(), "/b_info");
    ASSERT_TRUE(info);
    // The frame count matches the 1000 samples written above, and the next field is the channel
    // count of the mono file.
    EXPECT_EQ(info->i(1), 1000);
    EXPECT_EQ(info->i(2), 1);

    // In a failure the error text sits between the command and the buffer number, so the number is
    // at index 2 here and at index 1 in /done.
    auto fail = ask(Msg("/b_allocRead").i(2).s(dir / "missing.wav").bytes(), "/fail");
    ASSERT_TRUE(fail) << server.err();
    EXPECT_EQ(fail->s(0), "/b_allocRead");
    EXPECT_EQ(fail->i(2), 2);
}

TEST(ServerClock, ClockQueryAnswersFromTheEngineClock) {
    // Starts its own server instead of using the fixture, because the tempo must be given on the
    // command line.
    ServerProcess server;
    ASSERT_TRUE(server.start({"--default-bpm", "90"})) << server.err();
    UdpClient client;
    client.send(server.port(), Msg("/corvclock_get").bytes());
    auto r = client.receiveAddress("/corvclock_get.reply", 3000ms);
    ASSERT_TRUE(r) << server.err();
    const Parsed p = osc_test::parse(*r);
    EXPECT_EQ(p.tags, ",diddii");
    EXPECT_EQ(p.d(0), 90.0);
    EXPECT_EQ(p.i(1), 0) << "not playing";
    EXPECT_EQ(p.i(5), 0);
    // The sync is sent after the clock query was answered, so an empty list means that no further
    // message came in ahead of /synced.
    EXPECT_EQ(e2e::addressesBefore(client, server.port(), Msg("/sync").i(1).bytes(), "/synced"),
              std::vector<std::string>{})
        << "no /fail";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST_F(Served, RecordingCapturesTheToneAndRefusalsAreAnswered) {
    TempDir dir("paths");
    const std::string file = dir / "takes/tone.wav";
    fs::create_directories(dir / "takes");  // the recorder makes no folders
    // The definition must be in place before /s_new names it, hence the wait for /done. /s_new has
    // no success reply, so the /sync after it marks the point where it has been handled.
    ASSERT_TRUE(ask(Msg("/d_recv").b(toneDefinition("paths-tone")).bytes(), "/done"));
    client.send(server.port(), Msg("/s_new").s("paths-tone").i(1000).i(0).i(0).bytes());
    ASSERT_TRUE(ask(Msg("/sync").i(1).bytes(), "/synced"));

    auto start = ask(Msg("/corvantine/record/start").s(file).bytes(), "/corvantine/record/start.reply");
    ASSERT_TRUE(start) << server.err();
    EXPECT_EQ(start->tags, ",is");
    EXPECT_EQ(start->i(0), 1);
    EXPECT_EQ(start->s(1), file);
    // Asks for a different file on purpose: the stop below must still name the first one, which
    // shows that the refused start did not redirect the running recording.
    auto again = ask(Msg("/corvantine/record/start").s(dir / "other.wav").bytes(),
                     "/corvantine/record/start.reply");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->i(0), 0);
    EXPECT_EQ(again->s(1), "already recording");

    ASSERT_TRUE(ask(e2e::syncAfter(0.5), "/synced")) << server.err();
    auto stop = ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->i(0), 1);
    EXPECT_EQ(stop->s(1), file);
    auto idle = ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply");
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->i(0), 0);
    EXPECT_EQ(idle->s(1), "not recording");
    // Sent when nothing is recording, so the refusal can only come from the bit depth and not from
    // "already recording".
    auto bad = ask(Msg("/corvantine/record/start").s(dir / "x.wav").s("wav").i(7).bytes(),
                   "/corvantine/record/start.reply");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->i(0), 0);
    EXPECT_EQ(bad->s(1), "unsupported format/bitDepth: wav/7 (wav takes 16, 24 or 32)");

    int channels = 0;
    const Channel left = readChannel(file, 0, &channels);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(left.rate, 48000);
    // Must hold before the measurements below, since empty data would give 0 for both frequency
    // and level. Half a second at 48000 Hz is 24000 frames, so the limit leaves room for a late
    // start.
    ASSERT_GT(left.samples.size(), 12000u) << "at least a quarter second";
    EXPECT_NEAR(frequency(left), 440.0, 5.0);
    // A sine of amplitude 1 has an RMS of 1 / sqrt(2), about 0.707.
    EXPECT_NEAR(rms(left.samples), 1.0 / std::sqrt(2.0), 0.03);
    EXPECT_LT(rms(readChannel(file, 1).samples), 1e-4) << "nothing was sent to the right";
}

TEST_F(Served, ClockOffsetIsPublishedInWholeMilliseconds) {
    // Host commands are handled in arrival order: the stop's answer ends the
    // wait for the offset, and for any answer to it, which it never sends.
    const std::string stop = Msg("/corvantine/record/stop").bytes();
    const std::string stopped = "/corvantine/record/stop.reply";
    const std::vector<std::string> nothing;
    client.send(server.port(), Msg("/corvantine/clock/offset").f(0.0125f).bytes());
    EXPECT_EQ(e2e::addressesBefore(client, server.port(), stop, stopped), nothing);
    // 0.0125 s is 12.5 ms and is stored as 12. The negative case below gives -12, not -13, so the
    // fraction is dropped towards zero. The cast is needed because the word is read unsigned: -12
    // arrives as 0xFFFFFFF4.
    EXPECT_EQ(int32_t(layoutWord(server.port(), kGlobalOffsetWord)), 12);
    client.send(server.port(), Msg("/corvantine/clock/offset").i(5).bytes());
    client.send(server.port(), Msg("/corvantine/clock/offset").f(-0.0125f).bytes());
    EXPECT_EQ(e2e::addressesBefore(client, server.port(), stop, stopped), nothing);
    EXPECT_EQ(int32_t(layoutWord(server.port(), kGlobalOffsetWord)), -12) << "an int32 changes nothing";
}

TEST_F(Served, BufferNumbersOutsideTheTableAreRefused) {
    // Buffer 0 is given a known size and first sample, so that a refused command which touched it
    // anyway would show up in the queries at the end.
    ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(8).i(1).bytes(), "/done"));
    client.send(server.port(), Msg("/b_set").i(0).i(0).f(0.5f).bytes());

    expectFail(ask(Msg("/b_alloc").i(99999).i(10).i(1).bytes(), "/fail"), "/b_alloc",
               "Buffer number out of range", 99999);
    expectFail(ask(Msg("/b_set").i(-1).i(0).f(9.f).bytes(), "/fail"), "/b_set",
               "Buffer number out of range", -1);
    auto info = ask(Msg("/b_query").i(0).bytes(), "/b_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->i(1), 8) << "buffer 0 keeps its frames";
    // /b_get is answered with a /b_set message holding buffer number, sample index and value, so
    // the sample is at index 2. 0.5 is exact in a float and can be compared with equality.
    auto value = ask(Msg("/b_get").i(0).i(0).bytes(), "/b_set");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->f(2), 0.5f) << "and its samples";
}

TEST_F(Served, MemoryAddressesFromTheNetworkAreRefused) {
    expectFail(ask(Msg("/b_allocPtr").i(1).i(4096).i(8).i(1).f(48000.f).s("x").bytes(), "/fail"),
               "/b_allocPtr", "Buffer allocation failed", 1);
    // The refusal must be the whole outcome: no notice of an allocated buffer may follow it within
    // 200 ms.
    EXPECT_FALSE(client.receiveAddress("/corvantine/buffer/allocated", 200ms));
}

TEST(ServerOptions, NonNumericValuesEndTheProgram) {
    // After a valid "-u <port>", "-u abc" must not leave a server running on
    // the earlier port as if nothing had happened.
    const e2e::RunResult r =
        e2e::runToExit({"-u", std::to_string(e2e::freeUdpPort()), "--headless", "-u", "abc"});
    EXPECT_EQ(r.status, 1);
    // Compares the whole error output, so the program must stop at this message without printing a
    // start-up line before it.
    EXPECT_EQ(r.err, "[corvantine] ERROR: -u abc: not a number (port)\n");
}

TEST(ServerSegment, RestartAfterKillReplacesTheLeftSegment) {
    ServerProcess first;
    ASSERT_TRUE(first.start()) << first.err();
    const int port = first.port();
    // SIGKILL cannot be caught, so no clean-up code runs. The status follows the shell's
    // convention of 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(segmentExists(port)) << "a killed server cannot remove its segment";

    ServerProcess second;
    // The same port gives the same segment name, so this start meets the segment that was left
    // behind.
    ASSERT_TRUE(second.startOn(port)) << second.err();
    EXPECT_EQ(second.err().find("shared memory creation failed"), std::string::npos) << second.err();
    UdpClient client;
    client.send(port, Msg("/sync").i(5).bytes());
    EXPECT_TRUE(client.receiveAddress("/synced", 3000ms)) << second.err();
    // Read only after /synced has come back, when the new server is known to be up.
    EXPECT_EQ(segmentWord(port, 0), 0x5C09E008u) << "a ready segment of the new server";
    EXPECT_EQ(second.stop(SIGTERM), 0);
    EXPECT_FALSE(segmentExists(port));
}

TEST(ServerSegment, UnusableSegmentNameRunsOnProcessMemory) {
    const int port = e2e::freeUdpPort();
    ASSERT_GT(port, 0);
    // A directory takes the segment's name, so shm_open cannot create an object there.
    ASSERT_EQ(mkdir(segmentPath(port).c_str(), 0700), 0);
    ServerProcess server;
    const bool started = server.startOn(port);
    const std::string err = server.err();
    // A plain if with EXPECT checks, not an ASSERT, because an early return would skip the rmdir
    // below and leave the directory in /dev/shm for later runs.
    if (started) {
        UdpClient client;
        client.send(port, Msg("/sync").i(6).bytes());
        EXPECT_TRUE(client.receiveAddress("/synced", 3000ms)) << err;
        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
    rmdir(segmentPath(port).c_str());
    ASSERT_TRUE(started) << err;
    EXPECT_NE(err.find("[corvantine] shared memory creation failed: shm_open(create) failed for "
                       "Corvantine_" +
                       std::to_string(port) + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("could not be built"), std::string::npos) << err;
}

TEST(ServerSegment, SecondServerOnALivePortLeavesTheFirstAlone) {
    ServerProcess first;
    ASSERT_TRUE(first.start()) << first.err();
    const int port = first.port();
    // The second one cannot have the command port, so it does not start at
    // all: running without one, it would look alive to its user.
    const e2e::RunResult second = e2e::runToExit({"-u", std::to_string(port), "--headless"});
    // The second server must have exited before the first is checked, so any harm its start or
    // exit did to the segment is already visible.
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("[corvantine] ERROR: -u " + std::to_string(port) + ": UDP port " +
                              std::to_string(port) + " on 127.0.0.1 cannot be bound (Address already in use)\n"),
              std::string::npos)
        << second.err;

    EXPECT_TRUE(segmentExists(port)) << "the second server took the first one's segment away";
    UdpClient client;
    client.send(port, Msg("/sync").i(7).bytes());
    EXPECT_TRUE(client.receiveAddress("/synced", 3000ms)) << first.err();
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

}  // namespace client_paths_test
