/*
 * Drives the cue server through its C calls and checks two outputs: the packets handed to the
 * callback and the exact lines on stderr. A test configures a handle, sends datagrams over
 * loopback and waits until the callback has stored the results in Owner, whose mutex lets the test
 * read what another thread wrote. A forwarded message arrives as "/external-osc-cue" with the
 * sender's address text, its port, the original address and then the original arguments. Configure
 * has to come before the sends, and captures of stderr are placed so that they hold the lines of
 * one step.
 */
#include "cv_osc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "osc_codec.h"
#include "BytesHelpers.h"
#include "IoUdpPeer.h"

using namespace corvantine_osc::osc;

namespace cv_osc_cue_test {

namespace {

using bytes_test::S;
using bytes_test::be32;

// A padded OSC string, written by hand.
std::string pad(const std::string& t) {
    // The first zero byte is added even when the length already divides by four, because the
    // string must end in one. "/a" grows from 2 to 4 bytes, while "/one" grows from 4 to 8.
    std::string s = t;
    s.push_back('\0');
    while (s.size() % 4) s.push_back('\0');
    return s;
}

using io_test::UdpPeer;
using io_test::freePort;
using io_test::ipv6Loopback;

// What the handle's owner receives.
struct Owner {
    // Guards got, which emit fills while the test waits on cv.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, std::string>> got;

    // Static because the C interface takes a plain function pointer. The ctx it receives is the
    // Owner that was passed to cv_osc_create.
    static void emit(void* ctx, int32_t kind, const uint8_t* data, uint32_t len) {
        auto* self = static_cast<Owner*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        // The bytes are copied here, so the test does not depend on how long the buffer lives
        // after the callback returns.
        self->got.emplace_back(kind, std::string(reinterpret_cast<const char*>(data), len));
        self->cv.notify_all();
    }
    // Waits for at least n packets since the Owner was made, not since the last call, and gives
    // false on timeout. A test that needs an exact number must check the size as well.
    bool waitFor(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(3)) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, wait, [&] { return got.size() >= n; });
    }
    // Hands out a copy made under the lock, so the caller can index it while more packets arrive.
    std::vector<std::string> packets() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        for (auto& g : got) out.push_back(g.second);
        return out;
    }
};

// A message without arguments, 12 bytes long: "/marker" with its zero byte is 8, and the bare ","
// is padded to 4.
const std::string kMarker = pad("/marker") + pad(",");

// The wrapped form of the marker, so tests can tell "nothing came before it".
bool isMarker(const std::string& wrapped) {
    // Exactly three arguments are expected, as the marker adds none of its own to the sender's
    // text, the port and the address.
    const auto m = decode(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size());
    return m && m->args.size() == 3 && m->args[2] == OscArg::String("/marker");
}

struct Cue : ::testing::Test {
    void SetUp() override {
        // Zero must stop the test here, because configure takes port 0 as "off".
        port = freePort();
        ASSERT_NE(port, 0);
        osc = cv_osc_create(&owner, &Owner::emit);
    }
    // Runs before the fixture's members are destroyed, so owner still exists for callbacks until
    // the handle is gone.
    void TearDown() override { cv_osc_destroy(osc); }
    void configure(int32_t p, bool loopback, bool forward) {
        cv_osc_configure(osc, p, loopback ? 1 : 0, forward ? 1 : 0);
    }
    std::string listening(const char* family, bool loopback) const {
        return "[osc] cue server listening on port " + std::to_string(port) + " " + family + " (" +
               (loopback ? "loopback only" : "all interfaces") + ")\n";
    }
    // The IPv4 line is expected first. A machine without IPv6 loopback is expected to log that one
    // alone.
    std::string bothListening(bool loopback) const {
        if (!ipv6Loopback()) return listening("IPv4", loopback);
        return listening("IPv4", loopback) + listening("IPv6", loopback);
    }
    uint16_t port = 0;
    Owner owner;
    CvOsc* osc = nullptr;
};

TEST_F(Cue, ForeignMessagesAreWrappedWithSenderAndAddress) {
    configure(port, true, true);
    UdpPeer sender;
    sender.sendTo(port, pad("/a") + pad(",i") + be32(5));
    sender.sendTo(port, pad("/none") + pad(","));
    ASSERT_TRUE(owner.waitFor(2));
    const auto got = owner.packets();
    EXPECT_EQ(owner.got[0].first, 0);
    // Byte for byte: address, ",sisi", the sender's text and port, then "/a" and 5.
    EXPECT_EQ(got[0], pad("/external-osc-cue") + pad(",sisi") + pad("127.0.0.1") +
                          be32(sender.port()) + pad("/a") + be32(5));
    // With no arguments to append, the tags end after the original address. ",sis" has 4
    // characters, so its zero byte takes it to 8 bytes.
    EXPECT_EQ(got[1], pad("/external-osc-cue") + pad(",sis") + pad("127.0.0.1") +
                          be32(sender.port()) + pad("/none"));
}

