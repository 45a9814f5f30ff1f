/*
 * Tests the framed ring alone, on a private byte buffer. Each record is a 16-byte header, an
 * optional route word and a payload, padded to a multiple of 4; framed_ring_write() appends at the
 * head and ring_drain() consumes from the tail. Both cursors are byte offsets, and equal cursors
 * mean an empty ring, which is why a writer may never fill the last byte. Tests set the cursors or
 * overwrite words in place to stage wraps and damage, then check the records, the counters and
 * where the cursors ended up.
 */
#include "lanes/FramedRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace framed_ring_test {

namespace {

// A ring over its own bytes, prefilled with 0xAA so that padding and the
// zeroed wrap tail are visible.
struct FramedTestRing {
    // The view points at this object's own members. It is declared last, so the buffer exists when
    // its address is taken, and the atomics make the object uncopyable, so those pointers cannot
    // end up in a copy.
    explicit FramedTestRing(uint32_t size) : bytes(size, 0xAA), view{bytes.data(), size, &head, &tail, &seq} {}
    std::vector<uint8_t> bytes;
    std::atomic<int32_t> head{0}, tail{0}, seq{0};
    RingView view;

    uint32_t word(uint32_t at) const {
        uint32_t w;
        std::memcpy(&w, bytes.data() + at, 4);
        return w;
    }
    // Overwrites a word behind the ring's back to plant damage; no cursor moves.
    void put(uint32_t at, uint32_t w) { std::memcpy(bytes.data() + at, &w, 4); }
    void setCursors(uint32_t h, uint32_t t) {
        head = static_cast<int32_t>(h);
        tail = static_cast<int32_t>(t);
    }
};

struct Seen {
    int32_t seq;
    uint32_t src;
    std::string payload;
};

struct Drained {
    RingDrainResult res;
    std::vector<Seen> records;
    uint32_t received = 0, bytes = 0, corrupted = 0, gaps = 0;
};

// A null state means no last sequence is remembered, so gap checks need one passed in; maxFrames 0
// means no limit. The counters start at 0 on each call, so the result describes this drain only.
Drained drainAll(FramedTestRing& r, CvDrainState* st = nullptr, uint32_t maxFrames = 0) {
    Drained d;
    std::atomic<uint32_t> rc{0}, bc{0}, cc{0}, gc{0};
    CvDrainMetrics m{&rc, &bc, &cc, &gc};
    d.res = ring_drain(r.view, st, m, maxFrames, [&](const RingRecord& rec) {
        // The payload is copied because its bytes belong to the ring and may be overwritten once
        // the tail has passed.
        d.records.push_back({rec.sequence, rec.sourceId,
                             std::string(reinterpret_cast<const char*>(rec.payload), rec.payloadLen)});
        return true;
    });
    d.received = rc;
    d.bytes = bc;
    d.corrupted = cc;
    d.gaps = gc;
    return d;
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    // The letters repeat every 23 bytes, which is no multiple of 4, so data shifted by a word does
    // not compare equal.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

TEST(FramedRingWrite, LengthFootprintAndZeroPadding) {
    const uint32_t route = 2;
    struct Case {
        uint32_t packet;
        bool routed;
        uint32_t length, footprint;
    } cases[] = {
        {4, false, 20, 20},
        {5, false, 21, 24},
        {7, false, 23, 24},
        {12, true, 32, 32},
        {13, true, 33, 36},
    };
    // Example of the last row: 16 header, 4 route and 13 packet bytes give length 33, padded to a
    // footprint of 36.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        FramedTestRing r(256);
        const std::string p = pattern(c.packet, 'a');
        ASSERT_TRUE(framed_ring_write(r.view, nullptr, 77, c.routed ? &route : nullptr, p.data(), p.size()));
        Message m;
        std::memcpy(&m, r.bytes.data(), sizeof m);
        EXPECT_EQ(m.magic, MESSAGE_MAGIC);
        EXPECT_EQ(m.length, c.length);
        EXPECT_EQ(m.sequence, 0);
        EXPECT_EQ(m.sourceId, 77u);
        EXPECT_EQ(r.head.load(), static_cast<int32_t>(c.footprint));
        // The route word, when present, sits between the header and the packet.
        const uint32_t body = c.routed ? 20 : 16;
        if (c.routed) {
            EXPECT_EQ(r.word(16), route);
        }
        EXPECT_EQ(std::memcmp(r.bytes.data() + body, p.data(), p.size()), 0);
        // The buffer was filled with 0xAA, so a zero here was really written.
        for (uint32_t i = c.length; i < c.footprint; ++i) EXPECT_EQ(r.bytes[i], 0) << i;
        EXPECT_EQ(r.bytes[c.footprint], 0xAA);  // nothing beyond the footprint
    }
}

TEST(FramedRingWrite, WrapNeedsRoomBeforeTheTail) {
    constexpr uint32_t kSize = IN_BUFFER_SIZE;
    struct Case {
        uint32_t tail;
        bool accepted;
    } cases[] = {{0, false}, {24, false}, {25, true}, {786420, true} /* empty ring */};
    // The head stands so near the end that a 24-byte record has to start again at 0. With the tail
    // at 24 it would end exactly on the tail and the full ring would look empty, so it is refused;
    // with the tail at 25 one byte stays free.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        FramedTestRing r(kSize);
        r.setCursors(786420, c.tail);
        r.seq = 9;
        const std::string p = pattern(5, 'q');  // footprint 24
        EXPECT_EQ(framed_ring_write(r.view, nullptr, 1, nullptr, p.data(), p.size()), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.head.load(), 786420);
            EXPECT_EQ(r.seq.load(), 9);  // a refused record takes no number
            // The old fill is still there: a refused write must not leave a wrap marker, or the
            // reader would skip to offset 0 and find no new record.
            EXPECT_EQ(r.word(786420), 0xAAAAAAAAu);
            continue;
        }
        EXPECT_EQ(r.word(786420), PADDING_MAGIC);
        for (uint32_t i = 786424; i < kSize; ++i) ASSERT_EQ(r.bytes[i], 0) << i;
        EXPECT_EQ(r.word(0), MESSAGE_MAGIC);
        EXPECT_EQ(r.head.load(), 24);
        EXPECT_EQ(r.seq.load(), 10);

