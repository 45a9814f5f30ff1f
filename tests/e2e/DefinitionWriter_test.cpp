// The examples' definition writer (examples/qxgf.py) is the user's
// instrument language, and their OSC client (examples/oscclient.py) reads
// what the server answers. A definition the server would refuse or play
// wrongly must be refused by the writer before anything is sent, with the
// unit and input named; one written by name and keyword must load; and a
// reply with a 64-bit time must come back whole.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.h"

using namespace std::chrono_literals;

namespace definition_writer_test {

namespace {

e2e::RunResult runPython(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"-c", "import sys; sys.path.insert(0, '" + std::string(CORV_SOURCE_DIR) +
                                             "/examples')\n" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runToExit(argv, 30s, "/usr/bin/python3");
}

// A program of the writer and the client against a server of its own,
// given its port as sys.argv[1]; the server's log and end come with it.
struct ServedRun {
    e2e::RunResult run;
    int serverStatus = -1;
    std::string serverErr;
};

ServedRun runServed(const std::string& program) {
    ServedRun r;
    e2e::ServerProcess server;
    if (!server.start()) {
        ADD_FAILURE() << server.err();
        return r;
    }
    r.run = runPython("import qxgf\nfrom oscclient import Server\n" + program, {std::to_string(server.port())});
    r.serverStatus = server.stop();
    r.serverErr = server.err();
    return r;
}

}  // namespace

TEST(DefinitionWriter, RefusesWhatTheServerWouldNotPlayBeforeSending) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    struct Case {
        const char* what;
        const char* code;  // a statement on Definition d, audio-rate unit o
        const char* says;
    } cases[] = {
        {"an input too many", "d.ar('SinOsc', 440, 0, 1)", "SinOsc reads 2 inputs, not 3"},
        {"an input too few", "d.ar('LPF', o)", "LPF reads 2 inputs, not 1"},
        {"a keyword input left out", "d.ar('LPF', input=o)", "LPF: input 'freq' is missing"},
        {"no channel for Out", "d.ar('Out', 0)", "Out reads 1 + (channel) one or more times inputs, not 1"},
        {"a partial cut short", "d.ar('Klang', 1, 0, 100, 1)", "Klang reads 2 + (freq, amp, phase)"},
        {"audio where a constant is read", "d.ar('DelayN', o, o, 0.1)",
         "DelayN: input 1 (maxdelay) must be a constant"},
        {"audio by keyword where a constant is read", "d.ir('LocalBuf', channels=1, frames=o)",
         "LocalBuf: input 1 (frames) must be a constant"},
        {"a unit the server lacks", "d.ar('SinOscillator', 440, 0)", "the server has no unit 'SinOscillator'"},
        {"an input name the unit lacks", "d.ar('SinOsc', frequency=440, phase=0)", "SinOsc has no input 'frequency'"},
        {"a rate the unit lacks", "d.ir('SinOsc', 440, 0)", "SinOsc runs at a, k, not i"},
        {"outputs the unit does not have", "d.ar('Pan2', o, 0, 1, outputs=1)", "Pan2 has 2 outputs, not 1"},
        {"no output count where it is the definition's", "d.ar('PlayBuf', 0, 1, 1, 0, 0, 0)",
         "PlayBuf needs its output count"},
        {"an operator the unit lacks", "d.op('midi', o)", "no unary operator 'midi'"},
        {"an envelope shape that does not exist", "qxgf.envelope([0, 1], [1], 'wobble')",
         "unknown envelope shape 'wobble'"},
        {"a definition file the server would not load", "d.write('/tmp/tone.syndef')", "must end in \".qxsyndef\""},
    };
    std::string program =
        "import qxgf\n"
        "for code in sys.argv[1:]:\n"
        "    d = qxgf.Definition('t')\n"
        "    o = d.ar('SinOsc', freq=440, phase=0)\n"
        "    try:\n"
        "        exec(code)\n"
        "        print('accepted')\n"
        "    except qxgf.DefinitionError as e:\n"
        "        print('refused:', e)\n";
    std::vector<std::string> codes;
    for (const Case& c : cases) codes.push_back(c.code);
    const e2e::RunResult run = runPython(program, codes);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    for (const Case& c : cases) {
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line.rfind("refused: ", 0), 0u) << c.what << ": " << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << c.what << ": " << line;
    }
}

