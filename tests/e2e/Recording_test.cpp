// Recording never pretends: a start the recorder cannot honour is refused
// with the reason, a path that would block (a FIFO without a reader) is
// refused at once without holding up other clients, and a recording whose
// writes fail ends with a stop reply that says so and how much was kept.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FileSizeLimit.h"
#include "OscTestCodec.h"
#include "ServedFixture.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::UdpClient;
using osc_test::Msg;

namespace recording_test {

namespace {

struct Recording : e2e::Served {
    osc_test::Parsed ask(const std::string& packet, const std::string& reply) {
        return Served::ask(packet, reply).value_or(osc_test::Parsed{});
    }
    TempDir dir{"rec"};
};

}  // namespace

TEST_F(Recording, StartsItCannotHonourAreRefusedWithTheReason) {
    const std::string formats = ": the recorder writes \"wav\" or \"flac\"";
    struct Case {
        std::string path;
        std::string format;
        int depth;
        std::string reason;
    } cases[] = {
        {dir / "a.aiff", "aiff", 24, "unsupported format \"aiff\"" + formats},
        {dir / "a.ogg", "ogg", 16, "unsupported format \"ogg\"" + formats},
        {dir / "a.mp3", "mp3", 16, "unsupported format \"mp3\"" + formats},
        {"", "wav", 24, "no path given: name the file to record to (the first argument)"},
        {dir / "a.flac", "flac", 32, "unsupported format/bitDepth: flac/32 (flac takes 16 or 24)"},
        {dir / "", "wav", 24,
         (dir / "") + ": a file with this header is written only under a name ending in .wav or .wave"},
        // Folders are never made for a recording, at the root least of all.
        {dir / "no/such/dir/r.wav", "wav", 24,
         "cannot write " + (dir / "no/such/dir/r.wav") + ": the folder \"" + (dir / "no/such/dir") +
             "\" does not exist"},
        {"/corvantine-nonexist/r.wav", "wav", 24,
         "cannot write /corvantine-nonexist/r.wav: the folder \"/corvantine-nonexist\" does not exist"},
        {dir / "plain/r.wav", "wav", 24,
         "cannot write " + (dir / "plain/r.wav") + ": \"" + (dir / "plain") + "\" is not a folder"},
    };
    std::ofstream(dir / "plain") << "a file, not a folder";
    for (const Case& c : cases) {
        const auto r = ask(Msg("/corvantine/record/start").s(c.path).s(c.format).i(c.depth).bytes(),
                           "/corvantine/record/start.reply");
        ASSERT_TRUE(r.ok) << c.format << server.err();
        EXPECT_EQ(r.i(0), 0) << c.format;
        EXPECT_EQ(r.s(1), c.reason) << c.format;
        struct stat st {};
        if (!c.path.empty() && c.path.back() != '/') {
            EXPECT_NE(stat(c.path.c_str(), &st), 0) << c.path;
        }
    }
    // A depth of another type, a sample format word as "/b_write" takes
    // one, recorded 24 bits without a word.
    const std::string depth = " must be the bit depth, an int: 16, 24 or 32 (wav only); got ";
    const struct {
        Msg message;
        std::string reason;
    } mistyped[] = {
        {Msg("/corvantine/record/start").s(dir / "b.wav").s("wav").s("float99"),
         "argument 3" + depth + "the string \"float99\""},
        {Msg("/corvantine/record/start").s(dir / "b.wav").s("wav").s("int16"), "argument 3" + depth + "the string \"int16\""},
        {Msg("/corvantine/record/start").s(dir / "b.wav").s("wav").f(16.f), "argument 3" + depth + "the float 16"},
        {Msg("/corvantine/record/start").s(dir / "b.wav").f(16.f), "argument 2" + depth + "the float 16"},
    };
    for (const auto& c : mistyped) {
        const auto r = ask(c.message.bytes(), "/corvantine/record/start.reply");
        ASSERT_TRUE(r.ok) << c.reason << server.err();
        EXPECT_EQ(r.i(0), 0) << c.reason;
        EXPECT_EQ(r.s(1), c.reason);
        struct stat st {};
        EXPECT_NE(stat((dir / "b.wav").c_str(), &st), 0) << c.reason;
    }
    struct stat st {};
    EXPECT_NE(stat((dir / "no").c_str(), &st), 0) << "a folder was made";
    EXPECT_NE(stat("/corvantine-nonexist", &st), 0) << "a folder was made at the root";
    // The format word is read without regard to case, and names what is written.
    const std::string flac = dir / "take.flac";
    auto r = ask(Msg("/corvantine/record/start").s(flac).s("FLAC").i(16).bytes(), "/corvantine/record/start.reply");
    ASSERT_EQ(r.i(0), 1) << r.s(1);
    r = ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply");
    EXPECT_EQ(r.i(0), 1);
    SF_INFO info{};
    SNDFILE* f = sf_open(flac.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}

TEST_F(Recording, AFifoWithoutAReaderIsRefusedAtOnce) {
    const std::string fifo = dir / "fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reply coming at all is the point: a gateway that waited on the
    // FIFO's open would never answer this or the /sync below.
    const auto r = ask(Msg("/corvantine/record/start").s(fifo).bytes(), "/corvantine/record/start.reply");
    ASSERT_TRUE(r.ok) << "the gateway waited on the FIFO: " << server.err();
    EXPECT_EQ(r.i(0), 0);
    EXPECT_EQ(r.s(1), "cannot write " + fifo + ": System error : No such device or address.");
    // Every other client is answered as before.
    EXPECT_TRUE(ask(Msg("/sync").i(3).bytes(), "/synced").ok);
    EXPECT_EQ(ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply").s(1), "not recording");
}

// The server runs under a file-size limit with SIGXFSZ ignored, so that
// writes past it fail with EFBIG as on a full disk.
TEST(RecordingOnAFullDisk, TheStopReplySaysItFailedAndHowMuchWasKept) {
    TempDir dir{"rec"};
    // 256 blocks of 512 bytes: under half a second of 24-bit stereo.
    const std::string wrapper = e2e::fileSizeLimitedServer(dir, 256);
    ASSERT_FALSE(wrapper.empty());
    ServerProcess server;
    ASSERT_TRUE(server.start({}, 20s, wrapper)) << server.err();
    UdpClient client;
    auto ask = [&](const std::string& packet, const std::string& reply) {
        return e2e::askServer(client, server.port(), packet, reply, 3000ms).value_or(osc_test::Parsed{});
    };
    const std::string file = dir / "long.wav";
    auto r = ask(Msg("/corvantine/record/start").s(file).bytes(), "/corvantine/record/start.reply");
    ASSERT_EQ(r.i(0), 1) << r.s(1) << server.err();
    ASSERT_TRUE(server.waitForErr("[recording] writing failed", 10s)) << server.err();
    r = ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply");
    ASSERT_TRUE(r.ok) << server.err();
    EXPECT_EQ(r.i(0), 0);
    const std::string text = r.s(1);
    EXPECT_EQ(text.rfind("recording failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    EXPECT_NE(text.find(" frames) in " + file), std::string::npos) << text;
    // The server is still serving, and said it once.
    EXPECT_TRUE(ask(Msg("/sync").i(4).bytes(), "/synced").ok);
    EXPECT_EQ(server.stop(), 0);
    const std::string err = server.err();
    EXPECT_EQ(err.find("[recording] writing failed"), err.rfind("[recording] writing failed")) << err;

    // What the reply counts is what the file holds, all within the limit.
    const size_t keptAt = text.find("s (");
    ASSERT_NE(keptAt, std::string::npos);
    const long long frames = std::stoll(text.substr(keptAt + 3));
    EXPECT_GT(frames, 0);
    EXPECT_LE(frames * 6, 256 * 512);
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, frames);
}

}  // namespace recording_test