TEST_F(Cue, EveryArgumentKindPassesThroughUnchanged) {
    configure(port, true, true);
    // The values are picked to show damage: 1ll << 40 does not fit in 32 bits, so a Long narrowed
    // to an Int would differ, and the nested array shows whether inner brackets survive.
    const std::vector<OscArg> args = {
        OscArg::Int(-1), OscArg::Float(0.25f), OscArg::Long(1ll << 40), OscArg::Double(-2.5),
        OscArg::TimeTag(77), OscArg::Char('z'), OscArg::Color(0x01020304), OscArg::Midi(0x00904000),
        OscArg::Bool(true), OscArg::Bool(false), OscArg::Nil(), OscArg::Inf(), OscArg::String("s"),
        OscArg::Symbol("sym"), OscArg::Blob({9, 8, 7}),
        OscArg::Array({OscArg::Int(1), OscArg::Array({OscArg::String("in")})})};
    const auto bytes = encode("/every/kind", args);
    UdpPeer sender;
    sender.sendTo(port, std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(owner.waitFor(1));
    const std::string w = owner.packets()[0];
    const auto m = decode(reinterpret_cast<const uint8_t*>(w.data()), w.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "/external-osc-cue");
    std::vector<OscArg> want = {OscArg::String("127.0.0.1"), OscArg::Int(sender.port()),
                                OscArg::String("/every/kind")};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(m->args, want);
}

TEST_F(Cue, BundlesAreFlattenedInPacketOrder) {
    configure(port, true, true);
    // Writes the 8-byte "#bundle" header, an 8-byte time tag and then each element behind its
    // 4-byte length. An empty bundle is therefore 16 bytes.
    auto bundle = [](const std::vector<std::string>& els) {
        std::string b = S("#bundle\0", 8) + be32(0) + be32(1);
        for (auto& e : els) b += be32(uint32_t(e.size())) + e;
        return b;
    };
    const std::string one = pad("/one") + pad(",");
    const std::string two = pad("/two") + pad(",i") + be32(2);
    const std::string three = pad("/three") + pad(",");
    UdpPeer sender;
    sender.sendTo(port, bundle({}));
    // The nested bundle sits between two messages, so the expected order holds only if it is
    // opened in place and not put off until the outer elements are done.
    sender.sendTo(port, bundle({one, bundle({two, bundle({})}), three}));
    ASSERT_TRUE(owner.waitFor(3));
    const auto got = owner.packets();
    ASSERT_EQ(got.size(), 3u);  // the empty bundle gave nothing
    const char* names[] = {"/one", "/two", "/three"};
    for (size_t k = 0; k < 3; ++k) {
        const auto m = decode(reinterpret_cast<const uint8_t*>(got[k].data()), got[k].size());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->args.at(2), OscArg::String(names[k]));
    }
}

TEST_F(Cue, Ipv6SendersAreNamedInTheirOwnForm) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    configure(port, true, true);
    UdpPeer sender(AF_INET6);
    sender.sendTo(port, kMarker);
    ASSERT_TRUE(owner.waitFor(1));
    const std::string w = owner.packets()[0];
    const auto m = decode(reinterpret_cast<const uint8_t*>(w.data()), w.size());
    ASSERT_TRUE(m);
    // The address is expected as bare text, without brackets or a port joined to it.
    EXPECT_EQ(m->args.at(0), OscArg::String("::1"));
    EXPECT_EQ(m->args.at(1), OscArg::Int(sender.port()));
}

