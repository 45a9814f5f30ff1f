// The fast render against the plain one. Generated command programs
// (tests/support/CommandPrograms.h) are played into an in-process engine
// once with every fast form and once with their plain twins
// (QX_RenderForms.h), and the replies, notifications and buses must agree.

#include "CommandPrograms.h"
#include "OscTestCodec.h"
#include "ProgramRenders.h"
#include "QX_RenderForms.h"
#include "SynthTestKit.h"
#include "TestLane.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// How many programs a run plays: CORV_RENDER_PROGRAMS (for a long soak),
// else 2000, a tenth more where the sanitizers watch every access (some 90 s
// there, most of it the checker's bookkeeping of each world's heap), and a
// tenth in the emulated lane, whose code runs some fifteen times slower.
int programCount(int inNative)
{
    if (const char* text = std::getenv("CORV_RENDER_PROGRAMS"))
        if (const int n = std::atoi(text); n > 0)
            return n;
    if (e2e::emulated())
        return inNative / 10;
    return e2e::sanitized() ? inNative + inNative / 10 : inNative;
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
        {kQXFast_HugePagePool, "the huge-page pool"},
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

// ---------------------------------------------------------------- scenes

using osc_test::Msg;

// A voice whose sound depends on everything that ran before it on its bus:
// bus = In(bus) * 0.5 + LFSaw(freq) * Line(1, 0, dur, done) * gain, written
// over the bus. Controls: freq, dur, done, bus, gain; its Control is read
// in place while no control of it is mapped.
qxgf::Def voiceDef()
{
    qxgf::Def d("voice");
    d.control(300.f, "freq");
    d.control(10.f, "dur");
    d.control(0.f, "done");
    d.control(0.f, "bus");
    d.control(0.2f, "gain");
    const int ctl = d.unit("Control", qxgf::kControl, {},
                           {qxgf::kControl, qxgf::kControl, qxgf::kControl, qxgf::kControl, qxgf::kControl});
    const int in = d.unit("In", qxgf::kAudio, {qxgf::U(ctl, 3)}, {qxgf::kAudio});
    const int saw = d.unit("LFSaw", qxgf::kAudio, {qxgf::U(ctl, 0), d.k(0.f)}, {qxgf::kAudio});
    const int line = d.unit("Line", qxgf::kControl, {d.k(1.f), d.k(0.f), qxgf::U(ctl, 1), qxgf::U(ctl, 2)},
                            {qxgf::kControl});
    const int level = d.unit("BinaryOpUGen", qxgf::kControl, {qxgf::U(line), qxgf::U(ctl, 4)}, {qxgf::kControl}, 2);
    const int half = d.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(in), d.k(0.5f)}, {qxgf::kAudio}, 2);
    const int mix = d.unit("MulAdd", qxgf::kAudio, {qxgf::U(saw), qxgf::U(level), qxgf::U(half)}, {qxgf::kAudio});
    d.unit("ReplaceOut", qxgf::kAudio, {qxgf::U(ctl, 3), qxgf::U(mix)}, {});
    return d;
}

// Pauses or frees the node "target" from inside the render once its ramp
// has risen (Pause then resumes it). Controls: target, ramp.
qxgf::Def actorDef(const char* inName, const char* inUnit)
{
    qxgf::Def d(inName);
    d.control(0.f, "target");
    d.control(0.002f, "ramp");
    const int ctl = d.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int gate =
        d.unit("Line", qxgf::kControl, {d.k(-1.f), d.k(1.f), qxgf::U(ctl, 1), d.k(0.f)}, {qxgf::kControl});
    d.unit(inUnit, qxgf::kControl, {qxgf::U(gate), qxgf::U(ctl, 0)}, {qxgf::kControl});
    return d;
}

// A step's packet: a message, or a bundle of them.
struct Packet {
    Packet(const Msg& inMsg) : bytes(inMsg.bytes()) {}
    explicit Packet(std::string inBytes) : bytes(std::move(inBytes)) {}
    std::string bytes;
};

Packet bundled(const std::vector<Msg>& inMessages)
{
    std::vector<std::string> elements;
    for (const Msg& m : inMessages)
        elements.push_back(m.bytes());
    return Packet(osc_test::bundle(elements));
}

Msg voice(int32_t inId, int32_t inAction, int32_t inTarget, float inFreq, int32_t inBus = 0)
{
    return Msg("/s_new").s("voice").i(inId).i(inAction).i(inTarget).s("freq").f(inFreq).s("bus").f(float(inBus));
}

