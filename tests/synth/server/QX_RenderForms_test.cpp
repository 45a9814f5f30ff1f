// The fast render against the plain one. Generated command programs
// (tests/support/CommandPrograms.h) are played into an in-process engine
// once with every fast form and once with their plain twins
// (QX_RenderForms.h), and the replies, notifications and buses must agree.

#include "CommandPrograms.h"
#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace render_forms_test
