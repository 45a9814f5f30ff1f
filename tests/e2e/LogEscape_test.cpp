// Addresses and text a client sends reach the server's log escaped: a
// garbage packet can neither forge a line with a newline nor send the
// terminal that shows the log a control sequence.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace log_escape_test {

TEST(LogEscape, UnknownAddressesAndTheirTextAreLoggedEscaped) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    struct Case {
        std::string packet;
        std::string logged;
    };
    const Case cases[] = {
        {Msg("/a\n[synth] forged line").bytes(), "Command not found: [ \"/a\\x0a[synth] forged line\" ]"},
        {Msg("/b\x1b[2J\x7f\\").bytes(), "Command not found: [ \"/b\\x1b[2J\\x7f\\x5c\" ]"},
        {Msg("/c\xc3\xa9\x9b").bytes(), "Command not found: [ \"/c\\xc3\\xa9\\x9b\" ]"},
        {Msg("/d").s("tab\there\r").i(3).bytes(), "Command not found: [ \"/d\", \"tab\\x09here\\x0d\", 3 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        ASSERT_TRUE(client.send(server.port(), c.packet));
        EXPECT_TRUE(server.waitForErr(c.logged, 5s)) << server.err();
    }
    const std::string err = server.err();
    EXPECT_EQ(err.find("\n[synth] forged line"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace log_escape_test
