#include "log/EngineLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"
#include "FreshLayout.h"
#include "OscTestCodec.h"

namespace engine_log_test {

namespace {

struct Sent {
    uint32_t src, route;
    std::string osc;
};

void collectLogLine(void* ctx, uint32_t src, uint32_t route, const uint8_t* osc, uint32_t len, int32_t) {
    static_cast<std::vector<Sent>*>(ctx)->push_back({src, route, std::string(reinterpret_cast<const char*>(osc), len)});
}

// The exact bytes of a debug message carrying `text`.
std::string debugMessage(const std::string& text) {
    std::string m("/corvantine/debug\0\0\0,s\0\0", 24);
    m += text;
    m.append(4 - text.size() % 4, '\0');
    return m;
}

class EngineLog : public ::testing::Test {
protected:
    void SetUp() override {
        bindFreshLayout();
        c = CorvLayout_Control();
        m = CorvLayout_Metrics();
    }
    void TearDown() override {
        g_nrt_egress_drained = false;
        t_in_audio_block = false;
        CorvLayout_Forget();
    }
    std::vector<Sent> outbound() {
        std::vector<Sent> v;
        cv_egress_rt_drain(collectLogLine, &v, 0);
        return v;
    }
    std::vector<Sent> nrt() {
        std::vector<Sent> v;
        cv_egress_nrt_drain(collectLogLine, &v, 0);
        return v;
    }
    ControlPointers* c = nullptr;
    PerformanceMetrics* m = nullptr;
};

TEST_F(EngineLog, LongLineIsCutTo960Bytes) {
    const std::string line(2000, 'L');
    EXPECT_EQ(cv_log("%s", line.c_str()), 2000);
    auto sent = outbound();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].osc.size(), 988u);
    EXPECT_EQ(sent[0].osc, debugMessage(line.substr(0, 960)));
    EXPECT_EQ(sent[0].route, static_cast<uint32_t>(Route::Notify));
    EXPECT_EQ(sent[0].src, 0u);
    EXPECT_EQ(m->debug_messages_received.load(), 1u);
    EXPECT_EQ(m->debug_bytes_received.load(), 960u);
}

TEST_F(EngineLog, MessageFormForShortLines) {
    struct Case {
        std::string text;
        size_t size;
    } cases[] = {{"", 28}, {"abc", 28}, {"abcd", 32}, {"node 1000 late", 40}};
    for (const Case& k : cases) {
        EXPECT_EQ(cv_log("%s", k.text.c_str()), static_cast<int>(k.text.size()));
        auto sent = outbound();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].osc.size(), k.size) << k.text;
        EXPECT_EQ(sent[0].osc, debugMessage(k.text));
    }
    EXPECT_EQ(cv_log("%d-%s", 42, "x"), 4);
    EXPECT_EQ(outbound()[0].osc, debugMessage("42-x"));
}

TEST_F(EngineLog, RawTextKeepsItsLength) {
    EXPECT_EQ(cv_log_raw("hello", 5), 5);
    auto sent = outbound();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].osc.size(), 32u);
    EXPECT_EQ(sent[0].osc, debugMessage("hello"));
    EXPECT_EQ(cv_log_raw(nullptr, 5), 0);
    EXPECT_EQ(cv_log_raw("hello", 0), 0);
    // Text after an embedded zero would break the OSC string; it is not sent.
    EXPECT_EQ(cv_log_raw("ab\0cd", 5), 5);
    EXPECT_EQ(outbound()[0].osc, debugMessage("ab"));
}

TEST_F(EngineLog, RingFollowsTheCallingThreadAndTheGateway) {
    struct Case {
        bool inBlock, gatewayDrains;
        bool viaOutbound;
    } cases[] = {{false, false, true}, {true, false, true}, {true, true, true}, {false, true, false}};
    for (const Case& k : cases) {
        t_in_audio_block = k.inBlock;
        g_nrt_egress_drained = k.gatewayDrains;
        cv_log("line %d%d", k.inBlock, k.gatewayDrains);
        EXPECT_EQ(outbound().size(), k.viaOutbound ? 1u : 0u) << k.inBlock << k.gatewayDrains;
        EXPECT_EQ(nrt().size(), k.viaOutbound ? 0u : 1u) << k.inBlock << k.gatewayDrains;
    }
}

