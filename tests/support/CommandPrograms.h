#pragma once

// Generated command programs: a few synth definitions made from the unit
// table (examples/units.tsv: every unit, at every rate its row gives, each
// input in a form its flags allow, controls feeding several readers) and
// the OSC packets a client sends over them: every command that makes,
// moves, pauses, frees, maps, unmaps, sets and queries nodes, in the
// argument forms COMMANDS.md gives (names and indexes, runs, arrays, "c"
// and "a" buses, paths, -1 for the last node), some of them in bundles and
// completion messages, with buffers and control buses changing under the
// synths and nodes freed, paused and moved while they run.
//
// The program is only bytes: nothing here knows a world, so the same program
// can be played into an in-process engine (ProgramRenders.h) or sent to the
// server program over any transport. Every choice is read from a Choices,
// either a fuzzer's input (the input chooses the program) or a seeded
// generator (a fixed program per seed), so a program is made again from the
// same bytes exactly.
//
//   const command_programs::UnitTable table =
//       command_programs::UnitTable::load(CORV_SOURCE_DIR "/examples/units.tsv");
//   command_programs::Choices choices(seed);         // or (data, size)
//   const command_programs::Program p = command_programs::generate(table, choices);
//   for (const command_programs::Step& s : p.steps) {
//       send(s.packet);                               // a message or a bundle
//       // then let s.blocks blocks render (0: the next packet comes first)
//   }
//
// A program begins with "/notify 1" and the "/d_recv" of its definitions,
// and ends with a "/g_queryTree" of the whole tree and a "/sync", so its
// replies tell what it left. Its buses and buffers stay within Limits,
// which the server program's defaults hold too.

#include "QXgfWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace command_programs {

// Where the choices come from: the bytes of an input, read in order (each
// choice past their end is the first option), or an endless stream from a
// seed.
class Choices {
public:
    Choices(const uint8_t* inData, size_t inSize);
    explicit Choices(uint64_t inSeed);

    // 0 up to inCount - 1 (0 for a count of 0 or 1).
    uint32_t below(uint32_t inCount);
    // True inPercent times in a hundred.
    bool chance(uint32_t inPercent) { return below(100) < inPercent; }
    // A value from inLo to inHi.
    float between(float inLo, float inHi);
    // Whether an input has run out (never for a seed).
    bool exhausted() const { return mData && mPos >= mSize; }

private:
    uint8_t byte();

    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mPos = 0;
    uint64_t mState = 0;
};

// One input of a row: its name, its measure ("Hz", "bus", "signal", …) and
// the flags of the table's inputs column.
struct InputRule {
    std::string name;
    std::string measure;
    bool audio = false;      // a: may be audio rate, read sample by sample
    bool demand = false;     // d: may be a demand-rate unit
    bool constant = false;   // c: must be a constant
    bool repeats = false;    // * or +: repeats as a group with its neighbours so flagged
    bool atLeastOnce = false; // +
    bool matched = false;    // =: repeats as often as the group before it, after the whole of it
    bool optional = false;   // o: may be left out at the end
};

struct UnitRow {
    std::string section;
    std::vector<std::string> names;
    std::string rates;       // letters of a, k, i, d
    std::vector<InputRule> inputs;
    int outputs = 1;         // -1: as many as the definition gives
};

class UnitTable {
public:
    // The table's text; rows that cannot be read are left out, and an input
    // whose flags the table's header does not define throws.
    static UnitTable parse(const std::string& inText);
    // Empty when the file cannot be read.
    static UnitTable load(const std::string& inPath);

    const std::vector<UnitRow>& rows() const { return mRows; }
    const UnitRow* find(const std::string& inUnit) const;

private:
    std::vector<UnitRow> mRows;
};

// What the programs may name: these buses and buffers exist in the world
// they are sent to.
struct Limits {
    int audioBuses = 64;   // the first two outputs, then two inputs
    int controlBuses = 64;
    int buffers = 16;
    int maxSteps = 36;
    int maxDefinitions = 3;
    int maxUnits = 14;     // besides the controls and the writers
};

struct Step {
    std::string packet; // one OSC message or bundle
    int blocks = 1;     // blocks rendered after it
};

struct Program {
    std::vector<qxgf::Def> definitions;
    std::vector<Step> steps;
    // Where the filters' recursions are kept apart: every unit whose
    // recursion may run grouped writes straight to the sink buses and
    // nothing else reads it, and nothing reads the sink buses (no bus
    // reader, mapping or query names them), so that a render whose
    // recursions run sample by sample differs from the grouped one only
    // there, and only by rounding. Their settings are then constants in the
    // ranges their rows are for (poles well inside the unit circle, where
    // the grouped forms keep within a millionth); elsewhere such units are
    // used freely.
    bool confined = false;
    int firstSinkAudioBus = 0;   // sinks: from here to the last bus
    int firstSinkControlBus = 0;

    // Each step on a line, as a failure names it.
    std::string describe() const;
};

// The kinds whose recursion runs grouped over a block whose coefficients
// hold (the smoothers, the one- and two-pole filters, the biquads and the
// resonant filters).
bool runsGroupedRecursion(const std::string& inUnit);

Program generate(const UnitTable& inTable, Choices& ioChoices, const Limits& inLimits = {});

// A packet as a line: a message's address and arguments, a bundle's
// elements in brackets.
std::string describePacket(const std::string& inPacket);

} // namespace command_programs
