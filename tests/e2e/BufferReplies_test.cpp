// What a client of the shipped server is told when a buffer or a definition
// cannot be had: files whose headers claim more samples than any buffer may
// hold are refused before anything is allocated, and every buffer refusal
// gives the command, its reason and then the buffer, as "/b_alloc" does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "ServedFixture.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::UdpClient;
using osc_test::Msg;
using osc_test::Parsed;
namespace fs = std::filesystem;

namespace buffer_replies_test {

namespace {

void put16(std::string& s, uint16_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(char((v >> (8 * k)) & 0xFF));
}

// A 16-bit PCM WAV whose header promises `frames` frames of `channels`
// channels; the file is made that long with a hole, so it stays small on
// disk and its header agrees with its length.
void writeSparseWav(const std::string& path, uint16_t channels, uint32_t frames) {
    const uint32_t dataBytes = frames * channels * 2u;
    std::string h = "RIFF";
    put32(h, 36u + dataBytes);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);  // PCM
    put16(h, channels);
    put32(h, 48000);
    put32(h, 48000u * channels * 2u);
    put16(h, uint16_t(channels * 2));
    put16(h, 16);
    h += "data";
    put32(h, dataBytes);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, h.data(), h.size()), ssize_t(h.size()));
    ASSERT_EQ(ftruncate(fd, off_t(h.size()) + off_t(dataBytes)), 0);
    close(fd);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct BufferReplies : e2e::Served {
    // A sound-file command's answer, from the loader or staged alike, as
    // every buffer command's: command, reason, number.
    void expectLoaderFail(const std::optional<Parsed>& r, int32_t number, const std::string& reasonPart,
                          const std::string& cmd = "/b_allocRead") {
        expectStagedFail(r, cmd, number, reasonPart);
    }
    // Another buffer command's answer: command, reason, number.
    void expectStagedFail(const std::optional<Parsed>& r, const std::string& cmd, int32_t number,
                          const std::string& reasonPart) {
        ASSERT_TRUE(r) << cmd << ": no /fail\n" << server.err();
        ASSERT_EQ(r->tags, ",ssi") << cmd;
        EXPECT_EQ(r->s(0), cmd);
        EXPECT_TRUE(contains(r->s(1), reasonPart)) << cmd << ": " << r->s(1);
        EXPECT_EQ(r->i(2), number);
    }
};

constexpr char kTooLarge[] = "more than a buffer may hold";

}  // namespace

TEST_F(BufferReplies, FilesClaimingMoreSamplesThanABufferMayHoldAreRefusedFromTheirHeader) {
    TempDir dir("bufreplies");
    // 2 channels x 2^28 frames: 2^29 samples, the first count "/b_alloc" refuses.
    const std::string huge = dir / "huge.wav";
    writeSparseWav(huge, 2, 1u << 28);
    ASSERT_TRUE(ask(Msg("/b_alloc").i(3).i(100).i(1).bytes(), "/done"));

    // The loader, the staged form (a completion message keeps it on the
    // command's own path) and the channel-selecting form.
    expectLoaderFail(ask(Msg("/b_allocRead").i(3).s(huge).bytes(), "/fail"), 3, kTooLarge);
    const std::string completion = Msg("/b_query").i(3).bytes();
    expectLoaderFail(ask(Msg("/b_allocRead").i(3).s(huge).i(0).i(0).b(completion).bytes(), "/fail"), 3, kTooLarge);
    expectLoaderFail(ask(Msg("/b_allocReadChannel").i(3).s(huge).i(0).i(0).i(0).i(1).bytes(), "/fail"), 3,
                     kTooLarge, "/b_allocReadChannel");

    // The buffer kept what it had, and nothing near the file's size was ever held.
    auto info = ask(Msg("/b_query").i(3).bytes(), "/b_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->i(1), 100);
    EXPECT_EQ(info->i(2), 1);
    EXPECT_LT(e2e::peakResidentKb(server.pid()), 512 * 1024) << "the file was not loaded";

    // A file within the cap still loads on the same path.
    const std::string small = dir / "small.wav";
    writeSparseWav(small, 2, 4800);
    auto done = ask(Msg("/b_allocRead").i(3).s(small).bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    EXPECT_EQ(done->i(1), 3);
}

TEST_F(BufferReplies, AllocReadFailuresCarryTheirReason) {
    TempDir dir("bufreplies");
    const std::string text = dir / "notes.wav";
    std::ofstream(text) << "these are not samples\n";
    fs::create_directory(dir / "folder");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {text, "could not be opened"},
        {dir / "missing.wav", "No such file or directory"},
        {dir / "folder", "Not a regular file"},
    };
    int32_t number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = ask(Msg("/b_allocRead").i(number).s(c.path).bytes(), "/fail");
        expectLoaderFail(r, number, c.reason);
        if (r) {
            EXPECT_TRUE(contains(r->s(1), c.path)) << r->s(1);
        }
        ++number;
    }
}