TEST_F(EngineLog, FullOutboundRingMarksStatusWithoutCountingADrop) {
    t_in_audio_block = true;
    const std::string filler(900, 'f');
    // The brake is forgotten before each line, so that every line reaches the ring.
    for (int i = 0; c->status_flags.load() == 0; ++i) {
        cv_log_reset_brake();
        cv_log("%s %d", filler.c_str(), i);
    }
    EXPECT_NE(c->status_flags.load() & STATUS_BUFFER_FULL, 0u);
    EXPECT_EQ(m->messages_dropped.load(), 0u);
    // Lost lines still count as emitted.
    EXPECT_EQ(m->debug_messages_received.load(), outbound().size() + 1);
}

// What a brake emits, in order.
struct Emitted {
    std::vector<std::string> lines;
    static void fn(void* ctx, const char* t, size_t n) {
        static_cast<Emitted*>(ctx)->lines.emplace_back(t, n);
    }
};

constexpr int64_t kMs = 1000000;

TEST(LogBrake, ARepeatedLineIsWrittenOnceAndSummarisedWhenItsSecondIsOver) {
    LogBrake b;
    Emitted e;
    const std::string err = "WARNING: /n_free failed - Node not found";
    EXPECT_TRUE(b.admit(err.data(), err.size(), 0, Emitted::fn, &e));
    for (int i = 1; i <= 499; ++i) EXPECT_FALSE(b.admit(err.data(), err.size(), i * kMs, Emitted::fn, &e));
    // Other lines are news, and their own repeats are counted apart.
    EXPECT_TRUE(b.admit("other", 5, 500 * kMs, Emitted::fn, &e));
    EXPECT_FALSE(b.admit("other", 5, 600 * kMs, Emitted::fn, &e));
    // A prefix is another line.
    EXPECT_TRUE(b.admit(err.data(), err.size() - 1, 700 * kMs, Emitted::fn, &e));
    EXPECT_FALSE(b.admit(err.data(), err.size() - 1, 700 * kMs, Emitted::fn, &e));
    EXPECT_TRUE(e.lines.empty());
    EXPECT_TRUE(b.pending());
    b.flush(999 * kMs, Emitted::fn, &e);
    EXPECT_TRUE(e.lines.empty());
    b.flush(1000 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines, std::vector<std::string>{"\xE2\x80\xA6 499 more in the last second: " + err});
    b.flush(1500 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines.back(), "\xE2\x80\xA6 1 more in the last second: other");
    // Two summaries are the second's budget: the third waits for the next.
    b.flush(1700 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines.size(), 2u);
    b.flush(2000 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines.back(), "\xE2\x80\xA6 1 more in the last second: " + err.substr(0, err.size() - 1));
    EXPECT_EQ(e.lines.size(), 3u);
    EXPECT_FALSE(b.pending());
    // After its second the line is written again; a lone line has no summary.
    EXPECT_TRUE(b.admit(err.data(), err.size(), 1600 * kMs, Emitted::fn, &e));
    b.flush(5000 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines.size(), 3u);
}

// A line of its own kind per letter pair: no digit, so each is a kind.
std::string kindLine(uint32_t i) {
    return std::string{"k "} + char('a' + i % 26) + char('a' + i / 26) + " news";
}

