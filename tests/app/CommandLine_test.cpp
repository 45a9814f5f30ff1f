// The server's command-line rules, checked without starting a server.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "NodeTableBounds.h"

namespace command_line_test {

namespace {

// Runs word lists through the server's command-line functions and compares the options, error text
// or transport choice that come back. Argv turns a list into argc and argv, and parse hands those
// to parseStartupOptions; the tests for information options and the device list use Argv directly.
// The transport test goes one step further and passes the parsed options to chooseTransport.
// Several tests walk a table of cases and label a failure with the case's first word, so rows that
// start alike are told apart by the values printed. The tests share no state and can run in any
// order.
struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        // The program name has to go in before the pointers are taken: inserting at the front
        // moves the strings, and short ones keep their characters inside the string object, so
        // earlier c_str() results would dangle.
        args.insert(args.begin(), "corvantine");
        for (auto& s : args) ptrs.push_back(s.c_str());
    }
    // Counts the program name too, so an empty list gives 1. No null pointer follows the last
    // entry of ptrs, which makes this count the only bound a reader of argv() has.
    int argc() const { return int(ptrs.size()); }
    const char* const* argv() const { return ptrs.data(); }
    std::vector<std::string> args;
    // Points into the strings of args, so args must not be changed once the constructor has run. A
    // copied Argv would still point at the strings of the one it was copied from.
    std::vector<const char*> ptrs;
};

// The Argv is gone when this returns, so whatever the tests read from the result must not point
// into the argument words.
StartupOptions parse(std::vector<std::string> a) {
    Argv v(std::move(a));
    return parseStartupOptions(v.argc(), v.argv());
}


}  // namespace

TEST(CommandLine, ServerDefaultsWithoutArguments) {
    const StartupOptions o = parse({});
    EXPECT_EQ(o.config.sampleRate, 48000);
    EXPECT_EQ(o.config.udpPort, 57110);
    EXPECT_TRUE(o.config.callbackWatchdog);
    EXPECT_EQ(o.config.bindAddress, "127.0.0.1");
    EXPECT_EQ(o.config.appName, "Corvantine");
    // -1 is a legal setting as well as the default: the mistakes test gives the range of -o as
    // -1..2147483647 and refuses -2.
    EXPECT_EQ(o.config.numOutputChannels, -1);
    EXPECT_EQ(o.maxConnections, 4u);
    EXPECT_FALSE(o.headless);
    EXPECT_EQ(o.error, "");
}

// The scan goes from left to right past other options and their values, so "-u 1 --help" still
// finds the help request. A word must match in full: "--versions" and "-help" ask for nothing, and
// in "-vv --version" the answer is the version.
TEST(CommandLine, InformationOptionsFirstOneDecides) {
    struct Case {
        std::vector<std::string> args;
        InfoRequest expected;
    } cases[] = {
        {{"-h", "-v"}, InfoRequest::Help},      {{"-v", "-h"}, InfoRequest::Version},
        {{"-u", "1", "--help"}, InfoRequest::Help}, {{"-V"}, InfoRequest::Version},
        {{"--headless"}, InfoRequest::None},    {{"-vv", "--version"}, InfoRequest::Version},
        {{"--versions", "-help"}, InfoRequest::None},
    };
    for (const Case& c : cases) {
        Argv v(c.args);
        EXPECT_EQ(findInfoRequest(v.argc(), v.argv()), c.expected) << c.args[0];
    }
    // The request stands behind another option and its value, so looking at the first word alone
    // would miss it.
    Argv list({"-H", "x", "--list-devices"});
    EXPECT_TRUE(wantsDeviceList(list.argc(), list.argv()));
}

