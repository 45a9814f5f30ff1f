// The shared-memory segment reads the same from either word size: a server
// of one build and the segment reader of the other (32-bit against 64-bit
// and back) agree on every header word, the metrics, the world options, the
// 64-bit sample clock and both rings of the command plane. The 32-bit lane
// names the native build; without such a build the reader is this build's.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ServerProcess.h"
#include "TestLane.h"

using namespace std::chrono_literals;

namespace segment_word_sizes_test {

namespace {

std::map<std::string, std::string> probe(const std::string& reader, int port) {
    const e2e::RunResult r =
        e2e::runToExit({std::to_string(port), "--commands"}, 60s, reader,
                       {"CORV_TEST_TIME_SCALE=" + std::to_string(e2e::timeScale())});
    std::map<std::string, std::string> kv;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    kv["status"] = std::to_string(r.status);
    kv["stderr"] = r.err;
    return kv;
}

std::string otherBuild() { return CORV_OTHER_WORDSIZE_BINARY_DIR; }

// Starts the server of one build and runs the reader of another on its segment.
void checkPairing(const std::string& serverDir, const std::string& readerDir, const std::string& readerBits) {
    e2e::ServerProcess server;
    server.launch({"--shm-commands", "-z", "64", "-S", "44100", "-n", "512", "-b", "300", "-c", "4096"},
                  serverDir + "/corvantine");
    ASSERT_TRUE(server.waitForErr("  SHM command plane (segment Corvantine_" + std::to_string(server.port()) +
                                      ")\n",
                                  20s))
        << server.err();
    const std::string banner = server.err();
    const auto v = banner.find("Corvantine v");
    ASSERT_NE(v, std::string::npos) << banner;
    const std::string version = banner.substr(v + 12, banner.find(' ', v + 12) - v - 12);
    auto kv = probe(readerDir + "/tests/corv_segment_probe", server.port());
    ASSERT_EQ(kv["status"], "0") << kv["stderr"];
    EXPECT_EQ(kv["bits"], readerBits);
    EXPECT_EQ(kv["segment_bytes"], "7182144");
    EXPECT_EQ(kv["magic"], "ok");
    EXPECT_EQ(kv["header_words"], "ok");
    EXPECT_EQ(kv["version"], version);
    EXPECT_EQ(kv["metrics_sample_rate"], "44100");
    EXPECT_EQ(kv["metrics_block_size"], "64");
    EXPECT_EQ(kv["opt_num_buffers"], "300");
    EXPECT_EQ(kv["opt_max_nodes"], "512");
    EXPECT_EQ(kv["opt_buf_length"], "64");
    EXPECT_EQ(kv["opt_control_bus_channels"], "4096");
    EXPECT_EQ(kv["scope_ring_frames"], "16384");
    EXPECT_EQ(kv["clock_rate"], "44100");
    EXPECT_EQ(kv["clock_advances"], "yes");
    EXPECT_EQ(kv["plane_cmd_ring"], "262144");
    EXPECT_EQ(kv["plane_rep_ring"], "131072");
    EXPECT_EQ(kv["plane_owner"], std::to_string(server.pid()));
    // A group made through the command ring, answered on the reply ring
    // and found in the node-tree mirror.
    EXPECT_EQ(kv["synced"], "yes");
    EXPECT_EQ(kv["group"], "0/1");
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

const std::string kOwnBits = std::to_string(sizeof(void*) * 8);
const std::string kOtherBits = sizeof(void*) == 8 ? "32" : "64";

}  // namespace

TEST(SegmentWordSizes, ThisBuildsReaderSeesItsServersSegment) {
    checkPairing(e2e::buildDir(), e2e::buildDir(), kOwnBits);
}

TEST(SegmentWordSizes, TheOtherWordSizesReaderAndServerSeeTheSameSegment) {
    if (otherBuild().empty())
        GTEST_SKIP() << "no build of the other word size given; the 32-bit lane (make test-i386) "
                        "pairs its build with the native one";
    {
        SCOPED_TRACE("server of this build, reader of the other");
        checkPairing(e2e::buildDir(), otherBuild(), kOtherBits);
    }
    {
        SCOPED_TRACE("server of the other build, reader of this one");
        checkPairing(otherBuild(), e2e::buildDir(), kOwnBits);
    }
}

}  // namespace segment_word_sizes_test
