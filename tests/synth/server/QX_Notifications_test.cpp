/*
 * Checks how queued server notifications reach clients, in three layers: the bounded queue on its
 * own, a flush that turns queued records into reply packets, and the text made for error codes.
 * The queue tests fill a fifo with small records and look at which ones ran. The delivery tests
 * write records into a bare world's queues, flush, and compare the captured bytes with packets
 * built by hand. Callbacks here carry no fixture pointer, so results travel through file-level
 * pointers that SetUp must aim at the fixture before anything is performed, sent or logged.
 */
#include "synth/server/QX_Notifications.h"

#include "synth/common/AllocPool.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_Node.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace notifications_test {

namespace {

// Rec::Perform takes no argument, so the list it appends to has to be reached from here. It is
// null outside a NotificationFifo test, and performing a Rec then would dereference null.
std::vector<int>* gPerformed = nullptr;

struct Rec {
    int value;
    void Perform() { gPerformed->push_back(value); }
    int32 Bytes() const { return 12; } // a footprint of 32 a copy
};

typedef MsgFifoNoFree<Rec, 1024> RecFifo;

// Perform lowers the room it is given, hence the named variable. With INT64_MAX and one copy the
// room cannot run out, so the queue drains completely.
void performAll(RecFifo& ioFifo)
{
    int64 room = INT64_MAX;
    ioFifo.Perform(room, 1);
}

class NotificationFifo : public ::testing::Test {
protected:
    void SetUp() override { gPerformed = &performed; }
    void TearDown() override { gPerformed = nullptr; }
    std::vector<int> performed;
    std::unique_ptr<RecFifo> fifo = std::make_unique<RecFifo>();
};

// A size of 1024 gives 1023 usable places, so the write that fails is number 1024, carrying the
// value 1023.
TEST_F(NotificationFifo, HoldsAtMost1023AndDeliversThemInOrder)
{
    for (int i = 0; i < 1023; ++i)
        ASSERT_TRUE(fifo->Write(Rec{i})) << i;
    EXPECT_FALSE(fifo->Write(Rec{1023})) << "the 1024th record is dropped";

    performAll(*fifo);
    ASSERT_EQ(performed.size(), 1023u);
    for (int i = 0; i < 1023; ++i)
        ASSERT_EQ(performed[i], i);

    performed.clear();
    performAll(*fifo);
    EXPECT_TRUE(performed.empty()) << "a drained queue performs nothing";
}

TEST_F(NotificationFifo, KeepsOrderAcrossTheWrapAndEmptiesWithoutPerforming)
{
    int next = 0;
    int expected = 0;
    // Five rounds of 700 make 3500 writes through 1024 slots. The second round, records 700 to
    // 1399, is the first to run past the end, and draining between rounds keeps the queue from
    // filling.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 700; ++i)
            ASSERT_TRUE(fifo->Write(Rec{next++}));
        performAll(*fifo);
    }
    ASSERT_EQ(performed.size(), 3500u);
    for (int v : performed)
        ASSERT_EQ(v, expected++);

    performed.clear();
    fifo->Write(Rec{-1});
    fifo->Write(Rec{-2});
    fifo->MakeEmpty();
    performAll(*fifo);
    EXPECT_TRUE(performed.empty());
    for (int i = 0; i < 1023; ++i)
        ASSERT_TRUE(fifo->Write(Rec{i})) << "emptying frees every slot";
}

