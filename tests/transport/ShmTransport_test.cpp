#include "transport/ShmTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace shm_transport_test {

namespace {

constexpr uint32_t kRing = 131072;
constexpr uint32_t kShmPeer = 0x53484D50;

// A peer plane in process memory, read back the way a peer would.
struct ShmTransportTest : ::testing::Test {
    void SetUp() override {
        storage.reset(new (std::align_val_t(64)) uint8_t[SHM_PEER_PLANE_TOTAL_SIZE]());
        plane = reinterpret_cast<ShmPeerPlaneHeader*>(storage.get());
        slot.store(plane);
        shm.bindPlaneSlot(&slot);
    }
    uint8_t* ring() { return storage.get() + 262208; }
    uint32_t head() const { return uint32_t(plane->rep_head.load()); }
    uint32_t word(uint32_t at) {
        uint32_t w;
        std::memcpy(&w, ring() + at, 4);
        return w;
    }
    // Places the write position, as if earlier records had come and gone.
    void advanceTo(uint32_t pos) {
        const std::vector<uint8_t> filler(996, 0);
        while (head() != pos) {
            const uint32_t left = (pos - head()) % kRing;
            const uint32_t n = left >= 1012 ? 996 : left - 16;
            plane->rep_tail.store(int32_t(head()));
            ASSERT_TRUE(shm.writeReply(filler.data(), n));
        }
        plane->rep_tail.store(int32_t(pos));
    }
    // One record straight into the ring, as writeReply writes it.
    bool put(uint32_t n) {
        const std::vector<uint8_t> bytes(n, 0x5A);
        return shm.writeReply(bytes.data(), n);
    }
    // The records the peer finds from its tail on, read as a peer would;
    // the tail follows them.
    std::vector<std::string> read() {
        std::vector<std::string> got;
        uint32_t tail = uint32_t(plane->rep_tail.load());
        while (tail != head()) {
            if (word(tail) == 0xBADDCAFEu) {
                tail = 0;
                continue;
            }
            const uint32_t len = word(tail + 4);
            got.emplace_back(reinterpret_cast<char*>(ring() + tail + 16), len - 16);
            tail = (tail + ((len + 3) & ~3u)) % kRing;
        }
        plane->rep_tail.store(int32_t(tail));
        return got;
    }

    struct Free {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
    };
    std::unique_ptr<uint8_t[], Free> storage;
    ShmPeerPlaneHeader* plane = nullptr;
    std::atomic<ShmPeerPlaneHeader*> slot{nullptr};
    ShmTransport shm;
};

}  // namespace

TEST_F(ShmTransportTest, RecordsCarryMagicLengthSequenceAndThePeersToken) {
    const std::string a(20, 'a'), b(21, 'b');
    ASSERT_TRUE(shm.send(kShmPeer, reinterpret_cast<const uint8_t*>(a.data()), 20, false));
    EXPECT_EQ(head(), 36u);
    ASSERT_TRUE(shm.send(kShmPeer, reinterpret_cast<const uint8_t*>(b.data()), 21, true));
    EXPECT_EQ(head(), 76u);
    EXPECT_EQ(word(0), 0xDEADBEEFu);
    EXPECT_EQ(word(4), 36u);
    EXPECT_EQ(word(8), 0u);
    EXPECT_EQ(word(12), kShmPeer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ring() + 16), 20), a);
    EXPECT_EQ(word(36 + 4), 37u);
    EXPECT_EQ(word(36 + 8), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ring() + 36 + 16), 21), b);
    EXPECT_EQ(ring()[36 + 37], 0);  // padding is zeroed
    EXPECT_EQ(plane->rep_sequence.load(), 2);
    EXPECT_EQ(plane->rep_dropped.load(), 0u);
}

