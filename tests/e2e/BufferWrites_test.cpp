// "/b_write" says what reached the disk: a write cut short by a full disk (a
// file-size limit stands in for one) answers "/fail" with the reason and
// how much was written, and the file holds exactly that much; a write that
// fits still answers "/done".

#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <string>

#include "FileSizeLimit.h"
#include "OscTestCodec.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::UdpClient;
using osc_test::Msg;

namespace buffer_writes_test {
namespace {

constexpr int kFrames = 480000;  // ten seconds of stereo at 48 kHz
constexpr int kLimitBlocks = 2048;  // 1 MiB

TEST(BufferWriteOnAFullDisk, AShortWriteFailsWithTheReasonAndWhatWasWritten) {
    TempDir dir{"bwrite"};
    const std::string wrapper = e2e::fileSizeLimitedServer(dir, kLimitBlocks);
    ASSERT_FALSE(wrapper.empty());
    ServerProcess server;
    ASSERT_TRUE(server.start({}, 20s, wrapper)) << server.err();
    UdpClient client;
    auto ask = [&](const std::string& packet, const std::string& reply) {
        return e2e::askServer(client, server.port(), packet, reply, 10000ms).value_or(osc_test::Parsed{});
    };
    ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(kFrames).i(2).bytes(), "/done").ok) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(1000).i(2).bytes(), "/done").ok) << server.err();

    struct Case {
        const char* header;
        const char* sample;
        int bytesPerFrame;
    } cases[] = {{"wav", "float", 8}, {"aiff", "int24", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string path = dir / (std::string("long.") + c.header);
        const auto r = ask(Msg("/b_write").i(0).s(path).s(c.header).s(c.sample).bytes(), "/fail");
        ASSERT_TRUE(r.ok) << "no /fail\n" << server.err();
        ASSERT_EQ(r.tags, ",ssi");
        EXPECT_EQ(r.s(0), "/b_write");
        EXPECT_EQ(r.i(2), 0);
        const std::string text = r.s(1);
        EXPECT_EQ(text.rfind("File '" + path + "' could not be written: ", 0), 0u) << text;
        EXPECT_NE(text.find("File too large"), std::string::npos) << text;
        const std::string of = " of " + std::to_string(kFrames) + " frames (";
        const size_t wrote = text.find("; wrote ");
        ASSERT_NE(wrote, std::string::npos) << text;
        ASSERT_NE(text.find(of, wrote), std::string::npos) << text;
        const long long frames = std::stoll(text.substr(wrote + 8));
        EXPECT_GT(frames, 0) << text;
        EXPECT_LE(frames * c.bytesPerFrame, kLimitBlocks * 512LL) << text;
        EXPECT_NE(text.find(" of 10.000 s)"), std::string::npos) << text;

        // What the reply counts is what the file holds.
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        sf_close(f);
        EXPECT_EQ(info.frames, frames);
        EXPECT_EQ(info.channels, 2);
    }
    // A write that fits is done, and the server goes on serving.
    const auto done = ask(Msg("/b_write").i(1).s(dir / "short.wav").s("wav").s("float").bytes(), "/done");
    ASSERT_TRUE(done.ok) << server.err();
    EXPECT_EQ(done.s(0), "/b_write");
    EXPECT_EQ(done.i(1), 1);
    EXPECT_EQ(server.stop(), 0) << server.err();
    EXPECT_NE(server.err().find("could not be written"), std::string::npos) << "logged too";
}

}  // namespace
}  // namespace buffer_writes_test
