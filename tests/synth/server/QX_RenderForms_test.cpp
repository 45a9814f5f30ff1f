// The fast render against the plain one. Generated command programs
// (tests/support/CommandPrograms.h) are played into an in-process engine
// once with every fast form and once with their plain twins
// (QX_RenderForms.h), and the replies, notifications and buses must agree.

#include "CommandPrograms.h"
#include "ProgramRenders.h"
#include "QX_RenderForms.h"
#include "SynthTestKit.h"
#include "TestLane.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace render_forms_test {
namespace {

using command_programs::Choices;
using command_programs::Program;
using command_programs::UnitTable;

const UnitTable& unitTable()
{
    static const UnitTable table = UnitTable::load(CORV_SOURCE_DIR "/examples/units.tsv");
    return table;
}

// The generator, before anything is rendered with it: a program is made
// again from the same choices exactly, is bytes a client can send (every
// packet one message or bundle it can describe, opened by "/notify" and the
// definitions and closed by a "/sync"), the server's reader takes nearly
// all its definitions, and over a few thousand programs every unit of the
// table comes at every rate its row gives.
TEST(CommandPrograms, TheSameChoicesMakeTheSameProgramAndItsUnitsCoverTheTable)
{
    const UnitTable& table = unitTable();
    ASSERT_GT(table.rows().size(), 200u);
    World* world = unit_harness::harnessWorld();
    std::map<std::string, std::set<int>> seen;
    int definitions = 0, read = 0;
    for (uint64_t seed = 1; seed <= 3000; ++seed) {
        Choices a(seed), b(seed);
        const Program p = command_programs::generate(table, a);
        const Program q = command_programs::generate(table, b);
        ASSERT_EQ(p.steps.size(), q.steps.size()) << seed;
        for (size_t k = 0; k < p.steps.size(); ++k) {
            ASSERT_EQ(p.steps[k].packet, q.steps[k].packet) << seed << " step " << k;
            ASSERT_EQ(command_programs::describePacket(p.steps[k].packet).find(" ?"), std::string::npos)
                << command_programs::describePacket(p.steps[k].packet);
        }
        ASSERT_GE(p.steps.size(), 4u);
        EXPECT_EQ(command_programs::describePacket(p.steps.front().packet), "/notify 1");
        EXPECT_EQ(command_programs::describePacket(p.steps.back().packet), "/sync 7");
        for (const qxgf::Def& d : p.definitions) {
            for (const qxgf::Unit& u : d.units)
                seen[u.name].insert(u.rate);
            if (seed <= 300) {
                ++definitions;
                const bool timed = d.blockSize != 0 || d.resampleFactor != 1.f;
                if (GraphDef* def = synth_kit::readDef(world, d, timed ? 3 : 2)) {
                    ++read;
                    synth_kit::releaseDef(def);
                }
            }
        }
    }
    EXPECT_GE(read * 100, definitions * 90) << read << " of " << definitions << " definitions read";
    for (const command_programs::UnitRow& row : table.rows()) {
        for (const std::string& name : row.names) {
            if (name.rfind("Link", 0) == 0 || name == "LocalOut")
                continue;
            for (char letter : row.rates) {
                const int rate = letter == 'a' ? 2 : letter == 'k' ? 1 : letter == 'i' ? 0 : 3;
                EXPECT_TRUE(seen[name].count(rate)) << name << " never at rate " << letter;
            }
        }
    }
}

// How many programs a run plays: CORV_RENDER_PROGRAMS, else a count that
// keeps the run to seconds in its lane (the emulated lane's code runs some
// eighteen times slower).
int programCount(int inNative)
{
    if (const char* text = std::getenv("CORV_RENDER_PROGRAMS"))
        if (const int n = std::atoi(text); n > 0)
            return n;
    if (e2e::emulated())
        return inNative / 40;
    return e2e::sanitized() ? inNative * 2 : inNative;
}

// The fast forms which, switched off alone, leave the fast render as the
// plain one: what a failure names as the fault's place. A render that does
// not repeat itself is named as such: something read memory nothing wrote.
std::string formsThatDiffer(const Program& inProgram, const program_renders::Render& inFast,
                            const program_renders::Render& inPlain)
{
    const program_renders::Render again = program_renders::render(inProgram, kQXFast_All);
    if (const std::string diff = program_renders::firstDifference(inProgram, inFast, again); !diff.empty())
        return "no form: the fast render differs from itself (" + diff + ")";
    static const std::pair<uint32_t, const char*> forms[] = {
        {kQXFast_CalcList, "the flat list"},
        {kQXFast_ControlsInPlace, "controls read in place"},
        {kQXFast_BlockLayout, "the block layout"},
        {kQXFast_Prefetch, "the prefetch"},
        {kQXFast_WideForms, "the wide forms"},
        {kQXFast_GroupedRecursions, "the grouped recursions"},
        {kQXFast_KeptCounts, "the kept counts"},
    };
    std::string named;
    for (const auto& [bit, name] : forms) {
        const program_renders::Render without = program_renders::render(inProgram, kQXFast_All & ~bit);
        if (program_renders::firstDifference(inProgram, without, inPlain).empty())
            named += std::string(named.empty() ? "" : ", ") + name;
    }
    return named.empty() ? "no one form alone" : named;
}

// Every generated program, rendered with every fast form and again with
// their plain twins, gives the same replies and notifications in the same
// order and the same buses after every block; a program that keeps its
// grouped recursions apart is rendered with them sample by sample too, and
// its sinks then agree within a millionth.
TEST(RenderForms, GeneratedProgramsRenderAsThePlainRenderDoes)
{
    const command_programs::UnitTable& table = unitTable();
    const int programs = programCount(2000);
    for (int k = 0; k < programs; ++k) {
        const uint64_t seed = 1000000 + uint64_t(k);
        Choices choices(seed);
        const Program p = command_programs::generate(table, choices);
        const program_renders::Render fast = program_renders::render(p, kQXFast_All);
        const program_renders::Render plain = program_renders::render(p, program_renders::plainFormsFor(p));
        const std::string diff = program_renders::firstDifference(p, fast, plain);
        ASSERT_TRUE(diff.empty()) << "seed " << seed << ": " << diff << "\nleft alike by switching off "
                                  << formsThatDiffer(p, fast, plain) << "\n" << p.describe();
    }
}

} // namespace
} // namespace render_forms_test
