// Control-bus writes and reads.

#include "QX_World.h"
#include "synth/server/QX_Errors.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <climits>

namespace bus_commands_test {

using osc_test::Msg;

namespace {

// Sends control-bus messages to a world and checks three things: the code that send returns, the
// bus array itself and the replies. Write tests put a known value on every bus first and read
// mControlBus directly, so they do not lean on the read commands. Read tests fill the array by
// hand and compare the answers. Fetching the replies also empties the recorder, so each fetch
// covers what was sent since the last one. A second fixture repeats the reads with enough buses
// that one reply cannot hold the answer.
class BusCommands : public CommandWorld {
protected:
    float bus(int i) const { return world->mControlBus[i]; }
    void setAll(float v)
    {
        for (uint32_t i = 0; i < world->mNumControlBusChannels; ++i)
            world->mControlBus[i] = v;
    }
    // Indices of the buses that hold v.
    std::vector<int> holding(float v) const
    {
        std::vector<int> out;
        // Scans upwards, so the expected lists in the tests must be in ascending order.
        for (uint32_t i = 0; i < world->mNumControlBusChannels; ++i)
            if (world->mControlBus[i] == v)
                out.push_back(int(i));
        return out;
    }
};

TEST_F(BusCommands, WritesStampTheBlockAndStopAtTheFirstBadIndex)
{
    // The table below depends on this size: 15 is the last good index and 16 the first bad one.
    ASSERT_EQ(world->mNumControlBusChannels, 16u);
    world->mBufCounter = 77;
    struct Case {
        const char* what;
        Msg msg;
        int code;
        std::vector<int> written; // buses that now hold 9
    };
    // A run that leaves the range is refused whole by "/c_setn": bus 15 with count 2 writes
    // nothing. "/c_fill" clips instead: start -5 with count 10 covers -5 to 4, so buses 0 to 4
    // change. "setn short" promises three values and brings two, so 10 and 11 are written before
    // code 1 comes back. With INT_MAX, start plus count does not fit a 32-bit int, and the sum
    // must not wrap into a range that looks valid.
    const std::vector<Case> cases = {
        {"set then count", Msg("/c_set").i(0).f(9.f).i(16).f(9.f), 8, {0}},
        {"set -1", Msg("/c_set").i(-1).f(9.f), 8, {}},
        {"set int value", Msg("/c_set").i(4).i(9), 0, {4}},
        {"setn short", Msg("/c_setn").i(10).i(3).f(9.f).f(9.f), 1, {10, 11}},
        {"setn n 0", Msg("/c_setn").i(1).i(0), 8, {}},
        {"setn past end", Msg("/c_setn").i(15).i(2).f(9.f).f(9.f), 8, {}},
        {"setn huge", Msg("/c_setn").i(1).i(INT_MAX).f(9.f), 8, {}},
        {"setn negative first", Msg("/c_setn").i(-1).i(2).f(9.f), 8, {}},
        {"fill clipped low", Msg("/c_fill").i(-5).i(10).f(9.f), 0, {0, 1, 2, 3, 4}},
        {"fill past end", Msg("/c_fill").i(20).i(2).f(9.f), 0, {}},
        {"fill huge", Msg("/c_fill").i(14).i(INT_MAX).f(9.f), 0, {14, 15}},
        {"fill wrap", Msg("/c_fill").i(INT_MAX).i(INT_MAX).f(9.f), 0, {}},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so that a 9 left by the previous one is not counted as written.
        setAll(0.f);
        EXPECT_EQ(send(c.msg), c.code) << c.what;
        EXPECT_EQ(holding(9.f), c.written) << c.what;
        for (int i : c.written)
            EXPECT_EQ(world->mControlBusTouched[i], 77) << c.what;
    }
}

TEST_F(BusCommands, ReadsAnswerInTheSettingForm)
{
    // Halves are exact in a float, so the replies can be compared byte for byte; bus 14 holds 7
    // and bus 15 holds 7.5.
    for (int i = 0; i < 16; ++i)
        world->mControlBus[i] = float(i) / 2;
    EXPECT_EQ(send(Msg("/c_get").i(1).i(2)), 0);
    EXPECT_EQ(send(Msg("/c_getn").i(0).i(2).i(14).i(2)), 0);
    // Asking for no bus is no error: the answer is a "/c_set" without arguments.
    EXPECT_EQ(send(Msg("/c_get")), 0);
    auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], Msg("/c_set").i(1).f(0.5f).i(2).f(1.f).bytes());
    EXPECT_EQ(raw[1], Msg("/c_setn").i(0).i(2).f(0.f).f(0.5f).i(14).i(2).f(7.f).f(7.5f).bytes());
    EXPECT_EQ(raw[2], Msg("/c_set").bytes());