// Holds values that must be accepted, among them both ends of some ranges (block sizes 32 and
// 1024, sample rates 8000 and 768000, 1024 connections). The connection cap comes with --uds
// because it is refused without a transport that holds connections.
TEST(CommandLine, OptionValuesReachTheirFields) {
    using Check = std::function<bool(const StartupOptions&)>;
    struct Case {
        std::vector<std::string> args;
        Check check;
    } cases[] = {
        {{"-u", "9000"}, [](auto& o) { return o.config.udpPort == 9000; }},
        {{"-u", "0"}, [](auto& o) { return o.config.udpPort == 0; }},
        {{"-S", "44100"}, [](auto& o) { return o.config.sampleRate == 44100; }},
        {{"-Z", "256", "-z", "64"},
         [](auto& o) { return o.config.bufferSize == 256 && o.config.blockSize == 64; }},
        {{"-i", "0", "-o", "8"},
         [](auto& o) { return o.config.numInputChannels == 0 && o.config.numOutputChannels == 8; }},
        {{"-n", "10", "-b", "11", "-a", "12", "-c", "13", "-m", "14", "-w", "15"},
         [](auto& o) {
             // Six options are given six different values, 10 to 15, so two options writing to
             // each other's field would show up here; equal values would hide the swap.
             return o.config.maxNodes == 10 && o.config.numBuffers == 11 &&
                    o.config.numAudioBusChannels == 12 && o.config.numControlBusChannels == 13 &&
                    o.config.realTimeMemorySize == 14 && o.config.maxWireBufs == 15;
         }},
        {{"-B", "0.0.0.0"}, [](auto& o) { return o.config.bindAddress == "0.0.0.0"; }},
        {{"--default-bpm", "90.5"}, [](auto& o) { return o.config.defaultBpm == 90.5; }},
        {{"--piano-wavetable", ""},
         [](auto& o) { return o.config.pianoWavetablePath.empty(); }},
        {{"--app-name", "Lab"}, [](auto& o) { return o.config.appName == "Lab"; }},
        {{"-z", "32", "-S", "8000"},
         [](auto& o) { return o.config.blockSize == 32 && o.config.sampleRate == 8000; }},
        {{"-z", "1024", "-S", "768000"},
         [](auto& o) { return o.config.blockSize == 1024 && o.config.sampleRate == 768000; }},
        {{"--audio-driver", "JACK"}, [](auto& o) { return o.config.audioDriver == "JACK"; }},
        {{"--max-connections", "1024", "--uds", "/s"}, [](auto& o) { return o.maxConnections == 1024u; }},
        {{"-n", "262144"}, [](auto& o) { return o.config.maxNodes == 262144; }},
        {{"--headless"}, [](auto& o) { return o.config.maxGraphDefs == 512; }},
        {{"-d", "1024"}, [](auto& o) { return o.config.maxGraphDefs == 1024; }},
        {{"-n", "65536", "-m", "1025"},
         [](auto& o) { return o.config.maxNodes == 65536 && o.config.realTimeMemorySize == 1025; }},
        // Ignored options still consume their value, whatever it looks like.
        {{"-D", "--headless", "-R", "x"}, [](auto& o) { return !o.headless; }},
        {{"--tcp", "7000", "--uds", "/a", "--uds-dgram", "/b", "--shm-commands"},
         [](auto& o) { return o.tcpPort == 7000 && o.udsPath == "/a" && o.udsDgramPath == "/b" && o.shmCommands; }},
    };
    for (const Case& c : cases) {
        const StartupOptions o = parse(c.args);
        // The error is checked beside the field because a refused command line could still leave
        // the expected value in place, for instance where that value is also the default, as with
        // 512 graph definitions.
        EXPECT_EQ(o.error, "") << c.args[0];
        EXPECT_TRUE(c.check(o)) << c.args[0];
    }
}

// One word names the device for both directions, while two words are input first and output
// second: "Mic Headphones" records from Mic and plays to Headphones. A following word that is
// itself an option, such as "-u", is not taken as a device. The special word "__none__" before a
// second word stays the input, and the second word is the output.
TEST(CommandLine, HardwareFlagTakesOneOrTwoWords) {
    struct Case {
        const char* first;
        const char* second;
        std::string out, in;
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
        // Tells the caller whether to step over one word or two. A wrong answer would make the
        // parser read a device name as an option or swallow the option after it.
        EXPECT_EQ(w.secondTokenUsed, c.used) << c.first;
    }
    // The second word is consumed: "-u" after it is still read as an option.
    const StartupOptions o = parse({"-H", "Mic", "Phones", "-u", "9001"});
    // hardwareDevice holds the output side of the pair, so it receives the second word, and
    // inputDevice receives the first.
    EXPECT_EQ(o.config.hardwareDevice, "Phones");
    EXPECT_EQ(o.config.inputDevice, "Mic");
    EXPECT_EQ(o.config.udpPort, 9001);
}