TEST(LogBrake, DistinctLinesAreBudgetedByKindAndInAllAndCountedIntoSummaries) {
    LogBrake b;
    Emitted e;
    EXPECT_TRUE(b.admit("first", 5, 0, Emitted::fn, &e));
    EXPECT_FALSE(b.admit("first", 5, 1, Emitted::fn, &e));
    // Lines that differ in their number are one kind: the first few are
    // written as they are, the rest counted.
    int written = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string line = "Command not found: [ \"/x" + std::to_string(i) + "\" ]";
        written += b.admit(line.data(), line.size(), 2 + i, Emitted::fn, &e);
    }
    EXPECT_EQ(written, int(LogBrake::kKindLines));
    // Other kinds are written while the total allows.
    written = 0;
    for (uint32_t i = 0; i < 2 * LogBrake::kTotalLines; ++i) {
        const std::string line = kindLine(i);
        written += b.admit(line.data(), line.size(), 200 + i, Emitted::fn, &e);
    }
    EXPECT_EQ(written, int(LogBrake::kTotalLines - LogBrake::kKindLines - 1));
    EXPECT_TRUE(e.lines.empty());
    b.flush(1000 * kMs + 300, Emitted::fn, &e);
    // The repeat, the command kind and the other kinds held back are one
    // line: the total, the kinds with the most (the earlier first among
    // equals), and what the rest add up to.
    const uint32_t heldKinds = 2 * LogBrake::kTotalLines - (LogBrake::kTotalLines - LogBrake::kKindLines - 1);
    ASSERT_EQ(heldKinds, 26u);
    EXPECT_EQ(e.lines, std::vector<std::string>{"\xE2\x80\xA6 122 more lines in the last second: 95 beginning "
                                                "\"Command not found: [\", 1 beginning \"first\", 1 beginning \"" +
                                                kindLine(14) + "\", 1 beginning \"" + kindLine(15) + "\", 24 others"});
    EXPECT_FALSE(b.pending());
}

// A thread that holds the brake can be preempted for a long time; lines
// that meet it busy are braked all the same, and every one is counted.
TEST(LogBrake, LinesThatFindTheBrakeBusyAreBoundedAndCounted) {
    BusyBrake busy;
    int passed = 0;
    for (int i = 0; i < 29; ++i) passed += busy.pass(5000 * kMs + i);
    EXPECT_EQ(passed, int(BusyBrake::kLines));
    // The next second lets a few through again.
    EXPECT_TRUE(busy.pass(6000 * kMs));
    const uint32_t held = busy.takeHeld();
    EXPECT_EQ(held, 29u - BusyBrake::kLines);
    EXPECT_EQ(busy.takeHeld(), 0u);
    // Whoever takes the brake next hands it the count, which joins the
    // summaries like any line held back.
    LogBrake b;
    Emitted e;
    b.countHeld(held, 6000 * kMs);
    EXPECT_TRUE(b.pending());
    b.flush(6999 * kMs, Emitted::fn, &e);
    EXPECT_TRUE(e.lines.empty());
    b.flush(7000 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines, std::vector<std::string>{"\xE2\x80\xA6 24 more lines in the last second"});
    EXPECT_FALSE(b.pending());
    // Among other kinds' summaries it is part of the others.
    const std::string line = "Command not found: [ \"/x\" ]";
    for (int i = 0; i < 7; ++i) (void)b.admit(line.data(), line.size(), 8000 * kMs, Emitted::fn, &e);
    b.countHeld(3, 8000 * kMs);
    b.flush(9000 * kMs, Emitted::fn, &e);
    EXPECT_EQ(e.lines.back(), "\xE2\x80\xA6 9 more lines in the last second: 6 beginning \"Command not found: [\", 3 others");
}

