// The MIDI service's commands and port rules over a fake sequencer.
#include "cv_midi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "midi_service.h"
#include "osc_codec.h"

using namespace std::chrono_literals;
using corvantine_midi::seq::Addr;
using corvantine_midi::seq::Announce;
using corvantine_midi::seq::ListedPort;
using corvantine_midi::watcher::Clock;
using corvantine_osc::osc::OscArg;
using Bytes = std::vector<uint8_t>;

namespace cv_midi_test {

namespace {

// Bounds the waits for an event, so that a fault fails the test instead of
// hanging it; passing never depends on it.
constexpr auto kHangGuard = 60s;

// Time that moves only when the test moves it. It sees every wait of the
// coalescer, so that a test can wait for it to be blocked with nothing left
// to do until a given time.
class ManualClock final : public Clock {
public:
    // Takes the clock's mutex, which is not recursive, so code already holding it reads mNow
    // directly.
    time_point now() override {
        std::lock_guard<std::mutex> l(mMutex);
        return mNow;
    }

    // Entered with the caller's lock held, and returned from in the same state: true once ready()
    // holds, false once the deadline is reached. ready() is asked first, so something that arrives
    // exactly at the deadline still counts.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& ready) override {
        for (;;) {
            if (ready()) return true;
            // Lives on this stack frame while the list holds a pointer to it, so it must be off
            // the list before the round ends.
            Waiter w{lock.mutex(), &cv, &ready, deadline, {}, 0};
            {
                std::lock_guard<std::mutex> l(mMutex);
                // The time is checked under the same lock that adds the waiter. An advance()
                // therefore either comes before this check and is seen by it, or comes after and
                // finds the waiter listed.
                if (mNow >= deadline) return false;
                w.seen = mNow;
                // Each entry on the list gets a new number, even when the same thread waits again
                // at the same stack address.
                w.generation = ++mGeneration;
                mWaiters.push_back(&w);
            }
            // Wakes blockedUntil(), which looks for new entries.
            mChanged.notify_all();
            // The waiter's mutex is held from the check above into this
            // wait, and advance() takes it to notify: no wake is lost.
            cv.wait(lock);
            // Taken while the waiter's own mutex is held: the order is the waiter's mutex first,
            // then the clock's. After any wake, a spurious one included, the entry goes and the
            // loop checks everything anew.
            std::lock_guard<std::mutex> l(mMutex);
            mWaiters.erase(std::find(mWaiters.begin(), mWaiters.end(), &w));
        }
    }

    void advance(std::chrono::nanoseconds d) {
        // The addresses are copied out because a Waiter may be gone as soon as the clock's mutex
        // is released.
        std::vector<std::pair<std::mutex*, std::condition_variable*>> wake;
        {
            std::lock_guard<std::mutex> l(mMutex);
            mNow += d;
            for (const Waiter* w : mWaiters) wake.emplace_back(w->mutex, w->cv);
        }
        // The clock's mutex has been released by now. Taking a waiter's mutex while holding it
        // would reverse the order used in wait_until() and could deadlock.
        for (const auto& [m, cv] : wake) {
            std::lock_guard<std::mutex> l(*m);
            cv->notify_all();
        }
    }

