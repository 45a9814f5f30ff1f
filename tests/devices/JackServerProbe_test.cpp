// When the JACK driver is asked again: only while a server answers, so that
// a machine without a JACK server is never kept waiting.

#include <gtest/gtest.h>

#include "devices/JackServerProbe.h"

namespace td = tavomir::device;

TEST(JackServerProbe, RetriesOnlyWhileAServerAnswers) {
    struct Case {
        unsigned status;
        bool opened;
        bool answers;
    };
    const Case cases[] = {
        {0x11, false, false},   // failure, server failed: nothing listens
        {0x10, false, false},   // server failed alone
        {0x21, false, true},    // failure, server error: a server refused the open
        {0x101, false, true},   // failure, init failure
        {0x1001, false, true},  // failure, client zombie
        {0x0, true, true},      // the probe's client opened
        {0x4, true, true},      // opened under another name
    };
    for (const Case& c : cases)
        EXPECT_EQ(td::jackServerAnswers({c.status, c.opened}), c.answers) << std::hex << c.status;
}

TEST(JackServerProbe, NamesTheStatusBits) {
    EXPECT_EQ(td::describeJackStatus(0x11), "failure, server failed");
    EXPECT_EQ(td::describeJackStatus(0x121), "failure, server error, init failure");
    EXPECT_EQ(td::describeJackStatus(0), "none");
}
