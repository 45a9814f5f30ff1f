// The pure device decisions, case by case from their edge cases.

#include <gtest/gtest.h>

#include "devices/DevicePolicy.h"

namespace td = tavomir::device;

namespace device_policy_test {

namespace {

// Builds a record from the fields the policies look at. Transport 0 stands for a device with no
// wireless or aggregate mark.
DeviceInfo dev(const std::string& type, const std::string& name, int out, int in, uint32_t transport = 0) {
    DeviceInfo d;
    d.typeName = type;
    d.name = name;
    d.maxOutputChannels = out;
    d.maxInputChannels = in;
    d.transportType = transport;
    return d;
}

// The driver is part of each entry because the same device name can appear under two drivers, and
// the tests must tell which one was kept.
std::vector<std::string> names(const std::vector<DeviceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.typeName + ":" + d.name);
    return out;
}

TEST(DeviceRecords, ClassifyTransportAndClutter) {
    const DeviceInfo wired = dev("ALSA", "USB", 2, 2);
    EXPECT_FALSE(wired.isWirelessTransport());
    EXPECT_TRUE(wired.isSuitableForInput());
    EXPECT_TRUE(wired.isSuitableForAggregate());
    // An aggregate may serve as an input, but it must not become a member of another aggregate.
    const DeviceInfo grup = dev("X", "Agg", 2, 2, CoreAudioTransport::fourCC("grup"));
    EXPECT_TRUE(grup.isSuitableForInput());
    EXPECT_FALSE(grup.isSuitableForAggregate());
    // The first character lands in the highest byte: b, l, u and e are 0x62, 0x6C, 0x75 and 0x65.
    EXPECT_EQ(CoreAudioTransport::fourCC("blue"), 0x626C7565u);
    for (uint32_t code : {CoreAudioTransport::fourCC("blue"), CoreAudioTransport::fourCC("blea"),
                          CoreAudioTransport::fourCC("airp"), CoreAudioTransport::fourCC("ccwd")}) {
        const DeviceInfo w = dev("X", "W", 2, 0, code);
        EXPECT_TRUE(w.isWirelessTransport()) << std::hex << code;
        EXPECT_FALSE(w.isSuitableForInput()) << std::hex << code;
        EXPECT_FALSE(w.isSuitableForAggregate()) << std::hex << code;
    }

    // The two flags are the expected answers of isPlatformClutter for the same record, first
    // without PipeWire running and then with it.
    struct Case {
        const char* type;
        const char* name;
        bool withoutPipeWire, withPipeWire;
    };
    // Direct hardware and front outputs become clutter only once PipeWire is there to replace
    // them, while mixing, snooping and surround entries are clutter either way. The driver name is
    // compared with its case, so 'alsa' hides nothing, and a JACK device called 'Surround' stays
    // visible.
    for (const Case& c : {Case{"ALSA", "HDA Intel, Direct hardware device without any conversions", false, true},
                          Case{"ALSA", "Front output / input", false, true},
                          Case{"ALSA", "Direct sample mixing device", true, true},
                          Case{"ALSA", "Direct sample snooping device", true, true},
                          Case{"ALSA", "4.0 Surround output to Front and Rear speakers", true, true},
                          Case{"alsa", "Direct sample mixing device", false, false},
                          Case{"JACK", "Surround", false, false},
                          Case{"ALSA", "USB Audio", false, false}}) {
        const DeviceInfo d = dev(c.type, c.name, 2, 0);
        EXPECT_EQ(d.isPlatformClutter(false), c.withoutPipeWire) << c.type << " " << c.name;
        EXPECT_EQ(d.isPlatformClutter(true), c.withPipeWire) << c.type << " " << c.name;
    }
}

TEST(DeviceNames, DuplicateSuffixesAndResolution) {
    struct Same {
        const char *a, *b;
        bool same;
    };
    // Two names are the same when they are equal or when one is the other plus a space and a
    // number in brackets, in either order. '()', '(2a)' and a missing space do not count as a
    // suffix. '(2)' and '(3)' differ, because neither is the bare form of the other.
    for (const Same& c : {Same{"USB Audio", "USB Audio (2)", true}, Same{"USB Audio (2)", "USB Audio", true},
                          Same{"USB Audio", "USB Audio", true}, Same{"USB Audio", "USB Audio ()", false},
                          Same{"USB Audio", "USB Audio (2a)", false}, Same{"USB Audio", "USB Audio(2)", false},
                          Same{"USB Audio (2)", "USB Audio (3)", false}, Same{"", " (1)", true}})
        EXPECT_EQ(td::sameDeviceName(c.a, c.b), c.same) << "'" << c.a << "' '" << c.b << "'";

    // With no exact name the first suffixed entry is taken. An exact one wins even when it comes
    // later in the list.
    EXPECT_EQ(td::resolveJuceDeviceName("USB Audio", {"USB Audio (2)", "USB Audio (3)"}), "USB Audio (2)");
    EXPECT_EQ(td::resolveJuceDeviceName("USB Audio", {"USB Audio (2)", "USB Audio"}), "USB Audio");
    // Resolution goes one way: a suffixed request does not fall back to the bare name, although
    // sameDeviceName accepts that pair. An unresolved name comes back unchanged, so the caller
    // cannot read success from a non-empty result.
    EXPECT_EQ(td::resolveJuceDeviceName("USB Audio (2)", {"USB Audio"}), "USB Audio (2)");
    EXPECT_EQ(td::resolveJuceDeviceName("", {"USB Audio"}), "");
    // The index form reports the same miss as -1, which makes it the one to use when a miss must
    // be noticed.
    EXPECT_EQ(td::resolvedVisibleIndex("USB Audio (2)", {"USB Audio"}), -1);
    EXPECT_EQ(td::resolvedVisibleIndex("USB Audio", {"Mic", "USB Audio (4)"}), 1);
    // An empty name matches nothing, not even an empty entry.
    EXPECT_EQ(td::resolvedVisibleIndex("", {""}), -1);

    const td::DeviceTable table{{"ALSA", "Out (2)"}, {"JACK", "Out"}, {"ALSA", "Out"}, {"JACK", "Mic"}};
    const td::DeviceLocation exact = td::locateDevice("Out", table);
    EXPECT_TRUE(exact.found);
    EXPECT_EQ(exact.driverName, "JACK");  // exact names win over suffixed ones
    // With suffixed names only, the first row of the table decides, so ALSA comes before JACK.
    const td::DeviceLocation suffixed = td::locateDevice("Out", {{"ALSA", "Out (2)"}, {"JACK", "Out (3)"}});
    EXPECT_EQ(suffixed.driverName + "/" + suffixed.deviceName, "ALSA/Out (2)");
    EXPECT_FALSE(td::locateDevice("Mic (2)", table).found);
    EXPECT_FALSE(td::locateDevice("", table).found);
}

TEST(DeviceNames, FuzzyMatchKeepsTheShortestCandidateWithEveryWord) {
    const std::vector<std::string> c{"ALSA : USB Audio Device", "ALSA : USB Audio", "JACK : system"};
    // Both USB entries contain the two words. 'ALSA : USB Audio' has 16 characters against 23, so
    // it wins as the closest fit.
    EXPECT_EQ(td::fuzzyMatch("alsa usb", c), "ALSA : USB Audio");
    // A query without words gives no match. If it counted as matching everything, the shortest
    // candidate would be picked for an empty request.
    EXPECT_EQ(td::fuzzyMatch("  \t\n ", c), "");
    EXPECT_EQ(td::fuzzyMatch("", c), "");
    // One word that is found is not enough, because 'firewire' appears in no candidate.
    EXPECT_EQ(td::fuzzyMatch("usb firewire", c), "");
    EXPECT_EQ(td::fuzzyMatch("SYSTEM", c), "JACK : system");
    EXPECT_EQ(td::fuzzyMatch("device   audio", c), "ALSA : USB Audio Device");  // any order
    EXPECT_EQ(td::fuzzyMatch("a", {"bA", "Ab", "abc"}), "bA");                // first of the shortest
}

TEST(BootPolicy, HardwareFlagWords) {
    // first and second are the words after the flag, and second is null when the command line ends
    // there. used tells the caller whether the second word was consumed or still has to be parsed.
    struct Case {
        const char* first;
        const char* second;
        const char *out, *in;
        bool used;
    };
    // One word names both directions. Two words are input first and output second, so 'Mic' and
    // 'Headphones' give output 'Headphones'. A second word that is empty or starts with a dash is
    // left alone. On its own '__system__' sets just the output, and '__none__' just switches the
    // input off.
    for (const Case& c : {Case{"Speakers", nullptr, "Speakers", "Speakers", false},
                          Case{"Speakers", "-u", "Speakers", "Speakers", false},
                          Case{"Speakers", "", "Speakers", "Speakers", false},
                          Case{"Mic", "Headphones", "Headphones", "Mic", true},
                          Case{"__system__", nullptr, "__system__", "", false},
                          Case{"__none__", nullptr, "", "__none__", false},
                          Case{"__none__", "Headphones", "Headphones", "__none__", true},
                          Case{"", nullptr, "", "", false}}) {
        const td::HardwareFlagRequest r = td::parseHardwareFlag(c.first, c.second);
        EXPECT_EQ(r.outputDevice, c.out) << c.first;
        EXPECT_EQ(r.inputDevice, c.in) << c.first;
        EXPECT_EQ(r.secondTokenUsed, c.used) << c.first;
    }
}

TEST(BootPolicy, DriverRequests) {
    // The last argument says whether a device was specified, which matters for ASIO further down.
    td::BootDriverChoice c = td::resolveBootDriver("alsa", {"ALSA", "JACK"}, false);
    EXPECT_EQ(c.driver, "ALSA");
    EXPECT_EQ(c.warning, "");
    c = td::resolveBootDriver("JACK", {"ALSA", "JACK", "jack"}, false);  // exact beats case-blind
    EXPECT_EQ(c.driver, "JACK");
    // Two entries differ from the request only by case and neither is exact. The choice would be
    // arbitrary, so it is refused with a warning.
    c = td::resolveBootDriver("alsa", {"ALSA", "Alsa"}, false);
    EXPECT_EQ(c.driver, "");
    EXPECT_EQ(c.warning, "requested audio driver 'alsa' is not available — keeping the platform default. "
                         "Available drivers: [ALSA] [Alsa]");
    // ASIO is refused although it is listed, since without a named device a boot on it would have
    // to probe.
    c = td::resolveBootDriver("ASIO", {"ASIO"}, false);
    EXPECT_EQ(c.driver, "");
    EXPECT_EQ(c.warning, "requested audio driver 'ASIO' has no default device and probing one can hang — keeping "
                         "the platform default until a device is specified");
    c = td::resolveBootDriver("asio", {"ASIO"}, true);
    EXPECT_EQ(c.driver, "ASIO");
    EXPECT_EQ(c.warning, "");
    // No request is not an error: both the driver and the warning stay empty.
    c = td::resolveBootDriver("", {"ALSA"}, true);
    EXPECT_EQ(c.driver + c.warning, "");
}

TEST(BootPolicy, HardwareMatchInputsAndBlockSize) {
    const td::DeviceTable table{{"ALSA", "USB Audio Device"}, {"JACK", "USB Audio Device bridge"}, {"JACK", "system"}};
    // Both drivers list a matching device, and the shorter label, ALSA's, is kept.
    EXPECT_EQ(td::resolveBootHardwareMatch("usb", "", table), "ALSA : USB Audio Device");
    // A driver narrows the search to its own rows, so the longer JACK name is found here.
    EXPECT_EQ(td::resolveBootHardwareMatch("usb", "JACK", table), "JACK : USB Audio Device bridge");
    EXPECT_EQ(td::resolveBootHardwareMatch("usb", "PipeWire", table), "ALSA : USB Audio Device");  // falls back to all
    EXPECT_EQ(td::resolveBootHardwareMatch("", "", table), "");

    const td::DeviceTable inputs{{"ALSA", "Mic"}, {"JACK", "system"}, {"ALSA", "Mic"}};
    // Duplicates and their order are kept, so positions still line up with the driver's own list.
    EXPECT_EQ(td::scopeInputsToDriver(inputs, "ALSA"), (std::vector<std::string>{"Mic", "Mic"}));
    // An empty driver means no filter, whereas the wrong case in the next check matches nothing.
    EXPECT_EQ(td::scopeInputsToDriver(inputs, "").size(), 3u);
    EXPECT_TRUE(td::scopeInputsToDriver(inputs, "alsa").empty());

    // No suitability marks: an explicit, visible request wins, else the default.
    EXPECT_EQ(td::chooseBootInputDevice("__none__", "Mic", {"Mic"}, {}), "Mic");
    // The answer is the visible name, 'USB (2)', not the name that was asked for, so it can be
    // opened as it stands.
    EXPECT_EQ(td::chooseBootInputDevice("USB", "Mic", {"Mic", "USB (2)"}, {}), "USB (2)");
    EXPECT_EQ(td::chooseBootInputDevice("Gone", "Mic", {"USB"}, {}), "Mic");
    EXPECT_EQ(td::chooseBootInputDevice("USB", "Mic", {"Mic", "USB"}, {true}), "USB");  // marks of the wrong length
    // With marks: an unsuitable request falls to a suitable default, else nothing.
    EXPECT_EQ(td::chooseBootInputDevice("USB", "Mic", {"Mic", "USB"}, {true, false}), "Mic");
    EXPECT_EQ(td::chooseBootInputDevice("USB", "Mic", {"Mic", "USB"}, {false, false}), "");
    // Marks belong to the visible names by position: here 'Mic' is unsuitable and 'USB' is
    // suitable.
    EXPECT_EQ(td::chooseBootInputDevice("USB", "Mic", {"Mic", "USB"}, {false, true}), "USB");

    // A hardware size from 32 to 128 is kept, and anything outside becomes 128. So 31 goes to 128
    // and not up to 32, and an unknown size of 0 is treated the same way.
    for (auto [hw, block] : {std::pair{256, 128}, {32, 32}, {0, 128}, {31, 128}, {128, 128}, {64, 64}})
        EXPECT_EQ(td::chooseBlockSize(hw, 128, 32, 128), block) << hw;
}

TEST(SwapPolicy, NameValidationAndDriverScope) {
    // An empty string means that the names are fine. A bare request accepts a suffixed device, but
    // a suffixed request does not accept the bare one.
    EXPECT_EQ(td::validateSwapDeviceNames("USB (2)", "", {"USB"}), "unknown output device: 'USB (2)'");
    EXPECT_EQ(td::validateSwapDeviceNames("USB", "__none__", {"USB (2)"}), "");
    // '__system__' is valid as an output even with no devices listed, but the last check shows
    // that it is no input name.
    EXPECT_EQ(td::validateSwapDeviceNames("__system__", "", {}), "");
    EXPECT_EQ(td::validateSwapDeviceNames("", "__system__", {"USB"}), "unknown input device: '__system__'");

    const td::DeviceTable table{{"ALSA", "Card"}, {"JACK", "system"}};
    // With a driver given only its own rows are searched, and 'system' belongs to JACK.
    td::DeviceSwitchPlan p = td::planDeviceSwitch("ALSA", "system", table);
    EXPECT_FALSE(p.deviceFound);
    // With no current driver all rows are searched, and the hit on JACK then calls for a driver
    // switch.
    p = td::planDeviceSwitch("", "system", table);
    EXPECT_TRUE(p.deviceFound);
    EXPECT_TRUE(p.needsTypeSwitch);
    EXPECT_EQ(p.targetDriver, "JACK");
    p = td::planDeviceSwitch("ALSA", "Card", table);
    EXPECT_TRUE(p.deviceFound);
    EXPECT_FALSE(p.needsTypeSwitch);

    // The user picked devices of the current driver: the recorded intent goes.
    td::SwapScopeDecision d = td::resolveSwapScope(true, "JACK", "ALSA", "Card", "", table);
    EXPECT_TRUE(d.abandonIntent);
    EXPECT_EQ(d.scopedDriver, "ALSA");
    // ALSA does not list 'system', so the pick does not contradict the recorded intent and JACK
    // stays in scope.
    d = td::resolveSwapScope(true, "JACK", "ALSA", "system", "", table);
    EXPECT_FALSE(d.abandonIntent);
    EXPECT_EQ(d.scopedDriver, "JACK");
    // Without a user behind the swap the scope stays on the current driver, whatever intent is
    // recorded.
    d = td::resolveSwapScope(false, "JACK", "ALSA", "Card", "", table);
    EXPECT_EQ(d.scopedDriver, "ALSA");

    // The snapshot carries all the device state that planSwap reads, so a plan can be checked here
    // without a device manager.
    td::SwapSnapshot snap;
    snap.hasDeviceManager = true;
    snap.juceCurrentType = "ALSA";
    snap.intendedDriver = "JACK";
    snap.deviceTable = table;
    td::SwapPlanRequest req;
    req.userInitiated = true;
    req.outputName = "Nowhere";
    // The error names JACK, the intended driver that was searched, and not ALSA, which is current.
    EXPECT_EQ(td::planSwap(req, snap).error, "device 'Nowhere' not available on driver 'JACK'");
    // 'Card' is on the current driver, so the intent for JACK is dropped and nothing crosses over.
    req.outputName = "Card";
    td::SwapPlan plan = td::planSwap(req, snap);
    EXPECT_EQ(plan.error, "");
    EXPECT_TRUE(plan.abandonDriverIntent);
    EXPECT_FALSE(plan.scope.crossDriver);
    req.outputName = "system";
    plan = td::planSwap(req, snap);
    EXPECT_TRUE(plan.scope.crossDriver);
    EXPECT_EQ(plan.scope.targetDriver + "/" + plan.scope.targetDevice, "JACK/system");
    EXPECT_TRUE(plan.isCold);  // a driver change rebuilds
    td::SwapScope scope;
    EXPECT_EQ(td::resolveSwapTarget("x", "", "ALSA", table, scope), "device 'x' not available on driver '(none)'");
    // Listed, but by another driver than the one in scope: the refusal says which, and how to get there.
    EXPECT_EQ(td::resolveSwapTarget("Card", "JACK", "JACK", table, scope),
              "device 'Card' not available on driver 'JACK'; driver 'ALSA' lists it: switch to that driver first "
              "with \"/corvantine/drivers/switch\" \"ALSA\"");
    // Both refusals leave the scope without a driver change, so a failed request cannot start one.
    EXPECT_FALSE(scope.crossDriver);
}

TEST(SwapPolicy, RatesWidthsAndHotOrCold) {
    // 0 means that no rate change is needed. 48000.4 counts as the offered 48000, so small drift
    // does not cause a reopen.
    EXPECT_EQ(td::resolveTargetRate({44100, 48000}, 48000.4), 0);
    // 44100 is 3900 away from 48000 and 96000 is 48000 away, so the nearer one is taken.
    EXPECT_EQ(td::resolveTargetRate({44100, 96000}, 48000), 44100);
    // Both rates are 2000 away. The tie goes to 46000, the lower and first listed.
    EXPECT_EQ(td::resolveTargetRate({46000, 50000}, 48000), 46000);
    // With no offered rates, or no current rate, there is nothing to compare and the rate is left
    // alone.
    EXPECT_EQ(td::resolveTargetRate({}, 48000), 0);
    EXPECT_EQ(td::resolveTargetRate({44100}, 0), 0);

    // The arguments are the rate chosen so far, the rate before wireless, the current rate, and
    // whether the old and the new output are wireless. Only a move from wireless to wired restores
    // the earlier rate.
    EXPECT_EQ(td::resolveWirelessExitRate(0, 48000, 16000, true, false), 48000);
    EXPECT_EQ(td::resolveWirelessExitRate(0, 48000, 16000, true, true), 0);
    // The current rate is within a hertz of the remembered one, so there is nothing to restore.
    EXPECT_EQ(td::resolveWirelessExitRate(0, 48000, 48000.5, true, false), 0);
    // A rate that was already chosen is passed through, even when leaving wireless.
    EXPECT_EQ(td::resolveWirelessExitRate(44100, 48000, 16000, true, false), 44100);

    struct Width {
        int requested, boot, probed, width;
    };
    // A request of -1 defers to the boot figure, where -1 stands for 64 and 0 becomes 2. A probed
    // width above 0 then caps the result: -1, -1, 8 goes from 64 to 8, and a request of 6 on a
    // device with 4 gives 4.
    for (const Width& w : {Width{-1, 0, 0, 2}, Width{-1, -1, 8, 8}, Width{-1, 16, 0, 16}, Width{4, 2, 8, 4},
                           Width{-1, -1, 0, 64}, Width{6, 2, 4, 4}})
        EXPECT_EQ(td::resolveInputWidth(w.requested, w.boot, w.probed), w.width)
            << w.requested << " " << w.boot << " " << w.probed;

    td::SwapSnapshot snap;
    snap.hasDeviceManager = true;
    snap.juceCurrentType = "ALSA";
    snap.deviceTable = {{"ALSA", "Card"}, {"ALSA", "Other"}};
    snap.currentRate = 48000;
    snap.currentOutputChannels = 2;
    snap.currentInputChannels = 2;
    snap.outputDeviceRates = {44100, 48000};
    snap.probedTargetOut = 2;
    td::SwapPlanRequest req;
    req.outputName = "Other";
    req.userInitiated = true;
    td::SwapPlan plan = td::planSwap(req, snap);
    // The driver is the same, 48000 is offered and the channel count does not grow, so the swap
    // can stay hot.
    EXPECT_FALSE(plan.isCold);
    EXPECT_EQ(plan.sampleRate, 0);
    req.forceCold = true;
    EXPECT_TRUE(td::planSwap(req, snap).isCold);
    req.forceCold = false;
    snap.probedTargetOut = 8;  // more channels: the world's buses change
    plan = td::planSwap(req, snap);
    EXPECT_TRUE(plan.coldForChannels);
    EXPECT_TRUE(plan.isCold);
    // 0 means that the width is unknown, which does not force a rebuild. This leaves the rate as
    // the only reason in the next plan.
    snap.probedTargetOut = 0;
    snap.outputDeviceRates = {44100, 96000};  // current rate not offered
    plan = td::planSwap(req, snap);
    EXPECT_TRUE(plan.rateAdjustedToNearest);
    EXPECT_EQ(plan.sampleRate, 44100);
    EXPECT_TRUE(plan.isCold);

    // Enabling input on a device without it is always cold.
    snap.outputDeviceRates = {48000};
    snap.currentInputChannels = 0;
    // -1 at boot asks for 64 inputs, and the probed 8 caps that, which gives the three figures
    // checked below.
    snap.bootInputChannels = -1;
    snap.probedInputChannels = 8;
    req.inputName = "Card";
    plan = td::planSwap(req, snap);
    EXPECT_TRUE(plan.isCold);
    EXPECT_EQ(plan.enableInputRequested, 64);
    EXPECT_EQ(plan.enableInputProbed, 8);
    EXPECT_EQ(plan.enableInputWidth, 8);

    // A remembered rate applies only when nothing else chose one.
    td::SwapSnapshot plain;
    plain.currentRate = 48000;
    td::SwapPlanRequest r2;
    r2.outputName = "X";
    plain.rememberedRate = 96000;
    plan = td::planSwap(r2, plain);
    EXPECT_TRUE(plan.rateFromMemory);
    EXPECT_EQ(plan.sampleRate, 96000);
    // Going from 48000 to 96000 changes the engine's rate, which is enough to make the swap cold.
    EXPECT_TRUE(plan.isCold);

    // Leaving a wireless output restores the rate used before it.
    snap = {};
    snap.hasDeviceManager = true;
    snap.juceCurrentType = "CoreAudio";
    snap.deviceTable = {{"CoreAudio", "Buds"}, {"CoreAudio", "Speakers"}};
    snap.currentOutputName = "Buds";
    // Being wireless is looked up by name: 'Buds' is on this list and 'Speakers' is not, which
    // makes the swap an exit from wireless.
    snap.wirelessDeviceNames = {"Buds"};
    snap.currentRate = 16000;
    snap.preWirelessRate = 48000;
    r2 = {};
    r2.outputName = "Speakers";
    plan = td::planSwap(r2, snap);
    EXPECT_TRUE(plan.restoredPreWirelessRate);
    EXPECT_EQ(plan.sampleRate, 48000);
}

TEST(SwapPolicy, ExclusivePairsRecoveryAndHotplug) {
    // The fields are the requested pair, the current pair and the expected pair. An empty request
    // leaves that side as it is, and '__none__' switches the input off.
    struct Case {
        const char *reqOut, *reqIn, *curOut, *curIn, *out, *in;
    };
    const char* X = "Excl";
    // The exclusive device must hold both sides or neither. Asking for it as output while 'Mic' is
    // live takes the input too, but with no live input the output alone is enough. Choosing 'A' as
    // output while the input is exclusive switches that input off. In the last row the input is
    // already exclusive beside output 'A', and asking for it again also switches it off.
    for (const Case& c : {Case{"Excl", "Excl", "A", "B", X, X}, Case{"A", "B", "C", "D", "A", "B"},
                          Case{"Excl", "", "A", "", "Excl", ""}, Case{"Excl", "", "A", "__none__", "Excl", ""},
                          Case{"Excl", "", "A", "Mic", X, X}, Case{"", "", "Excl", "Mic", "", ""},
                          Case{"", "Excl", "A", "Mic", X, X}, Case{"A", "", "B", "Excl", "A", "__none__"},
                          Case{"", "Excl", "A", "Excl", "", "__none__"}}) {
        const td::ExclusivePair p = td::resolveExclusiveDuplexPair(c.reqOut, c.reqIn, c.curOut, c.curIn, X);
        EXPECT_EQ(p.output, c.out) << c.reqOut << "|" << c.reqIn << "|" << c.curOut << "|" << c.curIn;
        EXPECT_EQ(p.input, c.in) << c.reqOut << "|" << c.reqIn << "|" << c.curOut << "|" << c.curIn;
    }
    // An empty exclusive name turns the rule off, and the request passes through.
    EXPECT_EQ(td::resolveExclusiveDuplexPair("A", "B", "C", "D", "").output, "A");

    // A device that returns may carry a new number, so 'USB' is recovered as 'USB (2)'.
    EXPECT_EQ(td::selectRecoveryTarget("USB", {"Card", "USB (2)"}), "USB (2)");
    // Recovery waits for the lost device: an unrelated 'Card' is not taken in its place.
    EXPECT_EQ(td::selectRecoveryTarget("USB", {"Card"}), "");
    EXPECT_EQ(td::selectRecoveryTarget("", {"Card"}), "");

    // The 0 is the number of active inputs. The output is already right, but no input is running
    // and 'Mic' is present, so only the input is switched.
    td::HotplugDecision h = td::decideHotplugAction("USB", "Mic", "USB (2)", 0, {"USB (2)", "Mic"});
    EXPECT_FALSE(h.switchOutput);  // already open under its suffixed name
    EXPECT_TRUE(h.switchInput);
    EXPECT_EQ(h.inputName, "Mic");
    // The wanted output is back while 'Card' is open, so both names go into one switch.
    h = td::decideHotplugAction("USB", "Mic", "Card", 2, {"Card", "USB", "Mic"});
    EXPECT_TRUE(h.switchOutput);
    EXPECT_EQ(h.outputName + "/" + h.inputName, "USB/Mic");
    // The wanted input is not present. The output still switches, and the input name is left
    // empty.
    h = td::decideHotplugAction("USB", "Gone", "Card", 2, {"Card", "USB"});
    EXPECT_EQ(h.outputName + "/" + h.inputName, "USB/");
    h = td::decideHotplugAction("", "Mic", "Card", 2, {"Mic"});
    EXPECT_FALSE(h.switchOutput || h.switchInput);
}

TEST(ReportPolicy, SelectionOrderAndSuppression) {
    // The list holds two clutter candidates, one name shared by two drivers and one Bluetooth
    // device, so each rule of the selection has something to act on.
    std::vector<DeviceInfo> all{dev("ALSA", "Direct hardware device", 2, 2), dev("ALSA", "Front output / input", 2, 0),
                                dev("ALSA", "Card", 2, 2),                    dev("JACK", "Card", 2, 2),
                                dev("JACK", "system", 2, 2),                  dev("ALSA", "Buds", 2, 1, CoreAudioTransport::kBluetooth)};
    td::DeviceListSelection s = td::selectReportedDevices(all, "", "", "JACK");
    EXPECT_FALSE(s.pipewireActive);
    // Rows of the current driver come first. ALSA's 'Card' is dropped as a repeat of JACK's, and
    // the Bluetooth 'Buds' is left out.
    EXPECT_EQ(names(s.outputs), (std::vector<std::string>{"JACK:Card", "JACK:system", "ALSA:Direct hardware device",
                                                          "ALSA:Front output / input"}));
    // The per-driver list keeps both 'Card' rows: six records without 'Buds' make five.
    EXPECT_EQ(s.outputsByDriver.size(), 5u);
    EXPECT_EQ(names(s.inputs),
              (std::vector<std::string>{"JACK:Card", "JACK:system", "ALSA:Direct hardware device"}));

    // This one name is enough to show that PipeWire is running, and it turns the two hardware
    // entries into clutter.
    all.push_back(dev("ALSA", "PipeWire Sound Server", 2, 2));
    s = td::selectReportedDevices(all, "", "", "ALSA");
    EXPECT_TRUE(s.pipewireActive);
    // ALSA is current now, so its 'Card' is kept and JACK's is the repeat that goes.
    EXPECT_EQ(names(s.outputs), (std::vector<std::string>{"ALSA:Card", "ALSA:PipeWire Sound Server", "JACK:system"}));

    std::vector<DeviceInfo> agg{dev("X", "Agg", 2, 2, CoreAudioTransport::kAggregate), dev("X", "Mic", 0, 2)};
    s = td::selectReportedDevices(agg, "Agg", "Mic", "X");
    // With an aggregate as the current output no inputs are offered, although 'Mic' could record.
    EXPECT_TRUE(s.inputs.empty());
    // 'Mic' is in use but missing from the empty list, so the report is held back. Without a
    // current input, as in the next call, it goes out.
    EXPECT_TRUE(s.suppressReport);
    s = td::selectReportedDevices(agg, "Agg", "", "X");
    EXPECT_FALSE(s.suppressReport);
}

TEST(ReportPolicy, DriverTableFlags) {
    // The third argument is the native driver and the last one the exclusive device. Another
    // driver's table gets an extra default entry, because it has none of its own.
    td::DriverTableAnnotation a = td::annotateDriverOutputs("JACK", {"a"}, "PipeWire", "System Default", "");
    EXPECT_EQ(a.flags, (std::vector<std::string>{""}));
    EXPECT_TRUE(a.insertSyntheticDefault);
    EXPECT_EQ(a.syntheticName, "System Default");
    EXPECT_EQ(a.syntheticFlags, "follows-default,synthetic");
    // ASIO gets no such entry.
    a = td::annotateDriverOutputs("ASIO", {"a"}, "PipeWire", "System Default", "");
    EXPECT_FALSE(a.insertSyntheticDefault);
    a = td::annotateDriverOutputs("PipeWire", {"System Default", "Pro", "b"}, "PipeWire", "System Default", "Pro");
    // Flags match the outputs by position, and an ordinary device gets an empty string. The
    // default is already listed here, so none is added.
    EXPECT_EQ(a.flags, (std::vector<std::string>{"follows-default", "exclusive-duplex", ""}));
    EXPECT_FALSE(a.insertSyntheticDefault);
    a = td::annotateDriverOutputs("JACK", {"Pro"}, "PipeWire", "System Default", "Pro");
    EXPECT_EQ(a.flags, (std::vector<std::string>{""}));  // flags only in the native driver's table
}

}  // namespace

}  // namespace device_policy_test