        // Only in this row is the tail on a real record boundary; in the other accepted row it
        // points into filler bytes that no drain could parse.
        if (c.tail == 786420) {
            // The reader skips the marker and finds the record at 0.
            Drained d = drainAll(r);
            ASSERT_EQ(d.records.size(), 1u);
            EXPECT_EQ(d.records[0].payload, p);
            EXPECT_EQ(d.corrupted, 0u);
            EXPECT_EQ(r.tail.load(), 24);
        }
    }
}

TEST(FramedRingWrite, OneByteAlwaysStaysFree) {
    FramedTestRing r(64);
    // Head 0 and tail 1 in a ring of 64 mean 63 bytes used, the most allowed.
    r.setCursors(0, 1);  // used = size - 1
    EXPECT_FALSE(framed_ring_write(r.view, nullptr, 0, nullptr, "abcd", 4));
    // 20 + 20 + 20 = 60 leaves 3 free; the next 20-byte record does not fit.
    FramedTestRing q(64);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(framed_ring_write(q.view, nullptr, 0, nullptr, "abcd", 4));
    EXPECT_FALSE(framed_ring_write(q.view, nullptr, 0, nullptr, "abcd", 4));
    EXPECT_EQ(q.head.load(), 60);
}

TEST(FramedRingDrain, EmptyRingDrainsNothing) {
    FramedTestRing r(128);
    // Equal cursors away from 0, over bytes that are no record: the drain has to decide from the
    // cursors alone, since reading there would report a fault.
    r.setCursors(40, 40);
    Drained d = drainAll(r);
    EXPECT_EQ(d.res.count, 0u);
    EXPECT_EQ(d.res.fault, RingFault::None);
    EXPECT_EQ(d.corrupted, 0u);
}

