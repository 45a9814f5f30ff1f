// The real server's UDP command port asks the system for a receive buffer
// large enough for long bursts of commands, and says once when it is
// granted less: run with and without the privilege to pass the system's cap.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace udp_command_port_test {

namespace {

const std::string kLine = "[osc] command port receive buffer is ";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Whether this process (and so a server it starts) may pass the cap:
// CAP_NET_ADMIN is bit 12 of the effective set.
bool canForceBuffers() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
    }
    return false;
}

bool answers(ServerProcess& server) {
    UdpClient c;
    c.send(server.port(), Msg("/sync").i(3).bytes());
    return c.receiveAddress("/synced", 5000ms).has_value();
}

}  // namespace

TEST(UdpCommandPort, AReceiveBufferBelowTheAskIsReportedOnce) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // The server without CAP_NET_ADMIN cannot pass net.core.rmem_max.
    char tmpl[] = "/tmp/corv-udp-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string wrapper = dir + "/corvantine-unprivileged";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nexec /usr/bin/setpriv --bounding-set=-net_admin --inh-caps=-net_admin "
          << e2e::serverCommand() << " \"$@\"\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    int cap = 0;
    {
        std::ifstream in("/proc/sys/net/core/rmem_max");
        in >> cap;
    }
    if (cap >= (8 << 20)) GTEST_SKIP() << "the system grants 8 MiB to anyone";

    ServerProcess limited;
    ASSERT_TRUE(limited.start({}, 20s, wrapper)) << limited.err();
    EXPECT_TRUE(answers(limited));
    const std::string err = limited.err();
    EXPECT_EQ(count(err, kLine), 1u) << err;
    EXPECT_NE(err.find(kLine + std::to_string(cap) +
                       " bytes, not the 8388608 asked for: long bursts of commands may be lost "
                       "(net.core.rmem_max)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(limited.stop(SIGTERM), 0);

    // With the privilege (as these tests run) the buffer is granted: no line.
    if (canForceBuffers()) {
        ServerProcess full;
        ASSERT_TRUE(full.start()) << full.err();
        EXPECT_TRUE(answers(full));
        EXPECT_EQ(full.err().find(kLine), std::string::npos) << full.err();
        EXPECT_EQ(full.stop(SIGTERM), 0);
    }
    const std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) {
    }
}

}  // namespace udp_command_port_test