TEST_F(ShmTransportTest, AFullRingCountsDropsWithoutGapsInTheSequence) {
    // Tail stays at 0: the ring fills up to one byte short of the tail.
    int accepted = 0;
    while (put(1000)) ++accepted;
    EXPECT_EQ(accepted, int((kRing - 1) / 1016));
    EXPECT_FALSE(put(1000));
    EXPECT_EQ(plane->rep_dropped.load(), 2u);
    EXPECT_EQ(plane->rep_sequence.load(), accepted);
    // The peer reads one record: the next one fits (at the start, after the
    // wrap marker) and its sequence follows the last accepted one.
    plane->rep_tail.store(1016);
    const uint32_t at = head();
    ASSERT_TRUE(put(100));
    EXPECT_EQ(word(at), 0xBADDCAFEu);
    EXPECT_EQ(word(0), 0xDEADBEEFu);
    EXPECT_EQ(word(8), uint32_t(accepted));
}

// A reply the full ring cannot take waits, in order, and goes as the peer
// reads, at the gateway's next pass; one past what may wait is dropped,
// counted, and told once the rest has gone.
TEST_F(ShmTransportTest, RepliesTheFullRingCannotTakeWaitForThePeerToRead) {
    std::vector<std::string> sent;
    for (int k = 0; sent.size() < 2000; ++k) {
        sent.push_back("r" + std::to_string(k) + std::string(996, 'v'));
        ASSERT_TRUE(shm.send(kShmPeer, reinterpret_cast<const uint8_t*>(sent.back().data()),
                             uint32_t(sent.back().size()), false));
    }
    EXPECT_TRUE(shm.holdsReplies());
    EXPECT_EQ(plane->rep_dropped.load(), 0u);
    std::vector<std::string> got;
    for (int pass = 0; pass < 100 && shm.holdsReplies(); ++pass) {
        for (auto& r : read()) got.push_back(std::move(r));
        shm.releaseHeld();
    }
    for (auto& r : read()) got.push_back(std::move(r));
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(shm.holdsReplies());

    // Nobody reads: past 4 MiB waiting, replies are lost, counted, then told.
    const std::string big(60000, 'b');
    int lost = 0;
    for (int k = 0; k < 100; ++k)
        lost += !shm.send(kShmPeer, reinterpret_cast<const uint8_t*>(big.data()), uint32_t(big.size()), false);
    EXPECT_GT(lost, 0);
    EXPECT_LE(size_t(100 - lost) * big.size(), ShmTransport::kHeldBytes + kRing) << "no more than 4 MiB waited";
    EXPECT_GE(size_t(100 - lost + 2) * big.size(), ShmTransport::kHeldBytes) << "4 MiB waited";
    EXPECT_EQ(plane->rep_dropped.load(), uint32_t(lost));
    std::vector<std::string> rest;
    for (int pass = 0; pass < 1000 && shm.holdsReplies(); ++pass) {
        for (auto& r : read()) rest.push_back(std::move(r));
        shm.releaseHeld();
    }
    for (auto& r : read()) rest.push_back(std::move(r));
    ASSERT_EQ(rest.size(), size_t(100 - lost + 1));
    const std::string fail("/fail\0\0\0,ssi\0\0\0\0\0\0\0\0replies lost\0\0\0\0", 36);
    EXPECT_EQ(rest.back(), fail + std::string("\0\0\0", 3) + char(lost));
}