// Lines that begin with their subsystem's tag in brackets are told apart by
// what follows it: each kind has its own budget and its own name.
TEST(LogBrake, BracketTaggedLinesAreKindsOfTheirOwn) {
    LogBrake b;
    Emitted e;
    int written = 0;
    for (int i = 1; i <= 8; ++i) {
        char line[96];
        int n = std::snprintf(line, sizeof line, "[NodeTree] Mirror full! Node %d dropped, total dropped: %d",
                              6000 + i, i);
        written += b.admit(line, size_t(n), i, Emitted::fn, &e);
        n = std::snprintf(line, sizeof line, "[watchdog] rate skew detected: %d ppm", 100 + i);
        written += b.admit(line, size_t(n), i, Emitted::fn, &e);
    }
    EXPECT_EQ(written, int(2 * LogBrake::kKindLines));
    b.flush(1000 * kMs + 8, Emitted::fn, &e);
    EXPECT_EQ(e.lines, std::vector<std::string>{"\xE2\x80\xA6 6 more lines in the last second: 3 beginning "
                                                "\"[NodeTree] Mirror fu\", 3 beginning \"[watchdog] rate skew\""});
    // Alone, a kind's summary names it whole.
    for (int i = 1; i <= 7; ++i) {
        const std::string line = "[NodeTree] Mirror full! Node " + std::to_string(7000 + i);
        b.admit(line.data(), line.size(), 2000 * kMs + i, Emitted::fn, &e);
    }
    b.flush(3000 * kMs + 7, Emitted::fn, &e);
    EXPECT_EQ(e.lines.back(), "\xE2\x80\xA6 2 more lines in the last second beginning \"[NodeTree] Mirror fu\"");
}

// The count a summary line stands for: the number after its ellipsis.
long summaryCount(const std::string& line) {
    const std::string head = "\xE2\x80\xA6 ";
    return line.compare(0, head.size(), head) == 0 ? std::stol(line.substr(head.size())) : -1;
}

// Ten seconds of a line a millisecond, of 300 kinds and with repeats: the
// summaries stay within their budget, whatever the kinds, and with the
// lines written account for every line.
TEST(LogBrake, AVariedFloodTakesAFewSummaryLinesASecondThatCountEveryLine) {
    LogBrake b;
    struct Timed {
        std::vector<std::pair<int64_t, std::string>> lines;
        int64_t now = 0;
        static void fn(void* ctx, const char* t, size_t n) {
            auto* self = static_cast<Timed*>(ctx);
            self->lines.emplace_back(self->now, std::string(t, n));
        }
    } summaries;
    std::vector<int64_t> writtenAt;
    constexpr int kLines = 10000;
    for (int i = 0; i < kLines; ++i) {
        summaries.now = int64_t(i) * kMs;
        // Every third line repeats the one before it.
        const int k = i % 3 == 2 ? i - 1 : i;
        const std::string line = kindLine(uint32_t(k % 300)) + " " + std::to_string(k);
        if (b.admit(line.data(), line.size(), summaries.now, Timed::fn, &summaries)) writtenAt.push_back(summaries.now);
        if (i % 10 == 0) b.flush(summaries.now, Timed::fn, &summaries);
    }
    for (int64_t t = kLines * kMs; b.pending() && t < (kLines + 5000) * kMs; t += 100 * kMs) {
        summaries.now = t;
        b.flush(t, Timed::fn, &summaries);
    }
    EXPECT_FALSE(b.pending());
    long counted = 0;
    for (const auto& [at, line] : summaries.lines) {
        ASSERT_GT(summaryCount(line), 0) << line;
        counted += summaryCount(line);
    }
    EXPECT_EQ(long(writtenAt.size()) + counted, kLines);
    // Budgets run a second from their first line, so any second overlaps
    // two of them at most.
    const auto mostInASecond = [](const std::vector<int64_t>& at) {
        size_t most = 0;
        for (size_t i = 0, j = 0; i < at.size(); ++i) {
            while (at[i] - at[j] >= LogBrake::kWindowNs) ++j;
            most = std::max(most, i - j + 1);
        }
        return most;
    };
    std::vector<int64_t> summaryAt;
    for (const auto& s : summaries.lines) summaryAt.push_back(s.first);
    EXPECT_LE(mostInASecond(summaryAt), 2 * LogBrake::kSummaryLines);
    EXPECT_LE(mostInASecond(writtenAt), 2 * LogBrake::kTotalLines);
    EXPECT_GE(summaryAt.size(), 9u);  // the flood is summarised as it goes
}

