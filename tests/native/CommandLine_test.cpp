// The server's command-line rules, checked without starting a server.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

// Owns the argument strings and the pointer array that argv() hands out. The pointers refer into
// args, so args must not change after construction, and a copied Argv would still point at the
// strings of the original.
struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        // The program name goes in before the pointers are taken, because inserting moves the
        // strings and would leave earlier pointers dangling.
        args.insert(args.begin(), "corvantine");
        for (auto& s : args) ptrs.push_back(s.c_str());
    }
    int argc() const { return int(ptrs.size()); }
    const char* const* argv() const { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<const char*> ptrs;
};

// The Argv ends with this call, so any text the returned options keep has to be their own copy.
StartupOptions parse(std::vector<std::string> a) {
    Argv v(std::move(a));
    return parseStartupOptions(v.argc(), v.argv());
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

}  // namespace

TEST(CommandLine, ServerDefaultsWithoutArguments) {
    const StartupOptions o = parse({});
    EXPECT_EQ(o.config.sampleRate, 48000);
    EXPECT_EQ(o.config.udpPort, 57110);
    EXPECT_TRUE(o.config.callbackWatchdog);
    EXPECT_EQ(o.config.bindAddress, "127.0.0.1");
    EXPECT_EQ(o.config.appName, "Corvantine");
    EXPECT_EQ(o.config.numOutputChannels, -1);
    EXPECT_EQ(o.maxConnections, 4u);
    EXPECT_FALSE(o.headless);
    EXPECT_TRUE(o.diagnostics.empty());
}

// The first information option in argument order wins, and it may follow other options. "-vv"
// gives None, which shows that "-v" is matched as a whole argument and not as a prefix.
TEST(CommandLine, InformationOptionsFirstOneDecides) {
    struct Case {
        std::vector<std::string> args;
        InfoRequest expected;
    } cases[] = {
        {{"-h", "-v"}, InfoRequest::Help},      {{"-v", "-h"}, InfoRequest::Version},
        {{"-u", "1", "--help"}, InfoRequest::Help}, {{"-V"}, InfoRequest::Version},
        {{"--headless"}, InfoRequest::None},    {{"-vv", "--version"}, InfoRequest::None},
    };
    for (const Case& c : cases) {
        Argv v(c.args);
        EXPECT_EQ(findInfoRequest(v.argc(), v.argv()), c.expected) << c.args[0];
    }
    // The request is found even though an option with its value comes first.
    Argv list({"-H", "x", "--list-devices"});
    EXPECT_TRUE(wantsDeviceList(list.argc(), list.argv()));
}

TEST(CommandLine, OptionValuesReachTheirFields) {
    using Check = std::function<bool(const StartupOptions&)>;
    // Each row is parsed from scratch and judged by its own predicate, so a row can check several
    // fields or check that a default survived. A lone "-u" has no value to read and keeps 57110,
    // while --max-connections is clamped to 1 to 1024, so 0 becomes 1 and 5000 becomes 1024.
    struct Case {
        std::vector<std::string> args;
        Check check;
    } cases[] = {
        {{"-u", "9000"}, [](auto& o) { return o.config.udpPort == 9000; }},
        {{"-u", "0"}, [](auto& o) { return o.config.udpPort == 0; }},
        {{"-u"}, [](auto& o) { return o.config.udpPort == 57110; }},
        {{"-S", "44100"}, [](auto& o) { return o.config.sampleRate == 44100; }},
        {{"-Z", "256", "-z", "64"},
         [](auto& o) { return o.config.bufferSize == 256 && o.config.blockSize == 64; }},
        {{"-i", "0", "-o", "8"},
         [](auto& o) { return o.config.numInputChannels == 0 && o.config.numOutputChannels == 8; }},
        {{"-n", "10", "-b", "11", "-a", "12", "-c", "13", "-m", "14", "-w", "15"},
         [](auto& o) {
             return o.config.maxNodes == 10 && o.config.numBuffers == 11 &&
                    o.config.numAudioBusChannels == 12 && o.config.numControlBusChannels == 13 &&
                    o.config.realTimeMemorySize == 14 && o.config.maxWireBufs == 15;
         }},
        {{"-B", "0.0.0.0"}, [](auto& o) { return o.config.bindAddress == "0.0.0.0"; }},
        {{"--default-bpm", "90.5"}, [](auto& o) { return o.config.defaultBpm == 90.5; }},
        {{"--piano-wavetable", ""},
         [](auto& o) { return o.config.pianoWavetablePath.empty() && o.diagnostics.empty(); }},
        {{"--app-name", "Lab"}, [](auto& o) { return o.config.appName == "Lab"; }},
        // An empty name is not consumed and keeps the default.
        {{"--app-name", "", "--headless"},
         [](auto& o) { return o.config.appName == "Corvantine" && o.headless; }},
        {{"--audio-driver", "JACK"}, [](auto& o) { return o.config.audioDriver == "JACK"; }},
        {{"--max-connections", "0"}, [](auto& o) { return o.maxConnections == 1u; }},
        {{"--max-connections", "5000"}, [](auto& o) { return o.maxConnections == 1024u; }},
        // Ignored options still consume their value, whatever it looks like.
        {{"-D", "--headless", "-R", "x"}, [](auto& o) { return !o.headless && o.diagnostics.empty(); }},
        {{"--tcp", "7000", "--uds", "/a", "--uds-dgram", "/b", "--pipe", "p", "--shm-commands"},
         [](auto& o) {
             return o.tcpPort == 7000 && o.udsPath == "/a" && o.udsDgramPath == "/b" &&
                    o.pipeName == "p" && o.shmCommands;
         }},
    };
    for (const Case& c : cases) {
        const StartupOptions o = parse(c.args);
        // The diagnostics are added to the failure message because a refused value would explain
        // an unchanged field.
        EXPECT_TRUE(c.check(o)) << c.args[0] << " " << joined(o.diagnostics);
    }
}

