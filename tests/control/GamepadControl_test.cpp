// The gamepad glue against the real gamepad service (SDL, no pads in this
// process) and the real outbound router, over a transport that keeps its
// subscribers in a set and records what it is asked to send.
#include "control/GamepadControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "EngineCoreFixture.h"
#include "log/EngineLog.h"
#include "transport/OscEgress.h"
#include "OscTestCodec.h"
#include "QuietTransport.h"
#include "lanes/CoreRings.h"
#include "FreshLayout.h"
#include "BytesHelpers.h"

using osc_test::Msg;

namespace gamepad_control_test {

namespace {

using bytes_test::u8;
using bytes_test::len32;

struct SetTransport : QuietTransport {
    std::vector<std::string> calls;  // "reply:<token>:<bytes>" or "pad:<bytes>"
    std::set<uint32_t> gamepad;
    bool send(uint32_t t, const uint8_t* d, uint32_t n, bool) override {
        calls.push_back("reply:" + std::to_string(t) + ":" +
                        std::string(reinterpret_cast<const char*>(d), n));
        return true;
    }
    void broadcast(Route r, const uint8_t* d, uint32_t n) override {
        if (r == Route::Gamepad) calls.push_back("pad:" + std::string(reinterpret_cast<const char*>(d), n));
    }
    bool subscribe(Route r, uint32_t t) override {
        return r == Route::Gamepad ? gamepad.insert(t).second : QuietTransport::subscribe(r, t);
    }
    void unsubscribe(Route r, uint32_t t) override {
        if (r == Route::Gamepad) gamepad.erase(t);
    }
};

class GamepadControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        bindFreshLayout();
        g_nrt_egress_drained.store(true);
        egress.init(&transport, nullptr);
        control.init(&egress);
    }
    void TearDown() override {
        control.shutdown();
        g_nrt_egress_drained.store(false);
        CorvLayout_Forget();
    }
    // Handles one packet and returns what the router then sent.
    std::vector<std::string> handle(const std::string& packet, uint32_t token = 7,
                                    bool* taken = nullptr) {
        const DrainCallCtx ctx{token, 0, 0};
        const bool t = control.handleGamepadCommand(ctx, u8(packet), len32(packet));
        if (taken) *taken = t;
        for (const auto& r : engine_test::drainNrtOut())
            egress.dispatchEgress(r.sourceId, r.route, u8(r.osc), len32(r.osc));
        return std::exchange(transport.calls, {});
    }

    SetTransport transport;
    OscEgress egress;
    GamepadControl control;
};

const std::string kNoPads = Msg("/gamepad/devices.reply").i(0).bytes();

TEST_F(GamepadControlTest, OnlyGamepadPacketsAreTaken) {
    struct Case {
        std::string packet;
        bool taken;
    };
    const Case table[] = {
        {std::string("/gamepad/ab", 11), false},
        {Msg("/gamepadx/refresh").bytes(), false},
        {Msg("/midi/refresh").bytes(), false},
        {Msg("/gamepad/unknown").i(1).bytes(), true},
        {std::string("/gamepad/\xff\xff\xff", 12), true},  // malformed: taken, ignored
    };
    for (const auto& c : table) {
        bool taken = false;
        EXPECT_TRUE(handle(c.packet, 7, &taken).empty());
        EXPECT_EQ(taken, c.taken) << c.packet;
    }
}

TEST_F(GamepadControlTest, SubscribeSendsListThenLastIntAsAcknowledgement) {
    const std::string ack42 = Msg("/gamepad/notify/subscribe.reply").i(42).bytes();
    EXPECT_EQ(handle(Msg("/gamepad/notify/subscribe").i(42).bytes()),
              (std::vector<std::string>{"reply:7:" + kNoPads, "reply:7:" + ack42}));
    // Already in the set: no list, the acknowledgement only, from the last int.
    EXPECT_EQ(handle(Msg("/gamepad/notify/subscribe").s("x").i(7).i(9).bytes()),
              (std::vector<std::string>{
                  "reply:7:" + Msg("/gamepad/notify/subscribe.reply").i(9).bytes()}));
    // No int: the list alone; a malformed packet still subscribes, silently.
    EXPECT_EQ(handle(Msg("/gamepad/notify/subscribe").s("x").bytes(), 8),
              (std::vector<std::string>{"reply:8:" + kNoPads}));
    EXPECT_EQ(handle(std::string("/gamepad/notify/subscribe\0\0\0", 28), 9),
              (std::vector<std::string>{"reply:9:" + kNoPads}));
    EXPECT_TRUE(handle(Msg("/gamepad/notify/unsubscribe").bytes()).empty());
    EXPECT_EQ(transport.gamepad, (std::set<uint32_t>{8, 9}));
}

TEST_F(GamepadControlTest, DeviceListsAnswerTheCallerAndChangesAreBroadcastAndLogged) {
    EXPECT_EQ(handle(Msg("/gamepad/devices/list").bytes(), 5),
              (std::vector<std::string>{"reply:5:" + kNoPads}));
    EXPECT_EQ(handle(Msg("/gamepad/devices/get").bytes(), 6),
              (std::vector<std::string>{"reply:6:" + kNoPads}));

    const std::string pushed = "pad:" + Msg("/gamepad/devices").i(0).bytes();
    // A bare address without a type tag string is no message; a lone comma is.
    EXPECT_TRUE(handle(Msg("/gamepad/refresh").untagged().bytes()).empty());
    testing::internal::CaptureStderr();
    EXPECT_EQ(handle(Msg("/gamepad/refresh").bytes()), std::vector<std::string>{pushed});
    // Enabling: only a change is broadcast; missing arguments drop the command.
    EXPECT_EQ(handle(Msg("/gamepad/enable").s("*").i(0).bytes()), std::vector<std::string>{pushed});
    EXPECT_TRUE(handle(Msg("/gamepad/enable").s("*").f(0.0f).bytes()).empty());
    EXPECT_TRUE(handle(Msg("/gamepad/enable").s("nobody").i(1).bytes()).empty());
    EXPECT_TRUE(handle(Msg("/gamepad/enable").s("*").bytes()).empty());
    EXPECT_EQ(handle(Msg("/gamepad/enable").s("*").d(1.0).bytes()), std::vector<std::string>{pushed});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gamepad] devices: []\n[gamepad] devices: []\n[gamepad] devices: []\n");

    // Without the service handle subscriptions still work, nothing else does.
    control.shutdown();
    EXPECT_EQ(handle(Msg("/gamepad/notify/subscribe").i(3).bytes(), 4),
              (std::vector<std::string>{
                  "reply:4:" + Msg("/gamepad/notify/subscribe.reply").i(3).bytes()}));
    EXPECT_TRUE(handle(Msg("/gamepad/devices/list").bytes()).empty());
}

}  // namespace

}  // namespace gamepad_control_test