    // True once a wait until deadline (max: an untimed one) is blocked, has
    // seen the clock's present time, and has nothing to take.
    bool blockedUntil(time_point deadline) {
        // Read before the lock below, since now() takes the same mutex.
        const time_point at = now();
        std::unique_lock<std::mutex> l(mMutex);
        // Entries are numbered from 1, so 0 lets the first pass look at waiters that were listed
        // before this call.
        uint64_t looked = 0;
        for (;;) {
            // Sleeps until a waiter has been listed since the last look; if none appears in the
            // guard time, the answer is false.
            if (!mChanged.wait_for(l, kHangGuard, [&] { return mGeneration != looked; })) return false;
            looked = mGeneration;
            // A waiter that last saw an earlier time has not yet reacted to the latest advance(),
            // so it does not count.
            const auto it = std::find_if(mWaiters.begin(), mWaiters.end(),
                                         [&](const Waiter* w) { return w->deadline == deadline && w->seen >= at; });
            if (it == mWaiters.end()) continue;
            std::mutex* const theirs = (*it)->mutex;
            // Copied while the entry is known to exist; after the unlock the pointer may no longer
            // be followed.
            const uint64_t generation = (*it)->generation;
            l.unlock();
            // In the waiter's lock order: its mutex, then the clock's. A
            // waiter still listed while its mutex is held here is inside
            // its wait, and its condition cannot change under us.
            std::lock_guard<std::mutex> held(*theirs);
            l.lock();
            // The waiter may have woken between the unlock and here. Searching by number cannot
            // mistake a later wait for the one found before.
            const auto still = std::find_if(mWaiters.begin(), mWaiters.end(),
                                            [&](const Waiter* w) { return w->generation == generation; });
            // If the entry has gone or its condition already holds, the loop goes on to wait for
            // the next one listed.
            if (still != mWaiters.end() && !(*(*still)->ready)()) return true;
        }
    }

private:
    // One blocked wait. seen is the clock's time when it was listed, and ready points to the
    // caller's condition, which may be called only with mutex held.
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        const std::function<bool()>* ready;
        time_point deadline;
        time_point seen;
        uint64_t generation;
    };
    std::mutex mMutex;
    std::condition_variable mChanged;
    time_point mNow = time_point{} + 1h;
    uint64_t mGeneration = 0;
    std::vector<const Waiter*> mWaiters;
};

// What the fake sequencer offers and what the service did to it.
struct FakeWorld {
    std::mutex m;
    // Signalled at each listing of inputs and each idle poll, the two events the announcement test
    // waits for.
    std::condition_variable changed;
    // Counts polls that found no announcement, which shows that the announce thread has read the
    // script to its end.
    int idlePolls = 0;
    std::vector<ListedPort> ins, outs;
    bool noSequencer = false;
    bool encoderFails = false;
    // Each rescan lists the inputs once, so this also counts rescans.
    int inputListings = 0;
    // The ports the service has open at the moment, by wire name.
    std::map<std::string, Addr> inPorts, outPorts;
    std::vector<std::pair<std::string, Bytes>> sent;
    // Kept from open_input(), so a test can deliver input bytes as the sequencer would.
    corvantine_midi::seq::InputHandler handler;
    std::deque<Announce::Next> announces;
};

struct FakeLister : corvantine_midi::seq::Lister {
    FakeWorld& w;
    explicit FakeLister(FakeWorld& world) : w(world) {}
    std::vector<ListedPort> inputs() override {
        // The service may list ports from a thread of its own while the test edits them, so both
        // sides take the mutex.
        std::lock_guard<std::mutex> l(w.m);
        ++w.inputListings;
        w.changed.notify_all();
        return w.ins;
    }
    std::vector<ListedPort> outputs() override {
        std::lock_guard<std::mutex> l(w.m);
        return w.outs;
    }
};

struct FakeInput : corvantine_midi::seq::Input {
    FakeWorld& w;
    explicit FakeInput(FakeWorld& world) : w(world) {}
    bool add_port(const std::string& key, const std::string&, const char* name, Addr src) override {
        EXPECT_STREQ(name, "corvantine-midi-in");
        std::lock_guard<std::mutex> l(w.m);
        w.inPorts[key] = src;
        return true;
    }
    void remove_port(const std::string& key) override {
        std::lock_guard<std::mutex> l(w.m);
        w.inPorts.erase(key);
    }
};

