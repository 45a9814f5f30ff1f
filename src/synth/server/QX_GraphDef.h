#pragma once

// Synth definitions: the records the "QXgf" reader builds, wire-buffer
// colouring, and the definition library that loads, installs and removes
// them. Reading and colouring raise std::runtime_error with the failure's
// text; the library catches and logs.

#include "QX_Node.h"
#include "synth/server/QX_FileAccess.h"
#include "QX_Types.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

struct World;
struct Rate;
struct UnitDef;
struct Malloc;
template <class T, class Allocator>
class HashTable;

// One named control.
struct ParamSpec {
    int32 mName[kQXNameLen];
    int32 mIndex;       // first control
    int32 mHash;
    int32 mNumChannels; // consecutive controls the name covers
};

typedef HashTable<ParamSpec, Malloc> ParamSpecTable;

struct InputSpec {
    int32 mFromUnitIndex;   // -1 for a constant
    int32 mFromOutputIndex; // output of that unit, or the constant's index
    int32 mWireIndex;       // filled by colouring
};

struct OutputSpec {
    int16 mCalcRate;
    int32 mWireIndex;       // filled by colouring
    int64 mBufferIndex;     // audio outputs: offset in floats into the wire-buffer space; else -1
    uint32 mNumConsumers;   // inputs that read this output
};

// One unit entry of a definition.
struct UnitSpec {
    UnitDef* mUnitDef;
    int16 mCalcRate;
    uint32 mNumInputs;
    uint32 mNumOutputs;
    int16 mSpecialIndex;
    InputSpec* mInputSpec;
    OutputSpec* mOutputSpec;
    Rate* mRateInfo;   // the world's full rate for audio rate, its block rate otherwise
    size_t mAllocSize; // the kind's size plus a wire and a buffer pointer per input and output
    int32 mDefIndex;   // the unit's index in the definition; -1 for a K2A the reader added
};

// One synth definition with everything synth creation needs precomputed.
struct GraphDef {
    NodeDef mNodeDef; // name, hash, bytes of one synth's memory block

    uint32 mNumControls;
    uint32 mNumWires;     // constants plus every unit output
    uint32 mNumConstants;
    uint32 mNumUnitSpecs; // the definition's units and the K2A units added for them
    uint32 mNumDefUnits;  // the definition's own units
    uint32 mNumWireBufs;  // distinct audio wire buffers
    uint32 mNumCalcUnits; // units of control or audio rate

    float* mInitialControlValues;
    float* mConstants;
    UnitSpec* mUnitSpecs;

    // Byte sizes of the pieces of one synth's block.
    size_t mWiresAllocSize;
    size_t mUnitsAllocSize;
    size_t mCalcUnitsAllocSize;
    size_t mControlAllocSize;
    size_t mMapControlsAllocSize;
    size_t mMapControlRatesAllocSize;
    size_t mAudioMapBusOffsetSize;

    uint32 mNumParamSpecs;
    ParamSpec* mParamSpecs; // null without parameters
    ParamSpecTable* mParamSpecTable;

    // Own block size and resampling; 0 block size means the world's. A
    // negative value is taken from the control at the index when a synth is made.
    int32 mBlockSize;
    uint32 mBlockSizeIndex;
    float mResampleFactor;
    uint32 mResampleIndex;

    int mRefCount; // the definition table's reference plus one per synth

    GraphDef* mNext;     // next record of a load list
    GraphDef* mOriginal; // owner of the shared arrays: itself, or a variant's parent

    uint32 mNumVariants;
    GraphDef* mVariants;
};

// Last missing-unit message of the reader; cleared by the library before
// each received blob.
extern thread_local std::string g_lastGraphDefError;

// --- Reader ---

// Reads every definition of one "QXgf" blob and returns them in front of
// inList, newest first. Throws on any error; records of this call are freed.
GraphDef* GraphDefLib_Read(World* inWorld, const char* inBuffer, size_t inSize, GraphDef* inList);
// Reads one definition; the version only changes count widths and trailing fields.
GraphDef* GraphDef_Read(World* inWorld, const char*& ioBuffer, const char* inEnd, GraphDef* inList, int32 inVersion);
void GraphDef_ReadVariant(World* inWorld, const char*& ioBuffer, const char* inEnd, GraphDef* inParent,
                          GraphDef* outVariant);