// Every way the five sound-file commands refuse, from the loader and staged,
// answers in one shape: "/fail", the command, the reason without a line
// break, the buffer. A client reads the reason where "/b_alloc" puts it.
TEST_F(BufferReplies, SoundFileRefusalsGiveTheReasonThenTheBuffer) {
    TempDir dir("bufshape");
    const std::string mono = dir / "mono.wav";
    writeSparseWav(mono, 1, 4800);
    const std::string missing = dir / "missing.wav";
    const std::string completion = Msg("/sync").i(1).bytes();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(6).i(64).i(2).bytes(), "/done"));
    const struct {
        const char* what;
        Msg request;
        int32_t buffer;
        std::string reason;
    } cases[] = {
        {"a missing file, read in the background", Msg("/b_allocRead").i(4).s(missing), 4, "could not be opened"},
        {"a missing file, staged", Msg("/b_allocRead").i(4).s(missing).i(0).i(0).b(completion), 4,
         "could not be opened"},
        {"a missing file", Msg("/b_allocReadChannel").i(5).s(missing).i(0).i(0).i(0), 5, "could not be opened"},
        {"a channel the file lacks", Msg("/b_allocReadChannel").i(5).s(mono).i(0).i(0).i(5), 5,
         "Channel index out of range: channel 5, and the file has 1 channel (0)"},
        {"no memory", Msg("/b_read").i(7).s(mono), 7, "Buffer not allocated"},
        {"a missing file", Msg("/b_read").i(6).s(missing), 6, "could not be opened"},
        {"another channel count", Msg("/b_read").i(6).s(mono), 6, "Channel mismatch. File '" + mono +
                                                                        "' has 1 channels. Buffer has 2 channels."},
        {"no memory", Msg("/b_readChannel").i(7).s(mono).i(0).i(-1).i(0).i(0).i(0), 7, "Buffer not allocated"},
        {"a channel the file lacks", Msg("/b_readChannel").i(6).s(mono).i(0).i(-1).i(0).i(0).i(2), 6,
         "Channel index out of range: channel 2, and the file has 1 channel (0)"},
        {"no memory", Msg("/b_write").i(7).s(dir / "out.wav").s("wav"), 7, "Buffer not allocated"},
        {"a folder that is not there", Msg("/b_write").i(6).s(dir / "nowhere/out.wav").s("wav"), 6,
         "could not be opened"},
    };
    for (const auto& c : cases) {
        const std::string command = osc_test::parse(c.request.bytes()).address;
        SCOPED_TRACE(command + ", " + c.what);
        const auto r = ask(c.request.bytes(), "/fail");
        ASSERT_TRUE(r) << server.err();
        ASSERT_EQ(r->tags, ",ssi");
        EXPECT_EQ(r->s(0), command);
        EXPECT_TRUE(contains(r->s(1), c.reason)) << r->s(1);
        EXPECT_EQ(r->s(1).find_first_of("\r\n"), std::string::npos) << r->s(1);
        EXPECT_EQ(r->i(2), c.buffer);
    }
}

TEST_F(BufferReplies, BufferAllocationThatCannotHappenAnswersFail) {
    expectStagedFail(ask(Msg("/b_alloc").i(2).i(1 << 28).i(2).bytes(), "/fail"), "/b_alloc", 2, kTooLarge);
    expectStagedFail(ask(Msg("/b_alloc").i(2).i(0).i(1).bytes(), "/fail"), "/b_alloc", 2, "no samples");
    ASSERT_TRUE(ask(Msg("/b_alloc").i(2).i(64).i(2).bytes(), "/done"));
}

