#pragma once

// Small helpers for tests that make real synths: OSC argument bytes, reading
// a definition from the test-side writer, and a synth linked into the root.

#include "QXgfWriter.h"

#include <cstdint>
#include <string>
#include <vector>

struct World;
struct GraphDef;
struct Graph;

namespace synth_kit {

// Argument bytes of one OSC message (type tags, then big-endian values).
class OscArgs {
public:
    OscArgs& i(int32_t inValue);
    OscArgs& f(float inValue);
    OscArgs& s(const std::string& inText);
    OscArgs& open();  // array begin
    OscArgs& close(); // array end
    OscArgs& tag(char inTag); // a tag that carries no data (T, F, N, I ...)
    // With the type-tag string in front.
    std::string bytes() const;
    // The bare values, as from a client that sends no type tags.
    std::string untagged() const { return mData; }

private:
    std::string mTags = ",";
    std::string mData;
};

// Reads one definition; null (with the reason on stderr) when the reader refuses it.
GraphDef* readDef(World* inWorld, const qxgf::Def& inDef, int32_t inVersion = 2);
// Drops the reader's reference; the definition is freed once no synth holds it.
void releaseDef(GraphDef* inDef);

// A synth linked at the root group's tail; its units are not built yet.
Graph* newSynth(World* inWorld, GraphDef* inDef, int32_t inID, const std::string& inArgs = {},
                bool inPairs = true);

// What a definition played alone wrote: per audio bus from inFirstBus on,
// every sample of every block. The wire buffers start as NaN, so a sample
// no unit wrote shows as one, and the world's random generators start from
// the same seeds each time. read is false when the reader refused it.
struct Played {
    bool read = false;
    std::vector<std::vector<float>> buses;
};
Played play(World* inWorld, const qxgf::Def& inDef, int inBlocks, int inFirstBus, int inNumBuses);

} // namespace synth_kit