TEST_F(EngineLog, IdenticalLinesThroughTheChannelAreBrakedAndSummarisedByTheFlush) {
    g_nrt_egress_drained = true;
    for (int i = 0; i < 200; ++i) cv_log("ERROR: same %d", 7);
    cv_log("ERROR: different");
    auto sent = nrt();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].osc, debugMessage("ERROR: same 7"));
    EXPECT_EQ(sent[1].osc, debugMessage("ERROR: different"));
    cv_log_flush();  // within the second: nothing yet
    EXPECT_TRUE(nrt().empty());
    // A new engine forgets what the old one logged.
    cv_log_reset_brake();
    cv_log("ERROR: same %d", 7);
    EXPECT_EQ(nrt().size(), 1u);
}

// Both producers of log lines build with cv_debug_message, and the gateway
// reads with cv_debug_text: what a client's codec reads from the message is
// the line up to its first NUL, cut to the limit, in a well-formed message.
TEST(DebugMessage, CarriesTheLineUpToItsFirstNulAndTheLimitInAWellFormedMessage) {
    using namespace std::string_literals;
    const std::string limit(kDebugTextMax, 'x');
    struct Case {
        const char* name;
        std::string line;
        std::string carried;
    } cases[] = {
        {"plain", "node 1000 late", "node 1000 late"},
        {"empty", "", ""},
        {"embedded NUL", "ab\0cd"s, "ab"},
        {"NUL first", "\0abc"s, ""},
        {"at the limit", limit, limit},
        {"over the limit", limit + "yz", limit},
        {"NUL past the limit", limit + "\0"s, limit},
    };
    for (const Case& k : cases) {
        uint8_t out[kDebugMessageMax + 8];
        std::memset(out, 0xA5, sizeof out);  // padding left unwritten shows
        uint32_t carried = 99;
        const uint32_t size = cv_debug_message(k.line.data(), k.line.size(), out, &carried);
        ASSERT_LE(size, kDebugMessageMax) << k.name;
        const std::string msg(reinterpret_cast<const char*>(out), size);
        const osc_test::Parsed p = osc_test::parse(msg);
        ASSERT_TRUE(p.ok) << k.name;
        EXPECT_EQ(p.address, "/corvantine/debug") << k.name;
        EXPECT_EQ(p.tags, ",s") << k.name;
        EXPECT_EQ(p.s(0), k.carried) << k.name;
        EXPECT_EQ(msg, osc_test::Msg("/corvantine/debug").s(k.carried).bytes()) << k.name;
        EXPECT_EQ(carried, k.carried.size()) << k.name;

        const char* text = nullptr;
        uint32_t textLen = 0;
        ASSERT_TRUE(cv_debug_text(out, size, &text, &textLen)) << k.name;
        EXPECT_EQ(std::string(text, textLen), k.carried) << k.name;
    }
    uint8_t out[kDebugMessageMax];
    uint32_t carried = 99;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), cv_debug_message(nullptr, 5, out, &carried)),
              osc_test::Msg("/corvantine/debug").s("").bytes());
    EXPECT_EQ(carried, 0u);
}

TEST(EngineLogDown, LinesBeforeBringUpAreLost) {
    CorvLayout_Forget();
    EXPECT_EQ(cv_log("early %d", 1), 0);
    EXPECT_EQ(cv_log_raw("early", 5), 0);
    // Binding without marking initialised is still "not up".
    std::memset(ring_buffer_storage, 0, CONTROL_START + CONTROL_SIZE);
    CorvLayout_Bind(ring_buffer_storage);
    EXPECT_EQ(cv_log("early"), 0);
    EXPECT_EQ(CorvLayout_Control()->out_head.load(), 0);
    CorvLayout_Forget();
}

}  // namespace

}  // namespace engine_log_test
