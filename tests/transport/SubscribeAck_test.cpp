// The subscription helper every control surface calls, against the real
// outbound router over a transport that keeps one subscriber set per route.
// The state a subscriber starts from is queued through the router too, so
// its place next to the acknowledgement shows in the drained lane.
#include "transport/SubscribeAck.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "BytesHelpers.h"
#include "EngineCoreFixture.h"
#include "FreshLayout.h"
#include "OscTestCodec.h"
#include "QuietTransport.h"
#include "transport/OscEgress.h"

using osc_test::Msg;

namespace subscribe_ack_test {

namespace {

using bytes_test::len32;
using bytes_test::u8;

// The set's insert tells whether the token was new, which is how a first subscription is told from
// a repeat. Erasing a token that is not there does nothing, so an unsubscribe from a stranger
// leaves the others alone.
struct SubscriberSetsTransport : QuietTransport {
    std::map<Route, std::set<uint32_t>> members;
    bool subscribe(Route r, uint32_t t) override { return members[r].insert(t).second; }
    void unsubscribe(Route r, uint32_t t) override { members[r].erase(t); }
};

// The three categories differ in when the start state goes out: here once per new subscriber,
// ahead of the acknowledgement.
constexpr NotifyCategory kAheadCategory{Route::Midi, "/t/notify/subscribe", "/t/notify/unsubscribe",
                                        "/t/notify/subscribe.reply", StartState::NewSubscriberBeforeAck};
// Here the state follows the acknowledgement and is sent again on every repeat.
constexpr NotifyCategory kAfterCategory{Route::Link, "/k/notify/subscribe", "/k/notify/unsubscribe",
                                        "/k/notify/subscribe.reply", StartState::EverySubscribeAfterAck};
// No start state is named, so the callback that would send one must stay unused.
constexpr NotifyCategory kPlainCategory{Route::Osc, "/o/notify/subscribe", "/o/notify/unsubscribe",
                                        "/o/notify/subscribe.reply"};

// One packet serves as the start state for all categories. handle() recognises it by its exact
// bytes, so no acknowledgement may look the same.
const std::string kStartState = Msg("/t/state").bytes();

class NotifySubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The layout has to be bound before the router is initialised, and TearDown forgets it so
        // that the next test begins with its own.
        bindFreshLayout();
        egress.init(&transport, nullptr);
    }
    void TearDown() override { CorvLayout_Forget(); }

    // Handles one packet; what the router queued, as "reply:<token>:<bytes>"
    // for answers and "state:<token>" for the start state.
    std::vector<std::string> handle(OscEgress* via, const NotifyCategory& c, const std::string& packet,
                                    uint32_t token, bool* taken) {
        *taken = handleNotifySubscription(via, c, token, u8(packet), len32(packet),
                                          [&] { egress.sendToCaller(token, u8(kStartState), len32(kStartState)); });
        // The entries keep the order in which they were queued, which is what lets a step tell
        // state before acknowledgement from state after it. Anything on an unexpected route
        // becomes "other:", which no step lists, so it fails the comparison.
        std::vector<std::string> out;
        for (const auto& r : engine_test::drainNrtOut()) {
            if (r.route == uint32_t(Route::SendToCaller) && r.osc == kStartState)
                out.push_back("state:" + std::to_string(r.sourceId));
            else
                out.push_back((r.route == uint32_t(Route::Reply) ? "reply:" : "other:") +
                              std::to_string(r.sourceId) + ":" + r.osc);
        }
        return out;
    }

    // Declared before the router, which is given a pointer to it, so it is destroyed after it.
    SubscriberSetsTransport transport;
    OscEgress egress;
};

std::string ack(const char* address, int32_t v) { return Msg(address).i(v).bytes(); }

