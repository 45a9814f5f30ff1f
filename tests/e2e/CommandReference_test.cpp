// COMMANDS.md beside the README is what a user works from: every command the
// server answers and every unit it knows must appear in it. The names come
// from the server's own registries and its host command handlers, so a new
// command or unit without a line in the reference fails here. The units'
// part of it is made from the unit table the definition writer reads, so the
// table is held to the registry too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandPrograms.h"
#include "E2eHelpers.h"
#include "OscTestCodec.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "synth/server/QX_Commands.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_UnitDef.h"
#include "UnitHarness.h"
#include "UnitTable.h"

namespace command_reference_test {

using e2e::sourceFile;

namespace {

// Names are listed in the reference in backticks.
bool listed(const std::string& reference, const std::string& name) {
    return reference.find("`" + name + "`") != std::string::npos;
}

template <class T, class GetName>
std::set<std::string> namesOf(const HashTable<T, Malloc>* table, GetName name) {
    std::set<std::string> out;
    for (int32 i = 0; table && i < table->mTableSize; ++i)
        if (const T* item = table->mItems[i]) out.insert(name(item));
    return out;
}

std::string missingFrom(const std::string& reference, const std::set<std::string>& names) {
    std::string missing;
    for (const std::string& n : names)
        if (!listed(reference, n)) missing += " " + n;
    return missing;
}

}  // namespace

TEST(CommandReference, ListsEveryRegisteredCommandUnitAndGenerator) {
    const std::string reference = sourceFile("COMMANDS.md");
    ASSERT_FALSE(reference.empty());
    unit_harness::harnessWorld();
    ASSERT_NE(gCmdLib, nullptr);
    // Each command is registered under its address and under the same name
    // without the slash; the reference lists the address.
    const auto commands = namesOf(gCmdLib, [](const QX_LibCmd* c) {
        const std::string name = c->Name();
        return name[0] == '/' ? name : "/" + name;
    });
    const auto units = namesOf(gUnitDefLib, [](const UnitDef* u) {
        return std::string(reinterpret_cast<const char*>(u->mUnitDefName));
    });
    const auto generators = namesOf(gBufGenLib, [](const BufGen* g) {
        return std::string(reinterpret_cast<const char*>(g->mBufGenName));
    });
    const auto plugInCommands = namesOf(gPlugInCmds, [](const PlugInCmd* c) {
        return std::string(reinterpret_cast<const char*>(c->mCmdName));
    });
    EXPECT_GT(commands.size(), 40u);
    EXPECT_GT(units.size(), 100u);
    EXPECT_EQ(missingFrom(reference, commands), "") << "commands";
    EXPECT_EQ(missingFrom(reference, units), "") << "units";
    EXPECT_EQ(missingFrom(reference, generators), "") << "buffer generators";
    EXPECT_EQ(missingFrom(reference, plugInCommands), "") << "plug-in commands";
}

// A client names a command by its number inside a bundle: the reference
// lists each number with the command the server registers under it, and no
// number that names none.
TEST(CommandReference, ListsEveryCommandNumber) {
    const std::string reference = sourceFile("COMMANDS.md");
    const size_t at = reference.find("### Command numbers");
    ASSERT_NE(at, std::string::npos);
    const std::string section = reference.substr(at, reference.find("\n### ", at + 1) - at);
    unit_harness::harnessWorld();
    std::string wrong;
    for (int n = 0; n < kNumCommandNumbers; ++n) {
        const bool registered = gCmdArray[n] != nullptr;
        const std::string row = "| " + std::to_string(n) + " `";
        const size_t cell = section.find(row);
        if (!registered) {
            if (cell != std::string::npos) wrong += " " + std::to_string(n) + " (names no command)";
            continue;
        }
        const std::string entry = row + gCmdArray[n]->Name() + "` |";
        if (section.find(entry) == std::string::npos) wrong += " " + std::to_string(n) + " " + gCmdArray[n]->Name();
    }
    EXPECT_EQ(wrong, "");
}

// The addresses the engine takes before the synthesis world sees them: the
// exact routes its ingest registers, and "/schedule", which the block
// matches by its bytes.
TEST(CommandReference, ListsTheAddressesTheEngineTakesItself) {
    const std::string reference = sourceFile("COMMANDS.md");
    const std::string ingest = sourceFile("src/engine/CorvantineEngine_Ingest.cpp");
    ASSERT_FALSE(ingest.empty());
    std::set<std::string> exact{"/schedule"};
    const std::string head = "mIngress.registerRoute(\"";
    for (size_t p = ingest.find(head); p != std::string::npos; p = ingest.find(head, p + 1)) {
        const size_t start = p + head.size(), end = ingest.find('"', start);
        const std::string route = ingest.substr(start, end - start);
        if (!route.empty() && route.back() != '/') exact.insert(route);
    }
    EXPECT_GE(exact.size(), 2u);
    for (const std::string& a : exact) EXPECT_NE(reference.find("| `" + a + "` |"), std::string::npos) << a;
}

// The clock verbs a source compares against: verb == "name".
std::vector<std::string> comparedVerbs(const std::string& text) {
    const std::string head = "verb == \"";
    std::vector<std::string> found;
    for (size_t at = text.find(head); at != std::string::npos;) {
        const size_t start = at + head.size();
        size_t end = start;
        while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_' || text[end] == '/'))
            ++end;
        size_t next = at + 1;
        if (end > start && end < text.size() && text[end] == '"') {
            found.push_back(text.substr(start, end - start));
            next = end + 1;
        }
        at = text.find(head, next);
    }
    return found;
}

// The host families have no registry: their handlers compare addresses.
// Every address they name, and every clock verb, must be in the reference.
TEST(CommandReference, ListsEveryHostCommandAndReply) {
    const std::string reference = sourceFile("COMMANDS.md");
    std::set<std::string> addresses;
    for (const char* file : {"src/control/EngineControl.cpp", "src/control/EngineControl_Clock.cpp", "src/control/MidiControl.cpp",
                             "src/control/GamepadControl.cpp", "src/control/OscControl.cpp", "src/control/ClockTimelineVerbs.cpp",
                             "src/transport/OscEgress.cpp", "src/clock/MidiTimelines.cpp"}) {
        const std::string text = sourceFile(file);
        ASSERT_FALSE(text.empty()) << file;
        for (const std::string& a : e2e::quotedAddresses(text)) addresses.insert(a);
    }
    const std::string verbs = sourceFile("src/control/ClockTimelineVerbs.cpp");
    for (const std::string& v : comparedVerbs(verbs)) addresses.insert("/clock/" + v);
    EXPECT_GT(addresses.size(), 40u);
    EXPECT_EQ(missingFrom(reference, addresses), "");
}

// The /status row gives the reply's type tags, held here to what the
// server answers: a figure added to the reply, or a row left as it was
// before one was, fails until the row says it.
TEST(CommandReference, StatusRowGivesTheTagsTheServerAnswers) {
    const std::string reference = sourceFile("COMMANDS.md");
    const size_t row = reference.find("| `/status` |");
    ASSERT_NE(row, std::string::npos);
    const std::string line = reference.substr(row, reference.find('\n', row) - row);
    const std::string lead = "`/status.reply` (`";
    const size_t at = line.find(lead);
    ASSERT_NE(at, std::string::npos) << "the row gives no tags: " << line;
    const std::string stated = line.substr(at + lead.size(), line.find('`', at + lead.size()) - at - lead.size());
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    e2e::UdpClient client;
    const auto status = e2e::askServer(client, server.port(), osc_test::Msg("/status").bytes(), "/status.reply",
                                       std::chrono::seconds(5));
    ASSERT_TRUE(status) << server.err();
    EXPECT_EQ(stated, status->tags) << "COMMANDS.md's /status row and the reply differ";
    EXPECT_EQ(server.stop(), 0);
}

// The unit table's rows: each unit name with its inputs and outputs columns
// and the file that defines it.
using UnitRow = unit_table::Row;
std::vector<UnitRow> unitTable() { return unit_table::load(); }

// A flag the table's header does not define (an "a" mistyped, say) would be
// taken as none by a lenient reader: the writer would let an audio-rate unit
// onto a constant, and the form and count tests would test against nothing.
// Every reader of the table refuses it: the tests' own, the command
// programs', and the definition writer, whose table the reference
// generator and the input-lift generator read.
TEST(CommandReference, UnitTableReadersRefuseAnUnknownFlag) {
    const std::string head = "section\tunits\trates\tinputs\toutputs\toutput\tnotes\tfile\n";
    struct Case {
        const char* inputs;
        const char* says;  // what both readers name
    } cases[] = {
        {"freq:Hz:k;phase:radians", "freq:Hz:k"},
        {"freq:Hz:a*+", "freq:Hz:a*+"},
        {"freq:Hz:a:k", "freq:Hz:a:k"},
    };
    e2e::TempDir dir("unit-flags");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        const std::string table = head + "Oscillators\tSinOsc\ta,k\t" + c.inputs + "\t1\ta sine\t\tosc/OscSine.cpp\n";
        try {
            unit_table::parse(table);
            ADD_FAILURE() << "the C++ reader took it";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        try {
            command_programs::UnitTable::parse(table);
            ADD_FAILURE() << "the command programs' reader took it";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        {
            std::ofstream(dir / "units.tsv") << table;
        }
        const e2e::RunResult run = e2e::runToExit(
            {"-c", "import sys; sys.path.insert(0, '" + std::string(CORV_SOURCE_DIR) +
                       "/examples')\nimport qxgf\ntry:\n    qxgf.load_units(sys.argv[1])\n    print('taken')\n"
                       "except ValueError as e:\n    print(e)\n",
             dir / "units.tsv"},
            std::chrono::seconds(30), "/usr/bin/python3");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("unit table: ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    }
    // The table itself reads, so every test that reads it tests something.
    EXPECT_NO_THROW(unit_table::load());
}

// A unit the server registers but the table lacks cannot be written with
// the definition writer nor looked up in the reference; a row for a unit the
// server does not have leads a user to a definition it refuses.
TEST(CommandReference, UnitTableHoldsExactlyTheRegisteredUnits) {
    unit_harness::harnessWorld();
    const auto registered = namesOf(gUnitDefLib, [](const UnitDef* u) {
        return std::string(reinterpret_cast<const char*>(u->mUnitDefName));
    });
    std::set<std::string> tabled;
    for (const UnitRow& row : unitTable()) EXPECT_TRUE(tabled.insert(row.name).second) << "twice: " << row.name;
    std::string missing, unknown;
    for (const std::string& n : registered)
        if (!tabled.count(n)) missing += " " + n;
    for (const std::string& n : tabled)
        if (!registered.count(n)) unknown += " " + n;
    EXPECT_EQ(missing, "") << "registered units without a row in examples/units.tsv";
    EXPECT_EQ(unknown, "") << "rows for units the server does not register";
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether a unit file's text defines the unit: the body of its constructor,
// or a registration that names it (the name handed to a call, or a row that
// goes on with the unit's record). A family's order list names its units
// too, by a bare list of names or with an input count, and defines none.
bool definesUnit(const std::string& text, const std::string& name) {
    const std::string ctor = name + "_Ctor";
    for (size_t at = text.find(ctor); at != std::string::npos; at = text.find(ctor, at + 1)) {
        if (at > 0 && isWordChar(text[at - 1])) continue;
        size_t p = text.find_first_not_of(" \t", at + ctor.size());
        if (p == std::string::npos || text[p] != '(') continue;
        const size_t close = text.find_first_of(";{)", p + 1);
        if (close == std::string::npos || text[close] != ')') continue;
        p = text.find_first_not_of(" \t\n", close + 1);
        if (p != std::string::npos && text[p] == '{') return true;
    }
    const std::string quoted = "\"" + name + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) {
        const size_t p = at + quoted.size();
        if (p < text.size() && text[p] == ')') return true;
        if (text.compare(p, 2, ", ") == 0 && p + 2 < text.size()
            && !std::isdigit(static_cast<unsigned char>(text[p + 2])) && text[p + 2] != '"')
            return true;
    }
    return false;
}

// A reader goes from a unit's name to its file by the table's file column:
// a unit moved to another file without its row would send them to the wrong
// one.
TEST(CommandReference, UnitTableNamesTheFileThatDefinesEachUnit) {
    std::map<std::string, std::string> texts;
    std::string wrong;
    for (const UnitRow& row : unitTable()) {
        auto [it, fresh] = texts.try_emplace(row.file);
        if (fresh && !row.file.empty()) it->second = sourceFile("src/synth/units/" + row.file);
        if (!definesUnit(it->second, row.name)) wrong += " " + row.name + " (" + row.file + ")";
    }
    EXPECT_GT(texts.size(), 40u);
    EXPECT_EQ(wrong, "") << "rows of examples/units.tsv whose file under src/synth/units/ does not define the unit";
}

// The section is what the generator makes of the table, so an edit of either
// alone fails: COMMANDS.md is rewritten with scripts/gen-unit-reference.py --write.
TEST(CommandReference, UnitSectionIsGeneratedFromTheTable) {
    const std::string reference = sourceFile("COMMANDS.md");
    const size_t at = reference.find("## Unit generators");
    ASSERT_NE(at, std::string::npos);
    const e2e::RunResult gen =
        e2e::runToExit({std::string(CORV_SOURCE_DIR) + "/scripts/gen-unit-reference.py"}, std::chrono::seconds(30),
                       "/usr/bin/python3");
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_TRUE(reference.substr(at) == gen.out)
        << "COMMANDS.md's unit section differs from scripts/gen-unit-reference.py's output; run it with --write";
}

// The table's input counts as the definition writer reads them: the inputs
// without a repeat flag, those that may be left out, and the repeated runs.
struct TableCounts {
    int fixed = 0;
    int optional = 0;
    int least = 0;                 // the fewest the writer lets through
    std::vector<int> groups;       // sizes of the repeated runs
};

TableCounts countsOf(const std::vector<unit_table::Input>& inputs) {
    TableCounts t;
    char lastRepeat = 0;
    for (const unit_table::Input& item : inputs) {
        const char repeat = item.repeat();
        if (!repeat) {
            ++t.fixed;
            if (item.has('o')) ++t.optional;
        } else if (repeat == lastRepeat || repeat == '=') {
            // A run that repeats as often as the one before it is part of
            // the inputs each repetition adds.
            ++t.groups.back();
        } else {
            t.groups.push_back(1);
        }
        if (repeat == '+' || (repeat == '=' && lastRepeat == '+')) ++t.least;
        if (repeat != '=') lastRepeat = repeat;
    }
    t.least += t.fixed - t.optional;
    return t;
}

// Kinds whose code guards a list shorter than the one they need to do
// anything, so that they read fewer inputs than the table asks of a user.
const std::set<std::string> kGuardsShorterLists = {
    "AudioOut2",  // without a channel it skips the tap
    "ScopeOut2",  // without its frame count it skips the scope
};

// What the table lets a user write must be what the unit reads: never fewer
// inputs than the unit's declared count; a unit of a fixed list reads exactly
// the table's; a variable one reads at least the table's inputs outside the
// repeated runs; and a count taken from an input (EnvGen's stages) adds the
// table's run.
TEST(CommandReference, UnitTableInputCountsAreWhatTheUnitsRead) {
    unit_harness::harnessWorld();
    std::string differ;
    int compared = 0;
    for (const UnitRow& row : unitTable()) {
        const std::string& name = row.name;
        const int32 read = UnitDef_InputsRead(name.c_str());
        if (read < 0) continue;
        ++compared;
        const TableCounts t = countsOf(row.inputs);
        const UnitDef* def = nullptr;
        for (int32 i = 0; i < gUnitDefLib->mTableSize && !def; ++i)
            if (const UnitDef* u = gUnitDefLib->mItems[i])
                if (name == reinterpret_cast<const char*>(u->mUnitDefName)) def = u;
        const bool readsEnough = read >= t.fixed - t.optional || kGuardsShorterLists.count(name);
        const bool fits = readsEnough && read <= (t.groups.empty() ? t.fixed : t.least);
        const bool runFits = !def || def->mCountInput < 0 ||
                             std::find(t.groups.begin(), t.groups.end(), def->mPerCount) != t.groups.end();
        if (!fits || !runFits)
            differ += " " + name + " (reads " + std::to_string(read) + ", table " + row.inputsText + ")";
    }
    EXPECT_GT(compared, 300);
    EXPECT_EQ(differ, "");
}

// A unit that writes its first outputs whatever its wiring is refused with
// fewer; the table must not let a user write fewer, nor leave the count open.
TEST(CommandReference, UnitTableOutputCountsCoverWhatTheUnitsWrite) {
    unit_harness::harnessWorld();
    std::string differ;
    for (const UnitRow& row : unitTable()) {
        const int32 written = UnitDef_OutputsWritten(row.name.c_str());
        if (written <= 0) continue;
        const std::string& outputs = row.outputs;
        const bool number = !outputs.empty() && outputs.find_first_not_of("0123456789") == std::string::npos;
        if (!number || std::stoi(outputs) < written)
            differ += " " + row.name + " (writes " + std::to_string(written) + ", table " + outputs + ")";
    }
    EXPECT_EQ(differ, "");
}


// Every number a user gives must say what it is: an input's measure is a
// word of the measures table (examples/measures.tsv, printed in the
// reference) or a range such as -1..1 or 0/1. A bare "value" tells a user
// nothing, so it is not a measure.
TEST(CommandReference, EveryUnitInputHasAMeasureTheReferenceExplains) {
    std::set<std::string> measures;
    {
        std::istringstream in(sourceFile("examples/measures.tsv"));
        bool header = true;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            if (header) {
                header = false;
                continue;
            }
            const size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << "a measure without its meaning: " << line;
            ASSERT_LT(tab + 1, line.size()) << "a measure without its meaning: " << line;
            measures.insert(line.substr(0, tab));
        }
    }
    ASSERT_FALSE(measures.count("value"));
    const auto isNumber = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("-0123456789.") == std::string::npos &&
               t.find_first_of("0123456789") != std::string::npos;
    };
    const auto isRange = [&](const std::string& m) {
        for (const std::string sep : {"..", "/"}) {
            const size_t at = m.find(sep);
            if (at != std::string::npos && isNumber(m.substr(0, at)) && isNumber(m.substr(at + sep.size()))) return true;
        }
        return false;
    };
    std::string unexplained;
    for (const UnitRow& row : unitTable())
        for (const unit_table::Input& in : row.inputs)
            if (!measures.count(in.measure) && !isRange(in.measure)) unexplained += " " + row.name + ":" + in.name;
    EXPECT_EQ(unexplained, "") << "inputs whose measure is neither in examples/measures.tsv nor a range";
}

}  // namespace command_reference_test
