#pragma once

// Runs one unit of a registered kind inside a minimal synth of a real world,
// block by block, and hands back what it wrote.
//
//   using namespace unit_harness;
//   auto r = run("SinOsc", {control(440.f), scalar(0.f)});           // 1 block of 64
//   auto r = run("MulAdd", {audio(ramp), control({1.f, 2.f}), scalar(0.f)},
//                {.blockSize = 32, .blocks = 2, .aliasOutput = true});
//   r.out[0]  -> every sample of output 0, all blocks in a row
//   r.first   -> each output's first sample right after the constructor
//
// For step-by-step work (unit commands, inspecting the unit's fields) use
// UnitRig directly: build it, call step() per block, read out(i).

#include "QX_Types.h"
#include "QX_Unit.h"

#include <memory>
#include <vector>

struct World;
struct Graph;

namespace unit_harness {

// One input of the unit. Audio values run on sample by sample across blocks;
// control values give one value per block; the last value is held when the
// run is longer than the values. A scalar input is a constant. A signal an
// audio-rate unit reads sample by sample gets, when it is not audio, the
// block K2A would make of it, as the definition reader wires it (the
// operators excepted: they serve every form of an operand themselves).
struct In {
    int rate;
    std::vector<float> values;
};
inline In scalar(float inValue) { return {calc_ScalarRate, {inValue}}; }
inline In control(float inValue) { return {calc_BufRate, {inValue}}; }
inline In control(std::vector<float> inPerBlock) { return {calc_BufRate, std::move(inPerBlock)}; }
inline In audio(float inValue) { return {calc_FullRate, {inValue}}; }
inline In audio(std::vector<float> inSamples) { return {calc_FullRate, std::move(inSamples)}; }

struct Options {
    int blockSize = 64;
    double sampleRate = 48000.0;
    int blocks = 1;
    int rate = calc_FullRate; // the unit's own calc rate
    int numOutputs = 1;
    int specialIndex = 0;
    bool aliasOutput = false;    // output 0 writes into input 0's buffer (input 0 must be audio)
    std::vector<float> controls = {}; // the synth's control values
    // The unit's input wire and buffer arrays end at an unreadable page: a
    // read of an input the unit was not given faults at once.
    bool guardInputs = false;
    // The same for the output arrays: a write to an output the unit was not
    // given faults at once.
    bool guardOutputs = false;
    // Called with the wired unit right before its constructor.
    void (*beforeConstruct)(Unit*) = nullptr;
};

struct Result {
    bool built = false;                    // the kind exists and was constructed
    std::vector<std::vector<float>> out;   // per output: blocks x block length (audio) or one value per block
    std::vector<float> first;              // per output: first sample right after the constructor
    bool done = false;                     // the unit's done flag after the last block
};

Result run(const char* inKind, std::vector<In> inInputs, Options inOptions = {});

// A world of the given block length and sample rate, made on first use and
// kept until the running test suite ends. Also sets up the unit registries.
World* harnessWorld(int inBlockSize = 64, double inSampleRate = 48000.0);

class UnitRig {
public:
    UnitRig(const char* inKind, std::vector<In> inInputs, Options inOptions = {});
    ~UnitRig();
    UnitRig(const UnitRig&) = delete;
    UnitRig& operator=(const UnitRig&) = delete;

    bool built() const { return mUnit != nullptr; }
    Unit* unit() const { return mUnit; }
    Graph* graph() const { return mGraph; }
    World* world() const { return mWorld; }
    int length() const; // samples per calc of this unit

    // Feeds the next block of every input and runs the unit's calc once.
    void step();
    // What output i holds now.
    const float* out(int inIndex) const;

    // Everything output i wrote so far, block after block.
    const std::vector<float>& history(int inIndex) const { return mHistory[inIndex]; }
    const std::vector<float>& first() const { return mFirst; }

private:
    static constexpr size_t kGuardPage = 4096;
    void feed();
    static void* guardArrays(Wire**& ioWires, float**& ioBufs, uint32 inCount);

    Options mOptions;
    std::vector<In> mInputs;
    World* mWorld = nullptr;
    Graph* mGraph = nullptr;
    Unit* mUnit = nullptr;
    void* mMemory = nullptr;
    void* mGuarded = nullptr;    // the pages of guardInputs
    void* mGuardedOut = nullptr; // the pages of guardOutputs
    std::vector<std::vector<float>> mBuffers; // audio buffers of inputs, then outputs
    // Inputs given a block as the definition reader gives them: an
    // audio-rate unit's signal of one value a block, as K2A fills it.
    std::vector<char> mLifted;
    std::vector<std::vector<float>> mHistory;
    std::vector<float> mFirst;
    int mStep = 0;
};

} // namespace unit_harness