// With two words the first is the input and the second the output. A single word names both,
// except that "__system__" leaves the input empty and "__none__" turns off the input and leaves
// the output empty. A second word that is missing or is an option such as "-u" is not taken.
TEST(CommandLine, HardwareFlagTakesOneOrTwoWords) {
    struct Case {
        const char* first;
        const char* second;
        std::string out, in;
        // Tells the caller whether to step over the second word. If it were wrong, an option could
        // be swallowed or a device name read as a plain argument.
        bool used;
    } cases[] = {
        {"Speakers", nullptr, "Speakers", "Speakers", false},
        {"Speakers", "-u", "Speakers", "Speakers", false},
        {"Mic", "Headphones", "Headphones", "Mic", true},
        {"__system__", nullptr, "__system__", "", false},
        {"__none__", nullptr, "", "__none__", false},
        {"__none__", "Headphones", "Headphones", "__none__", true},
    };
    for (const Case& c : cases) {
        const HardwareFlagWords w = readHardwareFlag(c.first, c.second);
        EXPECT_EQ(w.outputDevice, c.out) << c.first;
        EXPECT_EQ(w.inputDevice, c.in) << c.first;
        EXPECT_EQ(w.secondTokenUsed, c.used) << c.first;
    }
    // The second word is consumed: "-u" after it is still read as an option.
    const StartupOptions o = parse({"-H", "Mic", "Phones", "-u", "9001"});
    EXPECT_EQ(o.config.hardwareDevice, "Phones");
    EXPECT_EQ(o.config.inputDevice, "Mic");
    EXPECT_EQ(o.config.udpPort, 9001);
}

TEST(CommandLine, UnknownFlagsAreReportedAndSkipped) {
    // A single letter consumes its value; a double-dash word does not, and
    // its following word is then skipped silently as a plain argument.
    StartupOptions o = parse({"-q", "-u", "--frobnicate", "words", "-x", "-", "-abc", "plain"});
    // "-q" takes "-u" as its value and "-x" takes "-", so neither value is reported. "words",
    // "-abc" and "plain" are passed over in silence, which leaves three lines.
    EXPECT_EQ(joined(o.diagnostics),
              "[corvantine] unknown flag: -q\n"
              "[corvantine] unknown flag: --frobnicate\n"
              "[corvantine] unknown flag: -x\n");
    // The port keeps its default because "-u" was used up as the value of "-q".
    EXPECT_EQ(o.config.udpPort, 57110);
    // A single letter as the last argument is skipped silently.
    EXPECT_TRUE(parse({"-x"}).diagnostics.empty());
}