// Two groups of voices, a nested group and a voice at the root, with the
// control and audio buses the mappings read changing under them.
Program scene(const std::vector<std::vector<Packet>>& inSteps)
{
    Program p;
    p.definitions = {voiceDef(), actorDef("pauser", "Pause"), actorDef("freer", "Free")};
    const auto add = [&p](const std::string& inPacket, int inBlocks) { p.steps.push_back({inPacket, inBlocks}); };
    add(Msg("/notify").i(1).bytes(), 0);
    add(Msg("/d_recv").b(qxgf::file(p.definitions)).bytes(), 0);
    add(Msg("/c_setn").i(12).i(4).f(0.75f).f(120.f).f(0.f).f(3.f).bytes(), 0);
    add(Msg("/g_new").i(100).i(0).i(0).i(200).i(1).i(0).i(210).i(1).i(200).bytes(), 0);
    for (int k = 0; k < 4; ++k)
        add(voice(1000 + k, 1, 100, 200.f + 37.f * float(k)).bytes(), 0);
    add(voice(1010, 1, 200, 330.f, 1).bytes(), 0);
    add(voice(1020, 1, 210, 550.f, 1).bytes(), 0);
    add(voice(1021, 1, 210, 610.f).bytes(), 0);
    add(voice(1030, 1, 0, 720.f).bytes(), 0);
    // A voice on bus 20, written by the next block's first synth: a mapping
    // to "a20" hears it.
    add(Msg("/s_new").s("voice").i(1040).i(0).i(0).s("bus").f(20.f).s("gain").f(0.5f).bytes(), 3);
    for (const std::vector<Packet>& step : inSteps) {
        for (size_t k = 0; k < step.size(); ++k)
            add(step[k].bytes, k + 1 < step.size() ? 0 : 2);
        add(Msg("/c_set").i(12).f(-0.5f).bytes(), 1);
    }
    add(Msg("/g_queryTree").i(0).i(1).bytes(), 1);
    add(Msg("/sync").i(1).bytes(), 2);
    return p;
}

