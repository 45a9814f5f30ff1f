// Gamepads through the real program: virtual SDL pads that the server
// attaches inside itself (CORVANTINE_TEST_VIRTUAL_GAMEPADS), pressed and
// moved through their control socket, their OSC read by a subscribed UDP
// client with the test codec, their rumble read from the pads' log.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace gamepad_test {

namespace {

const std::string kPad = "corvantine_test_pad";
const std::string kPad2 = "corvantine_test_pad_2";

struct RumbleLine {
    int pad;
    unsigned low, high;
    long long ms;
};

struct Gamepads : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/cv-gamepad-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        server.setEnvironment({"CORVANTINE_TEST_VIRTUAL_GAMEPADS=1:" + dir});
        ASSERT_TRUE(server.start()) << server.err();
        ctl = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ctl, 0);
        // The worker opens SDL and attaches the first pad on its own time.
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            client.send(server.port(), Msg("/gamepad/devices/get").bytes());
            const auto r = client.receiveAddress("/gamepad/devices.reply", 1000ms);
            if (r && osc_test::parse(*r).i(0) == 1) break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << server.err();
            std::this_thread::sleep_for(50ms);
        }
    }
    void TearDown() override {
        if (ctl >= 0) ::close(ctl);
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
        }
        std::remove((dir + "/rumble.log").c_str());
        std::remove((dir + "/pads.sock").c_str());
        ::rmdir(dir.c_str());
    }
    void pads(const std::string& command) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir + "/pads.sock";
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::sendto(ctl, command.data(), command.size(), 0,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                  ssize_t(command.size()));
    }
    // The next datagram, which must be there.
    std::string next(UdpClient& c) {
        const auto r = c.receive(5000ms);
        EXPECT_TRUE(r) << server.err();
        return r.value_or("");
    }
    void subscribe(UdpClient& c) {
        c.send(server.port(), Msg("/gamepad/notify/subscribe").i(1).bytes());
        ASSERT_TRUE(c.receiveAddress("/gamepad/notify/subscribe.reply", 5000ms)) << server.err();
    }
    std::vector<RumbleLine> rumbleLog() {
        std::ifstream in(dir + "/rumble.log");
        std::vector<RumbleLine> lines;
        std::string word;
        RumbleLine l{};
        while (in >> word >> l.pad >> l.low >> l.high >> l.ms) lines.push_back(l);
        return lines;
    }
    // Waits until the log holds a line that `match` accepts; returns it.
    std::optional<RumbleLine> waitRumble(const std::function<bool(const RumbleLine&)>& match,
                                         std::chrono::milliseconds wait = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + wait;
        do {
            for (const auto& l : rumbleLog())
                if (match(l)) return l;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }

    std::string dir;
    ServerProcess server;
    UdpClient client;
    int ctl = -1;
};

Msg devices(const std::string& address, std::vector<std::pair<std::string, int>> pads) {
    Msg m(address);
    m.i(int32_t(pads.size()));
    for (const auto& [name, on] : pads) m.s(name).i(on);
    return m;
}

TEST_F(Gamepads, SubscriptionAnswersWithDeviceListThenAcknowledgement) {
    // A new subscriber: the list, then the last int argument back.
    client.send(server.port(), Msg("/gamepad/notify/subscribe").s("x").i(7).i(9).bytes());
    EXPECT_EQ(next(client), devices("/gamepad/devices.reply", {{kPad, 1}}).bytes());
    EXPECT_EQ(next(client), Msg("/gamepad/notify/subscribe.reply").i(9).bytes());

    // The UDP transport takes a listed address on again, so a repeat gets
    // the list too.
    client.send(server.port(), Msg("/gamepad/notify/subscribe").i(42).bytes());
    EXPECT_EQ(next(client), devices("/gamepad/devices.reply", {{kPad, 1}}).bytes());
    EXPECT_EQ(next(client), Msg("/gamepad/notify/subscribe.reply").i(42).bytes());

    // Without an int argument: the list alone (the marker reply comes next).
    UdpClient other;
    other.send(server.port(), Msg("/gamepad/notify/subscribe").s("no token").bytes());
    other.send(server.port(), Msg("/gamepad/devices/list").bytes());
    EXPECT_EQ(next(other), devices("/gamepad/devices.reply", {{kPad, 1}}).bytes());
    EXPECT_EQ(next(other), devices("/gamepad/devices.reply", {{kPad, 1}}).bytes());
    // Replies are never logged as device changes.
    EXPECT_EQ(server.err().find("[gamepad] devices:"), std::string::npos) << server.err();
}