TEST_F(NotificationFifo, PerformsOnlyWhatTheRoomHoldsForEveryCopyAndKeepsTheRest)
{
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(fifo->Write(Rec{i}));
    // That is 319 bytes. One record is charged 3 * 32 = 96, so three records use 288 and leave 31,
    // too little for even a single copy. The copy count scales the charge, but Perform still runs
    // once a record.
    int64 room = 3 * 32 * 3 + 31; // three records of three copies, not a fourth
    fifo->Perform(room, 3);
    EXPECT_EQ(performed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(room, 31);
    EXPECT_EQ(fifo->Pending(), 7);
    performAll(*fifo);
    ASSERT_EQ(performed.size(), 10u);
    EXPECT_EQ(performed.back(), 9) << "the rest follow in order";
    EXPECT_EQ(fifo->Pending(), 0);
}

// --- Delivery to notification clients ---

struct Sent {
    uintptr_t client;
    std::string bytes;
};
std::vector<Sent>* gSent = nullptr;

// Stands where a transport would send the packet. The bytes are copied with their explicit size,
// because packets contain zero bytes and the record has to outlast the buffer.
void recordReply(ReplyAddress* inAddr, char* inBuf, int inSize)
{
    gSent->push_back({reinterpret_cast<uintptr_t>(inAddr->mReplyData), std::string(inBuf, size_t(inSize))});
}

// Addresses made here differ in nothing but the token, so the token alone keeps them apart and
// orders them in the std::set of users. It also comes back in Sent::client to tell who received a
// packet.
ReplyAddress client(uintptr_t inToken)
{
    ReplyAddress a{};
    a.mProtocol = kWeb;
    a.mReplyFunc = recordReply;
    a.mReplyData = reinterpret_cast<void*>(inToken);
    return a;
}

// Builds the big-endian bytes by shifting, so the expectation does not depend on the host's byte
// order: 1002 becomes 00 00 03 EA. The unsigned copy keeps the shifts well defined for negative
// ids, and -1 becomes four FF bytes.
std::string be(int32 v)
{
    const uint32 u = static_cast<uint32>(v);
    const char b[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    return std::string(b, 4);
}

// Copies the bit pattern rather than converting the number: 0.5f has the bits 0x3F000000 and gives
// 3F 00 00 00.
std::string bef(float f)
{
    int32 v;
    std::memcpy(&v, &f, 4);
    return be(v);
}

// Adds one to four zeros, so a terminator is present even when the length is already a multiple of
// four: "/tr" takes 4 bytes, but ",iif" takes 8.
std::string padded(const std::string& s)
{
    std::string out = s;
    out.resize((s.size() / 4 + 1) * 4, '\0');
    return out;
}

std::vector<std::string>* gLog = nullptr;
// Lines longer than 511 characters are cut to the buffer, while the returned count is the full
// length, as vsnprintf reports it.
int captureLog(const char* inFmt, va_list inArgs)
{
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, inFmt, inArgs);
    gLog->push_back(line);
    return n;
}

// A world with only what delivery needs: the client set, the three queues
// and a real-time pool for node replies.
class Delivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSent = &sent;
        gLog = &log;
        qx_log_set_sink(captureLog);
        pool = std::make_unique<AllocPool>(std::malloc, std::free, 256 * 1024, 0);
        hw = std::make_unique<HiddenWorld>();
        hw->mAllocPool = pool.get();
        // The world points at the fixture's own set, so a client inserted into users during a test
        // is seen by the next flush without further setup.
        hw->mUsers = &users;
        world.hw = hw.get();
        // Read before a test allocates anything, so comparing it with TotalFree() after a flush
        // shows whether reply memory came back.
        poolAtStart = pool->TotalFree();
    }

    void TearDown() override
    {
        qx_log_set_sink(nullptr);
        gSent = nullptr;
        gLog = nullptr;
    }

    // Packs name and values into one pool block, with the name padded to a multiple of four so the
    // floats after it stay aligned: "/reply" takes 8 bytes and its values start at offset 8. The
    // message carries the block itself as its last field, and the flush is expected to release it.
    // Values repeat with a period of four, so inValues needs at least min(inNumArgs, 4) entries.
    NodeReplyMsg reply(const char* inName, int32 inNumArgs, const float* inValues)
    {
        const size_t nameBytes = (std::strlen(inName) / 4 + 1) * 4;
        void* mem = World_Alloc(&world, nameBytes + sizeof(float) * size_t(inNumArgs));
        char* name = static_cast<char*>(mem);
        std::memset(name, 0, nameBytes);
        std::memcpy(name, inName, std::strlen(inName));
        float* values = reinterpret_cast<float*>(name + nameBytes);
        for (int32 i = 0; i < inNumArgs; ++i)
            values[i] = inValues[i % 4];
        return NodeReplyMsg{&world, 1000, 3, inNumArgs, values, int32(std::strlen(inName)), name, mem};
    }

    std::vector<Sent> sent;
    std::vector<std::string> log;
    std::set<ReplyAddress> users;
    // Declared before hw and so destroyed after it, which keeps the pool alive for as long as hw
    // points to it.
    std::unique_ptr<AllocPool> pool;
    std::unique_ptr<HiddenWorld> hw;
    World world{};
    size_t poolAtStart = 0;
};