struct FakeOutput : corvantine_midi::seq::Output {
    FakeWorld& w;
    explicit FakeOutput(FakeWorld& world) : w(world) {}
    bool add_port(const std::string& key, Addr dest) override {
        std::lock_guard<std::mutex> l(w.m);
        w.outPorts[key] = dest;
        return true;
    }
    void remove_port(const std::string& key) override {
        std::lock_guard<std::mutex> l(w.m);
        w.outPorts.erase(key);
    }
    void send(const std::string& key, const uint8_t* b, size_t n) override {
        std::lock_guard<std::mutex> l(w.m);
        // Bytes for a port that is not open are dropped, so takeSent() shows only what reached an
        // open one.
        if (w.outPorts.count(key)) w.sent.emplace_back(key, Bytes(b, b + n));
    }
    bool has(const std::string& key) const override {
        std::lock_guard<std::mutex> l(w.m);
        return w.outPorts.count(key) != 0;
    }
    std::vector<std::string> labels() const override {
        std::lock_guard<std::mutex> l(w.m);
        std::vector<std::string> k;
        for (const auto& e : w.outPorts) k.push_back(e.first);
        return k;
    }
};

struct FakeAnnounce : Announce {
    FakeWorld& w;
    explicit FakeAnnounce(FakeWorld& world) : w(world) {}
    Next next() override {
        std::lock_guard<std::mutex> l(w.m);
        // Returns Idle at once instead of blocking. The count goes up only when the script is
        // empty, which announce() in the last test relies on.
        if (w.announces.empty()) {
            ++w.idlePolls;
            w.changed.notify_all();
            return Idle;
        }
        const Next n = w.announces.front();
        w.announces.pop_front();
        return n;
    }
};

struct FakeSequencer : corvantine_midi::seq::Sequencer {
    FakeWorld& w;
    explicit FakeSequencer(FakeWorld& world) : w(world) {}
    std::unique_ptr<corvantine_midi::seq::Lister> open_lister(const std::string&) override {
        // Read without the mutex, so tests set this before they create the service.
        if (w.noSequencer) return nullptr;
        return std::make_unique<FakeLister>(w);
    }
    std::unique_ptr<corvantine_midi::seq::Input> open_input(const std::string&,
                                                            corvantine_midi::seq::InputHandler h) override {
        if (w.noSequencer) return nullptr;
        w.handler = std::move(h);
        return std::make_unique<FakeInput>(w);
    }
    std::unique_ptr<corvantine_midi::seq::Output> open_output(const std::string&, bool* fatal) override {
        *fatal = w.encoderFails;
        // The two failures differ for the caller: with no sequencer the service still comes up
        // with empty lists, while the fatal flag makes its creation fail.
        if (w.noSequencer || w.encoderFails) return nullptr;
        return std::make_unique<FakeOutput>(w);
    }
    std::unique_ptr<Announce> open_announce() override {
        if (w.noSequencer) return nullptr;
        return std::make_unique<FakeAnnounce>(w);
    }
};

// Kind 0 is a message for all clients, such as "/midi/ports"; kind 1 answers the one who asked,
// such as "/midi/ports.reply".
struct Emitted {
    int kind;
    Bytes osc;
};

struct Service : ::testing::Test {
    ManualClock manualClock;  // outlives the service, which TearDown ends
    FakeWorld world;
    FakeSequencer seq{world};
    // Rescans may emit from another thread, so the list has a lock of its own.
    std::mutex emitMutex;
    std::vector<Emitted> emitted;
    CvMidi* midi = nullptr;

    static void onEmit(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len) {
        auto* self = static_cast<Service*>(ctx);
        std::lock_guard<std::mutex> l(self->emitMutex);
        // Copies the packet, so the list does not depend on the sender's memory after the
        // callback.
        self->emitted.push_back({kind, Bytes(osc, osc + len)});
    }
    // Ports added before this call are found by the service's first listing. The assertion leaves
    // only this helper, not the test that called it.
    void start() {
        midi = corvantine_midi::create_service(seq, this, onEmit, nullptr, nullptr, "Test App");
        ASSERT_NE(midi, nullptr);
    }
    // Ends the service while the fakes it refers to still exist. A null handle, as after a failed
    // creation, is accepted.
    void TearDown() override { cv_midi_destroy(midi); }

