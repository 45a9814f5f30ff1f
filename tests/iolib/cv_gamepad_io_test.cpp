// The gamepad device layer fed with scripted library events: naming, the
// button and axis state rules, the enable gate and rumble slots.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "cv_gamepad_internal.h"
#include "osc_codec.h"

using namespace corvantine_gamepad;
using io::BackendEvent;
using Kind = BackendEvent::Kind;
using namespace std::chrono_literals;

namespace cv_gamepad_io_test {

namespace {

// A scripted library: pads by id, a queue of events, and a record of the
// rumble it was asked for.
struct FakeBackend : io::Backend {
    // Tests edit this map directly. The fields are, in order, connected, name and force feedback.
    std::map<uint32_t, io::PadInfo> padInfo;
    std::deque<BackendEvent> events;
    // Effect id to the pad and its two magnitudes. Entries stay after release, so a lookup by an
    // id handed out here finds its record.
    std::map<uint64_t, std::tuple<uint32_t, uint16_t, uint16_t>> created;
    std::set<uint64_t> playing, released;
    uint64_t next = 1;

    std::vector<uint32_t> pads() override {
        std::vector<uint32_t> ids;
        for (const auto& [id, info] : padInfo)
            if (info.connected) ids.push_back(id);
        return ids;
    }
    std::optional<io::PadInfo> pad(uint32_t id) override {
        const auto it = padInfo.find(id);
        if (it == padInfo.end()) return std::nullopt;
        return it->second;
    }
    // Ignores the time allowed and returns nothing when the script has run out, so polling never
    // blocks in these tests.
    std::optional<BackendEvent> next_event(std::chrono::milliseconds) override {
        if (events.empty()) return std::nullopt;
        auto e = events.front();
        events.pop_front();
        return e;
    }
    // Refuses pads that are unknown, disconnected or without force feedback; that is how a rumble
    // for "*" passes over a pad with no motor.
    std::optional<uint64_t> create_effect(uint32_t p, uint16_t s, uint16_t w) override {
        const auto info = pad(p);
        if (!info || !info->connected || !info->force_feedback) return std::nullopt;
        created[next] = {p, s, w};
        return next++;
    }
    // False if the effect is already playing, as the set then takes no new entry.
    bool play(uint64_t e) override { return playing.insert(e).second; }
    void stop(uint64_t e) override { playing.erase(e); }
    // Releasing also ends playback, so a released effect no longer counts as rumbling.
    void release(uint64_t e) override {
        playing.erase(e);
        released.insert(e);
    }
    // Pads that are rumbling now, with their magnitudes.
    std::map<uint32_t, std::pair<uint16_t, uint16_t>> rumbling() const {
        std::map<uint32_t, std::pair<uint16_t, uint16_t>> r;
        for (const auto e : playing) {
            const auto& [p, s, w] = created.at(e);
            // One entry per pad: if two effects played on the same pad, the one with the higher id
            // would show.
            r[p] = {s, w};
        }
        return r;
    }
};

struct Pads : ::testing::Test {
    // SetUp() hands ownership to the GamepadIo. This pointer remains for scripting and is valid as
    // long as pads lives.
    FakeBackend* fake = new FakeBackend;
    // Shared with the device layer, so tests can read the entries and switch pads on and off from
    // outside.
    std::shared_ptr<io::Registry> registry = std::make_shared<io::Registry>();
    std::unique_ptr<io::GamepadIo> pads;