// A refused value leaves the default in place and adds exactly one warning. The large numbers
// check that the range is tested before narrowing: 4294967297 cut to 32 bits would become a valid
// port 1, and 4294967296 would become 0. 3000000000 is above the largest signed 32-bit integer,
// and the twenty-digit port doesn't fit in 64 bits either.
TEST(CommandLine, OutOfRangeAndNonNumericValuesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const StartupOptions&)> unchanged;
    } cases[] = {
        {{"-u", "65536"}, [](auto& o) { return o.config.udpPort == 57110; }},
        {{"-u", "-1"}, [](auto& o) { return o.config.udpPort == 57110; }},
        {{"--tcp", "4294967297"}, [](auto& o) { return o.tcpPort == 0; }},
        {{"-n", "4294967296"}, [](auto& o) { return o.config.maxNodes == 1024; }},
        {{"-m", "-8"}, [](auto& o) { return o.config.realTimeMemorySize == 8192; }},
        {{"-o", "-2"}, [](auto& o) { return o.config.numOutputChannels == -1; }},
        {{"-S", "0"}, [](auto& o) { return o.config.sampleRate == 48000; }},
        {{"-S", "-44100"}, [](auto& o) { return o.config.sampleRate == 48000; }},
        {{"-S", "3000000000"}, [](auto& o) { return o.config.sampleRate == 48000; }},
        // Text that is not wholly a number is refused the same way.
        {{"-u", "abc"}, [](auto& o) { return o.config.udpPort == 57110; }},
        {{"-u", "5711o"}, [](auto& o) { return o.config.udpPort == 57110; }},
        {{"-u", ""}, [](auto& o) { return o.config.udpPort == 57110; }},
        {{"--tcp", "x"}, [](auto& o) { return o.tcpPort == 0; }},
        {{"-n", "abc"}, [](auto& o) { return o.config.maxNodes == 1024; }},
        {{"-S", "fast"}, [](auto& o) { return o.config.sampleRate == 48000; }},
        {{"--default-bpm", "slow"}, [](auto& o) { return o.config.defaultBpm == 120.0; }},
        {{"--max-connections", "many"}, [](auto& o) { return o.maxConnections == 4u; }},
        {{"-u", "99999999999999999999"}, [](auto& o) { return o.config.udpPort == 57110; }},
    };
    for (const Case& c : cases) {
        const StartupOptions o = parse(c.args);
        EXPECT_TRUE(c.unchanged(o)) << c.args[0] << " " << c.args[1];
        // Has to be an ASSERT, since the next line reads the first entry and there would be none
        // if no warning was given.
        ASSERT_EQ(o.diagnostics.size(), 1u) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(o.diagnostics[0].rfind("[corvantine] WARNING: ", 0), 0u) << o.diagnostics[0];
    }
}

// UDP is the choice when nothing else is asked for. "--tcp 0" counts as not chosen, so it can
// stand beside --uds, while two real choices give the error. Shared memory also needs a port above
// 0, because the port becomes part of the segment name, as in Corvantine_9100.
TEST(CommandLine, TransportChoice) {
    const std::string pick =
        "[corvantine] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
        "--shm-commands\n";
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // In the rows that fail this is just a filler, as kind and description are compared only
        // when ok is expected.
        TransportKind kind;
        std::string error;
        std::string description;
    } cases[] = {
        {{}, true, TransportKind::Udp, "", "UDP port 57110"},
        {{"--tcp", "0", "--uds", "/s"}, true, TransportKind::UdsStream, "",
         "UDS stream socket /s (max 4 connections)"},
        {{"--tcp", "7000", "--max-connections", "9"}, true, TransportKind::Tcp, "",
         "TCP port 7000 (max 9 connections)"},
        {{"--uds-dgram", "/d"}, true, TransportKind::UdsDgram, "", "UDS dgram socket /d"},
        {{"--pipe", "p"}, true, TransportKind::Pipe, "", "named pipe p (max 4 connections)"},
        {{"--shm-commands", "-u", "9100"}, true, TransportKind::ShmCommands, "",
         "SHM command plane (segment Corvantine_9100)"},
        {{"--tcp", "7000", "--pipe", "p"}, false, TransportKind::Udp, pick, ""},
        {{"--shm-commands", "--uds", "/s"}, false, TransportKind::Udp, pick, ""},
        {{"--shm-commands", "-u", "0"}, false, TransportKind::Udp,
         "[corvantine] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n", ""},
    };
    for (const Case& c : cases) {
        const StartupOptions o = parse(c.args);
        const TransportChoice t = chooseTransport(o);
        // The first row has no arguments, so args[0] can't be read for its label.
        const std::string name = c.args.empty() ? "none" : c.args[0];
        EXPECT_EQ(t.ok, c.ok) << name;
        EXPECT_EQ(t.error, c.error) << name;
        if (c.ok) {
            EXPECT_EQ(t.kind, c.kind) << name;
            EXPECT_EQ(transportDescription(t.kind, o), c.description) << name;
        }
    }
}

TEST(CommandLine, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"0.0.0.0", "", "192.168.1.4", "::", "128.0.0.1"}) EXPECT_FALSE(isLoopbackAddress(a)) << a;
}
