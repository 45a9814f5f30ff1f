/*
 * Turns a stream of choices, read from given bytes or drawn from a seed, into a program of synth
 * definitions and server commands. UnitTable says which units exist and what their inputs accept;
 * DefinitionMaker wires units from it into definitions, and CommandMaker then writes the OSC
 * packets that use them. generate() runs these in that order on one Choices, so every decision
 * depends on the draws before it. A confined program keeps the outputs of grouped recursions on
 * buses at the top of the range, where no other generated unit is steered to read them. The
 * describing code turns packets back into text.
 */
#include "CommandPrograms.h"
#include "UnitTable.h"

#include "OscTestCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

namespace command_programs {

// ---------------------------------------------------------------- choices

Choices::Choices(const uint8_t* inData, size_t inSize) : mData(inData), mSize(inSize) {}

namespace command_programs_file {
namespace {

// splitmix64's finaliser.
uint64_t mixed(uint64_t inValue)
{
    // Each step can be undone, the shifts as well as the odd multipliers, so different inputs
    // never collapse into one state.
    uint64_t z = inValue;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace
} // namespace command_programs_file

// Each seed starts the stream at a place of its own, so that neighbouring
// seeds do not give one stream a step apart.
Choices::Choices(uint64_t inSeed) : mState(command_programs_file::mixed(inSeed + 0x5eed)) {}

// Given bytes are used up in order and then followed by zeros without end, so a short input still
// gives a complete program. Without given bytes the state moves on by one draw per call.
uint8_t Choices::byte()
{
    if (mData)
        return mPos < mSize ? mData[mPos++] : 0;
    // splitmix64, one byte of each draw.
    return static_cast<uint8_t>(command_programs_file::mixed(mState += 0x9E3779B97F4A7C15ull) >> 24);
}

// A number from 0 to inCount - 1. Counts of 0 and 1 return 0 and use up no byte, up to 256 takes
// one byte, up to 65536 two, and more takes four. The remainder favours low results a little: with
// a count of 100, one byte gives 0 to 55 three ways and 56 to 99 two ways.
uint32_t Choices::below(uint32_t inCount)
{
    if (inCount <= 1)
        return 0;
    uint32_t v = byte();
    if (inCount > 256)
        v = (v << 8) | byte();
    if (inCount > 65536)
        v = (v << 16) | (uint32_t(byte()) << 8) | byte();
    return v % inCount;
}

// Moves in 1000 equal steps and can reach both ends. Between 40 and 6000, a draw of 500 gives t =
// 0.5 and so 3020.
float Choices::between(float inLo, float inHi)
{
    const float t = float(below(1001)) / 1000.f;
    return inLo + (inHi - inLo) * t;
}

// ---------------------------------------------------------------- the unit table

namespace command_programs_file {
namespace {

// Keeps empty fields, since columns are found by position. getline reports no field after a final
// separator, so that one is added by hand: "a;b;" gives "a", "b" and "". An empty text gives no
// fields at all.
std::vector<std::string> split(const std::string& inText, char inSep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(inText);
    while (std::getline(in, part, inSep))
        parts.push_back(part);
    if (!inText.empty() && inText.back() == inSep)
        parts.emplace_back();
    return parts;
}

// Fills outRule from one "name:measure" entry with its flags; false when there is no second field,
// which makes parse() drop the row.
bool readInput(const std::string& inText, const std::string& inUnit, InputRule& outRule)
{
    if (split(inText, ':').size() < 2)
        return false;
    // A flag it does not know is refused, as every reader of the table does.
    const unit_table::Input in = unit_table::parseInput(inText, inUnit);
    outRule.name = in.name;
    outRule.measure = in.measure;
    outRule.audio = in.has('a');
    outRule.demand = in.has('d');
    outRule.constant = in.has('c');
    outRule.optional = in.has('o');
    // Any repeat mark sets this, so a matched input counts as repeating too; layOut() relies on
    // that.
    outRule.repeats = in.repeat() != 0;
    outRule.atLeastOnce = in.repeat() == '+';
    outRule.matched = in.repeat() == '=';
    return true;
}

} // namespace
} // namespace command_programs_file

// Reads tab-separated rows of section, names, rates, inputs and outputs. Comments, the heading row
// and rows with fewer than five columns are skipped, and a row with an input that cannot be read
// is left out whole, without a message.
UnitTable UnitTable::parse(const std::string& inText)
{
    using namespace command_programs_file;
    UnitTable table;
    std::istringstream in(inText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::vector<std::string> cols = split(line, '\t');
        if (cols.size() < 5 || cols[0] == "section")
            continue;
        UnitRow row;
        row.section = cols[0];
        row.names = split(cols[1], ',');
        row.rates = cols[2];
        // "a,k" becomes "ak", so that one index picks a rate letter.
        row.rates.erase(std::remove(row.rates.begin(), row.rates.end(), ','), row.rates.end());
        bool good = !row.names.empty() && !row.rates.empty();
        if (!cols[3].empty()) {
            for (const std::string& text : split(cols[3], ';')) {
                InputRule rule;
                // After the first bad input the rest are no longer parsed; their empty rules do no
                // harm because the row is not kept.
                good = good && readInput(text, row.names.empty() ? "" : row.names.front(), rule);
                row.inputs.push_back(rule);
            }
        }
        // -1 stands for a number of outputs that varies and is settled by outputsOf() for each
        // unit made.
        if (cols[4] == "n")
            row.outputs = -1;
        else
            row.outputs = std::atoi(cols[4].c_str());
        if (good)
            table.mRows.push_back(std::move(row));
    }
    return table;
}

// A file that cannot be opened gives an empty text and so a table without rows, for which
// generate() returns a program without steps.
UnitTable UnitTable::load(const std::string& inPath)
{
    std::ifstream in(inPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

// The pointer leads into the table's own rows, so it is good only while the table lives unchanged.
// Null for an unknown name.
const UnitRow* UnitTable::find(const std::string& inUnit) const
{
    for (const UnitRow& row : mRows)
        for (const std::string& name : row.names)
            if (name == inUnit)
                return &row;
    return nullptr;
}

// The names that makeUnit() treats apart in a confined program: constant settings, tainted outputs
// and a sink of their own. A unit missing here would have its output read by other units like any
// signal.
bool runsGroupedRecursion(const std::string& inUnit)
{
    static const std::set<std::string> kinds = {
        "Lag",       "Lag2",      "Lag3",    "LagUD",    "Lag2UD",    "Lag3UD",   "Ramp",      "VarLag",
        "LagControl", "LagIn",    "OnePole", "Integrator", "Decay",   "Decay2",   "LeakDC",    "TwoPole",
        "APF",       "BLowPass",  "BHiPass", "BAllPass", "BBandPass", "BBandStop", "BPeakEQ",  "BLowShelf",
        "BHiShelf",  "LPF",       "HPF",     "BPF",      "BRF",       "RLPF",     "RHPF",      "MidEQ",
        "Ringz",     "Resonz",
    };
    return kinds.count(inUnit) != 0;
}

// ---------------------------------------------------------------- definitions

namespace command_programs_file {
namespace {

using qxgf::Input;

// Rows a program never uses: the Link units answer to a session outside
// the program, and the control units and the local bus pair are made in
// their own places below.
bool leftOut(const std::string& inUnit)
{
    static const std::set<std::string> kinds = {"LinkTempo", "LinkPhase", "LinkJump", "Control", "AudioControl",
                                                "TrigControl", "LagControl", "LocalIn", "LocalOut"};
    return kinds.count(inUnit) != 0;
}


// Letters other than a, k and i count as demand rate; randomUnit() takes the d out before it asks.
int8_t rateOf(char inLetter)
{
    switch (inLetter) {
    case 'a': return qxgf::kAudio;
    case 'k': return qxgf::kControl;
    case 'i': return qxgf::kScalar;
    default: return qxgf::kDemand;
    }
}

// One output of a unit already in the definition. Units read only from such entries, so an input
// always refers to a unit made earlier and the definition cannot contain a loop except through the
// local bus.
struct Source {
    int32_t unit;
    int32_t output;
    int8_t rate;
    bool tainted; // a grouped recursion's output in a confined program
};

// An input as the definition will have it, with the group it repeats in.
struct Slot {
    // Points into the table's row, which outlives the maker.
    const InputRule* rule;
    int group;      // -1: not in a repeat group
    int repetition; // which time the group comes
};

// Makes one definition: a possible LocalIn first, then the controls, the random units, the
// LocalOut if there was a LocalIn, and the bus writers last. maybeLocalIn() has to be called
// before make(), which it needs for its unit to come ahead of those that read it.
class DefinitionMaker {
public:
    DefinitionMaker(const UnitTable& inTable, Choices& ioChoices, const Limits& inLimits, const Program& inProgram,
                    const std::string& inName)
        : mTable(inTable), mChoices(ioChoices), mLimits(inLimits), mProgram(inProgram), mDef(inName)
    {
    }

    qxgf::Def make()
    {
        makeControls();
        // An upper bound on tries, not a count of units: randomUnit() may decline, and one call
        // may also add demand units or an FFT. The limit of 40 is tested between calls, so the
        // last one can go past it.
        const int units = 1 + int(mChoices.below(uint32_t(mLimits.maxUnits)));
        for (int k = 0; k < units && mDef.units.size() < 40; ++k)
            randomUnit();
        if (mLocalIn >= 0)
            localOut();
        const int writers = 1 + int(mChoices.below(2));
        for (int k = 0; k < writers; ++k)
            writer(mChoices.chance(75) ? qxgf::kAudio : qxgf::kControl);
        // A definition gets a block size or a resampling factor, never both.
        if (mChoices.chance(8))
            mDef.block(mChoices.chance(50) ? 16 : 32);
        else if (mChoices.chance(4))
            mDef.resample(2.f);
        // A variant carries a value for every control, in order, each either the initial one or a
        // fresh one. CommandMaker::definitionName() then asks for it as "p0.v".
        if (mChoices.chance(10)) {
            std::vector<float> values;
            for (float v : mDef.controls)
                values.push_back(mChoices.chance(50) ? v : mChoices.between(-1.f, 1.f));
            mDef.variant("v", values);
        }
        return mDef;
    }

private:
    // ------------------------------------------------------------ values

    // A value that a client might send where no sane one is expected.
    float hostile()
    {
        static const float values[] = {-1.f, 0.f, 1e6f, -1e6f, 1e-30f, 65536.f, -0.f,
                                       std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::quiet_NaN()};
        return values[mChoices.below(sizeof values / sizeof values[0])];
    }

    // A recursion kept apart is held within a millionth of its plain twin
    // at the settings its row is for: poles well inside the unit circle. At
    // a pole near it (a resonance of Q in the thousands, a coefficient of
    // 0.9999) every rounding difference rings on, and at one outside it the
    // recursion runs away.
    float settingFor(const InputRule& inRule)
    {
        const std::string& m = inRule.measure;
        if (m == "Hz")
            return mChoices.between(40.f, 6000.f);
        if (m == "s")
            return mChoices.between(0.001f, 0.3f);
        if (m == "-1..1")
            return mChoices.between(-0.95f, 0.95f);
        if (m == "0..1")
            return mChoices.between(0.f, 0.95f);
        if (m == "dB")
            return mChoices.between(-12.f, 12.f);
        if (m == "1/Q" || m == "octaves" || m == "1/slope")
            return mChoices.between(0.2f, 2.f);
        // True keeps hostile() out, so a recursion's setting with a measure not listed above still
        // gets an ordinary value.
        return valueFor(inRule, true);
    }

    // The first matching measure decides, so those with special handling have to stand above the
    // general range and the final fallback of -1 to 1.
    float valueFor(const InputRule& inRule, bool inForRecursion)
    {
        if (!inForRecursion && mChoices.chance(3))
            return hostile();
        const std::string& m = inRule.measure;
        if (m == "Hz")
            return mChoices.chance(20) ? mChoices.between(0.f, 5.f) : mChoices.between(20.f, 4000.f);
        if (m == "s")
            return mChoices.chance(15) ? 0.f : mChoices.between(0.001f, 0.2f);
        if (m == "bus")
            return float(mChoices.below(uint32_t(readableBuses())));
        // Mostly a low buffer number, of which start() allocates only the first few; otherwise -2
        // to 37, which can lie outside the range on either side.
        if (m == "buffer")
            return mChoices.chance(90) ? float(mChoices.below(uint32_t(std::min(mLimits.buffers, 8))))
                                       : float(int(mChoices.below(40)) - 2);
        if (m == "done action")
            return mChoices.chance(60) ? 0.f : float(mChoices.below(15));
        if (m == "count")
            return float(mChoices.below(9));
        if (m == "frames")
            return float(mChoices.below(1025));
        if (m == "samples")
            return float(mChoices.below(65));
        // From -1 to 10, so an index just below the first is tried as well.
        if (m == "index" || m == "integer" || m == "code")
            return float(int(mChoices.below(12)) - 1);
        if (m == "0/1" || m == "gate" || m == "trigger")
            return float(mChoices.below(2));
        if (m == "radians")
            return mChoices.between(-3.2f, 6.3f);
        if (m == "dB")
            return mChoices.between(-18.f, 18.f);
        if (m == "m")
            return mChoices.between(1.f, 40.f);
        if (m == "per second" || m == "beats per second")
            return mChoices.between(0.f, 20.f);
        if (m == "shape")
            return float(mChoices.below(9));
        if (m == "curve")
            return mChoices.between(-6.f, 6.f);
        // A range "lo..hi" gives its bounds.
        const size_t dots = m.find("..");
        // For "-1..1" the dots are found at 2, which gives -1 before them and 1 after them.
        if (dots != std::string::npos) {
            const float lo = std::strtof(m.substr(0, dots).c_str(), nullptr);
            const float hi = std::strtof(m.substr(dots + 2).c_str(), nullptr);
            return mChoices.between(lo, hi);
        }
        if (m == "ratio" || m == "amp" || m == "1/Q" || m == "octaves" || m == "1/slope" || m == "magnitude" ||
            m == "exponent" || m == "weight")
            return mChoices.between(0.05f, 1.5f);
        return mChoices.between(-1.f, 1.f);
    }

    // The buses a reader may name, audio or control: in a confined program
    // not the sinks.
    int readableBuses() const
    {
        // The table's "bus" does not tell audio from control, so the smaller bound is used and the
        // number suits either kind.
        if (mProgram.confined)
            return std::min(mProgram.firstSinkAudioBus, mProgram.firstSinkControlBus);
        return std::min(mLimits.audioBuses, mLimits.controlBuses);
    }

    // ------------------------------------------------------------ sources

    void addOutputs(int32_t inUnit, int inCount, int8_t inRate, bool inTainted)
    {
        // This may move the entries of mSources. A Source pointer from a pick has to be used up
        // before another unit is made.
        for (int j = 0; j < inCount; ++j)
            mSources.push_back(Source{inUnit, j, inRate, inTainted});
    }

    // Whether a unit at inRate may read a source at inSource's rate on
    // this input: a scalar unit reads only what holds from the start, a
    // demand-rate source goes only where the table allows one.
    static bool fits(int8_t inUnitRate, const InputRule& inRule, const Source& inSource)
    {
        if (inSource.rate == qxgf::kDemand)
            return inRule.demand || inRule.measure == "demand" || inUnitRate == qxgf::kDemand;
        if (inUnitRate == qxgf::kScalar)
            return inSource.rate == qxgf::kScalar;
        if (inUnitRate == qxgf::kDemand)
            return inSource.rate != qxgf::kAudio;
        // An audio or control unit takes any of the other rates; a control unit may thus read an
        // audio signal.
        return true;
    }

    // Every fitting source is equally likely. Null when none fits, and the callers then feed a
    // constant instead.
    const Source* pick(int8_t inUnitRate, const InputRule& inRule, bool inTaintedToo)
    {
        std::vector<const Source*> fitting;
        for (const Source& s : mSources)
            if ((inTaintedToo || !s.tainted) && fits(inUnitRate, inRule, s))
                fitting.push_back(&s);
        if (fitting.empty())
            return nullptr;
        // The controls come first in the list: readers take them often, so
        // that a control feeds several units.
        return fitting[mChoices.below(uint32_t(fitting.size()))];
    }

    // Unlike pick(), wants this very rate and asks no rule.
    const Source* pickRate(int8_t inRate)
    {
        std::vector<const Source*> fitting;
        for (const Source& s : mSources)
            if (!s.tainted && s.rate == inRate)
                fitting.push_back(&s);
        return fitting.empty() ? nullptr : fitting[mChoices.below(uint32_t(fitting.size()))];
    }

    // A demand-rate unit for an input that takes one: an earlier one, or
    // one of any demand-rate row made on the spot.
    const Source* demandSource(int inDepth)
    {
        // At depth 0, 1 or 2 a new unit may be made, whose own inputs ask again one level deeper.
        // At depth 3 only an earlier unit will do, so at most three new ones nest below an input
        // and the recursion ends.
        if (const Source* s = pickRate(qxgf::kDemand); s && (inDepth > 2 || mChoices.chance(50)))
            return s;
        if (inDepth > 2)
            return nullptr;
        std::vector<const UnitRow*> rows;
        for (const UnitRow& row : mTable.rows())
            if (row.rates.find('d') != std::string::npos && !leftOut(row.names[0]))
                rows.push_back(&row);
        if (rows.empty())
            return nullptr;
        const UnitRow& row = *rows[mChoices.below(uint32_t(rows.size()))];
        const std::string name = row.names[mChoices.below(uint32_t(row.names.size()))];
        if (makeUnit(row, name, qxgf::kDemand, inDepth + 1) < 0)
            return nullptr;
        // makeUnit() adds the new unit's outputs after those of the units made for its inputs, so
        // the last source belongs to the new unit.
        return &mSources.back();
    }

    // An FFT chain: an earlier one, or an FFT made on the spot over a
    // buffer the program allocates for the transforms.
    Input chain()
    {
        // Chains are shared at times, so that several spectral units work on one transform.
        if (!mChains.empty() && mChoices.chance(70))
            return mChains[mChoices.below(uint32_t(mChains.size()))];
        const Source* signal = pick(qxgf::kControl, InputRule{}, false);
        const Input in = signal && signal->rate == qxgf::kAudio ? qxgf::U(signal->unit, signal->output)
                                                               : mDef.k(mChoices.between(-1.f, 1.f));
        // One of the two highest buffers, 14 or 15 when there are 16. CommandMaker::start()
        // allocates them and its buffer() stays below them.
        const float buffer = float(mLimits.buffers - 1 - int(mChoices.below(2)));
        const int32_t unit = mDef.unit("FFT", qxgf::kControl,
                                       {mDef.k(buffer), in, mDef.k(0.5f), mDef.k(0.f), mDef.k(1.f), mDef.k(0.f)},
                                       {qxgf::kControl});
        mChains.push_back(qxgf::U(unit));
        return mChains.back();
    }

    // The order of the cases matters. Each one that finds no source ends in a constant, so a unit
    // always gets all of its inputs.
    Input inputFor(int8_t inUnitRate, const InputRule& inRule, bool inRecursion, int inDepth)
    {
        // In a confined recursion everything but the signal is a constant within tame bounds. A
        // signal on such a setting could move its poles to where rounding differences grow.
        if (inRecursion && inRule.measure != "signal")
            return mDef.k(settingFor(inRule));
        if (inRule.constant)
            return mDef.k(valueFor(inRule, inRecursion));
        if (inRule.measure == "demand" || (inUnitRate == qxgf::kDemand && mChoices.chance(30))) {
            if (const Source* s = demandSource(inDepth))
                return qxgf::U(s->unit, s->output);
            return mDef.k(float(mChoices.below(4)));
        }
        if (inRule.measure == "chain")
            return chain();
        if (inRule.measure == "unit") {
            if (const Source* s = pick(qxgf::kControl, inRule, false); s && s->rate != qxgf::kDemand)
                return qxgf::U(s->unit, s->output);
            return mDef.k(0.f);
        }
        if (inRule.demand && mChoices.chance(30)) {
            if (const Source* s = demandSource(inDepth))
                return qxgf::U(s->unit, s->output);
        }
        // Settings that pick a bus, a buffer or a count mostly come as numbers.
        static const std::set<std::string> settings = {"bus", "buffer", "done action", "count", "code", "frames"};
        // A random signal on a bus or buffer input would mostly name nonsense, so these stay
        // numbers far more often than other inputs.
        const uint32_t constantOdds = settings.count(inRule.measure) ? 85 : 35;
        if (!mChoices.chance(constantOdds)) {
            if (const Source* s = pick(inUnitRate, inRule, false))
                return qxgf::U(s->unit, s->output);
        }
        return mDef.k(valueFor(inRule, inRecursion));
    }

    // ------------------------------------------------------------ units

    void makeControls()
    {
        // One to six controls, named c0 to c5 by position. Some have no name and can be reached by
        // index only; CommandMaker::controlRef() draws from the same names and indices.
        const int count = 1 + int(mChoices.below(6));
        for (int k = 0; k < count; ++k) {
            const float initial = mChoices.chance(40) ? mChoices.between(-1.f, 1.f)
                                  : mChoices.chance(50) ? mChoices.between(20.f, 2000.f)
                                                        : float(mChoices.below(3));
            mDef.control(initial, mChoices.chance(85) ? "c" + std::to_string(k) : std::string());
        }
        // One Control over all of them, or two over a split; now and then
        // another kind of control unit over a range of its own.
        const int split = count > 1 && mChoices.chance(35) ? 1 + int(mChoices.below(uint32_t(count - 1))) : count;
        for (const auto& [from, to] : {std::pair{0, split}, std::pair{split, count}}) {
            if (from >= to)
                continue;
            // Ordinary Control is what remains for 24 and above, and in a confined program for 19
            // to 23 too. LagControl is itself a grouped recursion, and its outputs would be listed
            // here as untainted.
            const uint32_t kind = mChoices.below(100);
            std::string name = "Control";
            int8_t rate = qxgf::kControl;
            if (kind < 8) {
                rate = qxgf::kScalar;
            } else if (kind < 14) {
                name = "AudioControl";
                rate = qxgf::kAudio;
            } else if (kind < 19) {
                name = "TrigControl";
            } else if (kind < 24 && !mProgram.confined) {
                name = "LagControl";
            }
            std::vector<Input> inputs;
            // LagControl takes one lag time for each control it covers.
            if (name == "LagControl")
                for (int k = from; k < to; ++k)
                    inputs.push_back(mDef.k(mChoices.between(0.f, 0.1f)));
            const int32_t unit =
                mDef.unit(name, rate, inputs, std::vector<int8_t>(size_t(to - from), rate), int16_t(from));
            // Units may read the controls from here on. The range start went in as the special
            // index, which tells the unit its first control.
            addOutputs(unit, to - from, rate, false);
        }
    }

    // The inputs of a row laid out: fixed ones, each repeat group some
    // times, an optional last input now and then.
    std::vector<Slot> layOut(const UnitRow& inRow)
    {
        // Slots come in the order the unit expects its inputs. An optional input is dropped only
        // from the very end, since a gap would shift all those after it.
        std::vector<Slot> slots;
        const std::vector<InputRule>& in = inRow.inputs;
        int group = 0;
        for (size_t i = 0; i < in.size();) {
            if (!in[i].repeats) {
                if (!(in[i].optional && i + 1 == in.size() && mChoices.chance(50)))
                    slots.push_back(Slot{&in[i], -1, 0});
                ++i;
                continue;
            }
            // Neighbouring inputs with the same kind of repeat mark form one group and come in
            // turn: level and time twice give level, time, level, time.
            size_t end = i;
            while (end < in.size() && in[end].repeats && !in[end].matched && in[end].atLeastOnce == in[i].atLeastOnce)
                ++end;
            // A group that repeats as often as this one comes after the
            // whole of it (Dwrand's items after its weights).
            size_t tail = end;
            // Matched inputs follow as a second run with the same count and group number: two
            // weights and then their two items. Taking them here also moves i forward when a row
            // starts with a matched input.
            while (tail < in.size() && in[tail].matched)
                ++tail;
            // Zero to two times, or one to three for a group that has to appear.
            const int times = (in[i].atLeastOnce ? 1 : 0) + int(mChoices.below(3));
            for (const auto& [from, to] : {std::pair{i, end}, std::pair{end, tail}})
                for (int t = 0; t < times; ++t)
                    for (size_t j = from; j < to; ++j)
                        slots.push_back(Slot{&in[j], group, t});
            ++group;
            i = tail;
        }
        return slots;
    }

    // How many times the group after slot inAt comes.
    static int timesOfNextGroup(const std::vector<Slot>& inSlots, size_t inAt)
    {
        // Fixed slots in between are passed over. The highest repetition is used instead of a
        // count of slots: two weights and two items have repetitions 0, 1, 0, 1, which makes 2 and
        // not 4. Returns 0 when no group follows.
        for (size_t j = inAt + 1; j < inSlots.size(); ++j) {
            if (inSlots[j].group < 0)
                continue;
            int times = 0;
            for (size_t k = j; k < inSlots.size() && inSlots[k].group == inSlots[j].group; ++k)
                times = std::max(times, inSlots[k].repetition + 1);
            return times;
        }
        return 0;
    }

    int outputsOf(const UnitRow& inRow, const std::string& inName, const std::vector<Slot>& inSlots)
    {
        // A fixed count from the table is final; the rest is for rows marked "n".
        if (inRow.outputs >= 0)
            return inRow.outputs;
        if (inName == "Demand") {
            // Demand gives one output for each repeated input, and one at least even when the
            // group came out empty.
            int sources = 0;
            for (const Slot& s : inSlots)
                sources += s.group >= 0;
            return std::max(1, sources);
        }
        if (inName == "PanAz" || inName == "DecodeB2")
            return 2 + int(mChoices.below(3));
        return 1 + int(mChoices.below(2));
    }

    // One try at a unit, which may end without any. Demand-rate units are not made here but by
    // demandSource(), where something reads them.
    void randomUnit()
    {
        const std::vector<UnitRow>& rows = mTable.rows();
        const UnitRow& row = rows[mChoices.below(uint32_t(rows.size()))];
        const std::string name = row.names[mChoices.below(uint32_t(row.names.size()))];
        if (leftOut(name) || row.rates == "d")
            return;
        if (name == "FFTTrigger" || name == "IFFT" || name.rfind("PV_", 0) == 0) {
            if (!mChoices.chance(40))
                return; // the spectral units take a chain, which costs an FFT: fewer of them
        }
        // Cannot come out empty for a row that runs at demand rate and another, since a row of "d"
        // alone has returned above.
        std::string rates = row.rates;
        rates.erase(std::remove(rates.begin(), rates.end(), 'd'), rates.end());
        makeUnit(row, name, rateOf(rates[mChoices.below(uint32_t(rates.size()))]), 0);
    }

    // One unit of a row at a rate it runs at, its inputs laid out and fed;
    // its index, or -1 when it is not made.
    int32_t makeUnit(const UnitRow& inRow, const std::string& inName, int8_t inRate, int inDepth)
    {
        // The inputs are made first and may add units of their own, so this unit's index lies
        // above everything it reads.
        const bool recursion = runsGroupedRecursion(inName);
        const bool confinedRecursion = recursion && mProgram.confined;
        // sink() writes at the unit's own rate to audio or control buses, so a recursion at
        // another rate would have no place to go.
        if (confinedRecursion && (inRate == qxgf::kScalar || inRate == qxgf::kDemand))
            return -1;

        const std::vector<Slot> slots = layOut(inRow);
        std::vector<Input> inputs;
        for (size_t k = 0; k < slots.size(); ++k) {
            const InputRule& rule = *slots[k].rule;
            // A count that leads a repeat group mostly counts it.
            if (rule.measure == "count" && rule.constant && mChoices.chance(80)) {
                // A count that disagrees with the group behind it would make the unit read its
                // inputs wrongly, so mostly the true count is given. With no group repeated, 0 is
                // given only where the name says it is a count of items; otherwise an ordinary
                // value is drawn below.
                const int times = timesOfNextGroup(slots, k);
                if (times > 0 || rule.name.rfind("num_", 0) == 0 || rule.name.find("_size") != std::string::npos) {
                    inputs.push_back(mDef.k(float(times)));
                    continue;
                }
            }
            // Spells a command name one character code at a time: a slash for the first repetition
            // and letters after it, such as "/qx".
            if (rule.measure == "code" && rule.name == "char") {
                inputs.push_back(mDef.k(float(slots[k].repetition == 0 ? '/' : 'a' + int(mChoices.below(26)))));
                continue;
            }
            // The stages are the repeats of the envelope's group, and each has one level, so
            // counting the levels gives the number.
            if (inName == "EnvGen" && rule.name == "num_stages") {
                int stages = 0;
                for (const Slot& s : slots)
                    stages += s.group >= 0 && s.rule->name == "level";
                inputs.push_back(mDef.k(float(stages)));
                continue;
            }
            inputs.push_back(inputFor(inRate, rule, confinedRecursion, inDepth));
        }
        const int outputs = outputsOf(inRow, inName, slots);
        // The operator units choose their operation by the special index; for other units it stays
        // 0.
        int16_t special = 0;
        if (inName == "UnaryOpUGen")
            special = int16_t(mChoices.below(56));
        else if (inName == "BinaryOpUGen")
            special = int16_t(mChoices.below(50));
        const int32_t unit = mDef.unit(inName, inRate, inputs, std::vector<int8_t>(size_t(outputs), inRate), special);
        // Marking the outputs tainted keeps later units from picking them, and sink() below then
        // gives them a place.
        addOutputs(unit, outputs, inRate, confinedRecursion);
        if (confinedRecursion && outputs > 0)
            sink(unit, outputs, inRate);
        return unit;
    }

    // A confined recursion's outputs, straight to the sink buses.
    void sink(int32_t inUnit, int inOutputs, int8_t inRate)
    {
        const bool audio = inRate == qxgf::kAudio;
        const int first = audio ? mProgram.firstSinkAudioBus : mProgram.firstSinkControlBus;
        const int last = audio ? mLimits.audioBuses : mLimits.controlBuses;
        // Leaves room for all outputs. With 64 audio buses the sinks start at 48; two outputs give
        // a span of 14, so the first goes to 48 to 62 and the second to 63 at most.
        const int span = last - first - inOutputs;
        const float bus = float(first + (span > 0 ? int(mChoices.below(uint32_t(span + 1))) : 0));
        std::vector<Input> inputs = {mDef.k(bus)};
        for (int j = 0; j < inOutputs; ++j)
            inputs.push_back(qxgf::U(inUnit, j));
        mDef.unit(mChoices.chance(80) ? "Out" : "ReplaceOut", inRate, inputs, {});
    }

    // A bus writer of the definition's signals.
    void writer(int8_t inRate)
    {
        const bool audio = inRate == qxgf::kAudio;
        const int channels = 1 + int(mChoices.below(2));
        // In a confined program the range ends where the sinks start, so ordinary writers mix
        // nothing into them.
        const int buses = audio ? (mProgram.confined ? mProgram.firstSinkAudioBus : mLimits.audioBuses)
                                : (mProgram.confined ? mProgram.firstSinkControlBus : mLimits.controlBuses);
        // The highest number leaves room for every channel: 48 buses and two channels give 0 to
        // 46.
        float bus;
        if (audio && mChoices.chance(45))
            bus = float(mChoices.below(2)); // the outputs
        else
            bus = float(mChoices.below(uint32_t(buses - channels + 1)));
        if (mChoices.chance(2))
            bus = hostile();
        // Out stands in the list three times and so comes up half the time.
        static const char* const kinds[] = {"Out", "Out", "Out", "ReplaceOut", "XOut", "OffsetOut"};
        std::string kind = kinds[mChoices.below(6)];
        // OffsetOut is kept to audio rate.
        if (!audio && kind == "OffsetOut")
            kind = "Out";
        std::vector<Input> inputs = {mDef.k(bus)};
        if (kind == "XOut")
            inputs.push_back(mDef.k(mChoices.between(0.f, 1.f)));
        for (int j = 0; j < channels; ++j) {
            const Source* s = pick(inRate, InputRule{"channel", "signal", true}, false);
            inputs.push_back(s ? qxgf::U(s->unit, s->output) : mDef.k(mChoices.between(-1.f, 1.f)));
        }
        mDef.unit(kind, inRate, inputs, {});
    }

    // The local bus: its reader among the units, its writer at the end.
    void localOut()
    {
        // Closes the feedback loop that maybeLocalIn() opened, with the same rate and number of
        // channels. It runs after the random units, so their signals can be fed back; a channel
        // without a fitting source gets silence.
        std::vector<Input> inputs;
        for (int j = 0; j < mLocalInChannels; ++j) {
            const Source* s = pick(mLocalInRate, InputRule{"channel", "signal", true}, false);
            inputs.push_back(s ? qxgf::U(s->unit, s->output) : mDef.k(0.f));
        }
        mDef.unit("LocalOut", mLocalInRate, inputs, {});
    }

public:
    // A local bus reader, before the random units run.
    void maybeLocalIn()
    {
        // When this returns early, mLocalIn stays -1 and make() writes no LocalOut either.
        if (!mChoices.chance(10))
            return;
        mLocalInRate = mChoices.chance(70) ? qxgf::kAudio : qxgf::kControl;
        mLocalInChannels = 1 + int(mChoices.below(2));
        std::vector<Input> inputs;
        for (int j = 0; j < mLocalInChannels; ++j)
            inputs.push_back(mDef.k(mChoices.between(-1.f, 1.f)));
        mLocalIn = mDef.unit("LocalIn", mLocalInRate, inputs,
                             std::vector<int8_t>(size_t(mLocalInChannels), mLocalInRate));
        addOutputs(mLocalIn, mLocalInChannels, mLocalInRate, false);
    }

private:
    const UnitTable& mTable;
    Choices& mChoices;
    const Limits& mLimits;
    const Program& mProgram;
    qxgf::Def mDef;
    // Everything a later unit may read, in the order it was made.
    std::vector<Source> mSources;
    // The FFTs from chain() are listed here and not in mSources, so their output never reaches an
    // input that expects a signal.
    std::vector<Input> mChains;
    int32_t mLocalIn = -1;
    int mLocalInChannels = 0;
    int8_t mLocalInRate = qxgf::kAudio;
};

// ---------------------------------------------------------------- commands

using osc_test::Msg;

// What the maker remembers of a node it asked for, whether or not the server accepted it.
struct NodeModel {
    int32_t id;
    bool group;
    int definition; // the synth's, or -1
};

// Writes the program's steps: start(), body(), end(). The definitions have to be finished before,
// since their names, variants and contents are read while commands are made. References to nodes
// come from mNodes, which holds the nodes asked for so far, so most commands hit something.
class CommandMaker {
public:
    CommandMaker(Choices& ioChoices, const Limits& inLimits, Program& ioProgram)
        : mChoices(ioChoices), mLimits(inLimits), mProgram(ioProgram)
    {
        // The root group is there from the beginning, so anyNode() and groupId() always have
        // something to choose from.
        mNodes.push_back(NodeModel{0, true, -1});
    }

    void start(const std::string& inDefinitions)
    {
        add(Msg("/notify").i(1).bytes(), 0);
        if (mChoices.chance(20)) {
            // The definitions with a synth made in their completion message.
            add(Msg("/d_recv").b(inDefinitions).b(newSynth(true).bytes()).bytes(), 0);
        } else {
            add(Msg("/d_recv").b(inDefinitions).bytes(), 0);
        }
        add(Msg("/g_new").i(1).i(0).i(0).bytes(), 0);
        mNodes.push_back(NodeModel{1, true, -1});
        // Up to four low buffers. Units name numbers up to 7, so some of them read a buffer that
        // was never allocated.
        const int buffers = int(mChoices.below(5));
        for (int b = 0; b < buffers; ++b)
            add(allocBuffer(b).bytes(), 0);
        // The transforms' buffers, at the top of the range.
        for (int b = mLimits.buffers - 2; b < mLimits.buffers; ++b)
            add(Msg("/b_alloc").i(b).i(mChoices.chance(50) ? 512 : 1024).i(1).bytes(), 0);
    }

    void body()
    {
        // From 4 up to one less than maxSteps, so 4 to 39 for a limit of 40. The max() keeps a
        // limit below 5 from turning into a huge unsigned count; four steps are tried then.
        const int steps = 4 + int(mChoices.below(uint32_t(std::max(1, mLimits.maxSteps - 4))));
        // Stops when the given bytes have run out, since the zeros after them would only repeat
        // one kind of command.
        for (int k = 0; k < steps && !mChoices.exhausted(); ++k) {
            std::string packet;
            if (mChoices.chance(15)) {
                std::vector<std::string> elements;
                const int count = 2 + int(mChoices.below(3));
                for (int e = 0; e < count; ++e)
                    elements.push_back(mChoices.chance(8) ? osc_test::bundle({command(true).bytes()})
                                                          : command(true).bytes());
                packet = osc_test::bundle(elements);
            } else {
                packet = command(false).bytes();
            }
            const uint32_t r = mChoices.below(100);
            // Of 100 draws 30 give no blocks, 45 one, 15 two and 10 three, so several packets can
            // fall between the same two blocks.
            add(packet, r < 30 ? 0 : r < 75 ? 1 : r < 90 ? 2 : 3);
        }
    }

    void end()
    {
        // Asks for the whole tree from the root with its control values, so differences in the
        // final state show in the replies. The sync behind it marks the end.
        add(Msg("/g_queryTree").i(0).i(1).bytes(), 1);
        add(Msg("/sync").i(7).bytes(), 2);
    }

private:
    void add(const std::string& inPacket, int inBlocks) { mProgram.steps.push_back(Step{inPacket, inBlocks}); }

    // ------------------------------------------------------------ references

    int definitions() const { return int(mProgram.definitions.size()); }

    std::string definitionName()
    {
        // Now and then a name that no definition carries.
        if (mChoices.chance(3))
            return "absent";
        const qxgf::Def& d = mProgram.definitions[mChoices.below(uint32_t(definitions()))];
        if (!d.variants.empty() && mChoices.chance(30))
            return d.name + "." + d.variants[0].name;
        return d.name;
    }

    // The reference is good only until the next node is added to mNodes; take what is needed from
    // it at once.
    const NodeModel& anyNode()
    {
        return mNodes[mChoices.below(uint32_t(mNodes.size()))];
    }

    int32_t groupId()
    {
        std::vector<int32_t> groups;
        for (const NodeModel& n : mNodes)
            if (n.group)
                groups.push_back(n.id);
        return groups[mChoices.below(uint32_t(groups.size()))];
    }

    int32_t nodeId(bool inRootToo = true)
    {
        // Ids made by newId() count up from 1000, so these lie far above them.
        if (mChoices.chance(4))
            return 90000 + int32_t(mChoices.below(3)); // no such node
        // Four tries to avoid the root, then whatever comes. A caller that passes false may still
        // get 0, most likely while there are few nodes.
        for (int tries = 0; tries < 4; ++tries) {
            const NodeModel& n = anyNode();
            if (inRootToo || n.id != 0)
                return n.id;
        }
        return anyNode().id;
    }

    // A node that exists now and then named as the last one made or by a path.
    void nodeRef(Msg& ioMsg, bool inGroup)
    {
        const uint32_t form = mChoices.below(100);
        if (form < 6) {
            ioMsg.i(-1);
        } else if (form < 12) {
            // A path takes two arguments, the letters and the group it starts from, where the
            // other forms take one.
            static const char* const paths[] = {"h", "t", "hn", "tp", "u", "hh"};
            ioMsg.s(paths[mChoices.below(6)]).i(groupId());
        } else {
            ioMsg.i(inGroup ? groupId() : nodeId());
        }
    }

    // Only a fresh id moves mNextId on. The callers leave -1 out of mNodes, since such a node
    // cannot be named later.
    int32_t newId()
    {
        if (mChoices.chance(4))
            return -1; // a hidden one
        if (mChoices.chance(3) && mNodes.size() > 1)
            return anyNode().id; // a duplicate
        return mNextId++;
    }

    // A control of some definition: a name, an index, or one neither has.
    void controlRef(Msg& ioMsg)
    {
        const uint32_t form = mChoices.below(100);
        if (form < 55)
            ioMsg.s("c" + std::to_string(mChoices.below(6)));
        else if (form < 95)
            ioMsg.i(int32_t(mChoices.below(6)));
        else if (form < 98)
            ioMsg.s("none");
        else
            ioMsg.i(int32_t(mChoices.below(400)) - 100);
    }

    int32_t controlBus()
    {
        // Commands keep below the sinks as well, so in a confined program nothing written here
        // disturbs them or maps a control to them.
        const int buses = mProgram.confined ? mProgram.firstSinkControlBus : mLimits.controlBuses;
        return mChoices.chance(3) ? 100000 : int32_t(mChoices.below(uint32_t(buses)));
    }

    int32_t audioBus()
    {
        const int buses = mProgram.confined ? mProgram.firstSinkAudioBus : mLimits.audioBuses;
        return mChoices.chance(3) ? 100000 : int32_t(mChoices.below(uint32_t(buses)));
    }

    float controlValue()
    {
        if (mChoices.chance(3))
            return std::numeric_limits<float>::quiet_NaN();
        return mChoices.chance(50) ? mChoices.between(-1.f, 1.f) : mChoices.between(0.f, 3000.f);
    }

    // A value for a control: a number, or a bus to map it to ("c" or "a"
    // alone unmaps).
    void controlValueArg(Msg& ioMsg)
    {
        const uint32_t form = mChoices.below(100);
        if (form < 55)
            ioMsg.f(controlValue());
        else if (form < 62)
            ioMsg.i(int32_t(mChoices.below(5)));
        else if (form < 78)
            ioMsg.s("c" + std::to_string(controlBus()));
        else if (form < 92)
            ioMsg.s("a" + std::to_string(audioBus()));
        else
            ioMsg.s(mChoices.chance(50) ? "c" : "a");
    }

    // Controls as "/s_new" and "/n_set" take them: a control, then a value
    // or an array.
    void controlPairs(Msg& ioMsg, int inMost)
    {
        // Zero to inMost pairs; none at all is a case too.
        const int pairs = int(mChoices.below(uint32_t(inMost + 1)));
        for (int k = 0; k < pairs; ++k) {
            controlRef(ioMsg);
            if (mChoices.chance(15)) {
                ioMsg.tag('[');
                const int n = 1 + int(mChoices.below(3));
                for (int j = 0; j < n; ++j)
                    controlValueArg(ioMsg);
                ioMsg.tag(']');
            } else {
                controlValueArg(ioMsg);
            }
        }
    }

    // ------------------------------------------------------------ commands

    Msg newSynth(bool inNumbered)
    {
        const bool counted = mChoices.chance(25);
        // The numbered form sends the command as the integer 9 instead of its name; describeInto()
        // prints it as "#9".
        Msg m = counted ? Msg("/s_newargs") : inNumbered && mChoices.chance(15) ? Msg(9) : Msg("/s_new");
        m.s(definitionName());
        const int32_t id = newId();
        m.i(id);
        // 0 to 4 are the add actions the server knows; 5 is tried now and then. Head and tail, 0
        // and 1, need a group as target, so those alone ask nodeRef() for one; the others go
        // beside or in place of any node.
        const int32_t action = int32_t(mChoices.below(mChoices.chance(5) ? 6 : 5));
        m.i(action);
        nodeRef(m, action <= 1);
        // Here each control is followed by the number of its values, which may be 0, and then the
        // values.
        if (counted) {
            const int lists = int(mChoices.below(3));
            for (int k = 0; k < lists; ++k) {
                controlRef(m);
                const int n = int(mChoices.below(3));
                m.i(n);
                for (int j = 0; j < n; ++j)
                    controlValueArg(m);
            }
        } else {
            controlPairs(m, 3);
        }
        // A duplicate id is entered again, and a node replaced by this synth stays in the list.
        if (id >= 0)
            mNodes.push_back(NodeModel{id, false, 0});
        return m;
    }

    Msg allocBuffer(int32_t inBuffer)
    {
        static const int32_t frames[] = {64, 100, 256, 512, 1024, 2048};
        Msg m("/b_alloc");
        m.i(inBuffer).i(frames[mChoices.below(6)]).i(1 + int32_t(mChoices.below(2)));
        // The completion message fills the buffer once it is allocated, so later reads find a
        // waveform instead of zeros.
        if (mChoices.chance(40))
            m.b(Msg("/b_gen").i(inBuffer).s("sine1").i(mChoices.chance(50) ? 7 : 3).f(1.f).f(0.5f).f(0.25f).bytes());
        return m;
    }

    // Leaves the top two buffers to the transforms, whose sizes the commands thus never change.
    // There have to be more than two buffers.
    int32_t buffer() { return int32_t(mChoices.below(uint32_t(mLimits.buffers - 2))); }

    Msg command(bool inInBundle)
    {
        // The limits below rise step by step, and the width of a step is its weight: r from 410 to
        // 499 makes "/n_set" 90 times in 1000. A new branch has to keep the order, and whatever
        // none takes becomes "/sync".
        const uint32_t r = mChoices.below(1000);
        // Right after start() there are usually just the root and group 1, so synths are made
        // until something else is there to work on.
        if (r < 150 || mNodes.size() < 3)
            return newSynth(inInBundle);
        if (r < 190) {
            Msg m(mChoices.chance(85) ? "/g_new" : "/p_new");
            const int triples = 1 + int(mChoices.below(2));
            for (int k = 0; k < triples; ++k) {
                const int32_t id = newId();
                const int32_t action = int32_t(mChoices.below(5));
                m.i(id).i(action);
                nodeRef(m, action <= 1);
                if (id >= 0)
                    mNodes.push_back(NodeModel{id, true, -1});
            }
            return m;
        }
        if (r < 240) {
            Msg m("/n_free");
            const int count = 1 + int(mChoices.below(2));
            for (int k = 0; k < count; ++k)
                nodeRef(m, false);
            return m;
        }
        if (r < 290) {
            Msg m("/n_run");
            const int pairs = 1 + int(mChoices.below(2));
            for (int k = 0; k < pairs; ++k) {
                nodeRef(m, false);
                m.i(int32_t(mChoices.below(2)));
            }
            return m;
        }
        if (r < 340) {
            Msg m(mChoices.chance(50) ? "/n_before" : "/n_after");
            // The root cannot be moved, so it is mostly kept out.
            m.i(nodeId(false)).i(nodeId(false));
            return m;
        }
        if (r < 360) {
            Msg m("/n_order");
            m.i(int32_t(mChoices.below(4)));
            nodeRef(m, true);
            const int count = 1 + int(mChoices.below(3));
            for (int k = 0; k < count; ++k)
                m.i(nodeId(false));
            return m;
        }
        if (r < 395) {
            Msg m(mChoices.chance(50) ? "/g_head" : "/g_tail");
            m.i(groupId()).i(nodeId(false));
            return m;
        }
        if (r < 410)
            return Msg(mChoices.chance(70) ? "/g_freeAll" : "/g_deepFree").i(groupId());
        if (r < 500) {
            Msg m("/n_set");
            nodeRef(m, mChoices.chance(20));
            controlPairs(m, 3);
            return m;
        }
        if (r < 540) {
            Msg m("/n_setn");
            nodeRef(m, mChoices.chance(20));
            controlRef(m);
            const int n = int(mChoices.below(4));
            m.i(n);
            for (int j = 0; j < n; ++j)
                controlValueArg(m);
            return m;
        }
        if (r < 560) {
            Msg m("/n_fill");
            nodeRef(m, mChoices.chance(20));
            controlRef(m);
            m.i(int32_t(mChoices.below(4))).f(controlValue());
            return m;
        }
        if (r < 660) {
            const uint32_t kind = mChoices.below(4);
            static const char* const names[] = {"/n_map", "/n_mapa", "/n_mapn", "/n_mapan"};
            Msg m(names[kind]);
            nodeRef(m, mChoices.chance(20));
            controlRef(m);
            const bool audio = kind == 1 || kind == 3;
            // -1 takes the mapping away.
            m.i(mChoices.chance(20) ? -1 : audio ? audioBus() : controlBus());
            // The two forms ending in n also take how many controls to map, 0 included.
            if (kind >= 2)
                m.i(int32_t(mChoices.below(4)));
            return m;
        }
        if (r < 740) {
            const uint32_t kind = mChoices.below(3);
            const int32_t bus = controlBus();
            if (kind == 0)
                return Msg("/c_set").i(bus).f(controlValue());
            Msg m(kind == 1 ? "/c_setn" : "/c_fill");
            const int n = 1 + int(mChoices.below(4));
            m.i(bus).i(n);
            // "/c_setn" wants a value for each of the n buses, "/c_fill" one for them all.
            if (kind == 1)
                for (int j = 0; j < n; ++j)
                    m.f(controlValue());
            else
                m.f(controlValue());
            return m;
        }
        if (r < 760)
            return mChoices.chance(50) ? Msg("/c_get").i(controlBus()) : Msg("/c_getn").i(controlBus()).i(3);
        if (r < 790) {
            const bool run = mChoices.chance(50);
            Msg m(run ? "/s_getn" : "/s_get");
            nodeRef(m, false);
            controlRef(m);
            if (run)
                m.i(int32_t(mChoices.below(4)));
            return m;
        }
        if (r < 810) {
            Msg m("/n_query");
            nodeRef(m, false);
            return m;
        }
        if (r < 835)
            return Msg("/g_queryTree").i(groupId()).i(int32_t(mChoices.below(2)));
        // In a confined program these ten draws fall through to "/g_dumpTree".
        if (r < 845 && !mProgram.confined) {
            Msg m("/n_trace");
            nodeRef(m, false);
            return m;
        }
        if (r < 850)
            return Msg("/g_dumpTree").i(groupId()).i(int32_t(mChoices.below(2)));
        if (r < 870) {
            // A definition again: a synth of it made in its completion message.
            const qxgf::Def& d = mProgram.definitions[mChoices.below(uint32_t(definitions()))];
            Msg m("/d_recv");
            // Chooses between 3 and 2 by the same test as generate(): 3 as soon as the definition
            // sets its own block size or resampling.
            m.b(qxgf::file({d}, d.blockSize != 0 || d.resampleFactor != 1.f ? 3 : 2));
            if (mChoices.chance(70))
                m.b(newSynth(false).bytes());
            return m;
        }
        if (r < 878)
            return Msg("/d_free").s(definitionName());
        if (r < 900)
            return allocBuffer(buffer());
        if (r < 935) {
            const uint32_t kind = mChoices.below(5);
            const int32_t b = buffer();
            if (kind == 0)
                return Msg("/b_set").i(b).i(int32_t(mChoices.below(128))).f(controlValue());
            if (kind == 1)
                return Msg("/b_fill").i(b).i(int32_t(mChoices.below(64))).i(int32_t(mChoices.below(64))).f(
                    mChoices.between(-1.f, 1.f));
            if (kind == 2)
                return Msg("/b_zero").i(b);
            if (kind == 3)
                return Msg("/b_gen").i(b).s("sine1").i(7).f(1.f).f(mChoices.between(0.f, 1.f));
            return Msg("/b_get").i(b).i(int32_t(mChoices.below(64)));
        }
        if (r < 945)
            return Msg("/b_free").i(buffer());
        if (r < 952) {
            // The synths go on under hidden ids.
            Msg m("/s_noid");
            nodeRef(m, false);
            return m;
        }
        return Msg("/sync").i(int32_t(mChoices.below(100)));
    }

    Choices& mChoices;
    const Limits& mLimits;
    Program& mProgram;
    // Nothing is taken out when a command frees a node, so later commands also name nodes that are
    // gone.
    std::vector<NodeModel> mNodes;
    int32_t mNextId = 1000;
};

// ---------------------------------------------------------------- describing

struct Bytes {
    // Refers to the caller's string, which has to outlive the reader. Once a read fails, good
    // stays false and the read gives 0 or an empty text.
    const std::string& in;
    size_t pos = 0;
    bool good = true;

    uint32_t u32()
    {
        if (pos + 4 > in.size()) {
            good = false;
            return 0;
        }
        // Big-endian: the bytes 00 00 01 2C give 300.
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
            v = (v << 8) | uint8_t(in[pos + k]);
        pos += 4;
        return v;
    }
    std::string text()
    {
        const size_t end = in.find('\0', pos);
        if (end == std::string::npos) {
            good = false;
            return {};
        }
        std::string s = in.substr(pos, end - pos);
        // Steps over the closing NUL and the padding to the next multiple of 4. "/sync" at 0 has
        // its NUL at 5, and (5 + 4) & ~3 is 8; a text of four letters also ends at 8, since one
        // NUL is always there.
        pos = (end + 4) & ~size_t(3);
        return s;
    }
};

void describeInto(std::ostringstream& out, const std::string& inPacket, int inDepth)
{
    // The length is given because the NUL belongs to the mark. Past eight levels a bundle is no
    // longer opened, which bounds the recursion.
    if (inPacket.compare(0, 8, std::string("#bundle\0", 8)) == 0 && inDepth < 8) {
        out << "[";
        // The elements start after the 8-byte mark and the 8-byte time tag.
        size_t pos = 16;
        bool first = true;
        while (pos + 4 <= inPacket.size()) {
            Bytes b{inPacket, pos};
            const uint32_t size = b.u32();
            // An element that claims more bytes than are left ends the list; what came before is
            // still printed.
            if (size > inPacket.size() - b.pos)
                break;
            out << (first ? " " : ", ");
            describeInto(out, inPacket.substr(b.pos, size), inDepth + 1);
            first = false;
            pos = b.pos + size;
        }
        out << " ]";
        return;
    }
    Bytes b{inPacket};
    // A packet that does not start with a slash carries its command as a four-byte number.
    if (!inPacket.empty() && inPacket[0] != '/') {
        out << "#" << b.u32();
    } else {
        out << b.text();
    }
    const std::string tags = b.pos < inPacket.size() ? b.text() : std::string();
    // Starts at 1 to pass the comma, and stops as soon as an argument could not be read.
    for (size_t k = 1; k < tags.size() && b.good; ++k) {
        switch (tags[k]) {
        case 'i': out << ' ' << int32_t(b.u32()); break;
        case 'f': {
            const uint32_t bits = b.u32();
            float v;
            std::memcpy(&v, &bits, 4);
            out << ' ' << v;
            break;
        }
        case 's': out << " \"" << b.text() << '"'; break;
        case 'b': {
            const uint32_t size = b.u32();
            if (size > inPacket.size() - b.pos) {
                b.good = false;
                break;
            }
            const std::string blob = inPacket.substr(b.pos, size);
            // The blob's length is stored unpadded, so 5 bytes move the reader on by 8.
            b.pos += (size + 3) & ~uint32_t(3);
            // A definition file is only named with its size; any other blob is taken for a
            // completion message and described like a packet.
            if (blob.compare(0, 4, "QXgf") == 0) {
                out << " <definitions, " << size << " bytes>";
            } else {
                out << " {";
                describeInto(out, blob, inDepth + 1);
                out << "}";
            }
            break;
        }
        case '[': out << " ["; break;
        case ']': out << " ]"; break;
        // An unknown tag is shown and uses up no bytes.
        default: out << " ?" << tags[k]; break;
        }
    }
}

} // namespace
} // namespace command_programs_file

std::string describePacket(const std::string& inPacket)
{
    std::ostringstream out;
    command_programs_file::describeInto(out, inPacket, 0);
    return out.str();
}

std::string Program::describe() const
{
    std::ostringstream out;
    out << (confined ? "confined" : "exact") << " program of " << definitions.size() << " definitions\n";
    for (const qxgf::Def& d : definitions) {
        out << "  " << d.name << ":";
        // A unit appears as its name with i, k, a or d for rates 0 to 3, and ? for any other.
        for (const qxgf::Unit& u : d.units)
            out << ' ' << u.name << '.' << (u.rate >= 0 && u.rate <= 3 ? "ikad"[u.rate] : '?');
        out << '\n';
    }
    for (size_t k = 0; k < steps.size(); ++k)
        out << "  " << k << ": " << describePacket(steps[k].packet) << "  (" << steps[k].blocks << " blocks)\n";
    return out.str();
}

// The same table, limits and draws give the same program again, which is what makes a seed or an
// input file enough to repeat a run.
Program generate(const UnitTable& inTable, Choices& ioChoices, const Limits& inLimits)
{
    using namespace command_programs_file;
    Program program;
    program.confined = ioChoices.chance(35);
    // The top quarter of the buses is set aside as sinks: from 48 on for 64 buses, from 8 on for
    // 10. Set before the makers run, since they read these bounds.
    program.firstSinkAudioBus = inLimits.audioBuses - inLimits.audioBuses / 4;
    program.firstSinkControlBus = inLimits.controlBuses - inLimits.controlBuses / 4;
    // randomUnit() picks a row without asking whether there is one, so an empty table has to end
    // here.
    if (inTable.rows().empty())
        return program;

    const int count = 1 + int(ioChoices.below(uint32_t(inLimits.maxDefinitions)));
    bool timed = false;
    for (int k = 0; k < count; ++k) {
        DefinitionMaker maker(inTable, ioChoices, inLimits, program, "p" + std::to_string(k));
        maker.maybeLocalIn();
        program.definitions.push_back(maker.make());
        // One definition with its own block size or resampling decides the format of the whole
        // file sent below.
        timed = timed || program.definitions.back().blockSize != 0 || program.definitions.back().resampleFactor != 1.f;
    }

    CommandMaker commands(ioChoices, inLimits, program);
    commands.start(qxgf::file(program.definitions, timed ? 3 : 2));
    commands.body();
    commands.end();
    return program;
}

} // namespace command_programs