// Reading stops at the first mistake, with one line that names the option
// and the reason.
TEST(CommandLine, MistakesAreRefusedWithOneLineNamingTheOption) {
    using namespace node_table_bounds;
    // Each row pairs the words with the message, less the prefix and newline that the loop below
    // adds. Some numbers are picked to catch narrowing: 4294967297 is 2^32 + 1 and would become
    // port 1 if cut to 32 bits, yet it must be reported as out of range. A number too long for 64
    // bits, such as twenty nines, is reported as not a number instead. The long socket path is 5 +
    // 103 = 108 bytes, one more than the limit of 107.
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-t", "49101"}, "unknown option -t (corvantine -h lists them)"},
        {{"--port", "49102"}, "unknown option --port (corvantine -h lists them)"},
        {{"-u", "9000", "plain"},
         "unexpected argument plain (every value follows its option; corvantine -h lists them)"},
        {{"-"}, "unexpected argument - (every value follows its option; corvantine -h lists them)"},
        {{"-abc"}, "unknown option -abc (corvantine -h lists them)"},
        {{"-u"}, "-u needs a value"},
        {{"--headless", "--tcp"}, "--tcp needs a value"},
        {{"-u", "99999"}, "-u 99999: port out of range (0..65535)"},
        {{"-u", "65536"}, "-u 65536: port out of range (0..65535)"},
        {{"-u", "-5"}, "-u -5: port out of range (0..65535)"},
        {{"-u", "abc"}, "-u abc: not a number (port)"},
        {{"-u", "5711o"}, "-u 5711o: not a number (port)"},
        {{"-u", ""}, "-u \"\": not a number (port)"},
        {{"-u", "99999999999999999999"}, "-u 99999999999999999999: not a number (port)"},
        {{"--tcp", "4294967297"}, "--tcp 4294967297: port out of range (0..65535)"},
        {{"--tcp", "x"}, "--tcp x: not a number (port)"},
        {{"-n", "4294967296"}, "-n 4294967296: node count out of range (1..2147483647)"},
        {{"-n", "abc"}, "-n abc: not a number (node count)"},
        // The node table takes its slots from the real-time pool: each
        // limits the other, and the line blames the one given.
        // A slot is a pointer wide, so the bounds of a 32-bit build differ.
        {{"-n", "0"}, "-n 0: node count out of range (1.." + kMost8192 + " for -m 8192)"},
        {{"-n", kPastMost8192}, "-n " + kPastMost8192 + ": node count out of range (1.." + kMost8192 + " for -m 8192)"},
        {{"-m", "-8"}, "-m -8: memory size out of range (" + kLeast1024 + "..2147483647 KB for -n 1024)"},
        {{"-m", kBelowLeast1024}, "-m " + kBelowLeast1024 + ": memory size out of range (" + kLeast1024 + "..2147483647 KB for -n 1024)"},
        {{"-n", "65536", "-m", kBelowLeast65536},
         "-m " + kBelowLeast65536 + ": memory size out of range (" + kLeast65536 + "..2147483647 KB for -n 65536)"},
        {{"-m", "4", "-n", "1024"}, "-m 4: memory size out of range (" + kLeast1024 + "..2147483647 KB for -n 1024)"},
        {{"-n", "200000000", "-m", "2000000000"}, "-n 200000000: node count out of range (1..134217728 for -m 2000000000)"},
        {{"-c", "0"}, "-c 0: control bus channels out of range (1..2147483647)"},
        {{"-d", "0"}, "-d 0: definition count out of range (1..1048576)"},
        {{"-d", "1048577"}, "-d 1048577: definition count out of range (1..1048576)"},
        {{"-w", "0"}, "-w 0: wire buffer count out of range (1..2147483647)"},
        // The outputs and inputs are the first audio buses.
        {{"--headless", "-a", "1"}, "-a 1: audio bus channels out of range (2..2147483647 for 2 outputs and 0 inputs)"},
        {{"-o", "4", "-i", "2", "-a", "5", "--headless"}, "-a 5: audio bus channels out of range (6..2147483647 for 4 outputs and 2 inputs)"},
        {{"--max-connections", "0"}, "--max-connections 0: connection count out of range (1..1024)"},
        {{"--max-connections", "5000"}, "--max-connections 5000: connection count out of range (1..1024)"},
        {{"--pipe", "p"}, "--pipe p: named pipes exist on Windows only (use --uds here)"},
        {{"--uds", "/nonexist/dir/s"}, "--uds /nonexist/dir/s: no folder /nonexist/dir to make it in"},
        {{"--uds-dgram", "nonexist/s"}, "--uds-dgram nonexist/s: no folder nonexist to make it in"},
        {{"--uds", "/tmp/" + std::string(103, 'x')},
         "--uds /tmp/" + std::string(103, 'x') + ": longer than the 107 bytes a socket path may have"},
        {{"-o", "-2"}, "-o -2: output channels out of range (-1..2147483647)"},
        {{"-S", "1"}, "-S 1: sample rate out of range (8000..768000)"},
        {{"-S", "0"}, "-S 0: sample rate out of range (8000..768000)"},
        {{"-S", "3000000000"}, "-S 3000000000: sample rate out of range (8000..768000)"},
        {{"-S", "fast"}, "-S fast: not a number (sample rate)"},
        {{"-z", "7"}, "-z 7: block size out of range (32..1024)"},
        {{"-z", "5000"}, "-z 5000: block size out of range (32..1024)"},
        {{"--default-bpm", "slow"}, "--default-bpm slow: not a tempo (beats per minute above 0)"},
        {{"--default-bpm", "-3"}, "--default-bpm -3: not a tempo (beats per minute above 0)"},
        {{"--default-bpm", "inf"}, "--default-bpm inf: not a tempo (beats per minute above 0)"},
        {{"--max-connections", "many"}, "--max-connections many: not a number (connection count)"},
        {{"--app-name", "", "--headless"}, "--app-name needs a name, not an empty text"},
        {{"--uds", ""}, "--uds needs a path, not an empty text"},
        // The connection cap is for the transports that hold connections; any
        // other would run with it unused.
        {{"--max-connections", "9"}, "--max-connections needs --tcp or --uds as the command transport"},
        {{"--tcp", "0", "--max-connections", "9"}, "--max-connections needs --tcp or --uds as the command transport"},
        {{"--uds-dgram", "/d", "--max-connections", "9"},
         "--max-connections needs --tcp or --uds as the command transport"},
        {{"--max-connections", "9", "--shm-commands"},
         "--max-connections needs --tcp or --uds as the command transport"},
        // The first mistake is the one reported.
        {{"-z", "7", "-u", "abc"}, "-z 7: block size out of range (32..1024)"},
    };
    for (const Case& c : cases) {
        const StartupOptions o = parse(c.args);
        // The whole text is compared, so a second message, a missing newline or a changed wording
        // fails. Rewording a message or moving a limit in the parser means changing its rows here.
        EXPECT_EQ(o.error, "[corvantine] ERROR: " + c.line + "\n") << c.args[0];
    }
}