// The three queues go out as one, in the order their records were posted.
TEST_F(Delivery, FlushSendsEveryRecordToEveryClientInTheOrderItWasPosted)
{
    // Inserted in descending order, so the 4-before-9 check below cannot pass on insertion order.
    users.insert(client(9));
    users.insert(client(4));

    const float values[] = {0.25f, -1.f};
    // The second argument of Write is the posting stamp. It runs from 10 to 14 across three
    // separate queues, and the flush has to merge them by it.
    ASSERT_TRUE(hw->mNodeEnds.Write(NodeEndMsg{&world, 1000, 1, -1, 1002, 0, -1, -1, kNode_Go}, 10));
    ASSERT_TRUE(hw->mTriggers.Write(TriggerMsg{&world, 1000, 7, 0.5f}, 11));
    ASSERT_TRUE(hw->mNodeMsgs.Write(reply("/reply", 2, values), 12));
    ASSERT_TRUE(hw->mNodeEnds.Write(NodeEndMsg{&world, 1, 0, 2, -1, 1, -1, -1, kNode_Move}, 13));
    ASSERT_TRUE(hw->mNodeMsgs.Write(reply("/abcd", 0, values), 14));
    EngineCore_FlushNotifications(&world);

    const std::string tr = padded("/tr") + padded(",iif") + be(1000) + be(7) + bef(0.5f);
    ASSERT_EQ(tr.size(), 24u);
    const std::string rep = padded("/reply") + padded(",iiff") + be(1000) + be(3) + bef(0.25f) + bef(-1.f);
    // The explicit length keeps the zeros inside the literal; without it the string would end
    // after "/abcd".
    const std::string repNoValues = std::string("/abcd\0\0\0", 8) + padded(",ii") + be(1000) + be(3);
    // The sixth field of the record decides the length: 0 sends five integers, while the 1 in the
    // move record adds the last two fields, making seven.
    const std::string go = padded("/n_go") + padded(",iiiii") + be(1000) + be(1) + be(-1) + be(1002) + be(0);
    const std::string move = padded("/n_move") + padded(",iiiiiii") + be(1) + be(0) + be(2) + be(-1) + be(1)
        + be(-1) + be(-1);
    const std::string order[] = {go, tr, rep, move, repNoValues};

    // Five records for two clients. A record goes to both clients before the next one starts, so
    // record m sits at 2m and 2m + 1.
    ASSERT_EQ(sent.size(), 10u);
    for (size_t m = 0; m < 5; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(sent[2 * m].client, 4u) << "clients in the set's order";
        EXPECT_EQ(sent[2 * m + 1].client, 9u);
        EXPECT_EQ(sent[2 * m].bytes, order[m]);
        EXPECT_EQ(sent[2 * m + 1].bytes, order[m]);
    }
    EXPECT_EQ(pool->TotalFree(), poolAtStart) << "reply memory goes back to the pool";

    sent.clear();
    EngineCore_FlushNotifications(&world);
    EXPECT_TRUE(sent.empty());
}

// Stays as set while packets go out, so a flush starts with this full amount again unless the test
// changes it.
int64 gRoom = 0;
int64 room() { return gRoom; }

