// Mistaken command lines, run through the real server program: each one ends
// the program with status 1 and a last line that names the option and the
// reason, before any command port or segment exists.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "E2eHelpers.h"
#include "ServerProcess.h"
#include "NodeTableBounds.h"
#include "SocketClients.h"
#include "TempDir.h"

using e2e::RunResult;

namespace command_line_test {

using e2e::segmentExists;

namespace {

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t nl = t.rfind('\n');
    return (nl == std::string::npos ? t : t.substr(nl + 1)) + "\n";
}

}  // namespace

TEST(CommandLineExits, EveryMistakeExitsWithOneLineNamingIt) {
    const int port = e2e::freeUdpPort();
    const std::string p = std::to_string(port);
    e2e::UdpClient heldUdp;  // a UDP port already in use
    const std::string busy = std::to_string(heldUdp.localPort());
    // What a socket path may find there already: only a socket an earlier run
    // left is replaced, and anything else was refused once the server was up.
    e2e::TempDir taken("taken-paths");
    std::ofstream(taken / "notes") << "somebody's file";
    ASSERT_EQ(::mkdir((taken / "folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((taken / "notes").c_str(), (taken / "link").c_str()), 0);
    const std::string replaced = " is there, and only a socket an earlier run left is replaced\n";
    struct Case {
        std::vector<std::string> args;
        // The last line of standard error. One that ends in "(" is the line's
        // start: the system's resolver words the rest (a machine without a
        // network says something else than one with it).
        std::string line;
    } cases[] = {
        {{"-t", "49101"}, "[corvantine] ERROR: unknown option -t (corvantine -h lists them)\n"},
        {{"--port", "49102"}, "[corvantine] ERROR: unknown option --port (corvantine -h lists them)\n"},
        {{"-u", p, "stray"},
         "[corvantine] ERROR: unexpected argument stray (every value follows its option; corvantine "
         "-h lists them)\n"},
        {{"-u", "99999"}, "[corvantine] ERROR: -u 99999: port out of range (0..65535)\n"},
        {{"-u", "-5"}, "[corvantine] ERROR: -u -5: port out of range (0..65535)\n"},
        {{"-u", "abc"}, "[corvantine] ERROR: -u abc: not a number (port)\n"},
        {{"-u", p, "-n"}, "[corvantine] ERROR: -n needs a value\n"},
        {{"-u", p, "-B", "nonsense"},
         "[corvantine] ERROR: -B nonsense: not an address to bind to ("},
        {{"-u", "0"},
         "[corvantine] ERROR: -u 0 turns the UDP command port off and no other command transport "
         "was given (--tcp, --uds, --uds-dgram or --shm-commands)\n"},
        {{"-u", p, "-S", "1"}, "[corvantine] ERROR: -S 1: sample rate out of range (8000..768000)\n"},
        {{"-u", p, "-z", "7"}, "[corvantine] ERROR: -z 7: block size out of range (32..1024)\n"},
        {{"-u", p, "-z", "5000"}, "[corvantine] ERROR: -z 5000: block size out of range (32..1024)\n"},
        {{"-u", p, "--default-bpm", "fast"},
         "[corvantine] ERROR: --default-bpm fast: not a tempo (beats per minute above 0)\n"},
        // Each used to boot, then end with a message naming no option.
        {{"-u", p, "-n", "0"},
         "[corvantine] ERROR: -n 0: node count out of range (1.." + node_table_bounds::kMost8192 + " for -m 8192)\n"},
        {{"-u", p, "-m", "0"},
         "[corvantine] ERROR: -m 0: memory size out of range (" + node_table_bounds::kLeast1024 +
             "..2147483647 KB for -n 1024)\n"},
        {{"-u", p, "-a", "1"},
         "[corvantine] ERROR: -a 1: audio bus channels out of range (2..2147483647 for 2 outputs and 0 inputs)\n"},
        {{"-u", p, "-c", "0"}, "[corvantine] ERROR: -c 0: control bus channels out of range (1..2147483647)\n"},
        {{"-u", p, "-w", "0"}, "[corvantine] ERROR: -w 0: wire buffer count out of range (1..2147483647)\n"},
        // These ran with 1 and 1024.
        {{"-u", p, "--max-connections", "0"},
         "[corvantine] ERROR: --max-connections 0: connection count out of range (1..1024)\n"},
        {{"-u", p, "--max-connections", "5000"},
         "[corvantine] ERROR: --max-connections 5000: connection count out of range (1..1024)\n"},
        // This one ran with the cap unused.
        {{"-u", p, "--max-connections", "9"},
         "[corvantine] ERROR: --max-connections needs --tcp or --uds as the command transport\n"},
        {{"-u", p, "--allow", "lan"},
         "[corvantine] ERROR: --allow lan: not an IPv4 or IPv6 address (ADDR or ADDR/PREFIX)\n"},
        {{"-u", p, "--allow", "10.0.0.0/33"}, "[corvantine] ERROR: --allow 10.0.0.0/33: the prefix is more than 32 bits\n"},
        {{"-u", p, "--allow", "fd00::/129"}, "[corvantine] ERROR: --allow fd00::/129: the prefix is more than 128 bits\n"},
        {{"-u", p, "--allow", "10.0.0.0/"}, "[corvantine] ERROR: --allow 10.0.0.0/: the prefix is not a number of bits\n"},
        // These failed only once the server was up.
        {{"-u", p, "--pipe", "corv"},
         "[corvantine] ERROR: --pipe corv: named pipes exist on Windows only (use --uds here)\n"},
        {{"-u", p, "--uds", "/nonexistent-corv/s"},
         "[corvantine] ERROR: --uds /nonexistent-corv/s: no folder /nonexistent-corv to make it in\n"},
        {{"-u", p, "--uds", taken / "notes"}, "[corvantine] ERROR: --uds " + (taken / "notes") + ": a file" + replaced},
        {{"-u", p, "--uds-dgram", taken / "notes"},
         "[corvantine] ERROR: --uds-dgram " + (taken / "notes") + ": a file" + replaced},
        {{"-u", p, "--uds", taken / "folder"}, "[corvantine] ERROR: --uds " + (taken / "folder") + ": a folder" + replaced},
        {{"-u", p, "--uds-dgram", taken / "link"},
         "[corvantine] ERROR: --uds-dgram " + (taken / "link") + ": a symbolic link" + replaced},
        {{"-u", busy},
         "[corvantine] ERROR: -u " + busy + ": UDP port " + busy +
             " on 127.0.0.1 cannot be bound (Address already in use)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = e2e::runToExit(args);
        EXPECT_EQ(r.status, 1) << c.line << r.err;
        const std::string last = lastLine(r.err);
        if (c.line.back() == '(') {
            EXPECT_EQ(last.substr(0, c.line.size()), c.line) << r.err;
            EXPECT_GT(last.size(), c.line.size() + 2) << r.err;
            EXPECT_EQ(last.substr(last.size() - 2), ")\n") << r.err;
        } else {
            EXPECT_EQ(last, c.line) << r.err;
        }
        // Nothing else was said about it and nothing was started.
        EXPECT_EQ(r.err.find("[corvantine] ERROR:"), r.err.rfind("[corvantine] ERROR:")) << r.err;
        EXPECT_EQ(r.err.find("state: stopped -> booting"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(segmentExists(port));
}

// The device listing prints its table and nothing else: no line of the
// engine that comes up to list, of the channels it opens or of ALSA's probing.
TEST(CommandLineExits, DeviceListingPrintsTheTableOnly) {
    const RunResult r = e2e::runToExit({"--list-devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("\n  Audio Devices\n  ─────────────\n\n", 0), 0u) << r.out;
}

TEST(CommandLineExits, TcpPortInUseExitsWithOne) {
    e2e::HeldTcpPort held;
    const RunResult r =
        e2e::runToExit({"-u", std::to_string(e2e::freeUdpPort()), "--tcp", std::to_string(held.port), "--headless"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The engine was up already, so its shutdown lines follow.
    EXPECT_NE(r.err.find("[corvantine] ERROR: command transport failed to start (TCP port " +
                         std::to_string(held.port) + " (max 4 connections))\n"),
              std::string::npos)
        << r.err;
}

TEST(CommandLineExits, UsageListsWhatTheBinaryAccepts) {
    const RunResult help = e2e::runToExit({"--help"});
    ASSERT_EQ(help.status, 0);
    for (const char* word : {"--audio-driver <name>", "-v, --version", "-h, --help", "on JACK its period",
                             "4-byte big-endian length"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const RunResult version = e2e::runToExit({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvantine 0.71.0 (qxsynth 3.14.1)\n");
}

namespace {

std::vector<std::string> readmeOptionRows() {
    const std::string readme = e2e::sourceFile("README.md");
    const std::string head = "| option | accepted | refused, for example |\n|---|---|---|\n";
    std::vector<std::string> rows;
    const size_t at = readme.find(head);
    if (at == std::string::npos) return rows;
    std::istringstream in(readme.substr(at + head.size()));
    for (std::string line; std::getline(in, line) && line.rfind("| ", 0) == 0;) rows.push_back(line);
    return rows;
}

// The range a row's words state, as the program's refusal writes it:
// "(0..65535" for "0..65535", "(1.." for "1 and up", "(17..2147483647" for
// "from 17 (…) up to 2147483647"; empty when the words state none.
std::string statedRange(std::string words) {
    words = std::regex_replace(words, std::regex("(\\d),(\\d)"), "$1$2");
    std::smatch m;
    if (std::regex_search(words, m, std::regex("(-?\\d+)\\.\\.(-?\\d+)")) ||
        std::regex_search(words, m, std::regex("from (-?\\d+)\\b.*? up to (\\d+)")) ||
        std::regex_search(words, m, std::regex("(-?\\d+) up to (\\d+)")))
        return "(" + m.str(1) + ".." + m.str(2);
    if (std::regex_search(words, m, std::regex("(-?\\d+)(?: \\([^)]*\\))? and up"))) return "(" + m.str(1) + "..";
    return "";
}

}  // namespace

// The README's table of option values is held to the program: each row's
// refusal is the line the program writes, the range the row states is the
// one that line names, and every option of the row is refused alike for
// the same value. A row left behind by a change of a check fails here.
TEST(CommandLineExits, TheReadmesOptionTableIsWhatTheProgramChecks) {
    const std::vector<std::string> rows = readmeOptionRows();
    ASSERT_GE(rows.size(), 10u) << "README.md has no table of option values";
    const std::string p = std::to_string(e2e::freeUdpPort());
    const auto refusal = [&](std::vector<std::string> args) {
        if (std::find(args.begin(), args.end(), "-u") == args.end()) args.insert(args.begin(), {"-u", p});
        args.insert(args.begin(), "--headless");
        const RunResult r = e2e::runToExit(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("state: stopped -> booting"), std::string::npos) << r.err;
        return lastLine(r.err);
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(row, m, std::regex("\\| (.*) \\| (.*) \\| `([^`]*)`: \"(.*)\" \\|")));
        const std::string options = m.str(1), accepted = m.str(2), example = m.str(3), said = m.str(4);
        // The node table's slots hold pointers: the figures of its rows are
        // a 64-bit build's, and a 32-bit one fits twice the nodes in a pool.
        if (sizeof(void*) != 8 && accepted.find("32-bit build") != std::string::npos) continue;
        std::vector<std::string> args;
        std::istringstream words(example);
        for (std::string w; words >> w;) args.push_back(w == "\"\"" ? "" : w);
        ASSERT_FALSE(args.empty());
        const std::string line = refusal(args);
        EXPECT_EQ(line, "[corvantine] ERROR: " + said + "\n");
        const std::string range = statedRange(accepted);
        if (!range.empty()) {
            EXPECT_NE(said.find(range), std::string::npos) << "the row states " << range;
        }
        const std::string shown = args[0];
        std::vector<std::string> named;
        const std::regex optionWord("`(-[-a-zA-Z]+)`");
        for (std::sregex_iterator it(options.begin(), options.end(), optionWord), end; it != end; ++it)
            named.push_back(it->str(1));
        EXPECT_NE(std::find(named.begin(), named.end(), shown), named.end()) << "the example's option is not the row's";
        for (const std::string& option : named) {
            if (option == shown) continue;
            SCOPED_TRACE(option);
            std::vector<std::string> same = args;
            same[0] = option;
            const std::string other = refusal(same);
            EXPECT_EQ(other.rfind("[corvantine] ERROR: " + option + " ", 0), 0u) << other;
            if (!range.empty()) {
                EXPECT_NE(other.find(range), std::string::npos) << other;
            } else {
                std::string expected = line;
                expected.replace(expected.find(shown), shown.size(), option);
                EXPECT_EQ(other, expected);
            }
        }
    }
}

}  // namespace command_line_test