    // Takes no lock: once the service runs, the caller must hold world.m.
    void addIn(int client, const std::string& raw) { world.ins.push_back({{client, 0}, raw}); }
    void addOut(int client, const std::string& raw) { world.outs.push_back({{client, 0}, raw}); }
    // Goes through the public entry point with encoded bytes, as a client's message would. The
    // command has been carried out when this returns, so tests read its effects straight away.
    void cmd(const std::string& address, const std::vector<OscArg>& args) {
        const Bytes b = corvantine_osc::osc::encode(address, args);
        cv_midi_handle_osc(midi, b.data(), uint32_t(b.size()));
    }
    std::vector<Emitted> take() {
        std::lock_guard<std::mutex> l(emitMutex);
        // Hands over what has come so far and leaves the list empty, so each check covers only the
        // steps since the last one.
        return std::exchange(emitted, {});
    }
    std::vector<Bytes> takeSent() {
        std::lock_guard<std::mutex> l(world.m);
        std::vector<Bytes> out;
        for (auto& s : world.sent) out.push_back(s.second);
        world.sent.clear();
        return out;
    }
    // "/midi/ports" or ".reply" with (name, enabled) rows.
    static Bytes ports(const char* address, const std::vector<std::pair<std::string, int>>& in,
                       const std::vector<std::pair<std::string, int>>& out) {
        // Layout: the number of inputs, a name and flag for each, then the same for outputs. One
        // enabled input "a" and no outputs give 1, "a", 1, 0.
        std::vector<OscArg> a{OscArg::Int(int(in.size()))};
        for (const auto& [n, e] : in) a.insert(a.end(), {OscArg::String(n), OscArg::Int(e)});
        a.push_back(OscArg::Int(int(out.size())));
        for (const auto& [n, e] : out) a.insert(a.end(), {OscArg::String(n), OscArg::Int(e)});
        return corvantine_osc::osc::encode(address, a);
    }
};

OscArg S(const char* s) { return OscArg::String(s); }
OscArg I(int v) { return OscArg::Int(v); }

// Left out are ports of the client named at creation, "Test App", and of the hotswap client. Wire
// names are in lower case with spaces and colons turned into underscores; the hyphen stays.
TEST_F(Service, ListsForeignPortsUnderWireNamesAndLeavesOwnPortsOut) {
    addIn(14, "Midi Through:Midi Through Port-0 14:0");
    addIn(128, "Test App:corvantine-midi-out 128:0");
    addOut(14, "Midi Through:Midi Through Port-0 14:0");
    addOut(129, "Test App:corvantine-midi-in 129:1");
    addOut(130, "corvantine-midi-hotswap:hotswap 130:0");
    start();
    // Two addresses for the same request, each answered with the same reply.
    cmd("/midi/ports/get", {});
    cmd("/midi/ports/list", {});
    const Bytes want = ports("/midi/ports.reply", {{"midi_through_midi_through_port-0_14_0", 0}},
                             {{"midi_through_midi_through_port-0_14_0", 0}});
    const auto got = take();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) {
        EXPECT_EQ(e.kind, 1);
        EXPECT_EQ(e.osc, want);
    }
    cv_midi_emit_ports(midi);
    ASSERT_EQ(take().size(), 1u);
}

TEST_F(Service, WithoutASequencerTheListsAreEmptyAndCommandsDoNothing) {
    world.noSequencer = true;
    start();
    cmd("/midi/ports/get", {});
    cmd("/midi/out/note_on", {S("*"), I(1), I(60), I(100)});
    cmd("/midi/in/enable", {S("*"), I(1)});
    const auto got = take();
    // One reply to the query and one broadcast from the enable. A note sent to "*" with no outputs
    // is not answered.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, 1);
    EXPECT_EQ(got[0].osc, ports("/midi/ports.reply", {}, {}));
    EXPECT_EQ(got[1].kind, 0);
    EXPECT_EQ(got[1].osc, ports("/midi/ports", {}, {}));
}