TEST_F(Gamepads, ButtonsAndAxesReachSubscribers) {
    subscribe(client);
    pads("button 0 0 1");  // SDL's A: the south face button
    EXPECT_EQ(next(client), Msg("/gamepad/in/button").s(kPad).s("south").i(1).f(1.0f).bytes());
    pads("button 0 0 0");
    EXPECT_EQ(next(client), Msg("/gamepad/in/button").s(kPad).s("south").i(0).f(0.0f).bytes());

    pads("axis 0 0 -16384");  // left stick half left: rescaled past the dead zone
    EXPECT_EQ(next(client), Msg("/gamepad/in/axis").s(kPad).s("left_x").f(float(-58 / 127.0)).bytes());
    pads("axis 0 1 1000");  // a first value inside the dead zone: nothing to send
    pads("axis 0 1 32767");
    EXPECT_EQ(next(client), Msg("/gamepad/in/axis").s(kPad).s("left_y").f(1.0f).bytes());
}

TEST_F(Gamepads, SecondPadIsNamedWithSuffixAndCanBeDisabled) {
    subscribe(client);
    pads("attach 1 Corvantine Test Pad");
    EXPECT_EQ(next(client), devices("/gamepad/devices", {{kPad, 1}, {kPad2, 1}}).bytes());
    EXPECT_TRUE(server.waitForErr("[gamepad] devices: [" + kPad + ", " + kPad2 + "]\n", 5000ms))
        << server.err();

    pads("button 1 3 1");  // SDL's Y on the second pad
    EXPECT_EQ(next(client), Msg("/gamepad/in/button").s(kPad2).s("north").i(1).f(1.0f).bytes());

    client.send(server.port(), Msg("/gamepad/enable").s(kPad2).i(0).bytes());
    EXPECT_EQ(next(client), devices("/gamepad/devices", {{kPad, 1}, {kPad2, 0}}).bytes());
    pads("button 1 3 0");  // disabled: nothing
    pads("button 0 1 1");
    EXPECT_EQ(next(client), Msg("/gamepad/in/button").s(kPad).s("east").i(1).f(1.0f).bytes());

    pads("detach 1");
    EXPECT_EQ(next(client), devices("/gamepad/devices", {{kPad, 1}}).bytes());
    EXPECT_TRUE(server.waitForErr("[gamepad] devices: [" + kPad + "]\n", 5000ms)) << server.err();
}

TEST_F(Gamepads, RumbleReachesThePadWithItsStrengthsAndDuration) {
    pads("attach 1 Corvantine Test Pad");
    pads("attach 0 Motorless Pad");
    client.send(server.port(), Msg("/gamepad/devices/get").bytes());
    // Wait until the worker has seen all three pads.
    for (int i = 0; i < 100; ++i) {
        const auto r = client.receiveAddress("/gamepad/devices.reply", 1000ms);
        if (r && osc_test::parse(*r).i(0) == 3) break;
        std::this_thread::sleep_for(20ms);
        client.send(server.port(), Msg("/gamepad/devices/get").bytes());
    }

    // Too few arguments: ignored. Then every pad, levels clamped, 300 ms.
    client.send(server.port(), Msg("/gamepad/out/rumble").s("*").f(0.3f).f(0.3f).bytes());
    client.send(server.port(), Msg("/gamepad/out/rumble").s("*").f(1.5f).f(-0.2f).i(300).bytes());
    for (const int pad : {0, 1}) {
        const auto on = waitRumble([&](const RumbleLine& l) { return l.pad == pad && l.low != 0; });
        ASSERT_TRUE(on) << pad;
        EXPECT_EQ(on->low, 65535u);
        EXPECT_EQ(on->high, 0u);
        const auto off = waitRumble(
            [&](const RumbleLine& l) { return l.pad == pad && l.low == 0 && l.ms >= on->ms; });
        ASSERT_TRUE(off) << pad;
        EXPECT_GE(off->ms - on->ms, 300) << pad;
    }
    for (const auto& l : rumbleLog()) EXPECT_NE(l.low, unsigned(0.3 * 65535)) << "short command ran";

    // Duration 0 rumbles until stopped, on the named pad only.
    const size_t before = rumbleLog().size();
    client.send(server.port(), Msg("/gamepad/out/rumble").s(kPad2).d(0.5).i(1).i(0).bytes());
    const auto on = waitRumble([&](const RumbleLine& l) { return l.pad == 1 && l.low == 32767; });
    ASSERT_TRUE(on);
    EXPECT_EQ(on->high, 65535u);
    // A time, not a wait: past any duration a default would give, it still rumbles.
    std::this_thread::sleep_for(500ms);
    for (size_t i = before; i < rumbleLog().size(); ++i) {
        EXPECT_EQ(rumbleLog()[i].pad, 1);
        EXPECT_NE(rumbleLog()[i].low, 0u) << "stopped before it was asked to";
    }
    client.send(server.port(), Msg("/gamepad/out/rumble_stop").s(kPad2).bytes());
    EXPECT_TRUE(waitRumble(
        [&](const RumbleLine& l) { return l.pad == 1 && l.low == 0 && l.ms > on->ms; }));
}

}  // namespace

}  // namespace gamepad_test