    // The first two messages start with a good bus or run and then pass the end. The only reply
    // may be "/fail", so values already read for the good part must not go out. A count of 0 is
    // refused as well.
    for (const Msg& m : {Msg("/c_get").i(1).i(16), Msg("/c_getn").i(0).i(2).i(15).i(2),
                         Msg("/c_getn").i(0).i(0), Msg("/c_getn").i(1).i(INT_MAX)}) {
        EXPECT_EQ(send(m), 8);
        const auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].address, "/fail");
    }
}


// Arguments of types a bus command does not take, where its loop reads an
// index, a count or a value: each message answers with exactly this and
// changes exactly these buses, so that one that read the wrong bytes, or
// went on past the stray argument, shows. A stray int64, tag or string
// where a number is due is refused before any bus is written or read.
TEST_F(BusCommands, UnexpectedTypesEndEveryLoop)
{
    // Row::form picks one of these by position: an int64 where the bus belongs, an int64 after a
    // good bus, and tags without data. 'T' and 'N' carry no bytes, so a loop that took a word for
    // them would swallow the int 1 that follows.
    const auto withBadTypes = [](const char* cmd) {
        return std::vector<Msg>{Msg(cmd).h(1), Msg(cmd).i(0).h(1).h(2).s("x"),
                                Msg(cmd).tag('T').tag('N').i(1).f(1.f)};
    };
    // The refusal names the argument, what it must be and what came.
    const auto fail = [](const char* cmd, const std::string& what) {
        return Msg("/fail").s(cmd).s("wrong argument type: " + what).bytes();
    };
    const std::string bus = "argument 1 (bus) must be an int, got ";
    struct Row {
        const char* cmd;
        int form;
        int code;
        std::vector<std::pair<int, float>> set; // buses that change, to this value
        std::string reply;                      // the whole reply, or none
    };
    const std::vector<Row> rows = {
        {"/c_set", 0, kQXErr_WrongArgType, {}, fail("/c_set", bus + "an int64")},
        {"/c_set", 1, kQXErr_WrongArgType, {}, fail("/c_set", "argument 2 (value) must be a number, got an int64")},
        {"/c_set", 2, kQXErr_WrongArgType, {}, fail("/c_set", bus + "true")},
        {"/c_setn", 0, kQXErr_WrongArgType, {}, fail("/c_setn", bus + "an int64")},
        {"/c_setn", 1, kQXErr_WrongArgType, {}, fail("/c_setn", "argument 2 (count) must be an int, got an int64")},
        {"/c_setn", 2, kQXErr_WrongArgType, {}, fail("/c_setn", bus + "true")},
        {"/c_fill", 0, kQXErr_WrongArgType, {}, fail("/c_fill", bus + "an int64")},
        {"/c_fill", 1, kQXErr_WrongArgType, {}, fail("/c_fill", "argument 2 (count) must be an int, got an int64")},
        {"/c_fill", 2, kQXErr_WrongArgType, {}, fail("/c_fill", bus + "true")},
        {"/c_get", 0, kQXErr_WrongArgType, {}, fail("/c_get", bus + "an int64")},
        {"/c_get", 1, kQXErr_WrongArgType, {}, fail("/c_get", "argument 2 (bus) must be an int, got an int64")},
        {"/c_get", 2, kQXErr_WrongArgType, {}, fail("/c_get", bus + "true")},
        {"/c_getn", 0, kQXErr_WrongArgType, {}, fail("/c_getn", bus + "an int64")},
        {"/c_getn", 1, kQXErr_WrongArgType, {}, fail("/c_getn", "argument 2 (count) must be an int, got an int64")},
        {"/c_getn", 2, kQXErr_WrongArgType, {}, fail("/c_getn", bus + "true")},
    };
    for (const Row& r : rows) {
        const std::string what = std::string(r.cmd) + " form " + std::to_string(r.form);
        std::vector<float> want;
        // Each bus gets its own value, so a stray write or a copy from a neighbouring bus shows in
        // the comparison.
        for (uint32_t i = 0; i < world->mNumControlBusChannels; ++i) {
            world->mControlBus[i] = float(i) + 0.5f;
            want.push_back(float(i) + 0.5f);
        }
        // Lays the expected changes over the starting values; with an empty list, as in the rows
        // above, every bus must keep what it had.
        for (const auto& [i, v] : r.set)
            want[size_t(i)] = v;
        EXPECT_EQ(send(withBadTypes(r.cmd)[size_t(r.form)]), r.code) << what;
        // An empty reply string stands for no reply at all, not for a reply of zero bytes.
        EXPECT_EQ(rawReplies(), r.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.reply})
            << what;
        EXPECT_EQ(std::vector<float>(world->mControlBus, world->mControlBus + world->mNumControlBusChannels), want)
            << what;
        clearLog();
    }
}

} // namespace