// The host's reply ring takes a notification only with a copy for every
// client: what finds no room waits for the next flush, and a record a full
// queue refused is reported to every client once there is room.
TEST_F(Delivery, NotificationsWaitForRoomAndEveryClientLearnsOfThoseLost)
{
    users.insert(client(1));
    users.insert(client(2));
    const int32 held = NodeEndsFifo::Capacity();
    for (int32 id = 0; id < held; ++id)
        ASSERT_TRUE(hw->mNodeEnds.Write(NodeEndMsg{&world, id, 0, -1, -1, 0, -1, -1, kNode_Go}));
    Node node{};
    node.mWorld = &world;
    node.mID = held + 5000;
    Node_StateMsg(&node, kNode_Go); // the queue is full: lost
    EXPECT_EQ(hw->mNotificationsLost, 1u);

    gNotificationRoom = room;
    // An "/n_go" packet is 36 bytes (8 of address, 8 of tags, 20 of integers) and is budgeted at
    // 56 a copy, so 1120 bytes cover ten records.
    gRoom = 2 * 56 * 10; // ten "/n_go" for two clients
    EngineCore_FlushNotifications(&world);
    EXPECT_EQ(sent.size(), 20u);
    EXPECT_EQ(hw->mNotificationsLost, 1u) << "no room left to tell";
    EXPECT_TRUE(Notifications_Backlogged(&world));

    gRoom = INT64_MAX;
    EngineCore_FlushNotifications(&world);
    // TearDown does not reset this hook, so it is cleared ahead of the first ASSERT, which could
    // leave the test early.
    gNotificationRoom = nullptr;
    // Nothing clears sent between the two flushes, so this counts the copies from both. The loss
    // report must come after them.
    const size_t all = 2 * size_t(held);
    ASSERT_EQ(sent.size(), all + 2u);
    EXPECT_FALSE(Notifications_Backlogged(&world));
    EXPECT_EQ(sent[all - 1].bytes.substr(0, 8), std::string("/n_go\0\0\0", 8));
    const std::string fail = padded("/fail") + padded(",ssi") + padded("/notify") + padded("notifications lost") + be(1);
    EXPECT_EQ(sent[all].bytes, fail);
    EXPECT_EQ(sent[all + 1].bytes, fail);
    EXPECT_NE(sent[all].client, sent[all + 1].client);
    EXPECT_EQ(hw->mNotificationsLost, 0u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("1 notification(s) lost"), std::string::npos) << log[0];
}

// A node that starts, sends a thousand triggers and ends, with room for a
// few records a flush: its "/n_go" comes first and its "/n_end" last, over
// as many flushes as the room takes, and the waiting triggers keep no
// command out.
TEST_F(Delivery, ANodesStatesAndTriggersKeepTheirOrderAcrossFlushesShortOfRoom)
{
    users.insert(client(1));
    Node node{};
    node.mWorld = &world;
    node.mID = 1000;
    Node_StateMsg(&node, kNode_Go);
    for (int i = 0; i < 1000; ++i)
        Node_SendTrigger(&node, i, 0.f);
    Node_StateMsg(&node, kNode_End);
    EXPECT_FALSE(Notifications_Backlogged(&world));

    gNotificationRoom = room;
    gRoom = 4000;
    int flushes = 0;
    // The cap on flushes ends the loop if a flush stops making progress, and the size check below
    // then fails instead of the test hanging. 1002 is one start, 1000 triggers and one end.
    while (sent.size() < 1002 && flushes < 1000) {
        EngineCore_FlushNotifications(&world);
        ++flushes;
    }
    gNotificationRoom = nullptr;
    ASSERT_EQ(sent.size(), 1002u);
    // A trigger packet is 24 bytes. Counting those alone, 4000 bytes would take 166 a flush and
    // finish in seven, so passing ten relies on the extra charge per copy.
    EXPECT_GT(flushes, 10) << "the room held only a few records a flush";
    EXPECT_EQ(sent.front().bytes.substr(0, 8), std::string("/n_go\0\0\0", 8));
    EXPECT_EQ(sent.back().bytes.substr(0, 8), std::string("/n_end\0\0", 8));
    // Skips the first and last packets, which are the node states, so packet k carries trigger k -
    // 1.
    for (size_t k = 1; k + 1 < sent.size(); ++k)
        ASSERT_EQ(sent[k].bytes, padded("/tr") + padded(",iif") + be(1000) + be(int32(k - 1)) + bef(0.f)) << k;
}