TEST_F(Service, AnEncoderThatCannotBeMadeFailsCreation) {
    world.encoderFails = true;
    EXPECT_EQ(corvantine_midi::create_service(seq, this, onEmit, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Service, NullHandleIsANoOp) {
    const Bytes b = corvantine_osc::osc::encode("/midi/ports/get", {});
    cv_midi_handle_osc(nullptr, b.data(), uint32_t(b.size()));
    cv_midi_emit_ports(nullptr);
    cv_midi_refresh(nullptr);
    cv_midi_destroy(nullptr);
}

TEST_F(Service, SendsEncodedMessagesToEnabledOutputs) {
    addOut(20, "VirMIDI 1-0:VirMIDI 1-0 20:0");
    addOut(21, "VirMIDI 1-1:VirMIDI 1-1 21:0");
    start();
    const std::string a = "virmidi_1-0_virmidi_1-0_20_0";
    cmd("/midi/out/enable", {S(a.c_str()), I(1)});
    // Only the named output is switched on; the second stays off and serves the refused clock tick
    // below.
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {}, {{a, 1}, {"virmidi_1-1_virmidi_1-1_21_0", 0}}));

    struct Case {
        const char* address;
        std::vector<OscArg> args;
        std::vector<Bytes> sent;
    };
    const OscArg P = S(a.c_str());
    std::vector<Bytes> allChannels;
    // Channel 0 stands for all sixteen, status bytes 0x90 to 0x9F, each with note 60 (0x3C) and
    // velocity 100 (0x64).
    for (uint8_t ch = 0; ch < 16; ++ch) allChannels.push_back({uint8_t(0x90 | ch), 0x3C, 0x64});
    // Channels count from 1, so 1 gives a low nibble of 0. 0, -1 and 256 reach all channels, while
    // 17 is cut to 16 (0xCF). Pitch bend is held to 14 bits: 20000 becomes 16383, sent as 7F 7F,
    // and -5 becomes 0. Other values keep their low byte: 300 gives 0x2C and 400 gives 0x90.
    // Missing or mistyped arguments send nothing, except that raw skips what is not a number.
    const Case cases[] = {
        {"/midi/out/note_on", {P, I(0), I(60), I(100)}, allChannels},
        {"/midi/out/note_on", {P, I(-1), I(60), I(100)}, allChannels},
        {"/midi/out/note_on", {P, I(256), I(60), I(100)}, allChannels},
        {"/midi/out/control_change", {P, OscArg::Float(1.9f), OscArg::Double(7.0), I(127)}, {{0xB0, 7, 0x7F}}},
        {"/midi/out/note_off", {P, OscArg::Long(0x100000002LL), I(60), I(0)}, {{0x81, 0x3C, 0}}},
        {"/midi/out/pitch_bend", {P, I(1), I(20000)}, {{0xE0, 0x7F, 0x7F}}},
        {"/midi/out/pitch_bend", {P, I(1), I(-5)}, {{0xE0, 0, 0}}},
        {"/midi/out/program_change", {P, I(17), I(5)}, {{0xCF, 5}}},
        {"/midi/out/channel_pressure", {P, I(2), I(300)}, {{0xD1, 0x2C}}},
        {"/midi/out/poly_pressure", {P, I(1), I(60), I(9)}, {{0xA0, 0x3C, 9}}},
        {"/midi/out/note_on", {P, I(1), I(60)}, {}},
        {"/midi/out/note_on", {I(1), I(1), I(60), I(100)}, {}},
        {"/midi/out/note_on", {P, S("x"), I(60), I(100)}, {}},
        {"/midi/out/raw", {P, I(144), S("x"), OscArg::Float(60.7f), I(100)}, {{0x90, 0x3C, 0x64}}},
        {"/midi/out/raw", {P, I(400)}, {{0x90}}},
        {"/midi/out/sysex", {P, OscArg::Blob({0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7})},
         {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}},
        {"/midi/out/raw", {}, {}},
        {"/midi/out/clock", {P}, {{0xF8}}},
        {"/midi/out/start", {P}, {{0xFA}}},
        {"/midi/out/continue", {P}, {{0xFB}}},
        {"/midi/out/stop", {P}, {{0xFC}}},
        {"/midi/clock/tick", {P}, {{0xF8}}},
        {"/midi/clock/tick", {S("*")}, {{0xF8}}},
        {"/midi/clock/tick", {S("virmidi_1-1_virmidi_1-1_21_0")}, {}},
        {"/midi/out/unknown", {P}, {}},
    };
    for (const auto& c : cases) {
        cmd(c.address, c.args);
        EXPECT_EQ(takeSent(), c.sent) << c.address << " with " << c.args.size() << " args";
    }
    // Only the send that went nowhere answered, and said why.
    const auto answered = take();
    // Commands with bad arguments and the unknown address stayed silent.
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].kind, 1);
    EXPECT_EQ(answered[0].osc,
              corvantine_osc::osc::encode("/midi/clock/tick.reply",
                                          {I(0), S("MIDI output port \"virmidi_1-1_virmidi_1-1_21_0\" is not "
                                                   "enabled: send \"/midi/out/enable\" first")}));
    cmd("/midi/out/note_on", {S("nope"), I(1), I(60), I(100)});
    EXPECT_TRUE(takeSent().empty());
    const auto unknown = take();
    ASSERT_EQ(unknown.size(), 1u);
    // An unknown port gets a different reason from one that exists but is off.
    EXPECT_EQ(unknown[0].osc, corvantine_osc::osc::encode("/midi/out/note_on.reply",
                                                          {I(0), S("no MIDI output port \"nope\"")}));
    const Bytes junk{1, 2, 3};
    // Three bytes that form no OSC message; the call only has to return.
    cv_midi_handle_osc(midi, junk.data(), 3);
}