class ManyBuses : public BusCommands {
protected:
    void SetUp() override
    {
        // Assigned before the base SetUp runs, so that the world prepared there gets this many
        // buses.
        numControlBuses = 16384;
        BusCommands::SetUp();
    }
};

// Every bus at once does not fit one reply: it comes as several "/c_setn"
// messages whose runs continue one another.
TEST_F(ManyBuses, ReadsLongerThanAPacketAreSplit)
{
    const int n = int(world->mNumControlBusChannels);
    ASSERT_GT(n, 13000) << "enough buses to overflow one reply";
    for (int i = 0; i < n; ++i)
        world->mControlBus[i] = float(i);
    // Each value costs one tag byte and four data bytes, so 16384 buses need at least 81920 bytes,
    // more than the 65516 allowed below.
    EXPECT_EQ(send(Msg("/c_getn").i(0).i(n)), 0);
    int next = 0;
    size_t messages = 0;
    for (const std::string& bytes : rawReplies()) {
        ++messages;
        EXPECT_LE(bytes.size(), 65516u);
        const auto r = osc_test::parse(bytes);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.address, "/c_setn");
        // The arguments are runs of start bus, count and that many floats. next carries over from
        // message to message, so a gap, an overlap or a wrong order fails at the start of a run.
        for (size_t k = 0; k < r.args.size();) {
            EXPECT_EQ(r.i(k), next);
            const int count = r.i(k + 1);
            for (int v = 0; v < count; ++v)
                EXPECT_EQ(r.f(k + 2 + size_t(v)), float(next + v));
            next += count;
            k += 2 + size_t(count);
        }
    }
    EXPECT_EQ(next, n);
    EXPECT_GE(messages, 2u);

    // Each bus answers with an int and a float, ten bytes with their tags, so 10000 of them cannot
    // fit one message of that size either.
    Msg get("/c_get");
    for (int i = 0; i < 10000; ++i)
        get.i(i);
    EXPECT_EQ(send(get), 0);
    next = 0;
    for (const std::string& bytes : rawReplies()) {
        const auto r = osc_test::parse(bytes);
        ASSERT_TRUE(r.ok);
        for (size_t k = 0; k < r.args.size(); k += 2)
            EXPECT_EQ(r.i(k), next++);
    }
    EXPECT_EQ(next, 10000);
}

} // namespace bus_commands_test