// Ties the usage text to the table of accepted options in both directions, then parses each option
// once. An option added to the table needs an entry in the text, and perhaps a value of its own in
// the last loop.
TEST(CommandLine, UsageNamesEveryAcceptedOptionAndNoOther) {
    // Built from pointer and length, so the text does not have to end in a null character.
    const std::string usage(kUsageText, kUsageTextLength);
    auto isWordEnd = [](char ch) { return ch == ' ' || ch == ',' || ch == '\n'; };
    for (size_t k = 0; k < kAcceptedOptionCount; ++k) {
        const std::string name = kAcceptedOptions[k].name;
        bool found = false;
        // Goes on past hits that are only part of a longer word. Looking for "--uds", a hit inside
        // "--uds-dgram" is followed by '-', which ends no word, so the search resumes one
        // character later. A hit counts if it opens the text or follows a space, and if a space,
        // comma or newline comes after it.
        for (size_t at = usage.find(name); at != std::string::npos && !found; at = usage.find(name, at + 1))
            found = (at == 0 || usage[at - 1] == ' ') && at + name.size() < usage.size() &&
                    isWordEnd(usage[at + name.size()]);
        // "-V" is the upper-case twin of "-v" and not listed on its own.
        if (name != "-V") {
            EXPECT_TRUE(found) << name;
        }
    }
    // Every option word the text shows at the start of an entry is accepted.
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string w;
        // Reads only the run of option words that opens a line and stops at the first other word,
        // so a dash word later in a description is not taken for an entry. A lone "-" ends the run
        // too. Extraction never yields an empty word, so w[0] exists.
        while (words >> w && w[0] == '-' && w.size() > 1) {
            // An entry such as "-h, --help" splits into "-h," and "--help", and the comma has to
            // go before the comparison.
            if (w.back() == ',') w.pop_back();
            bool accepted = false;
            for (size_t k = 0; k < kAcceptedOptionCount; ++k) accepted |= w == kAcceptedOptions[k].name;
            EXPECT_TRUE(accepted) << w << " in: " << line;
        }
    }
    // Each option given as the usage shows it reads without a mistake.
    for (size_t k = 0; k < kAcceptedOptionCount; ++k) {
        const OptionName& opt = kAcceptedOptions[k];
        std::vector<std::string> args{opt.name};
        // Named pipes are listed, and refused on this system.
        if (std::string(opt.name) == "--pipe") continue;
        const std::string name = opt.name;
        // 9000 serves as a port, a sample rate, a count or a path, but it lies outside the block
        // size range of 32..1024 and above the 1024 connections allowed, so those two get smaller
        // values. --allow is given an address range. A new option that cannot take 9000 needs its
        // own branch here.
        if (opt.takesValue)
            args.push_back(name == "-z"                  ? "64"
                           : name == "--max-connections" ? "9"
                           : name == "--allow"           ? "10.0.0.0/8"
                                                         : "9000");
        // The cap alone is refused, since it needs --tcp or --uds as the command transport.
        if (name == "--max-connections") args.insert(args.end(), {"--tcp", "9000"});
        EXPECT_EQ(parse(args).error, "") << opt.name;
    }
}