TEST_F(Delivery, WithoutClientsNothingIsSentButReplyMemoryIsReleased)
{
    const float values[] = {1.f};
    ASSERT_TRUE(hw->mNodeMsgs.Write(reply("/x", 1, values)));
    ASSERT_TRUE(hw->mTriggers.Write(TriggerMsg{&world, 1, 2, 3.f}));
    EngineCore_FlushNotifications(&world);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(pool->TotalFree(), poolAtStart);
}

TEST_F(Delivery, ReplyTooLargeForAPacketIsDroppedWithOneLineAndTheFlushGoesOn)
{
    users.insert(client(1));
    const float values[] = {1.f, 2.f, 3.f, 4.f};
    // 8 bytes of name, a 2036-byte tag string, 8 of ids and 8120 of values.
    ASSERT_TRUE(hw->mNodeMsgs.Write(reply("/big", 2030, values)));
    ASSERT_TRUE(hw->mTriggers.Write(TriggerMsg{&world, 1, 2, 3.f}));
    ASSERT_TRUE(hw->mNodeEnds.Write(NodeEndMsg{&world, 5, 0, -1, -1, 0, -1, -1, kNode_End}));
    EngineCore_FlushNotifications(&world);

    ASSERT_EQ(sent.size(), 2u) << "the trigger and the node state still go out";
    EXPECT_EQ(sent[1].bytes.substr(0, 8), std::string("/n_end\0\0", 8));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("/big"), std::string::npos);
    EXPECT_EQ(pool->TotalFree(), poolAtStart);
}

TEST_F(Delivery, ReplyThatExactlyFillsThePacketIsSent)
{
    users.insert(client(1));
    const float values[] = {1.f, 2.f, 3.f, 4.f};
    // "/fit" takes 8 bytes; n values take 4n plus a tag string of
    // ((n + 7) / 4) * 4 bytes, plus 8 bytes of ids: n = 1634 gives 8192.
    ASSERT_TRUE(hw->mNodeMsgs.Write(reply("/fit", 1634, values)));
    EngineCore_FlushNotifications(&world);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 8192u);
    EXPECT_TRUE(log.empty());
}

// --- Error texts ---

TEST(ErrorString, FixedTextsFormattedNodeIdsAndUnknownCodes)
{
    struct Case {
        QXErr code;
        const char* text;
    };
    const Case cases[] = {
        {kQXErr_None, "none"},
        {kQXErr_Failed, "failed"},
        {kQXErr_NodeNotFound, "Node 42 not found"},
        {kQXErr_TargetNodeNotFound, "target Node 42 not found"},
        {kQXErr_GroupNotFound, "Group 42 not found"},
        {kQXErr_ReservedNodeID, "negative node IDs are reserved"},
        {kQXErr_ReplaceRootGroup, "can't replace group 0"},
        {kQXErr_BufGenNotFound, "buf gen routine not found"},
        {23, "unknown error"},
        {-1, "unknown error"},
    };
    // The id in the node and group texts comes from this global, not from an argument, so it has
    // to be set before the text is made.
    gMissingNodeID = 42;
    for (const Case& c : cases) {
        char text[kQXErrorTextSize];
        QX_ErrorString(c.code, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.code;
    }

    // Written as a subtraction because 2147483648 does not fit an int. The resulting text needs 34
    // bytes with its terminator.
    gMissingNodeID = -2147483647 - 1;
    char text[kQXErrorTextSize];
    QX_ErrorString(kQXErr_TargetNodeNotFound, text, sizeof text);
    EXPECT_STREQ(text, "target Node -2147483648 not found") << "the widest id still fits";

    // Six bytes hold five characters and the terminator, so a longer text is cut but still ends
    // properly.
    char tiny[6];
    QX_ErrorString(kQXErr_SynthDefNotFound, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Synth");
}

} // namespace

} // namespace notifications_test