TEST(BufferMemory, AllocationTheHeapCannotSupplyAnswersFail) {
    TempDir dir("bufreplies");
    // The server under an address-space limit well below the buffer asked for.
    // The emulator maps the whole 32-bit address space for its guest, far
    // past the limit, before the server runs at all.
    CORV_SKIP_WHEN_EMULATED("an address-space limit stops the emulator itself");
    // So does a sanitizer's runtime, which maps its shadow memory first.
    if (e2e::sanitized()) GTEST_SKIP() << "an address-space limit stops the sanitizer's runtime itself";
    const std::string wrapper = dir / "limited.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nulimit -v 1500000\nexec " << e2e::serverCommand() << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ServerProcess server;
    ASSERT_TRUE(server.start({}, 20s, wrapper)) << server.err();
    UdpClient client;
    client.send(server.port(), Msg("/b_alloc").i(4).i(500000000).i(1).bytes());
    auto r = client.receiveAddress("/fail", 10s);
    ASSERT_TRUE(r) << server.err();
    const Parsed p = osc_test::parse(*r);
    ASSERT_EQ(p.tags, ",ssi");
    EXPECT_EQ(p.s(0), "/b_alloc");
    EXPECT_TRUE(contains(p.s(1), "out of memory")) << p.s(1);
    EXPECT_EQ(p.i(2), 4);
    client.send(server.port(), Msg("/b_alloc").i(4).i(1000).i(1).bytes());
    EXPECT_TRUE(client.receiveAddress("/done", 5s)) << "the server goes on";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(BufferReplies, DefinitionLoadsSayWhatWasWrong) {
    TempDir dir("bufreplies");
    std::ofstream(dir / "bad.qxsyndef") << "this is no definition";
    std::ofstream(dir / "readme.txt") << "nor is this";
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir / "bad.qxsyndef", "not a synthdef"},
        {dir / "readme.txt", "not a definition file"},
        {dir / "nothing-*.qxsyndef", "no file matches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = ask(Msg("/d_load").s(c.path).bytes(), "/fail");
        ASSERT_TRUE(r) << server.err();
        ASSERT_EQ(r->tags, ",sss");
        EXPECT_EQ(r->s(0), "/d_load");
        EXPECT_EQ(r->s(1), c.path) << "the path stays where clients read it";
        EXPECT_TRUE(contains(r->s(2), c.reason)) << r->s(2);
    }
}

TEST_F(BufferReplies, QueriesLongerThanOneReplyComeInSeveral) {
    ASSERT_TRUE(ask(Msg("/b_alloc").i(7).i(256).i(2).bytes(), "/done"));
    Msg query("/b_query");
    for (int i = 0; i < 1000; ++i) query.i(7);
    client.send(server.port(), query.bytes());
    int rows = 0;
    int messages = 0;
    while (rows < 1000) {
        auto r = client.receiveAddress("/b_info", 3000ms);
        ASSERT_TRUE(r) << "after " << rows << " rows\n" << server.err();
        const Parsed p = osc_test::parse(*r);
        ASSERT_TRUE(p.ok);
        ASSERT_EQ(p.args.size() % 4, 0u) << "whole rows";
        for (size_t k = 0; k < p.args.size(); k += 4) {
            EXPECT_EQ(p.i(k), 7);
            EXPECT_EQ(p.i(k + 1), 256);
            EXPECT_EQ(p.i(k + 2), 2);
        }
        rows += int(p.args.size() / 4);
        ++messages;
    }
    EXPECT_EQ(rows, 1000);
    EXPECT_EQ(messages, 3);
    EXPECT_EQ(e2e::addressesBefore(client, server.port(), Msg("/sync").i(1).bytes(), "/synced"),
              std::vector<std::string>{})
        << "no row more, no /fail";
    EXPECT_FALSE(contains(server.err(), "exception")) << server.err();
}

TEST_F(BufferReplies, AFailureQuotingAVeryLongPathIsStillAnswered) {
    std::string deep = "/tmp";
    while (deep.size() < 9000) deep += "/no-such-folder";
    auto r = ask(Msg("/d_loadDir").s(deep).bytes(), "/fail");
    ASSERT_TRUE(r) << server.err();
    EXPECT_EQ(r->s(0), "/d_loadDir");
    EXPECT_TRUE(ask(Msg("/sync").i(1).bytes(), "/synced")) << "the server goes on";
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace buffer_replies_test
