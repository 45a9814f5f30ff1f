// Every input the unit table flags "a" (read sample by sample) gives the
// same output whatever its form: a constant as DC.ar of it, a control-rate
// signal as K2A.ar of it, and the audio-rate signal itself the same whether
// the unit alone reads it (so its output may share the input's buffer) or
// another unit reads it too; no output is NaN, and two runs agree. Every
// audio-rate unit of examples/units.tsv is played through the definition
// reader in each form, its other inputs fixed; a unit added to the table is
// covered by its row. A signal's control-rate form moves (a ramp); a
// parameter's (a frequency, a time, a trigger ...) holds its value, since
// between blocks each unit moves a parameter its own way, and a moving
// audio-rate parameter is played read by the unit alone and elsewhere.

#include "synth/server/QX_GraphDef.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "synth/server/QX_Log.h"

#include "SynthLogCapture.h"
#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "UnitTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace unit_input_forms_test {

namespace {

using TableInput = unit_table::Input;

struct TableUnit {
    std::string name;
    std::vector<TableInput> inputs;
    int outputs;
    std::string notes;
};

// The units of the table that run at inRate ("a", "k" ...), each with one
// of any repeated group.
std::vector<TableUnit> unitsAt(const std::string& inRate)
{
    std::vector<TableUnit> units;
    for (const unit_table::Row& row : unit_table::load()) {
        if (std::ranges::find(row.rates, inRate) == row.rates.end())
            continue;
        // "n": as many as the definition gives; two serve every such row but
        // those whose outputs are a buffer's channels (a player of the one-
        // channel table below), which are the rows with a buffer and no pan.
        const bool channelsOfBuffer
            = std::ranges::any_of(row.inputs, [](const TableInput& i) { return i.measure == "buffer"; })
            && std::ranges::none_of(row.inputs, [](const TableInput& i) { return i.name == "pan"; });
        const int outputs = row.outputs == "n" ? (channelsOfBuffer ? 1 : 2) : std::stoi(row.outputs);
        units.push_back({row.name, row.inputs, outputs, row.notes});
    }
    return units;
}

std::vector<TableUnit> audioUnits() { return unitsAt("a"); }

// A value of the measure, and a span a control-rate signal runs through.
struct Values {
    float c;
    float lo;
    float hi;
};

Values valuesOf(const std::string& inMeasure)
{
    if (inMeasure == "Hz")
        return {440.f, 220.f, 880.f};
    if (inMeasure == "s")
        return {0.01f, 0.005f, 0.02f};
    if (inMeasure == "trigger" || inMeasure == "gate" || inMeasure == "0/1")
        return {1.f, 0.f, 1.f};
    if (inMeasure == "ratio" || inMeasure == "1/Q" || inMeasure == "octaves")
        return {1.f, 0.5f, 1.5f};
    if (inMeasure == "dB")
        return {-6.f, -12.f, 0.f};
    if (inMeasure == "count" || inMeasure == "integer" || inMeasure == "index" || inMeasure == "frames"
        || inMeasure == "samples")
        return {2.f, 1.f, 3.f};
    if (inMeasure == "done action" || inMeasure == "buffer" || inMeasure == "bus")
        return {0.f, 0.f, 0.f};
    if (inMeasure == "chain")
        return {-1.f, -1.f, -1.f};
    if (inMeasure == "code" || inMeasure == "shape" || inMeasure == "demand" || inMeasure == "unit")
        return {1.f, 1.f, 1.f};
    if (const auto dots = inMeasure.find(".."); dots != std::string::npos) {
        const float a = std::stof(inMeasure.substr(0, dots));
        const float b = std::stof(inMeasure.substr(dots + 2));
        return {(a + b) / 2, a + (b - a) / 4, a + 3 * (b - a) / 4};
    }
    return {0.5f, 0.2f, 0.6f};
}

// The value an input holds when it is not the one tested: a bound at its
// end of the span, so that lo and hi, srclo and srchi differ; a window
// buffer the built-in window (-1); a dispersion none, since it draws random
// numbers and without it the runs compare.
float fixedOf(const TableInput& inInput)
{
    const Values v = valuesOf(inInput.measure);
    if (inInput.name.find("dispersion") != std::string::npos)
        return 0.f;
    if (inInput.name == "envbuf")
        return -1.f;
    if (inInput.name.ends_with("lo"))
        return v.lo;
    if (inInput.name.ends_with("hi"))
        return v.hi;
    return v.c;
}

// The span a moving form of the input runs through: a bound's stays on its
// own side of the middle, so that it never meets the other bound.
std::pair<float, float> spanOf(const TableInput& inInput)
{
    const Values v = valuesOf(inInput.measure);
    if (inInput.name.ends_with("lo"))
        return {v.lo, (v.lo + v.c) / 2};
    if (inInput.name.ends_with("hi"))
        return {(v.c + v.hi) / 2, v.hi};
    return {v.lo, v.hi};
}

constexpr int kBlocks = 8;
constexpr int kBlockLength = 64; // the harness world's
constexpr int16_t kOpEqual = 6;        // BinaryOpUGen's "=="
constexpr int16_t kOpGreaterThan = 9; // BinaryOpUGen's ">"
constexpr int kOutBus = 4;
constexpr int kElsewhereBus = 30;

// Out and its kin: no outputs, and a bus to write first.
bool busWriter(const TableUnit& inUnit)
{
    return inUnit.outputs == 0 && !inUnit.inputs.empty() && inUnit.inputs[0].measure == "bus";
}

// The buses a unit's play is read from.
int busesRead(const TableUnit& inUnit) { return busWriter(inUnit) ? 1 : inUnit.outputs; }

// kMoving: a parameter's moving audio-rate form (K2A.ar of a ramp), played
// only through its K2A, read by the unit alone and elsewhere.
enum class Form { kConstant, kControl, kMoving };
// How the tested input is wired: as it is, through DC/K2A read by the unit
// alone, or through DC/K2A that another unit reads too.
enum class Wiring { kAsIs, kLiftedAlone, kLiftedElsewhere };

qxgf::Def formDef(const TableUnit& inUnit, size_t inTested, Form inForm, Wiring inWiring)
{
    using namespace qxgf;
    Def d("forms");
    const Values v = valuesOf(inUnit.inputs[inTested].measure);
    const auto [lo, hi] = spanOf(inUnit.inputs[inTested]);
    Input source = d.k(v.c);
    if ((inForm == Form::kControl && inUnit.inputs[inTested].measure == "signal") || inForm == Form::kMoving) {
        source = U(d.unit("Line", kControl, {d.k(lo), d.k(hi), d.k(0.008f), d.k(0.f)}, {kControl}));
    } else if (inForm == Form::kControl) {
        // A parameter's control-rate form interpolates its own way between
        // blocks; a steady value must give what its audio form gives.
        source = U(d.unit("Control", kControl, {}, {kControl}, static_cast<int16_t>(d.control(v.c))));
    }
    if (inWiring != Wiring::kAsIs) {
        source = inForm == Form::kConstant ? U(d.unit("DC", kAudio, {source}, {kAudio}))
                                           : U(d.unit("K2A", kAudio, {source}, {kAudio}));
    }
    // A bus writer writes the bus that is read; any other unit is read through Out.
    const bool writer = busWriter(inUnit);
    std::vector<Input> inputs;
    // The other signals are audio, as a unit's signals mostly are; a
    // dispersion draws random numbers, and without it the runs compare.
    for (size_t i = 0; i < inUnit.inputs.size(); ++i) {
        const TableInput& in = inUnit.inputs[i];
        const Input fixed = d.k(fixedOf(in));
        const bool signal = in.measure == "signal" && in.flags.find('a') != std::string::npos;
        inputs.push_back(i == inTested ? source : signal ? U(d.unit("DC", kAudio, {fixed}, {kAudio})) : fixed);
    }
    if (writer)
        inputs[0] = d.k(float(kOutBus));
    const int u = d.unit(inUnit.name, kAudio, inputs, std::vector<int8_t>(size_t(inUnit.outputs), kAudio));
    if (!writer) {
        std::vector<Input> channels = {d.k(float(kOutBus))};
        for (int o = 0; o < inUnit.outputs; ++o)
            channels.push_back(U(u, o));
        d.unit("Out", kAudio, channels, {});
    }
    // Read after the unit, so the unit's output cannot take the input's buffer.
    if (inWiring == Wiring::kLiftedElsewhere)
        d.unit("Out", kAudio, {d.k(float(kElsewhereBus)), source}, {});
    return d;
}

// Buffer 0, which every buffer input names, holds a one-channel table of
// 1,024 frames while the cases run, so players, grains and table readers
// sound; it is written afresh before each play, since writers change it.
class UnitInputForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = unit_harness::harnessWorld();
        saved = world->mSndBufs[0];
    }
    void TearDown() override { world->mSndBufs[0] = saved; }

    synth_kit::Played play(const qxgf::Def& inDef, int inBlocks, int inNumBuses, int inFrames = kTableFrames)
    {
        table.resize(size_t(inFrames));
        for (int i = 0; i < inFrames; ++i)
            table[size_t(i)] = 0.8f * std::sin(float(2 * M_PI * 5 * i / inFrames)) + 0.1f;
        SndBuf& buf = world->mSndBufs[0];
        buf = SndBuf{};
        buf.data = table.data();
        buf.channels = 1;
        buf.samples = inFrames;
        buf.frames = inFrames;
        buf.samplerate = 48000.0;
        buf.sampledur = 1.0 / 48000.0;
        return synth_kit::play(world, inDef, inBlocks, kOutBus, inNumBuses);
    }

    static constexpr int kTableFrames = 1024;
    World* world = nullptr;
    SndBuf saved{};
    std::vector<float> table;
};