// Every command that changes the tree, stops or starts a node, or maps or
// unmaps a control, each alone in its block and in every form of its
// target, rendered with every fast form and without them: the same sound,
// replies and tree. Done actions and the Pause and Free units change the
// tree from inside the render.
TEST(RenderForms, EveryTreeAndMappingCommandAloneInItsBlockRendersAsThePlainRenderDoes)
{
    const auto path = [](Msg inMsg, const char* inSteps, int32_t inFrom) { return inMsg.s(inSteps).i(inFrom); };
    const struct Row {
        const char* what;
        std::vector<std::vector<Packet>> steps;
    } rows[] = {
        {"/s_new at a group's head", {{voice(2000, 0, 100, 880.f)}}},
        {"/s_new at a group's tail", {{voice(2000, 1, 210, 880.f, 1)}}},
        {"/s_new before a synth", {{voice(2000, 2, 1002, 880.f)}}},
        {"/s_new after a synth", {{voice(2000, 3, 1002, 880.f)}}},
        {"/s_new after a group", {{voice(2000, 3, 100, 880.f)}}},
        {"/s_new replacing a synth", {{voice(2000, 4, 1001, 880.f)}}},
        {"/s_new after the last node made", {{voice(2000, 3, -1, 880.f)}}},
        {"/s_new after a path's node",
         {{path(Msg("/s_new").s("voice").i(2000).i(3), "tn", 100).s("freq").f(880.f)}}},
        {"/s_new with a hidden id", {{Msg("/s_new").s("voice").i(-1).i(2).i(1020)}}},
        {"/s_newargs after a synth", {{Msg("/s_newargs").s("voice").i(2000).i(3).i(1010).s("freq").i(1).f(990.f)}}},
        {"/s_new by its command number in a bundle",
         {{bundled({Msg("/sync").i(5), Msg(9).s("voice").i(2000).i(3).i(1001).s("gain").s("c12")})}}},
        {"a bundle that moves, pauses and makes",
         {{bundled({Msg("/n_after").i(1000).i(1003), Msg("/n_run").i(1021).i(0), voice(2000, 2, 1010, 880.f)})}}},
        {"/g_new after a synth, then a synth in it",
         {{Msg("/g_new").i(300).i(3).i(1001)}, {voice(2000, 0, 300, 880.f)}}},
        {"/g_new replacing a synth", {{Msg("/g_new").i(300).i(4).i(1003)}}},
        {"/p_new before a group", {{Msg("/p_new").i(300).i(2).i(210)}, {voice(2000, 1, 300, 880.f)}}},
        {"/n_before", {{Msg("/n_before").i(1003).i(1000)}}},
        {"/n_after", {{Msg("/n_after").i(1000).i(1003)}}},
        {"/n_after of a group", {{Msg("/n_after").i(210).i(1030)}}},
        {"/n_before of a path's node", {{path(Msg("/n_before"), "h", 100).i(1021)}}},
        {"/n_order", {{Msg("/n_order").i(0).i(210).i(1003).i(1001).i(1030)}}},
        {"/g_head", {{Msg("/g_head").i(100).i(1021)}}},
        {"/g_tail of a group", {{Msg("/g_tail").i(100).i(200)}}},
        {"/n_run of a synth, off and on", {{Msg("/n_run").i(1001).i(0)}, {Msg("/n_run").i(1001).i(1)}}},
        {"/n_run of a group, off and on", {{Msg("/n_run").i(210).i(0)}, {Msg("/n_run").i(210).i(1)}}},
        {"/n_free of a synth", {{Msg("/n_free").i(1002)}}},
        {"/n_free of a group", {{Msg("/n_free").i(200)}}},
        {"/n_free of the last node made", {{Msg("/n_free").i(-1)}}},
        {"/g_freeAll", {{Msg("/g_freeAll").i(100)}}},
        {"/g_deepFree", {{Msg("/g_deepFree").i(0)}}},
        {"/s_noid", {{Msg("/s_noid").i(1001).i(1021)}, {Msg("/n_set").i(1000).s("freq").f(410.f)}}},
        {"/n_trace of a synth", {{Msg("/n_trace").i(1002)}}},
        {"/n_trace of a group", {{Msg("/n_trace").i(100)}}},
        {"/g_dumpTree with controls", {{Msg("/g_dumpTree").i(0).i(1)}}},
        {"a Pause unit pausing a group, then resuming it",
         {{Msg("/s_new").s("pauser").i(2000).i(0).i(0).s("target").f(200.f)}}},
        {"a Free unit freeing a later synth",
         {{Msg("/s_new").s("freer").i(2000).i(0).i(100).s("target").f(1030.f)}}},
        {"/n_map of a control read in place", {{Msg("/n_map").i(1001).s("freq").i(13)}}},
        {"/n_map by index, then unmapped", {{Msg("/n_map").i(1001).i(4).i(12)}, {Msg("/n_map").i(1001).i(4).i(-1)}}},
        {"/n_mapn", {{Msg("/n_mapn").i(1002).s("gain").i(12).i(1)}}},
        {"/n_mapa of a control read in place", {{Msg("/n_mapa").i(1003).s("freq").i(20)}}},
        {"/n_mapan", {{Msg("/n_mapan").i(1003).i(3).i(20).i(2)}}},
        {"/n_set to a bus, then a value", {{Msg("/n_set").i(1010).s("gain").s("c12")}, {Msg("/n_set").i(1010).s("gain").f(0.1f)}}},
        {"/n_setn to buses", {{Msg("/n_setn").i(1020).s("freq").i(2).s("c13").s("c15")}}},
        {"/n_set of a group to an audio bus", {{Msg("/n_set").i(100).s("gain").s("a20")}}},
        {"/n_map of a group", {{Msg("/n_map").i(210).s("gain").i(12)}}},
        {"/s_new with a control mapped", {{Msg("/s_new").s("voice").i(2000).i(0).i(0).s("gain").s("c12")}}},
        {"/s_new with a control mapped to audio",
         {{Msg("/s_new").s("voice").i(2000).i(1).i(100).s("freq").s("a20").s("gain").f(0.3f)}}},
        {"/s_new with a control mapped by index", {{Msg("/s_new").s("voice").i(2000).i(3).i(1001).i(4).s("c12")}}},
        {"/s_newargs with a run mapped",
         {{Msg("/s_newargs").s("voice").i(2000).i(0).i(210).s("freq").i(2).s("c13").s("c14")}}},
        {"/s_new with a mapping, then unmapped",
         {{Msg("/s_new").s("voice").i(2000).i(0).i(0).s("gain").s("c12")}, {Msg("/n_set").i(2000).s("gain").s("c")}}},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // Every done action, fired by a voice in the middle of the first group.
    const float dur = 2.5f * 64.f / 48000.f;
    for (int done = 1; done <= 15; ++done)
        all.push_back({nullptr, {{Msg("/s_new").s("voice").i(2000).i(3).i(1001).s("dur").f(dur).s("done").f(float(done))}}});
    for (size_t k = 0; k < all.size(); ++k) {
        const Row& row = all[k];
        const std::string what = row.what ? row.what : "done action " + std::to_string(k - std::size(rows) + 1);
        SCOPED_TRACE(what);
        const Program p = scene(row.steps);
        const program_renders::Render fast = program_renders::render(p, kQXFast_All);
        const program_renders::Render plain = program_renders::render(p, 0);
        const std::string diff = program_renders::firstDifference(p, fast, plain);
        ASSERT_TRUE(diff.empty()) << diff << "\nleft alike by switching off " << formsThatDiffer(p, fast, plain)
                                  << "\n" << p.describe();
    }
}

} // namespace
} // namespace render_forms_test