TEST(FramedRingDrain, RoundTripThroughManyWraps) {
    FramedTestRing r(1024);
    // One state for all rounds, so sequence continuity is checked across drains as well as within
    // them.
    CvDrainState st;
    uint32_t expectSeq = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> sent;
        for (int k = 0; k < 1 + round % 4; ++k) {
            // Sizes run from 1 to 90 bytes and vary by round and position, so wraps fall at many
            // different offsets. Round 3, k = 2 gives (111 + 22) % 90 + 1 = 44.
            std::string p = pattern(1 + (round * 37 + k * 11) % 90, static_cast<char>('A' + k));
            if (!framed_ring_write(r.view, nullptr, static_cast<uint32_t>(round), nullptr, p.data(), p.size()))
                break;
            sent.push_back(p);
        }
        Drained d = drainAll(r, &st);
        ASSERT_EQ(d.records.size(), sent.size()) << round;
        ASSERT_EQ(d.corrupted, 0u);
        ASSERT_EQ(d.gaps, 0u);
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(d.records[i].payload, sent[i]);
            EXPECT_EQ(d.records[i].seq, static_cast<int32_t>(expectSeq++));
            EXPECT_EQ(d.records[i].src, static_cast<uint32_t>(round));
        }
    }
}

TEST(FramedRingDrain, MaxFramesAndCallbackRefusalLeaveTheRest) {
    FramedTestRing r(512);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(framed_ring_write(r.view, nullptr, i, nullptr, "abcd", 4));
    EXPECT_EQ(drainAll(r, nullptr, 2).res.count, 2u);
    // Two records of 20 bytes each were released.
    EXPECT_EQ(r.tail.load(), 40);

    int calls = 0;
    std::atomic<uint32_t> rc{0};
    CvDrainMetrics m{&rc, nullptr, nullptr, nullptr};
    // The callback accepts the first record and refuses the second. A refusal ends the drain
    // before the tail moves, so that record is neither counted nor lost.
    RingDrainResult res = ring_drain(r.view, nullptr, m, 0, [&](const RingRecord&) { return ++calls < 2; });
    EXPECT_EQ(res.count, 1u);
    EXPECT_EQ(rc.load(), 1u);
    EXPECT_EQ(r.tail.load(), 60);  // the refused record is still there
    // Of the five records, two went to the first drain and one to the second.
    EXPECT_EQ(drainAll(r).res.count, 2u);
}