TEST_F(Service, EnableFlagsAreStickyAcrossRescans) {
    addIn(20, "VirMIDI 1-0:VirMIDI 1-0 20:0");
    start();
    const std::string a = "virmidi_1-0_virmidi_1-0_20_0", b = "virmidi_1-1_virmidi_1-1_21_0";

    cmd("/midi/in/enable", {S("*")});  // no flag: nothing, no broadcast
    EXPECT_TRUE(take().empty());
    // Switches on the inputs present now and sets a standing flag for those found later.
    cmd("/midi/in/enable", {S("*"), I(1)});
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {{a, 1}}, {}));
    // The port is opened under its wire name and connected to the address the listing gave, client
    // 20, port 0.
    EXPECT_EQ(world.inPorts.at(a), (Addr{20, 0}));

    // A device plugged in later is enabled by the rescan that follows.
    {
        std::lock_guard<std::mutex> l(world.m);
        addIn(21, "VirMIDI 1-1:VirMIDI 1-1 21:0");
    }
    cv_midi_refresh(midi);
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, 0);
    // The new device comes up enabled, though no command named it.
    EXPECT_EQ(got[0].osc, ports("/midi/ports", {{a, 1}, {b, 1}}, {}));
    cv_midi_refresh(midi);  // unchanged: silent
    EXPECT_TRUE(take().empty());
    cmd("/midi/refresh", {});  // a client's refresh always answers
    EXPECT_EQ(take().size(), 1u);

    // A single disable is undone by the next rescan while the flag stands.
    cmd("/midi/in/enable", {S(a.c_str()), I(0)});
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {{a, 0}, {b, 1}}, {}));
    // The rescan applies the standing flag again and so switches the input back on, which changes
    // the list and causes a broadcast.
    cv_midi_refresh(midi);
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {{a, 1}, {b, 1}}, {}));

    // Unplugging drops the name everywhere, and its port on the shared client.
    {
        std::lock_guard<std::mutex> l(world.m);
        // The first entry is the device at client 20.
        world.ins.erase(world.ins.begin());
    }
    cv_midi_refresh(midi);
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {{b, 1}}, {}));
    EXPECT_EQ(world.inPorts.count(a), 0u);

    // Disabling all clears the flag: a later device stays off.
    cmd("/midi/in/enable", {S("*"), I(0)});
    // Discards the broadcast of the disable, so the check below sees only the one from the rescan.
    take();
    {
        std::lock_guard<std::mutex> l(world.m);
        addIn(22, "VirMIDI 1-2:VirMIDI 1-2 22:0");
    }
    cv_midi_refresh(midi);
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {{b, 0}, {"virmidi_1-2_virmidi_1-2_22_0", 0}}, {}));
    // Disabling closed the remaining port, and the new device never got one.
    EXPECT_TRUE(world.inPorts.empty());
}