// UDP is the fallback when no other transport is named, and naming two is refused. A --tcp port of
// 0 counts as not named, so "--tcp 0 --uds /s" picks the stream socket. With -u 0 there is no
// fallback, so another transport must be given, and shared memory cannot be that one because the
// port is part of its segment name: -u 9100 gives Corvantine_9100.
TEST(CommandLine, TransportChoice) {
    // Expected word for word by both rows that name two transports; adding a transport to the
    // message means updating it here.
    const std::string pick =
        "[corvantine] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
        "--shm-commands\n";
    struct Case {
        std::vector<std::string> args;
        bool ok;
        // Compared only where ok is true. The Udp in the refused rows just fills the place.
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
        {{"--shm-commands", "-u", "9100"}, true, TransportKind::ShmCommands, "",
         "SHM command plane (segment Corvantine_9100)"},
        {{"--tcp", "7000", "--uds-dgram", "/d"}, false, TransportKind::Udp, pick, ""},
        {{"--shm-commands", "--uds", "/s"}, false, TransportKind::Udp, pick, ""},
        {{"--shm-commands", "-u", "0"}, false, TransportKind::Udp,
         "[corvantine] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n", ""},
        {{"-u", "0"}, false, TransportKind::Udp,
         "[corvantine] ERROR: -u 0 turns the UDP command port off and no other command transport "
         "was given (--tcp, --uds, --uds-dgram or --shm-commands)\n",
         ""},
        {{"-u", "0", "--uds-dgram", "/d"}, true, TransportKind::UdsDgram, "", "UDS dgram socket /d"},
    };
    for (const Case& c : cases) {
        const StartupOptions o = parse(c.args);
        const TransportChoice t = chooseTransport(o);
        // The first row has no words, and args[0] of an empty vector would be undefined behaviour.
        const std::string name = c.args.empty() ? "none" : c.args[0];
        EXPECT_EQ(t.ok, c.ok) << name;
        EXPECT_EQ(t.error, c.error) << name;
        // A refused choice has no kind or description to hold to, so only ok and the error text
        // are checked for it.
        if (c.ok) {
            EXPECT_EQ(t.kind, c.kind) << name;
            EXPECT_EQ(transportDescription(t.kind, o), c.description) << name;
        }
    }
}

TEST(CommandLine, LoopbackAddresses) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "localhost"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"0.0.0.0", "", "192.168.1.4", "::", "128.0.0.1"}) EXPECT_FALSE(isLoopbackAddress(a)) << a;
}

}  // namespace command_line_test