// Reads the parameter list, builds the name table and the channel counts.
void calcParamSpecs(GraphDef* inDef, const char*& ioBuffer, const char* inEnd, int32 inVersion);
void UnitSpec_Read(UnitSpec* outSpec, const char*& ioBuffer, const char* inEnd, int32 inVersion);
// Names of at most 31 bytes into kQXNameLen words; both zero the words first.
void ReadName(const char*& ioBuffer, const char* inEnd, int32* outName);
// Definition names of up to 255 bytes into kQXNodeDefNameLen words.
void ReadNodeDefName(const char*& ioBuffer, const char* inEnd, int32* outName);
// Frees a record and all it owns; does nothing for a variant.
void GraphDef_Free(GraphDef* inDef);

// --- Wire-buffer colouring ---

// Reference counts of the audio wire buffers handed out so far, and the
// buffers free again (most recently freed last). Lives for one colouring.
struct BufColorAllocator {
    std::vector<uint16> mRefs;
    std::vector<uint16> mStack;

    BufColorAllocator()
    {
        mRefs.reserve(32);
        mStack.reserve(32);
    }

    // A buffer with the given reference count: the last one freed, else a new one.
    uint32 alloc(uint32 inCount)
    {
        uint32 index;
        if (!mStack.empty()) {
            index = mStack.back();
            mStack.pop_back();
            mRefs[index] = static_cast<uint16>(inCount);
        } else {
            index = static_cast<uint32>(mRefs.size());
            mRefs.push_back(static_cast<uint16>(inCount));
        }
        return index;
    }

    // Drops one reference; a buffer reaching 0 becomes free.
    void release(uint32 inIndex)
    {
        if (inIndex >= mRefs.size() || mRefs[inIndex] == 0)
            throw std::runtime_error("buffer coloring error.");
        if (--mRefs[inIndex] == 0)
            mStack.push_back(static_cast<uint16>(inIndex));
    }

    uint32 numBufs() const { return static_cast<uint32>(mRefs.size()); }
};

// Numbers every wire and plans the audio buffers of one definition.
void DoBufferColoring(World* inWorld, GraphDef* inDef);
void AllocOutputBuffers(UnitSpec* inUnitSpec, BufColorAllocator& ioAlloc, int32& ioWireIndexCtr);
void ReleaseInputBuffers(GraphDef* inDef, UnitSpec* inUnitSpec, BufColorAllocator& ioAlloc);

// --- Library ---

// Reads one blob; on failure logs, fills outErrorMsg when given and returns inList.
GraphDef* GraphDef_Recv(World* inWorld, const char* inBuffer, size_t inSize, GraphDef* inList,
                        std::string* outErrorMsg);
// Whole file as raw bytes; throws "Could not open file: " + path, and
// reads nothing of a file larger than inCap bytes (it throws the size and
// the cap).
std::string load_file(const QX_JudgedPath& inPath, uint64_t inCap = kQXMaxDefinitionFileBytes);
// outError, when given, receives why a file gave nothing (the first such
// reason of a pattern, or that nothing matched it).
GraphDef* GraphDef_Load(World* inWorld, const QX_JudgedPath& inPath, GraphDef* inList,
                        std::string* outError = nullptr);
// A match outside the file roots is not seen: a pattern that matches only
// there is answered as one that matches nothing.
GraphDef* GraphDef_LoadGlob(World* inWorld, const QX_JudgedPattern& inPattern, GraphDef* inList,
                            std::string* outError = nullptr);
// outError, when given, receives the first definition file's reason for
// giving nothing (path: reason), empty when every file read. A tree past
// QX_Filesystem's limits (folders, names, time) gives nothing, with its
// reason. outMissing, when given, says that the folder is not there.
GraphDef* GraphDef_LoadDir(World* inWorld, const QX_JudgedPath& inDir, GraphDef* inList,
                           std::string* outError = nullptr, bool* outMissing = nullptr);
// What GraphDef_Define could not keep: records the full table had no room
// for, of how many, and the name of the first.
struct GraphDefRefusals {
    uint32 refused = 0;
    uint32 offered = 0;
    char first[kQXNodeDefNameByteLen + 1] = "";
};

// Installs every record of a load list that the table has room for,
// replacing definitions of the same name (which needs no room of its own),
// and frees the rest. Each record takes one entry of the table (its size is
// -d) and one per variant.
GraphDefRefusals GraphDef_Define(World* inWorld, GraphDef* inList);
// "the definition table is full: …" for a /fail, naming -d.
void GraphDef_RefusalText(const World* inWorld, const GraphDefRefusals& inRefusals, char* outText, size_t inSize);
// 0 also when the name is not defined.
QXErr GraphDef_Remove(World* inWorld, const int32* inName);
// Frees a definition and sends "/d_removed" with its name to every client.
QXErr GraphDef_DeleteMsg(World* inWorld, GraphDef* inDef);