TEST_F(ShmTransportTest, WrapCases) {
    struct Case {
        const char* name;
        uint32_t headAt;
        uint32_t tailAt;  // where the peer has read to when the record comes
        uint32_t size;
        bool accepted;
        uint32_t headAfter;
    } cases[] = {
        // Exactly fills the space to the end: written in place, head at 0.
        {"exact fit", kRing - 1016, kRing - 2032, 1000, true, 0},
        // Does not fit before the end; the peer is at 0: refused although
        // the total free space would be enough.
        {"tail at zero", kRing - 100, 0, 1000, false, kRing - 100},
        // Does not fit before the end: marker, then the record at offset 0.
        {"wraps", kRing - 100, 4096, 1000, true, 1016},
        // Wrapping would run into the tail.
        {"tail too close", kRing - 100, 1000, 1000, false, kRing - 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        advanceTo(c.headAt);
        plane->rep_tail.store(int32_t(c.tailAt));
        const uint32_t dropped = plane->rep_dropped.load();
        EXPECT_EQ(put(c.size), c.accepted);
        EXPECT_EQ(head(), c.headAfter);
        EXPECT_EQ(plane->rep_dropped.load(), dropped + (c.accepted ? 0 : 1));
        if (std::string(c.name) == "wraps") {
            EXPECT_EQ(word(kRing - 100), 0xBADDCAFEu);
            EXPECT_EQ(word(kRing - 4), 0u);
            EXPECT_EQ(word(0), 0xDEADBEEFu);
        }
    }
}

TEST_F(ShmTransportTest, ABadTailFromThePeerRefusesTheWriteAndIsCounted) {
    ASSERT_TRUE(put(20));
    for (int32_t bad : {-4, int32_t(kRing), int32_t(kRing + 8), 2, 37}) {
        SCOPED_TRACE(bad);
        plane->rep_tail.store(bad);
        const uint32_t dropped = plane->rep_dropped.load();
        EXPECT_FALSE(put(20));
        EXPECT_EQ(plane->rep_dropped.load(), dropped + 1);
        EXPECT_EQ(head(), 36u);
    }
    // A peer scribbling on rep_head does not move where records go.
    plane->rep_tail.store(36);
    plane->rep_head.store(9999);
    ASSERT_TRUE(put(20));
    EXPECT_EQ(head(), 72u);
    EXPECT_EQ(word(36), 0xDEADBEEFu);
    EXPECT_EQ(plane->rep_sequence.load(), 2);
}

TEST_F(ShmTransportTest, OnlyThePeersTokenIsAnsweredOrSubscribed) {
    const uint8_t b[4] = {1, 2, 3, 4};
    for (uint32_t t : {0u, 1u, kShmPeer + 1}) {
        EXPECT_FALSE(shm.send(t, b, 4, false));
        EXPECT_FALSE(shm.subscribe(Route::Notify, t));
        EXPECT_FALSE(shm.subscribe(Route::Link, t));
        EXPECT_FALSE(shm.subscribe(Route::Midi, t));
        EXPECT_FALSE(shm.subscribe(Route::Gamepad, t));
        EXPECT_FALSE(shm.subscribe(Route::Osc, t));
    }
    EXPECT_EQ(head(), 0u);
    EXPECT_FALSE(shm.hasNotifySubscribers());

    // Broadcasts reach the ring only for the categories the peer chose.
    shm.broadcast(Route::Notify, b, 4);
    EXPECT_EQ(head(), 0u);
    EXPECT_TRUE(shm.subscribe(Route::Notify, kShmPeer));
    EXPECT_FALSE(shm.subscribe(Route::Notify, kShmPeer));
    EXPECT_TRUE(shm.hasNotifySubscribers());
    EXPECT_TRUE(shm.subscribe(Route::Midi, kShmPeer));
    EXPECT_FALSE(shm.subscribe(Route::Reply, kShmPeer));  // no subscribers on the answer routes
    shm.broadcast(Route::Reply, b, 4);
    shm.broadcast(Route::Notify, b, 4);
    shm.broadcast(Route::Midi, b, 4);
    shm.broadcast(Route::Link, b, 4);
    shm.broadcast(Route::Gamepad, b, 4);
    shm.broadcast(Route::Osc, b, 4);
    EXPECT_EQ(plane->rep_sequence.load(), 2);
    shm.unsubscribe(Route::Notify, kShmPeer);
    EXPECT_TRUE(shm.subscribe(Route::Notify, kShmPeer));
    shm.clearNotify();
    EXPECT_FALSE(shm.hasNotifySubscribers());
    shm.subscribeNotifyPort(9000);
    EXPECT_FALSE(shm.hasNotifySubscribers());
}

TEST(ShmTransport, WithoutAPlaneNothingIsReadyAndNothingIsWritten) {
    ShmTransport shm;
    EXPECT_FALSE(shm.ready());
    const uint8_t b[4] = {};
    EXPECT_FALSE(shm.writeReply(b, 4));
    std::atomic<ShmPeerPlaneHeader*> slot{nullptr};
    shm.bindPlaneSlot(&slot);
    EXPECT_FALSE(shm.ready());
    EXPECT_FALSE(shm.send(0x53484D50, b, 4, false));
}

}  // namespace shm_transport_test