// Units and operators by name, inputs by keyword and repeated runs as
// lists, an envelope with named shapes: the server takes the result. The
// client's "/clock/time/now/get" reply carries an int64 (h) and must not
// come back empty.
TEST(DefinitionWriter, NamedDefinitionLoadsAndTimeRepliesComeBackWhole) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    const ServedRun served = runServed(
        "d = qxgf.Definition('named')\n"
        "note = d.control('note', 60)\n"
        "gate = d.control('gate', 1)\n"
        "freq = d.op('midicps', note)\n"
        "env = d.env_gen(qxgf.AUDIO, qxgf.envelope([0, 1, 0.5, 0], [0.01, 0.1, 0.2], ['lin', 'exp', -4],"
        " release_node=2), gate=gate, done_action=qxgf.DONE_FREE_SELF)\n"
        "bank = d.ar('Klank', input=d.ar('Dust', density=5), freqscale=1, freqoffset=0, decayscale=1,"
        " freq=[200, 300], amp=[1, 0.5], ring=[0.5, 0.3])\n"
        "tone = d.ar('RLPF', input=d.ar('Saw', freq=freq) + bank, freq=d.op('max', freq * 4, 200), rq=0.5)\n"
        "left, right = d.ar('Pan2', input=tone * env, pos=0, level=1)\n"
        "d.ar('Out', bus=0, channel=[left, right])\n"
        "s = Server('127.0.0.1', int(sys.argv[1]), 3.0)\n"
        "print(s.ask('/done', '/d_recv', d.encode())[0])\n"
        "s.send('/s_new', 'named', 1000, 0, 0)\n"
        "print(s.ask('/synced', '/sync', 1)[0])\n"
        "now = s.ask('/clock/time/now.reply', '/clock/time/now/get')\n"
        "print(type(now[0]).__name__, now[0] > 3 * 10**15)\n");
    EXPECT_EQ(served.serverStatus, 0);
    ASSERT_EQ(served.run.status, 0) << served.run.err << served.serverErr;
    EXPECT_EQ(served.run.out, "/d_recv\n1\nint True\n");
    EXPECT_EQ(served.serverErr.find("Node 1000 not found"), std::string::npos);
}

// Dwrand reads all its weights, then as many items; a writer that put them
// in pairs had the synth play weights as pitches. Built by the row's input
// names, every pick it reports is one of its items, and both come.
TEST(DefinitionWriter, WeightedChoiceBuiltByItsRowPlaysItsItems) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    const ServedRun served = runServed(
        "d = qxgf.Definition('wrand')\n"
        "pick = d.dr('Dwrand', repeats=1000, num_weights=2, weight=[0.5, 0.5], item=[330, 550])\n"
        "told = d.dr('Dpoll', input=pick, trig_id=7, run=1, label_size=0)\n"
        "d.kr('Duty', dur=0.005, reset=0, done_action=0, level=told)\n"
        "s = Server('127.0.0.1', int(sys.argv[1]), 5.0)\n"
        "with s.registered(), s.made() as made:\n"
        "    s.ask('/done', '/d_recv', d.encode())\n"
        "    s.send('/s_new', 'wrand', 1000, 0, 0)\n"
        "    s.sync()\n"
        "    made.nodes.append(1000)\n"
        "    picks = [s.wait('/tr', match=lambda a: a[1] == 7)[2] for _ in range(40)]\n"
        "print(sorted(set(picks)))\n");
    EXPECT_EQ(served.serverStatus, 0);
    ASSERT_EQ(served.run.status, 0) << served.run.err << served.serverErr;
    EXPECT_EQ(served.run.out, "[330.0, 550.0]\n");
}

}  // namespace definition_writer_test
