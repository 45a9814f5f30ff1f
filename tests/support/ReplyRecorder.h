#pragma once

// A fresh world per test with a calling client and a registered
// notification client whose packets are recorded, and the engine-core log
// captured. Commands go through the real dispatcher.
//
//   class MyTest : public CommandWorld {};
//   TEST_F(MyTest, X) {
//       EXPECT_EQ(send(osc_test::Msg("/c_get").i(1)), 0);
//       auto r = replies();                 // what the caller received
//       auto n = notifications();           // flushes the world's node notices
//   }

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "synth/server/QX_ReplyAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct World;
struct Node;
struct Group;
struct Graph;

class CommandWorld : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Dispatches one message (or raw bytes) as the calling client.
    int send(const osc_test::Msg& inMsg) { return sendBytes(inMsg.bytes()); }
    int sendBytes(std::string inBytes);
    void sendBundle(std::string inBytes);

    // Packets the caller received since the last call, parsed / raw.
    std::vector<osc_test::Parsed> replies();
    std::vector<std::string> rawReplies();
    // Runs the world's end-of-block flush and returns what the notification
    // client received.
    std::vector<osc_test::Parsed> notifications();

    bool logged(const std::string& inText) const;
    const std::vector<std::string>& log() const;
    void clearLog();

    // Installs definitions as a definition command would.
    void define(const std::vector<qxgf::Def>& inDefs);

    // Tree helpers.
    Node* node(int inID) const;
    Group* group(int inID) const;
    Graph* synth(int inID) const;
    std::vector<int> children(int inGroupID) const; // ids in order; checks the links
    int parentOf(int inID) const;                   // -1 when unlinked

    World* world = nullptr;
    ReplyAddress caller{};
    ReplyAddress client{};
    uint32_t numControlBuses = 16;
    bool backgroundStages = false; // large staged commands prepare on the world's worker
};