TEST_F(Cue, ConfigureBindsOnceAndRebindsOnlyOnChange) {
    testing::internal::CaptureStderr();
    configure(0, true, true);  // no server yet: only the switch moves
    const std::string off = testing::internal::GetCapturedStderr();
    EXPECT_EQ(off, "");

    testing::internal::CaptureStderr();
    configure(port, true, true);
    configure(port, true, true);  // same settings: nothing is rebound
    // The comparison covers both calls: a second bind would have added its own listening lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), bothListening(true));

    // Only the loopback setting changes: both sockets are rebound on the same port,
    // with a warning that the server is now reachable from other machines.
    testing::internal::CaptureStderr();
    configure(port, false, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              bothListening(false) + "[osc] WARNING: cue server on port " + std::to_string(port) +
                  " bound to all interfaces \xe2\x80\x94 reachable from other machines\n");
    UdpPeer sender;
    sender.sendTo(port, kMarker);
    ASSERT_TRUE(owner.waitFor(1));

    // A port above 65535 switches the server off: the port is free again.
    testing::internal::CaptureStderr();
    // Cut to 16 bits, 70000 would be 4464. The empty log shows that no server was started on such
    // a port either.
    configure(70000, true, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Binding the port from outside is the proof that the server let go of it.
    UdpPeer squatter(AF_INET, port);
    EXPECT_TRUE(squatter.bound());
}

TEST_F(Cue, WithForwardingOffNothingIsDecodedOrLogged) {
    configure(port, true, false);
    UdpPeer sender;
    testing::internal::CaptureStderr();
    sender.sendTo(port, pad("/a") + pad(","));
    // Dropped before decoding, so this one uses up none of the five malformed lines the process
    // may log.
    sender.sendTo(port, "junk");
    // A wait that is meant to run out: a passing test spends the full 300 ms here.
    EXPECT_FALSE(owner.waitFor(1, std::chrono::milliseconds(300)));
    // The switch alone moves: nothing is rebound, the next datagram goes through.
    configure(port, true, true);
    sender.sendTo(port, kMarker);
    ASSERT_TRUE(owner.waitFor(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Just the marker is there, so the two earlier datagrams were discarded and not held back
    // until forwarding came on.
    EXPECT_EQ(owner.packets().size(), 1u);
    EXPECT_TRUE(isMarker(owner.packets()[0]));
}

// The only test of this program that sends malformed datagrams: the count
// of logged ones is the process's.
TEST_F(Cue, OnlyTheFirstFiveMalformedPacketsOfTheProcessAreLogged) {
    configure(port, true, true);
    UdpPeer sender;
    testing::internal::CaptureStderr();
    // Six entries against a limit of five, so the last must stay silent. The five expected lines
    // give 0, 3, 2, 8 and 7 bytes. The fourth entry is well padded but announces an integer that
    // does not follow.
    const std::string junk[] = {"", "abc", "/x", pad("/x") + pad(",i"), "#bundle", pad("/y") + "ii"};
    for (const std::string& j : junk) sender.sendTo(port, j);
    sender.sendTo(port, kMarker);  // same thread, so every line above is out before it arrives
    ASSERT_TRUE(owner.waitFor(1));
    std::string want;
    for (int k = 0; k < 5; ++k)
        want += "[osc] dropped malformed inbound OSC from 127.0.0.1 (" +
                std::to_string(junk[k].size()) + " bytes)\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);

    // Neither a rebind nor another handle starts the count again.
    Owner other;
    CvOsc* second = cv_osc_create(&other, &Owner::emit);
    const uint16_t port2 = freePort();
    cv_osc_configure(second, port2, 1, 1);
    // Changing the loopback setting is what forces a rebind, since equal settings would leave the
    // sockets alone. Both configure calls come before the capture, which keeps their listening
    // lines out of it.
    configure(port, false, true);
    testing::internal::CaptureStderr();
    sender.sendTo(port, "bad");
    sender.sendTo(port2, "bad");
    // Each marker follows the bad datagram on its own port, so its arrival shows that the bad one
    // has been handled.
    sender.sendTo(port, kMarker);
    sender.sendTo(port2, kMarker);
    // The count includes the marker from the first half. These are EXPECT checks so that a failure
    // still reaches cv_osc_destroy before other goes out of scope.
    EXPECT_TRUE(owner.waitFor(2));
    EXPECT_TRUE(other.waitFor(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    cv_osc_destroy(second);
}

TEST_F(Cue, OneFamilyTakenLeavesTheOtherAndBothTakenTriesAgainLater) {
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    {
        UdpPeer squatter(AF_INET, port);
        ASSERT_TRUE(squatter.bound());
        testing::internal::CaptureStderr();
        configure(port, true, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[osc] cue server IPv4 bind on port " + std::to_string(port) +
                      " failed: Address already in use (os error 98)\n" + listening("IPv6", true));
        UdpPeer sender(AF_INET6);
        sender.sendTo(port, kMarker);
        ASSERT_TRUE(owner.waitFor(1));
        // Switches the server off. Left running on IPv6, it would treat the later calls with the
        // same settings as no change and bind nothing.
        configure(0, true, true);
    }
    {
        // Both families are held at once, so no socket can be bound and the handle is left without
        // a server.
        UdpPeer v4(AF_INET, port), v6(AF_INET6, port);
        ASSERT_TRUE(v4.bound() && v6.bound());
        testing::internal::CaptureStderr();
        configure(port, true, true);
        const std::string failed = testing::internal::GetCapturedStderr();
        EXPECT_NE(failed.find("[osc] cue server IPv6 bind on port"), std::string::npos);
        EXPECT_EQ(failed.find("listening"), std::string::npos);
    }
    // The same call again binds, because no server runs.
    testing::internal::CaptureStderr();
    configure(port, true, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), bothListening(true));
}

// Has no assertion: returning without a crash is the pass.
TEST(CueNull, NullHandleIsIgnored) { cv_osc_configure(nullptr, 9000, 1, 1); }

}  // namespace

}  // namespace cv_osc_cue_test
