// The shared-memory peer plane against a peer that gets its own words wrong:
// reply cursors stored past the server's head, commands lost or garbled in
// the command ring, and an owner pid written over the server's. Each is seen
// in the server's log or counters, and none deafens the plane or blocks the
// next start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "layout/CorvSegment.h"
#include "Eventually.h"
#include "OscTestCodec.h"
#include "SegmentMetrics.h"
#include "ServerProcess.h"
#include "ShmPeer.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace peer_plane_test {

namespace {

constexpr uint32_t kRepHead = 24, kRepTail = 28, kCmdHead = 8, kCmdSequence = 16, kRepDropped = 36;

bool startWithPlane(e2e::ServerProcess& s, int port = 0) {
    // With the plane alone the banner names no UDP port, which startOn waits for.
    if (port == 0)
        s.launch({"--shm-commands"});
    else
        (void)s.startOn(port, {"--shm-commands"}, 1ms);
    return s.waitForErr("  SHM command plane (segment Corvantine_" + std::to_string(s.port()) + ")\n", 20s);
}

// "/synced" id over the plane, or -1.
int syncOver(e2e::ShmPeer& peer, int id) {
    if (!peer.sendCommand(Msg("/sync").i(id).bytes())) return -2;
    const auto r = peer.receiveAddress("/synced", 5s);
    if (!r) return -1;
    const osc_test::Parsed p = osc_test::parse(*r);
    return p.ok && p.tags == ",i" ? p.i(0) : -1;
}

TEST(PeerPlane, ARingThePeerMovedServesAgainOnceThePeerStartsFromTheRepublishedHead) {
    e2e::ServerProcess server;
    ASSERT_TRUE(startWithPlane(server));
    e2e::ShmPeer peer(server.port());
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(syncOver(peer, 1), 1);

    // A peer that re-derived both cursors from a torn word, a record's
    // worth past where the server writes: it sees an empty ring, the
    // server a full one.
    const uint32_t head = peer.planeWord(kRepHead).load();
    ASSERT_EQ(peer.planeWord(kRepTail).load(), head);
    peer.planeWord(kRepHead).store(head + 8);
    peer.planeWord(kRepTail).store(head + 8);
    const uint32_t droppedBefore = peer.planeWord(kRepDropped).load();
    ASSERT_TRUE(peer.sendCommand(Msg("/sync").i(2).bytes()));
    EXPECT_TRUE(e2e::eventually([&] { return peer.planeWord(kRepHead).load() == head; }, 5s))
        << "the refusal puts the server's own head back";
    EXPECT_TRUE(server.waitForErr("shm plane reply ring refused a reply", 5s)) << server.err();

    // The peer starts over from the head the server published: the reply
    // the ring could not take waited for it, and comes first.
    peer.planeWord(kRepTail).store(peer.planeWord(kRepHead).load());
    const auto held = peer.receiveAddress("/synced", 5s);
    ASSERT_TRUE(held) << server.err();
    EXPECT_EQ(osc_test::parse(*held).i(0), 2);
    EXPECT_EQ(peer.planeWord(kRepDropped).load(), droppedBefore) << "nothing was lost";
    EXPECT_EQ(syncOver(peer, 3), 3);
    EXPECT_EQ(syncOver(peer, 4), 4);
}

TEST(PeerPlane, LostAndGarbledCommandsAreCountedAndLogged) {
    e2e::ServerProcess server;
    ASSERT_TRUE(startWithPlane(server));
    e2e::ShmPeer peer(server.port());
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(syncOver(peer, 1), 1);
    const PerformanceMetrics& m = e2e::segmentMetrics(peer);
    const uint32_t gaps = m.messages_sequence_gaps.load();
    const uint32_t corrupted = m.osc_in_corrupted.load();

    // Five sequence numbers skipped: five records the peer lost.
    peer.planeWord(kCmdSequence).fetch_add(5);
    ASSERT_EQ(syncOver(peer, 2), 2);
    EXPECT_EQ(m.messages_sequence_gaps.load(), gaps + 5);
    EXPECT_TRUE(server.waitForErr("WARNING: shm plane sequence gap: 5 command(s) missing", 5s)) << server.err();

    // A record whose magic is gone: the pending region is dropped, and the
    // ring serves the next command.
    const uint32_t at = peer.planeWord(kCmdHead).load();
    const uint32_t junk[4] = {0x01020304u, 32, 0, 0};
    std::memcpy(peer.segment() + reinterpret_cast<const shm_segment_header*>(peer.segment())->peer_offset + 64 + at,
                junk, sizeof junk);
    peer.planeWord(kCmdHead).store(at + 32);
    EXPECT_TRUE(server.waitForErr("ERROR: shm plane command ring corrupt (bad magic)", 5s)) << server.err();
    EXPECT_EQ(m.osc_in_corrupted.load(), corrupted + 1);
    EXPECT_EQ(syncOver(peer, 3), 3);
}

TEST(PeerPlane, AnOwnerPidThePeerWroteDoesNotBlockTheNextStart) {
    e2e::ServerProcess first;
    ASSERT_TRUE(startWithPlane(first));
    const int port = first.port();
    {
        e2e::ShmPeer peer(port);
        ASSERT_TRUE(peer.ok());
        peer.planeWord(0).store(1);  // owner_pid: a process that always runs
    }
    // Killed outright, the server leaves its segment behind, pid 1 in it.
    first.stop(SIGKILL);
    e2e::ServerProcess next;
    ASSERT_TRUE(startWithPlane(next, port)) << next.err();
    EXPECT_EQ(next.err().find("in use by a running server"), std::string::npos) << next.err();
    e2e::ShmPeer peer(port);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.planeWord(0).load(), uint32_t(next.pid()));
    EXPECT_EQ(syncOver(peer, 7), 7);
}

}  // namespace

}  // namespace peer_plane_test