TEST(FramedRingDrain, DamageDropsThePendingRegion) {
    enum Damage { kLength12, kBadMagic, kMarkerAtZero, kTailOutside, kHeadOutside, kLongerThanUsed, kHugeLength };
    struct Case {
        const char* name;
        Damage damage;
        RingFault fault;
        bool tailToHead;
    } cases[] = {
        {"record length 12", kLength12, RingFault::BadLength, true},
        {"unknown word at tail", kBadMagic, RingFault::BadMagic, true},
        {"wrap marker at offset 0", kMarkerAtZero, RingFault::BadMagic, true},
        {"tail beyond the ring", kTailOutside, RingFault::BadCursor, true},
        {"head beyond the ring", kHeadOutside, RingFault::BadCursor, false},
        {"record longer than the used bytes", kLongerThanUsed, RingFault::BadLength, true},
        {"length near 2^32", kHugeLength, RingFault::BadLength, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramedTestRing r(256);
        // Each record takes 16 + 8 = 24 bytes, so the head stands at 72.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(framed_ring_write(r.view, nullptr, 0, nullptr, "abcdefgh", 8));
        switch (c.damage) {
            // Offset 4 holds the length field; 12 is less than the header alone.
            case kLength12: r.put(4, 12); break;
            case kBadMagic: r.put(0, 0x12345678); break;
            // Following a marker at 0 would lead back to the very same place, so it cannot be a
            // real wrap.
            case kMarkerAtZero: r.put(0, PADDING_MAGIC); break;
            case kTailOutside: r.tail = 300; break;
            case kHeadOutside: r.head = 300; break;
            // Claims 80 bytes where only 72 are in use, though the ring itself would have room for
            // them.
            case kLongerThanUsed: r.put(4, 24 * 3 + 8); break;
            // Rounding this up to a multiple of 4 in 32 bits wraps to 0, so a check on the rounded
            // value alone would miss it.
            case kHugeLength: r.put(4, 0xFFFFFFFEu); break;
        }
        // Read after the damage is planted, as two of the cases change the cursors themselves.
        const int32_t headBefore = r.head.load();
        const int32_t tailBefore = r.tail.load();
        Drained d = drainAll(r);
        EXPECT_EQ(d.res.fault, c.fault);
        EXPECT_EQ(d.corrupted, 1u);
        EXPECT_TRUE(d.records.empty());
        // Recovery drops everything pending by moving the tail to the head. With the head itself
        // outside the ring there is no valid place to move to, so the tail stays.
        EXPECT_EQ(r.tail.load(), c.tailToHead ? headBefore : tailBefore);
        if (c.tailToHead) {
            // The ring goes on with the next record written.
            ASSERT_TRUE(framed_ring_write(r.view, nullptr, 5, nullptr, "next", 4));
            Drained after = drainAll(r);
            ASSERT_EQ(after.records.size(), 1u);
            EXPECT_EQ(after.records[0].payload, "next");
        }
    }
}

// A writer leaves its wrap marker only where it went back to the start, the
// head behind the marker. One before the head is damage: followed, it led
// the drain and the walk back over the records they had passed, for ever.
TEST(FramedRingDrain, AWrapMarkerBeforeTheHeadIsDamageNotAWayBack) {
    FramedTestRing r(256);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(framed_ring_write(r.view, nullptr, i, nullptr, "abcdefgh", 8));
    // Replaces the first word of the second record; the head is at 72, well ahead of it.
    r.put(24, PADDING_MAGIC);
    int visited = 0;
    // The walk reports the offset where it stopped and moves no cursor, so the drain below still
    // finds the first record. The limit of 100 visits turns an endless loop into a failed count.
    EXPECT_EQ(ring_walk(r.view, 0, [&](const RingRecord&, uint32_t) { return ++visited < 100; }), 24u);
    EXPECT_EQ(visited, 1);
    const int32_t headBefore = r.head.load();
    std::atomic<uint32_t> corrupted{0};
    CvDrainMetrics m{nullptr, nullptr, &corrupted, nullptr};
    int taken = 0;
    const RingDrainResult res = ring_drain(r.view, nullptr, m, 0, [&](const RingRecord&) { return ++taken < 100; });
    EXPECT_EQ(taken, 1) << "the first record, once";
    EXPECT_EQ(res.fault, RingFault::BadMagic);
    EXPECT_EQ(corrupted.load(), 1u);
    // The third record was intact but is dropped with the rest: past the damage its start cannot
    // be relied on.
    EXPECT_EQ(r.tail.load(), headBefore);
}

TEST(FramedRingDrain, SequenceGapRules) {
    struct Case {
        int32_t first, second;
        // The gap is second - first - 1: from 2 to 5, records 3 and 4 are missing. A step
        // backwards, or 1000 or more missing, counts as a restart and adds nothing. The last row
        // is an ordinary step of one across the signed overflow.
        uint32_t gaps;
    } cases[] = {
        {2, 3, 0},
        {2, 5, 2},
        {70000, 0, 0},      // restarted ring
        {10, 1009, 998},
        {10, 1010, 999},
        {10, 1011, 0},      // 1000 missing: taken as a restart
        {INT32_MAX, INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " -> " << c.second);
        FramedTestRing r(256);
        CvDrainState st;
        // A write takes its number from this counter, so setting it before each write forces the
        // pair under test.
        r.seq = c.first;
        ASSERT_TRUE(framed_ring_write(r.view, nullptr, 0, nullptr, "abcd", 4));
        r.seq = c.second;
        ASSERT_TRUE(framed_ring_write(r.view, nullptr, 0, nullptr, "abcd", 4));
        Drained d = drainAll(r, &st);
        EXPECT_EQ(d.res.count, 2u);
        EXPECT_EQ(d.gaps, c.gaps);
        // The state follows the newest record even after a restart, so the next comparison starts
        // from there.
        EXPECT_EQ(st.last, c.second);
    }
}

}  // namespace

}  // namespace framed_ring_test
