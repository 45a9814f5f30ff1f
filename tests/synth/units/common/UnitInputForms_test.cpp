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
#include "QX_World.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace unit_input_forms_test {

namespace {

struct TableInput {
    std::string name;
    std::string measure;
    std::string flags;
};

struct TableUnit {
    std::string name;
    std::vector<TableInput> inputs;
    int outputs;
};

std::vector<std::string> split(const std::string& inText, char inSep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(inText);
    while (std::getline(in, part, inSep))
        parts.push_back(part);
    return parts;
}

// The audio-rate units of the table, each with one of any repeated group.
std::vector<TableUnit> audioUnits()
{
    std::ifstream in(std::string(CORV_SOURCE_DIR) + "/examples/units.tsv");
    std::vector<TableUnit> units;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto cols = split(line, '\t');
        if (cols.size() < 5)
            continue;
        const auto rates = split(cols[2], ',');
        if (std::ranges::find(rates, "a") == rates.end())
            continue;
        std::vector<TableInput> inputs;
        for (const auto& field : split(cols[3], ';')) {
            const auto parts = split(field, ':');
            if (parts.size() >= 2)
                inputs.push_back({parts[0], parts[1], parts.size() > 2 ? parts[2] : ""});
        }
        // "n": as many as the definition gives; two serve every such row.
        const int outputs = cols[4] == "n" ? 2 : std::stoi(cols[4]);
        for (const auto& name : split(cols[1], ','))
            units.push_back({name, inputs, outputs});
    }
    return units;
}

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

constexpr int kBlocks = 8;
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
    Input source = d.k(v.c);
    if ((inForm == Form::kControl && inUnit.inputs[inTested].measure == "signal") || inForm == Form::kMoving) {
        source = U(d.unit("Line", kControl, {d.k(v.lo), d.k(v.hi), d.k(0.008f), d.k(0.f)}, {kControl}));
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
        const bool dispersion = in.name.find("dispersion") != std::string::npos;
        const Input fixed = d.k(dispersion ? 0.f : valuesOf(in.measure).c);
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

const char* formName(Form inForm)
{
    return inForm == Form::kConstant ? "constant" : inForm == Form::kControl ? "control-rate" : "moving audio-rate";
}

TEST(UnitInputForms, EverySampleReadInputGivesTheOutputOfItsAudioForm)
{
    World* world = unit_harness::harnessWorld();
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
                const auto play = [&](Wiring w) {
                    return synth_kit::play(world, formDef(unit, t, form, w), kBlocks, kOutBus, busesRead(unit));
                };
                const auto reference = play(Wiring::kLiftedElsewhere);
                if (!reference.read)
                    continue;
                for (int o = 0; o < busesRead(unit); ++o) {
                    const auto& ref = reference.buses[size_t(o)];
                    if (std::ranges::any_of(ref, [](float x) { return std::isnan(x); }))
                        faults.push_back(what + ": output " + std::to_string(o) + " has NaN");
                }
                // The random generators start alike each time: a second run gives the same.
                if (play(Wiring::kLiftedElsewhere).buses != reference.buses)
                    faults.push_back(what + ": two runs differ");
                for (Wiring w : {Wiring::kAsIs, Wiring::kLiftedAlone}) {
                    if (form == Form::kMoving && w == Wiring::kAsIs)
                        continue;
                    const auto got = play(w);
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
    std::string list;
    for (const auto& f : faults)
        list += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << list;
}

} // namespace

} // namespace unit_input_forms_test
