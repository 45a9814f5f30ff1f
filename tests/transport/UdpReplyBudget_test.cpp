// What a UDP sender off this host is sent before it shows it receives: at
// most three times its own bytes on the wire, a held reply told once with
// the number that proves the address, everything once a "/sync" with that
// number came from there; this host's senders are never held back.
#include "transport/UdpReplyBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "OscTestCodec.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace udp_reply_budget_test {

namespace {

using Clock = UdpReplyBudget::Clock;

Clock::time_point gNow = Clock::time_point{} + 1000h;
Clock::time_point fakeNow() { return gNow; }

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct ReplyBudget : ::testing::Test {
    // A datagram from the sender, and whether a reply of `bytes` goes back.
    void from(const std::string& ip, int port, const std::string& datagram) {
        budget.received(ip, port, u8(datagram), uint32_t(datagram.size()));
    }
    bool carried(const std::string& ip, int port, const std::string& reply) {
        return budget.mayCarry(ip, port, u8(reply), uint32_t(reply.size()), &notice);
    }
    osc_test::Parsed told() const {
        return osc_test::parse(std::string(reinterpret_cast<const char*>(notice.data()), notice.size()));
    }
    static std::string replyOf(size_t bytes) {
        Msg m("/b_setn");
        return m.b(std::string(bytes - 20 - (bytes % 4), 'x')).bytes();
    }

    UdpReplyBudget budget{&fakeNow};
    std::vector<uint8_t> notice;
};

TEST_F(ReplyBudget, ASenderOffThisHostIsSentAtMostThreeTimesItsBytes) {
    const struct {
        std::string ip;
        uint64_t header;
    } senders[] = {{"10.1.2.3", 28}, {"::ffff:10.1.2.3", 28}, {"fd00::3", 48}};
    for (const auto& s : senders) {
        SCOPED_TRACE(s.ip);
        const std::string status = Msg("/status").bytes();
        from(s.ip, 4000, status);
        const uint64_t credit = 3 * (status.size() + s.header);
        // Replies that fit the credit go, on the wire, until it is spent.
        const std::string small = Msg("/done").s("/status").bytes();
        uint64_t spent = 0;
        while (spent + small.size() + s.header <= credit) {
            EXPECT_TRUE(carried(s.ip, 4000, small));
            spent += small.size() + s.header;
        }
        EXPECT_FALSE(carried(s.ip, 4000, small));
        EXPECT_GT(spent, credit - (small.size() + s.header));
        // A reply larger than all a sender ever sent never goes.
        for (int n = 0; n < 20; ++n) from(s.ip, 4000, status);
        EXPECT_FALSE(carried(s.ip, 4000, replyOf(65000)));
    }
    // Loopback, in every form, is never held back.
    for (const std::string ip : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(carried(ip, 4000, replyOf(65000))) << ip;
        EXPECT_TRUE(notice.empty());
    }
}

TEST_F(ReplyBudget, AHeldReplyIsToldOnceWithTheNumberThatProvesTheAddress) {
    const std::string ip = "10.1.2.3";
    const std::string getn = Msg("/b_getn").i(0).i(0).i(16000).bytes();
    from(ip, 4000, getn);
    EXPECT_FALSE(carried(ip, 4000, replyOf(64000)));
    ASSERT_FALSE(notice.empty());
    const osc_test::Parsed p = told();
    EXPECT_EQ(p.address, "/fail");
    EXPECT_EQ(p.tags, ",ssi");
    EXPECT_EQ(p.s(0), "/b_setn");
    EXPECT_EQ(p.s(1), "held back: a reply of " + std::to_string(replyOf(64000).size()) +
                          " bytes; send \"/sync\" with the number that follows from this address, or use TCP");
    EXPECT_EQ(p.i(2), budget.proofOf(ip, 4000));
    // The notice itself is held to the sender's bytes.
    EXPECT_LE(UdpReplyBudget::wireBytes(ip, uint32_t(notice.size())), 3 * UdpReplyBudget::wireBytes(ip, uint32_t(getn.size())));
    // Within the quiet time and beyond the credit, nothing more is said;
    // after it, once more.
    EXPECT_FALSE(carried(ip, 4000, replyOf(64000)));
    EXPECT_TRUE(notice.empty());
    gNow += UdpReplyBudget::kNoticeQuiet;
    EXPECT_FALSE(carried(ip, 4000, replyOf(64000)));
    EXPECT_FALSE(notice.empty());

    // A wrong number, or the number of another port, proves nothing.
    const int32_t proof = budget.proofOf(ip, 4000);
    from(ip, 4000, Msg("/sync").i(proof + 1).bytes());
    from(ip, 4001, Msg("/sync").i(proof).bytes());
    EXPECT_FALSE(budget.proven(ip, 4000));
    EXPECT_FALSE(budget.proven(ip, 4001));
    EXPECT_NE(budget.proofOf(ip, 4001), proof);
    EXPECT_NE(budget.proofOf("10.1.2.4", 4000), proof);
    // The number from the address proves it: everything goes from then on.
    from(ip, 4000, Msg("/sync").i(proof).bytes());
    EXPECT_TRUE(budget.proven(ip, 4000));
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(carried(ip, 4000, replyOf(64000)));
    EXPECT_TRUE(notice.empty());
    EXPECT_FALSE(budget.proven(ip, 4001));
}

TEST_F(ReplyBudget, SendersPastTheTableAreForgottenOldestFirst) {
    const std::string status = Msg("/status").bytes();
    const std::string reply = Msg("/done").s("/status").bytes();
    for (size_t n = 0; n <= UdpReplyBudget::kSenders; ++n) from("10.9.0.1", int(1000 + n), status);
    // The first sender's credit went with it; the last one's is there.
    EXPECT_FALSE(carried("10.9.0.1", 1000, reply));
    EXPECT_TRUE(carried("10.9.0.1", int(1000 + UdpReplyBudget::kSenders), reply));
    // A proven sender is kept apart: the unproven ones do not push it out.
    from("10.9.0.2", 5, Msg("/sync").i(budget.proofOf("10.9.0.2", 5)).bytes());
    for (size_t n = 0; n <= UdpReplyBudget::kSenders; ++n) from("10.9.0.3", int(1000 + n), status);
    EXPECT_TRUE(budget.proven("10.9.0.2", 5));
}

}  // namespace

}  // namespace udp_reply_budget_test