// The steps share one transport and run in order, so each one's members build on those before it.
// On the Midi route tokens 7, 8, 9 and 10 join in turn, then 7 leaves and {8, 9, 10} remains to
// the end. The Link and Osc routes have sets of their own and start empty.
TEST_F(NotifySubscriptionTest, JoinsLeavesAcknowledgesAndSendsTheStartStateInItsPlace) {
    struct Step {
        const char* what;
        const NotifyCategory& category;
        std::string packet;
        uint32_t token;
        bool taken;
        std::vector<std::string> sent;
        std::set<uint32_t> membersAfter;
    };
    const std::string ackT42 = "reply:7:" + ack("/t/notify/subscribe.reply", 42);
    // The acknowledgement returns the last int of the packet, so ints 7 and 9 give 9, and without
    // an int there is none. A damaged tail does not stop the join: the packet with int 5 is 28
    // bytes, the added "x" makes it 29, and its address still matches while its int goes
    // unanswered. The address itself must match in full and end in a NUL, or the packet is not
    // taken.
    const Step steps[] = {
        {"new subscriber: state, then the int back", kAheadCategory,
         Msg("/t/notify/subscribe").i(42).bytes(), 7, true, {"state:7", ackT42}, {7}},
        {"repeat: the last int, no state", kAheadCategory, Msg("/t/notify/subscribe").s("x").i(7).i(9).bytes(),
         7, true, {"reply:7:" + ack("/t/notify/subscribe.reply", 9)}, {7}},
        {"no int: the state alone", kAheadCategory, Msg("/t/notify/subscribe").s("x").bytes(), 8, true,
         {"state:8"}, {7, 8}},
        {"no type tags: joins, unanswered", kAheadCategory, std::string("/t/notify/subscribe\0", 20), 9, true,
         {"state:9"}, {7, 8, 9}},
        {"not a multiple of 4: joins, unanswered", kAheadCategory,
         Msg("/t/notify/subscribe").i(5).bytes() + "x", 10, true, {"state:10"}, {7, 8, 9, 10}},
        {"unsubscribe ignores its arguments", kAheadCategory, Msg("/t/notify/unsubscribe").i(1).bytes(), 7,
         true, {}, {8, 9, 10}},
        {"unsubscribe of a non-subscriber", kAheadCategory, Msg("/t/notify/unsubscribe").bytes(), 99, true, {},
         {8, 9, 10}},
        {"longer address", kAheadCategory, Msg("/t/notify/subscribe/x").i(1).bytes(), 11, false, {},
         {8, 9, 10}},
        {"prefix of the address", kAheadCategory, Msg("/t/notify/sub").i(1).bytes(), 11, false, {},
         {8, 9, 10}},
        {"address without its NUL", kAheadCategory, std::string("/t/notify/unsubscribe"), 8, false, {},
         {8, 9, 10}},
        {"another category's address", kAheadCategory, Msg("/k/notify/subscribe").i(1).bytes(), 11, false,
         {}, {8, 9, 10}},
        {"after the ack, every time", kAfterCategory, Msg("/k/notify/subscribe").i(3).bytes(), 7, true,
         {"reply:7:" + ack("/k/notify/subscribe.reply", 3), "state:7"}, {7}},
        {"after the ack, a repeat too", kAfterCategory, Msg("/k/notify/subscribe").bytes(), 7, true,
         {"state:7"}, {7}},
        {"no start state", kPlainCategory, Msg("/o/notify/subscribe").i(5).bytes(), 4, true,
         {"reply:4:" + ack("/o/notify/subscribe.reply", 5)}, {4}},
    };
    for (const Step& s : steps) {
        bool taken = false;
        EXPECT_EQ(handle(&egress, s.category, s.packet, s.token, &taken), s.sent) << s.what;
        EXPECT_EQ(taken, s.taken) << s.what;
        // Checked for packets that were not taken as well, since those must leave the membership
        // untouched.
        EXPECT_EQ(transport.members[s.category.route], s.membersAfter) << s.what;
    }
}

// The command still counts as taken, so a caller would not go on to treat it as unknown.
TEST_F(NotifySubscriptionTest, WithoutAnEgressTheCommandIsTakenAndDoesNothing) {
    for (const std::string& packet : {Msg("/k/notify/subscribe").i(1).bytes(), Msg("/k/notify/unsubscribe").bytes()}) {
        bool taken = false;
        // The start state callback uses the fixture's own router, which does work here, so a call
        // to it would show up in the drained lane. This category sends its state on every
        // subscribe, which makes an empty result proof that the callback was not run.
        EXPECT_TRUE(handle(nullptr, kAfterCategory, packet, 7, &taken).empty());
        EXPECT_TRUE(taken);
    }
    EXPECT_TRUE(transport.members[Route::Link].empty());
}

}  // namespace

}  // namespace subscribe_ack_test