// Sample for sample, to the rounding of a calculation done in another order.
bool sameSamples(const std::vector<float>& a, const std::vector<float>& b, size_t& outAt)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool close = std::fabs(a[i] - b[i]) <= 1e-5f * std::max(1.f, std::fabs(b[i]));
        if (!close && !(std::isnan(a[i]) && std::isnan(b[i]))) {
            outAt = i;
            return false;
        }
    }
    return a.size() == b.size();
}

std::string listOf(const std::vector<std::string>& inFaults)
{
    std::string list;
    for (const auto& f : inFaults)
        list += "\n  " + f;
    return list;
}

const char* formName(Form inForm)
{
    return inForm == Form::kConstant ? "constant" : inForm == Form::kControl ? "control-rate" : "moving audio-rate";
}

TEST_F(UnitInputForms, EverySampleReadInputGivesTheOutputOfItsAudioForm)
{
    const auto units = audioUnits();
    ASSERT_FALSE(units.empty()) << "no audio-rate unit read from examples/units.tsv";
    std::vector<std::string> faults;
    for (const TableUnit& unit : units) {
        if (busesRead(unit) == 0)
            continue;
        for (size_t t = 0; t < unit.inputs.size(); ++t) {
            if (unit.inputs[t].flags.find('a') == std::string::npos)
                continue;
            for (Form form : {Form::kConstant, Form::kControl, Form::kMoving}) {
                // A signal's control-rate form moves already.
                if (form == Form::kMoving && unit.inputs[t].measure == "signal")
                    continue;
                // The operators' control-rate operands have forms of their own
                // (a unary one holds the value for the block, a binary one
                // ramps it in its kernel), which the operator tests check.
                if (form == Form::kControl && unit.name.ends_with("OpUGen"))
                    continue;
                const std::string what = unit.name + " input " + std::to_string(t) + " (" + unit.inputs[t].name
                    + "), " + formName(form);
                const auto playForm = [&](Wiring w) {
                    return play(formDef(unit, t, form, w), kBlocks, busesRead(unit));
                };
                const auto reference = playForm(Wiring::kLiftedElsewhere);
                if (!reference.read)
                    continue;
                for (int o = 0; o < busesRead(unit); ++o) {
                    const auto& ref = reference.buses[size_t(o)];
                    if (std::ranges::any_of(ref, [](float x) { return std::isnan(x); }))
                        faults.push_back(what + ": output " + std::to_string(o) + " has NaN");
                }
                // The random generators start alike each time: a second run gives the same.
                if (playForm(Wiring::kLiftedElsewhere).buses != reference.buses)
                    faults.push_back(what + ": two runs differ");
                for (Wiring w : {Wiring::kAsIs, Wiring::kLiftedAlone}) {
                    if (form == Form::kMoving && w == Wiring::kAsIs)
                        continue;
                    const auto got = playForm(w);
                    const char* wiring = w == Wiring::kAsIs ? "as it is" : "read by it alone";
                    if (!got.read) {
                        faults.push_back(what + ", " + wiring + ": refused");
                        continue;
                    }
                    for (int o = 0; o < busesRead(unit); ++o) {
                        size_t at = 0;
                        if (!sameSamples(got.buses[size_t(o)], reference.buses[size_t(o)], at))
                            faults.push_back(what + ", " + wiring + ": output " + std::to_string(o) + " sample "
                                             + std::to_string(at) + " is " + std::to_string(got.buses[size_t(o)][at])
                                             + " where the audio form gives "
                                             + std::to_string(reference.buses[size_t(o)][at]));
                    }
                }
            }
        }
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << listOf(faults);
}

bool flagged(const TableInput& inInput, char inFlag) { return inInput.flags.find(inFlag) != std::string::npos; }

// A signal input the definition reader lifts to a block when it is not audio.
bool lifted(const TableInput& inInput) { return inInput.measure == "signal" && flagged(inInput, 'a'); }

// A trigger or a gate fires when it rises through 0; a moving one must cross it.
bool fires(const TableInput& inInput)
{
    return inInput.measure == "trigger" || inInput.measure == "gate" || inInput.measure == "0/1";
}

// The input only picks something (a buffer, a bus, a code, a chain ...): it has no span to move through.
bool spanless(const TableInput& inInput)
{
    const Values v = valuesOf(inInput.measure);
    return v.lo == v.hi && v.lo == v.c;
}

// A value held at control rate: a synth control, so the unit sees a control-rate wire.
qxgf::Input heldControl(qxgf::Def& d, float inValue)
{
    return qxgf::U(d.unit("Control", qxgf::kControl, {}, {qxgf::kControl}, static_cast<int16_t>(d.control(inValue))));
}

// A 100 Hz sine through the measure's span at the given rate (a trigger's
// and a gate's a 1 kHz one around 0, so they fire often); a spanless input
// holds its value.
qxgf::Input moving(qxgf::Def& d, const TableInput& inInput, int8_t inRate)
{
    using namespace qxgf;
    if (spanless(inInput))
        return inRate == kAudio ? U(d.unit("DC", kAudio, {d.k(fixedOf(inInput))}, {kAudio}))
                                : heldControl(d, fixedOf(inInput));
    const auto [lo, hi] = spanOf(inInput);
    const float centre = fires(inInput) ? 0.f : (lo + hi) / 2;
    const float depth = fires(inInput) ? 1.f : (hi - lo) / 2;
    const int sine = d.unit("SinOsc", inRate, {d.k(fires(inInput) ? 1000.f : 100.f), d.k(0.f)}, {inRate});
    return U(d.unit("MulAdd", inRate, {U(sine), d.k(depth), d.k(centre)}, {inRate}));
}

// How the inputs other than the tested one come.
enum class Others { kConstant, kControl, kAudio };

const char* othersName(Others inOthers)
{
    return inOthers == Others::kConstant ? "constant" : inOthers == Others::kControl ? "control-rate" : "audio-rate";
}

// The tested unit fed inInputs, read through Out unless it writes a bus itself.
void playUnit(qxgf::Def& d, const TableUnit& inUnit, std::vector<qxgf::Input> inInputs)
{
    using namespace qxgf;
    const bool writer = busWriter(inUnit);
    if (writer)
        inInputs[0] = d.k(float(kOutBus));
    const int u = d.unit(inUnit.name, kAudio, inInputs, std::vector<int8_t>(size_t(inUnit.outputs), kAudio));
    if (!writer) {
        std::vector<Input> channels = {d.k(float(kOutBus))};
        for (int o = 0; o < inUnit.outputs; ++o)
            channels.push_back(U(u, o));
        d.unit("Out", kAudio, channels, {});
    }
}

// inTested for every input that is not a constant at once.
constexpr size_t kEveryInput = SIZE_MAX;

// The unit with input inTested moving at audio rate and every other input
// that is not a constant moving in the form inOthers, each audio one read
// again after the unit; the tested one too unless inAlone. So the unit's
// first output may take the tested input's buffer, and no other. With
// kEveryInput every such input is tested: read by the unit alone, output k
// takes the buffer of the k-th input released, as in a plain chain.
qxgf::Def sharingDef(const TableUnit& inUnit, size_t inTested, Others inOthers, bool inAlone)
{
    using namespace qxgf;
    Def d("sharing");
    std::vector<Input> inputs;
    std::vector<Input> readAgain;
    for (size_t i = 0; i < inUnit.inputs.size(); ++i) {
        const TableInput& in = inUnit.inputs[i];
        const bool tested = i == inTested || (inTested == kEveryInput && !flagged(in, 'c'));
        if (!tested && flagged(in, 'c')) {
            inputs.push_back(d.k(fixedOf(in)));
            continue;
        }
        // A lifted signal that is not audio gets a block of its own, which
        // the output could take: such a signal always comes at audio rate.
        const bool audio = tested || inOthers == Others::kAudio || lifted(in);
        inputs.push_back(moving(d, in, audio ? kAudio : kControl));
        if (audio && (!tested || !inAlone))
            readAgain.push_back(inputs.back());
    }
    playUnit(d, inUnit, inputs);
    for (const Input& again : readAgain)
        d.unit("Out", kAudio, {d.k(float(kElsewhereBus)), again}, {});
    return d;
}

std::string firstDifference(const synth_kit::Played& inGot, const synth_kit::Played& inWant, const char* inWhere)
{
    for (size_t o = 0; o < inWant.buses.size(); ++o) {
        size_t at = 0;
        if (!sameSamples(inGot.buses[o], inWant.buses[o], at))
            return "output " + std::to_string(o) + " sample " + std::to_string(at) + " is "
                + std::to_string(inGot.buses[o][at]) + " where " + inWhere + " gives "
                + std::to_string(inWant.buses[o][at]);
    }
    return {};
}

constexpr int kSharingBlocks = 16;

// Whichever input's buffer the first output takes, the unit writes the same
// samples: it reads each input sample before it writes the output sample
// that may sit in its place, or it never shares a buffer with its inputs.
TEST_F(UnitInputForms, TheOutputsAreTheSameWhicheverInputsBufferTheyTake)
{
    std::vector<std::string> faults;
    for (const TableUnit& unit : audioUnits()) {
        if (unit.outputs == 0)
            continue;
        for (size_t t = 0; t < unit.inputs.size(); ++t) {
            if (flagged(unit.inputs[t], 'c'))
                continue;
            for (Others others : {Others::kAudio, Others::kControl}) {
                const auto playShared = [&](bool alone) {
                    return play(sharingDef(unit, t, others, alone), kSharingBlocks, busesRead(unit));
                };
                const auto apart = playShared(false);
                if (!apart.read)
                    continue;
                const std::string fault = firstDifference(playShared(true), apart, "its output apart from the input");
                if (!fault.empty())
                    faults.push_back(unit.name + " in the buffer of input " + std::to_string(t) + " ("
                                     + unit.inputs[t].name + "), the others " + othersName(others) + ": " + fault);
            }
        }
        const auto apart = play(sharingDef(unit, kEveryInput, Others::kAudio, false), kSharingBlocks, busesRead(unit));
        if (!apart.read)
            continue;
        const auto chained = play(sharingDef(unit, kEveryInput, Others::kAudio, true), kSharingBlocks, busesRead(unit));
        const std::string fault = firstDifference(chained, apart, "its outputs apart from the inputs");
        if (!fault.empty())
            faults.push_back(unit.name + " with every input read by it alone: " + fault);
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << listOf(faults);
}

// The unit with input inTested held at inHeld in the first sample of every
// block and at inElsewhere in the others, and read again after the unit
// so that no output shares its buffer; every other input that is not a
// constant moving in the form inOthers.
qxgf::Def blockStartDef(const TableUnit& inUnit, size_t inTested, Others inOthers, float inHeld, float inElsewhere)
{
    using namespace qxgf;
    Def d("block_start");
    std::vector<Input> inputs;
    Input tested{};
    for (size_t i = 0; i < inUnit.inputs.size(); ++i) {
        const TableInput& in = inUnit.inputs[i];
        if (i == inTested) {
            // 0 at the first sample of each block, 1 at the others.
            const int phasor = d.unit("Phasor", kAudio,
                                      {d.k(0.f), d.k(1.f), d.k(0.f), d.k(float(kBlockLength)), d.k(0.f)}, {kAudio});
            const int past = d.unit("BinaryOpUGen", kAudio, {U(phasor), d.k(0.f)}, {kAudio}, kOpGreaterThan);
            tested = U(d.unit("MulAdd", kAudio, {U(past), d.k(inElsewhere - inHeld), d.k(inHeld)}, {kAudio}));
            inputs.push_back(tested);
        } else if (flagged(in, 'c') || inOthers == Others::kConstant) {
            inputs.push_back(d.k(fixedOf(in)));
        } else {
            inputs.push_back(moving(d, in, inOthers == Others::kAudio || lifted(in) ? kAudio : kControl));
        }
    }
    playUnit(d, inUnit, inputs);
    d.unit("Out", kAudio, {d.k(float(kElsewhereBus)), tested}, {});
    return d;
}

// Every input the table does not flag "a" is read once a block at audio
// rate, from its first sample: the unit gives what it gives when the input
// holds that sample's value all block. An input the unit reads sample by
// sample at audio rate (in any form of its other inputs) must be flagged,
// since the reader's lifts and the form test above follow the flags.
TEST_F(UnitInputForms, AnInputOutsideTheFlagsIsReadOnceABlock)
{
    std::vector<std::string> faults;
    for (const TableUnit& unit : audioUnits()) {
        if (busesRead(unit) == 0)
            continue;
        for (size_t t = 0; t < unit.inputs.size(); ++t) {
            const TableInput& in = unit.inputs[t];
            if (flagged(in, 'a') || flagged(in, 'c') || spanless(in))
                continue;
            const Values v = valuesOf(in.measure);
            const float first = fixedOf(in);
            std::string fault;
            for (Others others : {Others::kConstant, Others::kControl, Others::kAudio}) {
                for (float elsewhere : {v.lo, v.c, v.hi}) {
                    if (elsewhere == first || !fault.empty())
                        continue;
                    const auto playHeld = [&](float inElsewhere) {
                        return play(blockStartDef(unit, t, others, first, inElsewhere), kSharingBlocks,
                                    busesRead(unit));
                    };
                    const auto held = playHeld(first);
                    if (!held.read)
                        continue;
                    fault = firstDifference(playHeld(elsewhere), held, "the first sample held");
                    if (!fault.empty())
                        fault = std::string("the others ") + othersName(others) + ": " + fault;
                }
            }
            if (!fault.empty())
                faults.push_back(unit.name + " reads input " + std::to_string(t) + " (" + in.name
                                 + ") sample by sample, " + fault);
        }
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " inputs to flag \"a\" in examples/units.tsv:" << listOf(faults);
}

// A unit tells of a condition once a synth, however many blocks it lasts:
// every unit plays with every input that is not a constant moving at audio
// rate, over a table whose size is a power of two and one whose size is
// not, and no line of the log comes twice from one synth.
TEST_F(UnitInputForms, NoUnitTellsTheSameThingTwiceInASynth)
{
    qx_log_set_sink(&synth_log::captureLog);
    std::vector<std::string> faults;
    for (const TableUnit& unit : audioUnits()) {
        for (int frames : {kTableFrames, 1000}) {
            qxgf::Def d("told_once");
            std::vector<qxgf::Input> inputs;
            for (const TableInput& in : unit.inputs)
                inputs.push_back(flagged(in, 'c') ? d.k(fixedOf(in)) : moving(d, in, qxgf::kAudio));
            playUnit(d, unit, inputs);
            synth_log::gLog.clear();
            play(d, kSharingBlocks, std::max(busesRead(unit), 1), frames);
            for (const std::string& line : synth_log::gLog) {
                const int told = synth_log::countLog(line);
                if (told > 1) {
                    faults.push_back(unit.name + " on a table of " + std::to_string(frames) + " frames told \""
                                     + line.substr(0, line.find('\n')) + "\" " + std::to_string(told) + " times");
                    break;
                }
            }
        }
    }
    qx_log_set_sink(nullptr);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << listOf(faults);
}

// At control rate a unit reads each input once a block, an audio-rate one
// at its first sample: a control-rate trigger unit sees an audio-rate
// trigger only when it is high there, as the reference says of every such
// row (scripts/gen-unit-reference.py adds the note), unless its notes say
// it scans the whole block. A trigger high at sample 10 of every block, and
// never at the first, must then change nothing.
TEST_F(UnitInputForms, AControlRateUnitSeesAnAudioRateTriggerAtBlockStartsUnlessItsRowSaysOtherwise)
{
    std::vector<std::string> faults;
    for (const TableUnit& unit : unitsAt("k")) {
        if (unit.outputs == 0)
            continue;
        const bool scans = unit.notes.find("whole block") != std::string::npos;
        for (size_t t = 0; t < unit.inputs.size(); ++t) {
            if (unit.inputs[t].measure != "trigger" && unit.inputs[t].measure != "gate")
                continue;
            const auto playTrigger = [&](float inHighAt) {
                using namespace qxgf;
                Def d("block_start_trigger");
                std::vector<Input> inputs;
                for (size_t i = 0; i < unit.inputs.size(); ++i) {
                    if (i != t) {
                        inputs.push_back(d.k(fixedOf(unit.inputs[i])));
                        continue;
                    }
                    const int phasor = d.unit("Phasor", kAudio,
                                              {d.k(0.f), d.k(1.f), d.k(0.f), d.k(float(kBlockLength)), d.k(0.f)},
                                              {kAudio});
                    inputs.push_back(U(d.unit("BinaryOpUGen", kAudio, {U(phasor), d.k(inHighAt)}, {kAudio}, kOpEqual)));
                }
                const int u = d.unit(unit.name, kControl, inputs, std::vector<int8_t>(size_t(unit.outputs), kControl));
                d.unit("Out", kAudio, {d.k(float(kOutBus)), U(d.unit("K2A", kAudio, {U(u)}, {kAudio}))}, {});
                return play(d, kSharingBlocks, 1);
            };
            const auto never = playTrigger(-1.f);
            if (!never.read)
                continue;
            size_t at = 0;
            const bool seen = !sameSamples(playTrigger(10.f).buses[0], never.buses[0], at);
            if (seen != scans)
                faults.push_back(unit.name + " input " + std::to_string(t) + " (" + unit.inputs[t].name
                                 + ") at control rate "
                                 + (seen ? "sees a trigger inside the block, which its row does not say"
                                         : "sees a trigger only at a block start, where its row says it scans"));
        }
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << listOf(faults);
}

} // namespace

} // namespace unit_input_forms_test
