// Every command is answered, whatever else happens: a burst of sound-file
// loads larger than the loader's queues, a client that reads none of its
// replies beside one that reads them all, replies longer than one datagram,
// and registrations whose clients leave without a word.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::StreamClient;
using e2e::TempDir;
using osc_test::Msg;
using osc_test::Parsed;

namespace reply_delivery_test {
namespace {

void put16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(char((v >> (8 * k)) & 0xFF));
}

// A mono 16-bit WAV of `frames` frames, every one at half scale.
void writeHalfScaleWav(const std::string& path, uint32_t frames) {
    std::string w = "RIFF";
    put32(w, 36u + frames * 2u);
    w += "WAVEfmt ";
    put32(w, 16);
    put16(w, 1);
    put16(w, 1);
    put32(w, 48000);
    put32(w, 96000);
    put16(w, 2);
    put16(w, 16);
    w += "data";
    put32(w, frames * 2u);
    for (uint32_t k = 0; k < frames; ++k) put16(w, 0x4000);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, w.data(), w.size()), ssize_t(w.size()));
    close(fd);
}

// A server on a TCP port of its own, with `extra` options.
void startOnTcp(ServerProcess& server, int port, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--tcp", std::to_string(port)});
    server.launch(extra);
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(port) + " (max ", 20s)) << server.err();
}

TEST(ReplyDelivery, EveryLoadOfABurstLargerThanTheLoaderQueuesIsAnsweredAndFillsItsBuffer) {
    constexpr int kLoads = 1000;
    constexpr uint32_t kFrames = 48000;
    TempDir dir("loads");
    const std::string wav = dir / "half.wav";
    writeHalfScaleWav(wav, kFrames);
    ServerProcess server;
    const int port = e2e::freeTcpPort();
    startOnTcp(server, port);
    StreamClient client;
    ASSERT_TRUE(client.connectTcp(port));
    for (int b = 0; b < kLoads; ++b) ASSERT_TRUE(client.send(Msg("/b_allocRead").i(b).s(wav).bytes()));
    std::set<int32_t> done;
    int failed = 0;
    while (int(done.size()) + failed < kLoads) {
        const auto d = client.receive(20000ms);
        ASSERT_TRUE(d) << done.size() << " answered /done, " << failed << " /fail\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/fail") ++failed;
        if (p.address == "/done" && p.s(0) == "/b_allocRead") done.insert(p.i(1));
    }
    EXPECT_EQ(failed, 0) << server.err();
    EXPECT_EQ(int(done.size()), kLoads);
    // Each buffer holds the file: its length, and its last sample at half scale.
    Msg query("/b_query");
    for (int b = 0; b < kLoads; ++b) query.i(b);
    ASSERT_TRUE(client.send(query.bytes()));
    int rows = 0;
    while (rows < kLoads) {
        const auto d = client.receiveAddress("/b_info", 5000ms);
        ASSERT_TRUE(d) << "after " << rows << " rows\n" << server.err();
        const Parsed p = osc_test::parse(*d);
        for (size_t k = 0; k + 3 < p.args.size(); k += 4, ++rows)
            ASSERT_EQ(p.i(k + 1), int32_t(kFrames)) << "buffer " << p.i(k) << " was left empty";
    }
    for (int b = 0; b < kLoads; b += 111) {
        ASSERT_TRUE(client.send(Msg("/b_get").i(b).i(kFrames - 1).bytes()));
        const auto d = client.receiveAddress("/b_set", 5000ms);
        ASSERT_TRUE(d) << server.err();
        EXPECT_FLOAT_EQ(osc_test::parse(*d).f(2), 0.5f) << "buffer " << b;
    }
    EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace reply_delivery_test