TEST_F(Service, OutputsFollowHotPlugAndTheStarSendsToEveryEnabledOne) {
    addOut(20, "A:a 20:0");
    addOut(21, "B:b 21:0");
    start();
    cmd("/midi/out/enable", {S("*"), I(1)});
    take();
    cmd("/midi/out/note_on", {S("*"), I(1), I(60), I(1)});
    // One copy for each of the two enabled outputs.
    EXPECT_EQ(takeSent().size(), 2u);
    {
        std::lock_guard<std::mutex> l(world.m);
        world.outs.pop_back();
    }
    cv_midi_refresh(midi);
    EXPECT_EQ(take().back().osc, ports("/midi/ports", {}, {{"a_a_20_0", 1}}));
    // The rescan also closed the port of the output that went away, besides dropping it from the
    // list.
    EXPECT_EQ(world.outPorts.count("b_b_21_0"), 0u);
    cmd("/midi/out/enable", {S("a_a_20_0"), I(0)});
    // No rescan comes between the disable and this note, so the standing flag has not switched the
    // output on again.
    cmd("/midi/out/note_on", {S("*"), I(1), I(60), I(1)});
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(Service, InputReachesClientsAndClockSyncGatesOnlyTheClockCallbacks) {
    addIn(20, "V:v 20:0");
    // The callback is a plain function pointer, so its lambda cannot capture and the counter has
    // to be static. It is reset because it outlives a single run of the test.
    static std::atomic<int> pulses{0};
    pulses = 0;
    midi = corvantine_midi::create_service(
        seq, this, onEmit, [](void*, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint64_t) { ++pulses; },
        nullptr, nullptr);
    ASSERT_NE(midi, nullptr);
    const Bytes clock{0xF8}, note{0x90, 60, 100};
    world.handler("v_v_20_0", "V:v 20:0", 5, clock.data(), 1);
    // Stops clock callbacks for this one port. It had been passing them without any command, as
    // the first pulse shows.
    cmd("/midi/clock/sync", {S("v_v_20_0"), I(0)});
    world.handler("v_v_20_0", "V:v 20:0", 6, clock.data(), 1);
    world.handler("v_v_20_0", "V:v 20:0", 7, note.data(), 3);
    // Only the first clock byte counted: the second came with sync off, and the note is no clock.
    EXPECT_EQ(pulses.load(), 1);
    cmd("/midi/clock/sync", {S("v_v_20_0"), I(1)});
    world.handler("v_v_20_0", "V:v 20:0", 8, clock.data(), 1);
    EXPECT_EQ(pulses.load(), 2);
    const auto got = take();
    // The clock bytes and the sync commands reached no client; the note did, although sync was off
    // when it came. Status 0x90 reads as channel 1.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, 0);
    EXPECT_EQ(got[0].osc, corvantine_osc::osc::encode("/midi/in/note_on", {S("v_v_20_0"), I(1), I(60), I(100)}));
}

TEST_F(Service, AnnouncementBurstsLeadToTwoRescans) {
    ManualClock& clock = manualClock;
    addIn(20, "V:v 20:0");
    // With the manual clock passed in, the coalescer's quiet periods pass only when the test
    // advances time.
    midi = corvantine_midi::create_service(seq, this, onEmit, nullptr, nullptr, "Test App", clock);
    ASSERT_NE(midi, nullptr);
    const auto listings = [&] {
        std::lock_guard<std::mutex> l(world.m);
        return world.inputListings;
    };
    // Waits for at least n listings and then insists on exactly n, so one rescan too many fails as
    // well.
    const auto listed = [&](int n) {
        std::unique_lock<std::mutex> l(world.m);
        return world.changed.wait_for(l, kHangGuard, [&] { return world.inputListings >= n; }) &&
               world.inputListings == n;
    };
    // Hands the announce thread its next announcements and waits until it
    // has read past them.
    const auto announce = [&](std::deque<Announce::Next> next) {
        std::unique_lock<std::mutex> l(world.m);
        world.announces = std::move(next);
        // Read under the same lock that replaces the script, so an idle poll from before cannot be
        // taken for one after the new announcements.
        const int polls = world.idlePolls;
        return world.changed.wait_for(l, kHangGuard, [&] { return world.idlePolls > polls; });
    };
    const Clock::time_point t0 = clock.now();
    // Creating the service has already listed the inputs, so rescans are counted from here.
    const int base = listings();
    {
        // The new input gives the first rescan a change to report.
        std::lock_guard<std::mutex> l(world.m);
        addIn(21, "W:w 21:0");
    }

    // A burst, and one more announcement inside its quiet period, which
    // starts that period again: one rescan 200 ms after the last of them.
    ASSERT_TRUE(announce({Announce::Plugged, Announce::Plugged, Announce::Plugged}));
    // Without this wait, the clock could move before the coalescer had set its deadline, and the
    // deadline would then come out later.
    ASSERT_TRUE(clock.blockedUntil(t0 + 200ms));
    clock.advance(150ms);
    ASSERT_TRUE(announce({Announce::Plugged}));
    // The new announcement came at 150 ms, so the quiet period now ends at 150 + 200 = 350.
    ASSERT_TRUE(clock.blockedUntil(t0 + 350ms));
    clock.advance(199ms);
    // At 349 ms the coalescer has looked at the time and gone back to waiting. Only after this
    // does the unchanged count below prove anything.
    ASSERT_TRUE(clock.blockedUntil(t0 + 350ms));
    EXPECT_EQ(listings(), base);
    clock.advance(1ms);
    ASSERT_TRUE(listed(base + 1));

    // The second rescan 450 ms after the first, and then none, however far
    // the clock runs.
    ASSERT_TRUE(clock.blockedUntil(t0 + 800ms));
    clock.advance(449ms);
    ASSERT_TRUE(clock.blockedUntil(t0 + 800ms));
    EXPECT_EQ(listings(), base + 1);
    clock.advance(1ms);
    ASSERT_TRUE(listed(base + 2));
    clock.advance(24h);
    // A wait without a deadline, entered after the jump, means that nothing more is scheduled.
    ASSERT_TRUE(clock.blockedUntil(Clock::time_point::max()));
    EXPECT_EQ(listings(), base + 2);
    // Only the first rescan changed the lists.
    const auto got = take();
    // The first rescan found the new input; the second saw the same lists and so stayed silent.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].osc, ports("/midi/ports", {{"v_v_20_0", 0}, {"w_w_21_0", 0}}, {}));

    // Changes of names, or announcements of the service's own clients, start none.
    ASSERT_TRUE(announce({Announce::Other, Announce::Other}));
    // Still an untimed wait, so these announcements set no deadline.
    ASSERT_TRUE(clock.blockedUntil(Clock::time_point::max()));
    clock.advance(24h);
    ASSERT_TRUE(clock.blockedUntil(Clock::time_point::max()));
    EXPECT_EQ(listings(), base + 2);

    // The next burst is coalesced the same way.
    const Clock::time_point t1 = clock.now();
    ASSERT_TRUE(announce({Announce::Plugged}));
    ASSERT_TRUE(clock.blockedUntil(t1 + 200ms));
    clock.advance(200ms);
    ASSERT_TRUE(listed(base + 3));
    // 200 + 450 = 650 ms after the new start; the earlier burst leaves nothing behind that would
    // shift these times.
    ASSERT_TRUE(clock.blockedUntil(t1 + 650ms));
    clock.advance(450ms);
    ASSERT_TRUE(listed(base + 4));
    ASSERT_TRUE(clock.blockedUntil(Clock::time_point::max()));
    // Both rescans ran, as the counts show, but the ports had not changed, so nothing was
    // broadcast.
    EXPECT_TRUE(take().empty());
}

}  // namespace

}  // namespace cv_midi_test