    void SetUp() override {
        fake->padInfo[10] = {true, "Pad A", true};
        pads = std::make_unique<io::GamepadIo>(std::unique_ptr<io::Backend>(fake), registry);
        // Pad 10 was there before the layer existed, so it is registered by this call and not by a
        // Connected event.
        pads->connect_present();
    }
    // Queues the whole script and polls once; that single poll works through all the queued events
    // and returns the messages they gave.
    std::vector<io::Out> feed(std::vector<BackendEvent> evs) {
        for (auto& e : evs) fake->events.push_back(e);
        return pads->poll(0ms);
    }
    // Changes only what the library reports. The layer learns of the pad when a Connected event is
    // fed.
    void plug(uint32_t id, const std::string& name, bool ff = true) {
        fake->padInfo[id] = {true, name, ff};
    }
    std::vector<std::string> names() {
        std::vector<std::string> n;
        for (const auto& e : registry->entries) n.push_back(e.name);
        return n;
    }
};

// std::get throws if the message is of the other kind, so a wrong kind fails the test.
const io::Out::Button& button(const io::Out& o) { return std::get<io::Out::Button>(o.value); }
const io::Out::Axis& axis(const io::Out& o) { return std::get<io::Out::Axis>(o.value); }

// The defaults suit events on pad 10 that have no control or value.
BackendEvent ev(Kind k, int control = -1, float v = 0.0f, uint32_t pad = 10) {
    return {pad, k, control, v};
}

}  // namespace

TEST_F(Pads, NamesAreSafeAndUniqueAmongConnectedPads) {
    EXPECT_EQ(names(), (std::vector<std::string>{"pad_a"}));
    plug(11, "PAD:A");  // the same safe form
    plug(12, "pad a");
    auto out = feed({ev(Kind::Connected, -1, 0, 11), ev(Kind::Connected, -1, 0, 12),
                     ev(Kind::Connected, -1, 0, 11)});
    EXPECT_EQ(out.size(), 2u);  // the repeated connect of 11 changes nothing
    // All three names reduce to "pad_a", so later pads get _2 and _3 in the order they connected.
    EXPECT_EQ(names(), (std::vector<std::string>{"pad_a", "pad_a_2", "pad_a_3"}));

    // The plain name is free again once its holder has gone.
    feed({ev(Kind::Disconnected, -1, 0, 10)});
    plug(13, "Pad#A");
    feed({ev(Kind::Connected, -1, 0, 13)});
    // Pads already connected keep their suffixes; the newcomer takes the freed plain name and goes
    // to the end.
    EXPECT_EQ(names(), (std::vector<std::string>{"pad_a_2", "pad_a_3", "pad_a"}));
    // Events of a pad that is gone are skipped.
    EXPECT_TRUE(feed({ev(Kind::ButtonPressed, 0, 0, 10)}).empty());
}

// The library reports one press as two events. Whichever comes first changes the state, and the
// second finds nothing left to change, so it gives no message.
TEST_F(Pads, DigitalPressYieldsOneMessageWhicheverEventComesFirst) {
    for (const bool pressedFirst : {true, false}) {
        std::vector<BackendEvent> press = {ev(Kind::ButtonPressed, 0), ev(Kind::ButtonChanged, 0, 1.0f)};
        std::vector<BackendEvent> release = {ev(Kind::ButtonReleased, 0), ev(Kind::ButtonChanged, 0, 0.0f)};
        // The second round feeds the same pairs in reverse order and expects identical messages.
        if (!pressedFirst) {
            std::swap(press[0], press[1]);
            std::swap(release[0], release[1]);
        }
        auto out = feed(press);
        ASSERT_EQ(out.size(), 1u) << pressedFirst;
        EXPECT_EQ(button(out[0]).device, "pad_a");
        EXPECT_EQ(button(out[0]).control, "south");
        EXPECT_TRUE(button(out[0]).pressed);
        EXPECT_EQ(button(out[0]).value, 1.0f);
        out = feed(release);
        ASSERT_EQ(out.size(), 1u) << pressedFirst;
        EXPECT_FALSE(button(out[0]).pressed);
        EXPECT_EQ(button(out[0]).value, 0.0f);
    }
}

TEST_F(Pads, AnalogButtonFollowsHysteresisAndQuantisation) {
    struct Step {
        float in;
        bool emits;
        bool pressed;
        int steps;  // of 127
    };
    // A released button becomes pressed at 0.6, and a pressed one is released at 0.3; between the
    // two the earlier state stands, so 0.5 is not yet a press but 0.4 after 0.9 still is. Levels
    // are rounded to 127 steps: 0.5 * 127 = 63.5 gives 64. 0.25 and 0.251 both give 32, so the
    // second sends nothing. 2.0 is cut to full scale and NaN is ignored.
    const Step table[] = {
        {0.5f, true, false, 64},   {0.65f, true, true, 83}, {0.9f, true, true, 114},
        {0.4f, true, true, 51},    {0.25f, true, false, 32}, {0.251f, false, false, 32},
        {0.6f, true, true, 76},    {0.3f, true, false, 38},  {2.0f, true, true, 127},
        {NAN, false, false, 0},
    };
    // The rows depend on each other: the pad keeps its state from one to the next, so their order
    // matters.
    for (const auto& s : table) {
        const auto out = feed({ev(Kind::ButtonChanged, 6, s.in)});
        ASSERT_EQ(out.size(), s.emits ? 1u : 0u) << s.in;
        if (!s.emits) continue;
        EXPECT_EQ(button(out[0]).control, "left_trigger");
        EXPECT_EQ(button(out[0]).pressed, s.pressed) << s.in;
        // Compared exactly, so the level must be the step divided by 127 in double and then
        // narrowed to float.
        EXPECT_EQ(button(out[0]).value, float(s.steps / 127.0)) << s.in;
    }
    // Released by the library below full scale: the level stays.
    feed({ev(Kind::ButtonChanged, 7, 0.9f), ev(Kind::ButtonChanged, 7, 0.4f)});
    // The button stands at 0.4, still pressed through the hysteresis. The release changes only the
    // pressed state and keeps the level of 51 steps, as 0.4 * 127 = 50.8.
    const auto out = feed({ev(Kind::ButtonReleased, 7)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(button(out[0]).pressed);
    EXPECT_EQ(button(out[0]).value, float(51 / 127.0));
}

TEST_F(Pads, AxisDeadZoneRescaleAndQuantisation) {
    struct Step {
        float in;
        bool emits;
        int steps;
    };
    // Values below 0.08 count as 0, and the rest is stretched over the full range: (0.5 - 0.08) /
    // 0.92 * 127 is about 57.98, so -0.5 gives -58. -0.5001 rounds to the same step and stays
    // silent. 7.0 is cut to 1.0, where the axis already is, and infinity is dropped instead of
    // being cut.
    const Step table[] = {
        {0.05f, false, 0}, {0.079f, false, 0}, {-0.5f, true, -58}, {-0.5001f, false, -58},
        {1.0f, true, 127}, {7.0f, false, 127}, {0.08f, true, 0},   {INFINITY, false, 0},
    };
    // As with the buttons, each row starts from the state the one before it left.
    for (const auto& s : table) {
        const auto out = feed({ev(Kind::AxisChanged, 1, s.in)});
        ASSERT_EQ(out.size(), s.emits ? 1u : 0u) << s.in;
        if (!s.emits) continue;
        EXPECT_EQ(axis(out[0]).control, "left_y");
        EXPECT_EQ(axis(out[0]).value, float(s.steps / 127.0)) << s.in;
    }
    // Controls without an index, and repeats and drops, are skipped.
    EXPECT_TRUE(feed({ev(Kind::AxisChanged, -1, 0.9f), ev(Kind::ButtonPressed, -1),
                      ev(Kind::ButtonRepeated, 0), ev(Kind::Dropped)})
                    .empty());
}

TEST_F(Pads, DisabledPadKeepsStateWithoutMessages) {
    {
        // The caller holds the registry's mutex around set_enabled(), and the block gives it up
        // before the next events are fed.
        std::lock_guard<std::mutex> lock(registry->mutex);
        // The result says whether anything changed, so a repeat and an unknown name both give
        // false.
        EXPECT_FALSE(registry->set_enabled("pad_a", true));  // already on
        EXPECT_TRUE(registry->set_enabled("pad_a", false));
        EXPECT_FALSE(registry->set_enabled("nobody", true));
    }
    EXPECT_TRUE(feed({ev(Kind::AxisChanged, 0, 0.5f), ev(Kind::ButtonPressed, 3)}).empty());
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        EXPECT_TRUE(registry->set_enabled("pad_a", true));
    }
    // The same values again: nothing is replayed; only later changes count.
    EXPECT_TRUE(feed({ev(Kind::AxisChanged, 0, 0.5f), ev(Kind::ButtonPressed, 3)}).empty());
    // The press made while the pad was off was still recorded, so this release is a change and is
    // sent.
    const auto out = feed({ev(Kind::ButtonReleased, 3)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(button(out[0]).control, "north");

    // "*" sets every pad and the default for pads that come later.
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        EXPECT_TRUE(registry->set_enabled("*", false));
        EXPECT_FALSE(registry->set_enabled("*", false));
    }
    plug(11, "Late");
    feed({ev(Kind::Connected, -1, 0, 11)});
    // The newest entry is the last one, and it has taken over the default set by "*".
    EXPECT_FALSE(registry->entries.back().enabled);
    EXPECT_TRUE(feed({ev(Kind::ButtonPressed, 0, 0, 11)}).empty());
}

TEST_F(Pads, RumbleSlotsFollowDeadlinesStopsAndDisconnects) {
    // Pad 11 has no force feedback, so it never shows among the rumbling pads below.
    plug(11, "No Motor", false);
    plug(12, "Pad B");
    feed({ev(Kind::Connected, -1, 0, 11), ev(Kind::Connected, -1, 0, 12)});

    // Levels are clamped to 0..1 by the command side; NaN rumbles at zero.
    pads->rumble("*", 1.0f, NAN, 0);
    EXPECT_EQ(fake->rumbling(), (std::map<uint32_t, std::pair<uint16_t, uint16_t>>{
                                    {10, {65535, 0}}, {12, {65535, 0}}}));
    // A new rumble on one pad replaces its old one; the other keeps going.
    const auto before = std::chrono::steady_clock::now();
    pads->rumble("pad_b", 0.5f, 0.25f, 30);
    // Scaling to 65535 cuts the fraction off: 0.5 gives 32767.5, stored as 32767, and 0.25 gives
    // 16383.75, stored as 16383.
    EXPECT_EQ(fake->rumbling(), (std::map<uint32_t, std::pair<uint16_t, uint16_t>>{
                                    {10, {65535, 0}}, {12, {32767, 16383}}}));
    // Before its 30 ms have passed, and after.
    pads->expire_rumble(before + 29ms);
    EXPECT_EQ(fake->rumbling().size(), 2u);
    // Times are passed in, so nothing sleeps. "before" was read ahead of the rumble and this time
    // after it, so 29 ms and 31 ms fall on either side of the 30 ms deadline however slowly the
    // test runs.
    pads->expire_rumble(std::chrono::steady_clock::now() + 31ms);
    EXPECT_EQ(fake->rumbling().count(12), 0u);
    EXPECT_EQ(fake->rumbling().count(10), 1u);  // duration 0: until stopped

    // An unknown name stops nothing.
    pads->rumble_stop("nobody");
    EXPECT_EQ(fake->rumbling().count(10), 1u);
    pads->rumble_stop("pad_a");
    EXPECT_TRUE(fake->rumbling().empty());

    // A rumbling pad that disconnects loses its slot; reconnecting does not resume it.
    pads->rumble("pad_b", 1.0f, 1.0f, 0);
    // The fake still reports pad 12 as connected, so it is the event alone that ends the rumble.
    feed({ev(Kind::Disconnected, -1, 0, 12)});
    EXPECT_TRUE(fake->rumbling().empty());
    // The fake would accept a new effect for this pad, so an empty result shows that none was
    // started.
    feed({ev(Kind::Connected, -1, 0, 12)});
    pads->expire_rumble();
    EXPECT_TRUE(fake->rumbling().empty());
}

TEST(GamepadSchema, ReadersAndWireForms) {
    using corvantine_osc::osc::OscArg;
    const std::vector<OscArg> args = {OscArg::Int(-3),        OscArg::Long(0x100000005LL),
                                      OscArg::Float(-2.9f),   OscArg::Double(1e12),
                                      OscArg::Double(NAN),    OscArg::Symbol("pad"),
                                      OscArg::Bool(true)};
    struct Case {
        size_t at;
        std::optional<int32_t> i;
        std::optional<double> f;
    };
    // As integers, a 64-bit value keeps its low 32 bits (0x100000005 gives 5), floating values
    // lose their fraction (-2.9 gives -2), 1e12 stops at the largest int32 and NaN gives 0.
    // Symbols and booleans are no numbers, and index 7 lies past the seven arguments; both give
    // nothing.
    const Case table[] = {
        {0, -3, -3.0}, {1, 5, 4294967301.0}, {2, -2, double(-2.9f)}, {3, 2147483647, 1e12},
        {4, 0, std::nullopt /* NaN, checked below */}, {5, std::nullopt, std::nullopt},
        {6, std::nullopt, std::nullopt}, {7, std::nullopt, std::nullopt},
    };
    for (const auto& c : table) {
        EXPECT_EQ(schema::i_at(args, c.at), c.i) << c.at;
        // NaN is unequal to itself, so this row needs the separate check below.
        if (c.at != 4) {
            EXPECT_EQ(schema::f_at(args, c.at), c.f) << c.at;
        }
    }
    EXPECT_TRUE(std::isnan(*schema::f_at(args, 4)));
    EXPECT_EQ(schema::s_at(args, 5), "pad");
    EXPECT_EQ(schema::s_at(args, 0), std::nullopt);

    // Controls beyond the tables get the prefix and their index.
    EXPECT_EQ(button(io::Out::from_pad_event("p", {state::PadEvent::Kind::Button, true, 40, 1.0f})).control,
              "button_40");
    EXPECT_EQ(axis(io::Out::from_pad_event("p", {state::PadEvent::Kind::Axis, false, 6, 0.0f})).control,
              "axis_6");
    state::PadState st;
    // Button indexes run from 0 to 63, and 64 is refused.
    EXPECT_FALSE(st.set_button(64, 1.0f, true));
    EXPECT_TRUE(st.set_button(63, 1.0f, true));
}

}  // namespace cv_gamepad_io_test
