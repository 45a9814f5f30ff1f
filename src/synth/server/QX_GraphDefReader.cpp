// Reader of "QXgf" synth-definition data. Definitions arrive from clients,
// so every field is bounds-checked against its limit and every index that
// synth creation will follow is validated before the record is accepted.

#include "synth/server/QX_GraphDef.h"

#include "synth/common/LogText.h"
#include "QX_Graph.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_InputLifts.h"
#include "synth/server/QX_Log.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Unit.h"
#include "QX_Wire.h"
#include "QX_World.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Per thread: a blob read on the audio thread and a file on the world's
// worker may fail at once.
thread_local std::string g_lastGraphDefError;

namespace qx_graph_def_reader_file {
namespace {

// Marked as never returning, so callers can use it as the whole body of a failed check with no
// return after it.
[[noreturn]] void tooLittleData() { throw std::runtime_error("too little data"); }

// Room left before the limit; a position past the limit has none.
inline size_t remaining(const char* inPos, const char* inEnd)
{
    // Comparing first keeps a negative difference from turning into a huge size_t.
    return inPos < inEnd ? static_cast<size_t>(inEnd - inPos) : 0;
}

inline void need(const char* inPos, const char* inEnd, size_t inBytes)
{
    // Sizes are compared instead of adding inBytes to the pointer, so a very large request cannot
    // wrap past the limit. On failure the position has not moved.
    if (remaining(inPos, inEnd) < inBytes)
        tooLittleData();
}

inline uint32 readU32(const char*& ioPos, const char* inEnd)
{
    need(ioPos, inEnd, 4);
    const auto* p = reinterpret_cast<const uint8*>(ioPos);
    ioPos += 4;
    // Fields are big-endian: the bytes 00 00 01 02 give 258. Assembling them one by one works at
    // unaligned positions and with either host byte order.
    return (uint32(p[0]) << 24) | (uint32(p[1]) << 16) | (uint32(p[2]) << 8) | uint32(p[3]);
}

inline int32 readI32(const char*& ioPos, const char* inEnd) { return static_cast<int32>(readU32(ioPos, inEnd)); }

inline uint16 readU16(const char*& ioPos, const char* inEnd)
{
    need(ioPos, inEnd, 2);
    const auto* p = reinterpret_cast<const uint8*>(ioPos);
    ioPos += 2;
    return static_cast<uint16>((p[0] << 8) | p[1]);
}

inline int16 readI16(const char*& ioPos, const char* inEnd) { return static_cast<int16>(readU16(ioPos, inEnd)); }

inline int8 readI8(const char*& ioPos, const char* inEnd)
{
    need(ioPos, inEnd, 1);
    return static_cast<int8>(*ioPos++);
}

inline float readF32(const char*& ioPos, const char* inEnd)
{
    const uint32 bits = readU32(ioPos, inEnd);
    float value;
    // The bits are copied as they stand, so infinities and NaN come through; code that uses the
    // value has to cope with them.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Counts are 16 bits wide before version 2, 32 bits from then on.
inline int32 readCount(const char*& ioPos, const char* inEnd, int32 inVersion)
{
    // Both widths are signed, so all bits set reads as -1 in either format. Input entries rely on
    // this, since -1 as the unit index marks a constant.
    return inVersion >= 2 ? readI32(ioPos, inEnd) : readI16(ioPos, inEnd);
}

inline size_t countWidth(int32 inVersion) { return inVersion >= 2 ? 4 : 2; }

// A count of items that each take at least inMinItemBytes of the data. A
// count that cannot fit what is left is refused before anything is
// allocated for it, so a short blob can never ask for a huge array.
uint32 readSizedCount(const char*& ioPos, const char* inEnd, int32 inVersion, size_t inMinItemBytes,
                      const char* inWhat)
{
    const int32 count = readCount(ioPos, inEnd, inVersion);
    if (count < 0)
        throw std::runtime_error(std::string("negative ") + inWhat + " count");
    // Dividing avoids the overflow that count times item size could cause. With 10 bytes left and
    // 4-byte items, 10 / 4 = 2, so a count of 3 is refused. A minimum of 0 skips the test and
    // leaves it to the caller.
    if (inMinItemBytes != 0 && remaining(ioPos, inEnd) / inMinItemBytes < static_cast<size_t>(count))
        tooLittleData();
    return static_cast<uint32>(count);
}

// Zero items give a null pointer and no allocation. The memory must go back through std::free, and
// its zeroed state is what lets GraphDef_Free run on a half-read record, because pointers not yet
// filled are null.
template <class T>
T* allocZeroed(size_t inCount)
{
    if (inCount == 0)
        return nullptr;
    void* p = std::calloc(inCount, sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return static_cast<T*>(p);
}

void readFloats(const char*& ioPos, const char* inEnd, float* outValues, uint32 inCount)
{
    // The whole run is checked before the first value is stored. A count of 0 passes and touches
    // nothing, so outValues may be null then.
    need(ioPos, inEnd, size_t(inCount) * 4);
    for (uint32 i = 0; i < inCount; ++i)
        outValues[i] = readF32(ioPos, inEnd);
}

// Text of a name word array for messages.
std::string nameText(const int32* inWords, size_t inMaxBytes)
{
    const char* bytes = reinterpret_cast<const char*>(inWords);
    return std::string(bytes, strnlen(bytes, inMaxBytes));
}

// Reads one length byte and then that many characters with no terminator, so a three-letter name
// uses 4 bytes. The target is cleared first, and callers pass a maximum one below the byte length,
// which leaves room for a terminating zero.
void readCountedName(const char*& ioPos, const char* inEnd, int32* outWords, size_t inWords, size_t inMaxLen)
{
    std::memset(outWords, 0, inWords * sizeof(int32));
    need(ioPos, inEnd, 1);
    // Read as unsigned, because a plain char may be signed and would turn lengths above 127 into
    // negative values.
    const size_t len = static_cast<uint8>(*ioPos++);
    if (len > inMaxLen) {
        // Quote no more of the name than the data holds.
        const size_t avail = std::min(len, remaining(ioPos, inEnd));
        throw std::runtime_error("name too long (> " + std::to_string(inMaxLen) + " chars): "
                                 + std::string(ioPos, avail));
    }
    need(ioPos, inEnd, len);
    std::memcpy(outWords, ioPos, len);
    ioPos += len;
}

inline size_t roundUp4(uint64_t inSize)
{
    // Adding 3 and clearing the low two bits takes 13 to 16 and leaves 16 alone. The sum is made
    // in 64 bits so that the next test can catch a size that a narrower size_t could not hold.
    const uint64_t rounded = (inSize + 3) & ~uint64_t(3);
    if (rounded > SIZE_MAX)
        throw std::bad_alloc();
    return static_cast<size_t>(rounded);
}

// The inputs a unit entry must have for its kind's code to read only what it
// was given. A count taken from a constant input is checked when the
// definition holds that constant; a count that only a synth's controls or
// another unit supply is left to the kind's own checks.
int64_t inputsNeeded(const GraphDef* inDef, const UnitSpec& inSpec)
{
    // Starts from the fixed number of inputs and adds mPerCount for each item counted by the count
    // input. With 2 fixed inputs, 3 per item and a constant count of 4.7, the result is 2 + 3 * 4
    // = 14. A negative mCountInput adds nothing.
    const UnitDef* kind = inSpec.mUnitDef;
    int64_t needed = kind->mNumInputsRead;
    const int32 countInput = kind->mCountInput;
    if (countInput >= 0 && static_cast<uint32>(countInput) < inSpec.mNumInputs) {
        const InputSpec& in = inSpec.mInputSpec[countInput];
        if (in.mFromUnitIndex == -1) {
            // The constant index is used unchecked here, so validateUnit must have passed all the
            // unit's inputs before this is called.
            const float count = inDef->mConstants[in.mFromOutputIndex];
            // NaN fails this comparison and adds nothing. The cap keeps infinite or huge counts
            // within what the integer conversion can represent.
            if (count > 0.f)
                needed += int64_t(kind->mPerCount) * int64_t(std::min(count, float(1 << 24)));
        }
    }
    return needed;
}

// Checks what synth creation and colouring will rely on for unit inUnitIndex.
void validateUnit(const GraphDef* inDef, uint32 inUnitIndex)
{
    const UnitSpec& unitSpec = inDef->mUnitSpecs[inUnitIndex];
    const auto where = [&] {
        return "unit " + std::to_string(inUnitIndex) + " ('" + nameText(unitSpec.mUnitDef->mUnitDefName, kQXNameByteLen)
            + "')";
    };
    // The rate comes from a signed byte, so it can be negative as well as too large.
    if (unitSpec.mCalcRate < calc_ScalarRate || unitSpec.mCalcRate > calc_DemandRate)
        throw std::runtime_error(where() + ": calc rate " + std::to_string(unitSpec.mCalcRate) + " out of range");
    for (uint32 i = 0; i < unitSpec.mNumInputs; ++i) {
        const InputSpec& in = unitSpec.mInputSpec[i];
        const std::string input = where() + " input " + std::to_string(i);
        // A source unit of -1 means that mFromOutputIndex picks a constant. Any other source must
        // come before this unit: unit 3 may read units 0 to 2, and unit 0 can read constants only.
        // This rules out cycles and lets units be handled in file order.
        if (in.mFromUnitIndex == -1) {
            if (in.mFromOutputIndex < 0 || static_cast<uint32>(in.mFromOutputIndex) >= inDef->mNumConstants)
                throw std::runtime_error(input + ": constant " + std::to_string(in.mFromOutputIndex)
                                         + " out of range");
        } else if (in.mFromUnitIndex < 0 || static_cast<uint32>(in.mFromUnitIndex) >= inUnitIndex) {
            throw std::runtime_error(input + ": source unit " + std::to_string(in.mFromUnitIndex)
                                     + " is not an earlier unit");
        } else {
            // This spec is already complete, because GraphDef_Read reads and validates units one
            // at a time in ascending order.
            const UnitSpec& from = inDef->mUnitSpecs[in.mFromUnitIndex];
            if (in.mFromOutputIndex < 0 || static_cast<uint32>(in.mFromOutputIndex) >= from.mNumOutputs)
                throw std::runtime_error(input + ": output " + std::to_string(in.mFromOutputIndex) + " of unit "
                                         + std::to_string(in.mFromUnitIndex) + " out of range");
        }
    }
    const auto tooFew = [&](int64_t inNeeded, uint32 inHas, const char* inWhat) {
        return std::runtime_error(nameText(inDef->mNodeDef.mName, kQXNodeDefNameByteLen) + ": unit "
                                  + std::to_string(inUnitIndex) + " "
                                  + nameText(unitSpec.mUnitDef->mUnitDefName, kQXNameByteLen) + " needs "
                                  + std::to_string(inNeeded) + " " + inWhat + ", has " + std::to_string(inHas));
    };
    // Comes after the input loop because it may look up a constant through one of those inputs.
    const int64_t needed = inputsNeeded(inDef, unitSpec);
    if (needed > int64_t(unitSpec.mNumInputs))
        throw tooFew(needed, unitSpec.mNumInputs, "inputs");
    const int32 written = unitSpec.mUnitDef->mNumOutputsWritten;
    if (int64_t(written) > int64_t(unitSpec.mNumOutputs))
        throw tooFew(written, unitSpec.mNumOutputs, "outputs");
}

// Pairs a parameter's place in the file with its first control, so calcParamSpecs can sort by
// control while mParamSpecs keeps the file's order.
struct IndexMap {
    uint32 mParamSpecIndex;
    uint32 mControlIndex;
};

inline uint32 nextPowerOfTwo(uint32 inValue)
{
    // Gives 1 for 0 or 1, and 8 for 5. The loop ends only for values up to 2^31, which holds for
    // counts that readSizedCount returns, as they come from a non-negative int32.
    uint32 n = 1;
    while (n < inValue)
        n <<= 1;
    return n;
}

// Frees the records of a list up to (not including) inStop.
void freeListUntil(GraphDef* inHead, GraphDef* inStop)
{
    while (inHead && inHead != inStop) {
        // The link is saved first because GraphDef_Free releases the record that holds it.
        GraphDef* next = inHead->mNext;
        GraphDef_Free(inHead);
        inHead = next;
    }
}

} // namespace
} // namespace qx_graph_def_reader_file

void ReadName(const char*& ioBuffer, const char* inEnd, int32* outName)
{
    qx_graph_def_reader_file::readCountedName(ioBuffer, inEnd, outName, kQXNameLen, kQXNameByteLen - 1);
}

void ReadNodeDefName(const char*& ioBuffer, const char* inEnd, int32* outName)
{
    // A length byte cannot exceed 255, so every definition name fits.
    qx_graph_def_reader_file::readCountedName(ioBuffer, inEnd, outName, kQXNodeDefNameLen, kQXNodeDefNameByteLen - 1);
}

// Fills one zeroed spec of a definition being read. Whatever it has allocated when it throws
// already hangs from that definition, whose unit count is set beforehand, so GraphDef_Read's
// handler frees it and nothing is cleaned up here.
void UnitSpec_Read(UnitSpec* outSpec, const char*& ioBuffer, const char* inEnd, int32 inVersion)
{
    int32 name[kQXNameLen];
    ReadName(ioBuffer, inEnd, name);

    UnitDef* unitDef = GetUnitDef(name);
    if (!unitDef) {
        const std::string text = qx_graph_def_reader_file::nameText(name, kQXNameByteLen);
        qx_log("ERROR: UGen '%s' not installed", LogShown(text).c_str());
        // The text is kept for this thread as well as thrown. GraphDef_Recv clears it before each
        // read, so an earlier failure does not show up in a later one.
        g_lastGraphDefError = "UGen '" + text + "' not installed.";
        throw std::runtime_error(g_lastGraphDefError);
    }
    outSpec->mUnitDef = unitDef;
    outSpec->mCalcRate = qx_graph_def_reader_file::readI8(ioBuffer, inEnd);

    const size_t cw = qx_graph_def_reader_file::countWidth(inVersion);
    // The minimum size is 0 for both counts because the special index still lies between them and
    // the lists. The room for the two lists is judged together once that has been read.
    const uint32 numInputs = qx_graph_def_reader_file::readSizedCount(ioBuffer, inEnd, inVersion, 0, "input");
    const uint32 numOutputs = qx_graph_def_reader_file::readSizedCount(ioBuffer, inEnd, inVersion, 0, "output");
    outSpec->mSpecialIndex = qx_graph_def_reader_file::readI16(ioBuffer, inEnd);

    // Both lists must be present in full before anything is allocated for them.
    if (qx_graph_def_reader_file::remaining(ioBuffer, inEnd) / (2 * cw) < numInputs)
        qx_graph_def_reader_file::tooLittleData();
    // The check above ensures this subtraction cannot go below zero. An input takes two counts and
    // an output one byte, so in version 2 a unit with 3 inputs and 2 outputs needs 3 * 8 + 2 = 26
    // bytes.
    if (qx_graph_def_reader_file::remaining(ioBuffer, inEnd) - size_t(numInputs) * 2 * cw < numOutputs)
        qx_graph_def_reader_file::tooLittleData();

    outSpec->mInputSpec = qx_graph_def_reader_file::allocZeroed<InputSpec>(numInputs);
    outSpec->mNumInputs = numInputs;
    for (uint32 i = 0; i < numInputs; ++i) {
        InputSpec& in = outSpec->mInputSpec[i];
        in.mFromUnitIndex = qx_graph_def_reader_file::readCount(ioBuffer, inEnd, inVersion);
        in.mFromOutputIndex = qx_graph_def_reader_file::readCount(ioBuffer, inEnd, inVersion);
        in.mWireIndex = -1;
    }

    outSpec->mOutputSpec = qx_graph_def_reader_file::allocZeroed<OutputSpec>(numOutputs);
    outSpec->mNumOutputs = numOutputs;
    for (uint32 i = 0; i < numOutputs; ++i) {
        OutputSpec& out = outSpec->mOutputSpec[i];
        out.mCalcRate = qx_graph_def_reader_file::readI8(ioBuffer, inEnd);
        // Set explicitly, since the zeroed allocation would leave index 0 where -1 is wanted.
        out.mWireIndex = -1;
        out.mBufferIndex = -1;
        out.mNumConsumers = 0;
    }

    // A unit's memory has a Wire pointer and a float pointer for each input and output after the
    // kind's own size. With 8-byte pointers, a 100-byte kind with 3 inputs and 2 outputs takes 100
    // + 5 * 16 = 180 bytes.
    const uint64_t perWire = sizeof(Wire*) + sizeof(float*);
    outSpec->mAllocSize = qx_graph_def_reader_file::roundUp4(uint64_t(unitDef->mAllocSize) + (uint64_t(numInputs) + numOutputs) * perWire);
}

// Reads the named parameters and works out how many controls each one spans. The data stores only
// the first control of each, so the control count must already be set in the definition.
void calcParamSpecs(GraphDef* inDef, const char*& ioBuffer, const char* inEnd, int32 inVersion)
{
    // Each parameter takes a length byte and a control index at least.
    const uint32 numParams = qx_graph_def_reader_file::readSizedCount(ioBuffer, inEnd, inVersion, 1 + qx_graph_def_reader_file::countWidth(inVersion), "parameter");
    inDef->mNumParamSpecs = numParams;

    if (numParams == 0) {
        // A definition without parameters still gets a table, so mParamSpecTable is non-null in
        // every definition that is read successfully.
        inDef->mParamSpecTable = new ParamSpecTable(&gMalloc, 4, false);
        return;
    }

    inDef->mParamSpecTable = new ParamSpecTable(&gMalloc, static_cast<int32>(qx_graph_def_reader_file::nextPowerOfTwo(numParams)), false);
    inDef->mParamSpecs = qx_graph_def_reader_file::allocZeroed<ParamSpec>(numParams);

    qx_graph_def_reader_file::IndexMap* maps = qx_graph_def_reader_file::allocZeroed<qx_graph_def_reader_file::IndexMap>(numParams);
    // The scratch array is raw memory and must be freed on both ways out. The table and the specs
    // belong to the definition and are left to GraphDef_Read's handler.
    try {
        for (uint32 i = 0; i < numParams; ++i) {
            ParamSpec* param = inDef->mParamSpecs + i;
            ReadName(ioBuffer, inEnd, param->mName);
            param->mIndex = qx_graph_def_reader_file::readCount(ioBuffer, inEnd, inVersion);
            param->mHash = Hash(param->mName);
            // The cast turns a negative index into a very large one, so one comparison refuses
            // both -1 and an index past the last control.
            if (static_cast<uint32>(param->mIndex) >= inDef->mNumControls)
                throw std::runtime_error("parameter '" + qx_graph_def_reader_file::nameText(param->mName, kQXNameByteLen) + "': control index "
                                         + std::to_string(param->mIndex) + " out of range");
            // A later parameter of the same name is not added: lookups find the first.
            inDef->mParamSpecTable->Add(param);
            maps[i] = qx_graph_def_reader_file::IndexMap{i, static_cast<uint32>(param->mIndex)};
        }

        std::sort(maps, maps + numParams,
                  [](const qx_graph_def_reader_file::IndexMap& a, const qx_graph_def_reader_file::IndexMap& b) { return a.mControlIndex < b.mControlIndex; });
        // A parameter reaches up to the next one's first control, and the last reaches the end.
        // With 6 controls and parameters starting at 0, 1 and 4, the spans are 1, 3 and 2. If two
        // start at the same control, one of them gets 0 channels, and the sort does not fix which.
        for (uint32 i = 0; i < numParams; ++i) {
            const uint32 nextIndex = i + 1 < numParams ? maps[i + 1].mControlIndex : inDef->mNumControls;
            inDef->mParamSpecs[maps[i].mParamSpecIndex].mNumChannels
                = static_cast<int32>(nextIndex - maps[i].mControlIndex);
        }
    } catch (...) {
        std::free(maps);
        throw;
    }
    std::free(maps);
}

// Makes a variant as a shallow copy of its parent with its own name and control values. The
// parent's arrays and allocation sizes must be final by then, since later changes to the parent's
// own fields would not reach the copy.
void GraphDef_ReadVariant(World*, const char*& ioBuffer, const char* inEnd, GraphDef* inParent, GraphDef* outVariant)
{
    *outVariant = *inParent;
    // The copy shares the parent's arrays; only what is set below is its own.
    outVariant->mInitialControlValues = nullptr;
    // Pointing away from itself marks the record as a variant. GraphDef_Free returns at once for
    // such a record, so the shared arrays are released only through the parent.
    outVariant->mOriginal = inParent;
    outVariant->mNumVariants = 0;
    outVariant->mVariants = nullptr;
    outVariant->mNext = nullptr;
    outVariant->mRefCount = 0;
    // In version 3 these settings follow the variants in the data, so the parent has not read its
    // own yet. The variant keeps the zeros set here.
    outVariant->mBlockSize = 0;
    outVariant->mBlockSizeIndex = 0;
    outVariant->mResampleFactor = 0.f;
    outVariant->mResampleIndex = 0;

    // ReadName clears just kQXNameLen words, so the tail of a longer parent name copied above
    // could otherwise remain.
    std::memset(outVariant->mNodeDef.mName, 0, sizeof outVariant->mNodeDef.mName);
    ReadName(ioBuffer, inEnd, outVariant->mNodeDef.mName);
    outVariant->mNodeDef.mHash = Hash(outVariant->mNodeDef.mName);

    // Checked before allocating. If this throws, the variant's pointer is still null, so freeing
    // the parent does not release the parent's control values twice.
    qx_graph_def_reader_file::need(ioBuffer, inEnd, size_t(inParent->mNumControls) * 4);
    outVariant->mInitialControlValues = qx_graph_def_reader_file::allocZeroed<float>(inParent->mNumControls);
    qx_graph_def_reader_file::readFloats(ioBuffer, inEnd, outVariant->mInitialControlValues, inParent->mNumControls);
}

// Reads one definition in the data's fixed order, sizes the memory a synth of it will need, and
// puts it at the head of inList. On any failure the partial record is freed and the exception
// passed on, with inList unchanged.
GraphDef* GraphDef_Read(World* inWorld, const char*& ioBuffer, const char* inEnd, GraphDef* inList, int32 inVersion)
{
    GraphDef* def = qx_graph_def_reader_file::allocZeroed<GraphDef>(1);
    // Must be set before anything can throw: GraphDef_Free ignores a record whose mOriginal is not
    // itself, and the handler below would then leak it.
    def->mOriginal = def;
    try {
        ReadNodeDefName(ioBuffer, inEnd, def->mNodeDef.mName);
        def->mNodeDef.mHash = Hash(def->mNodeDef.mName);
        uint64_t blockSize = sizeof(Graph);

        const uint32 numConstants = qx_graph_def_reader_file::readSizedCount(ioBuffer, inEnd, inVersion, 4, "constant");
        def->mConstants = qx_graph_def_reader_file::allocZeroed<float>(numConstants);
        def->mNumConstants = numConstants;
        qx_graph_def_reader_file::readFloats(ioBuffer, inEnd, def->mConstants, numConstants);
        // Each constant takes a wire, and so does each unit output added later. Three constants
        // and two units with 1 and 2 outputs make 6 wires.
        uint64_t numWires = numConstants;

        const uint32 numControls = qx_graph_def_reader_file::readSizedCount(ioBuffer, inEnd, inVersion, 4, "control");
        def->mInitialControlValues = qx_graph_def_reader_file::allocZeroed<float>(numControls);
        def->mNumControls = numControls;
        qx_graph_def_reader_file::readFloats(ioBuffer, inEnd, def->mInitialControlValues, numControls);

        calcParamSpecs(def, ioBuffer, inEnd, inVersion);

        // A unit entry takes at least a length byte, its rate, two counts and the special index.
        const size_t minUnitBytes = 1 + 1 + 2 * qx_graph_def_reader_file::countWidth(inVersion) + 2;
        const uint32 numUnits = qx_graph_def_reader_file::readSizedCount(ioBuffer, inEnd, inVersion, minUnitBytes, "unit");
        def->mUnitSpecs = qx_graph_def_reader_file::allocZeroed<UnitSpec>(numUnits);
        // Set before the units are read so that GraphDef_Free visits them all after a failure;
        // those not reached yet hold null pointers.
        def->mNumUnitSpecs = numUnits;

        for (uint32 u = 0; u < numUnits; ++u) {
            UnitSpec* unitSpec = def->mUnitSpecs + u;
            UnitSpec_Read(unitSpec, ioBuffer, inEnd, inVersion);
            qx_graph_def_reader_file::validateUnit(def, u);
            // Only full-rate units get the full-rate info; scalar and demand units share the
            // buffer-rate one.
            unitSpec->mRateInfo = unitSpec->mCalcRate == calc_FullRate ? &inWorld->mFullRate : &inWorld->mBufRate;
            unitSpec->mDefIndex = static_cast<int32>(u);
            // An audio-rate unit writes a block to every output, and the
            // synth gives its wires block buffers, whatever rate the file
            // gives an output: the colouring must give that output a block
            // too, or the unit writes over its neighbours' buffers.
            if (unitSpec->mCalcRate == calc_FullRate)
                for (uint32 o = 0; o < unitSpec->mNumOutputs; ++o)
                    unitSpec->mOutputSpec[o].mCalcRate = calc_FullRate;
        }
        // Runs before anything is totalled. The loop below takes the unit count from the
        // definition again and not from numUnits, so the totals follow whatever this call leaves
        // there.
        GraphDef_LiftSampleReadInputs(def);

        uint32 numCalcUnits = 0;
        for (uint32 u = 0; u < def->mNumUnitSpecs; ++u) {
            const UnitSpec* unitSpec = def->mUnitSpecs + u;
            if (unitSpec->mCalcRate == calc_BufRate || unitSpec->mCalcRate == calc_FullRate)
                ++numCalcUnits;
            blockSize += unitSpec->mAllocSize;
            numWires += unitSpec->mNumOutputs;
        }
        if (numWires > UINT32_MAX)
            throw std::bad_alloc();
        def->mNumWires = static_cast<uint32>(numWires);
        def->mNumCalcUnits = numCalcUnits;

        // Done before the variants are read, so that they copy a finished definition.
        DoBufferColoring(inWorld, def);

        // Each part is rounded to a multiple of 4 bytes by itself, and the rounded sizes are what
        // go into the total. Three controls, for example, add 12 bytes of values and, with 8-byte
        // pointers, 24 bytes of map pointers.
        def->mWiresAllocSize = qx_graph_def_reader_file::roundUp4(numWires * sizeof(Wire));
        def->mUnitsAllocSize = qx_graph_def_reader_file::roundUp4(uint64_t(def->mNumUnitSpecs) * sizeof(Unit*));
        def->mCalcUnitsAllocSize = qx_graph_def_reader_file::roundUp4(uint64_t(numCalcUnits) * sizeof(Unit*));
        def->mControlAllocSize = qx_graph_def_reader_file::roundUp4(uint64_t(numControls) * sizeof(float));
        def->mMapControlsAllocSize = qx_graph_def_reader_file::roundUp4(uint64_t(numControls) * sizeof(float*));
        def->mMapControlRatesAllocSize = qx_graph_def_reader_file::roundUp4(uint64_t(numControls) * sizeof(int));
        def->mAudioMapBusOffsetSize = qx_graph_def_reader_file::roundUp4(uint64_t(numControls) * sizeof(int32));
        blockSize += uint64_t(def->mWiresAllocSize) + def->mUnitsAllocSize + def->mCalcUnitsAllocSize
            + def->mControlAllocSize + def->mMapControlsAllocSize + def->mMapControlRatesAllocSize
            + def->mAudioMapBusOffsetSize;
        def->mNodeDef.mAllocSize = qx_graph_def_reader_file::roundUp4(blockSize);

        if (inVersion >= 1) {
            const uint32 numVariants = qx_graph_def_reader_file::readU16(ioBuffer, inEnd);
            // A variant takes at least a length byte and one float per control. With 10 controls
            // that is 41 bytes, so 100 remaining bytes allow no more than 2 variants.
            if (qx_graph_def_reader_file::remaining(ioBuffer, inEnd) / (1 + size_t(numControls) * 4) < numVariants)
                qx_graph_def_reader_file::tooLittleData();
            def->mVariants = qx_graph_def_reader_file::allocZeroed<GraphDef>(numVariants);
            def->mNumVariants = numVariants;
            for (uint32 v = 0; v < numVariants; ++v)
                GraphDef_ReadVariant(inWorld, ioBuffer, inEnd, def, def->mVariants + v);
        }

        if (inVersion == 3) {
            def->mBlockSize = qx_graph_def_reader_file::readI32(ioBuffer, inEnd);
            def->mBlockSizeIndex = qx_graph_def_reader_file::readU32(ioBuffer, inEnd);
            def->mResampleFactor = qx_graph_def_reader_file::readF32(ioBuffer, inEnd);
            def->mResampleIndex = qx_graph_def_reader_file::readU32(ioBuffer, inEnd);
            // A negative value is taken from a control when a synth is made: that control must exist.
            if (def->mBlockSize < 0 && def->mBlockSizeIndex >= numControls)
                throw std::runtime_error("block size control index " + std::to_string(def->mBlockSizeIndex)
                                         + " out of range");
            // Zero or a positive factor is used as given, so the index matters, and is checked,
            // only for a negative one.
            if (def->mResampleFactor < 0.f && def->mResampleIndex >= numControls)
                throw std::runtime_error("resample control index " + std::to_string(def->mResampleIndex)
                                         + " out of range");
        } else {
            def->mBlockSize = 0;
            def->mBlockSizeIndex = 0;
            def->mResampleFactor = 1.f;
            def->mResampleIndex = 0;
        }
    } catch (...) {
        GraphDef_Free(def);
        throw;
    }

    // The one reference stands for the place in the world's table: GraphDef_Define and
    // GraphDef_Remove drop it when they take the definition out.
    def->mRefCount = 1;
    def->mNext = inList;
    return def;
}

// Checks the header (tag, version, 16-bit count) and reads each definition onto the front of
// inList, so a blob holding A then B returns B, A, then the old list. Reading is all or nothing: a
// failure frees the new records and leaves inList valid for the caller to return.
GraphDef* GraphDefLib_Read(World* inWorld, const char* inBuffer, size_t inSize, GraphDef* inList)
{
    const char* pos = inBuffer;
    const char* const end = inBuffer + inSize;

    if (inSize < 4)
        qx_graph_def_reader_file::tooLittleData();
    if (std::memcmp(inBuffer, "QXgf", 4) != 0)
        throw std::runtime_error("not a synthdef");
    pos += 4;

    const int32 version = qx_graph_def_reader_file::readI32(pos, end);
    if (version > 3)
        throw std::runtime_error("version " + std::to_string(version) + " not supported");
    const int32 readVersion = version < 0 ? 0 : version;
    // A count of zero or less reads nothing and returns inList itself, which GraphDef_LoadGlob
    // reports as a file without definitions.
    const int16 numDefs = qx_graph_def_reader_file::readI16(pos, end);

    GraphDef* list = inList;
    try {
        if (readVersion != 3) {
            for (int32 i = 0; i < numDefs; ++i)
                list = GraphDef_Read(inWorld, pos, end, list, readVersion);
        } else {
            int32 numRead = 0;
            while (numRead < numDefs && qx_graph_def_reader_file::remaining(pos, end) >= 4) {
                // The size field counts its own 4 bytes, so the record is measured from here. A
                // size of 100 leaves 96 bytes for the definition.
                const char* start = pos;
                const int32 size = qx_graph_def_reader_file::readI32(pos, end);
                if (size < 0 || static_cast<size_t>(size) > qx_graph_def_reader_file::remaining(start, end))
                    throw std::runtime_error("wrong synthdef size");
                // A smaller size would put the record's end before the position already reached.
                if (size < 4)
                    qx_graph_def_reader_file::tooLittleData();
                const char* defEnd = start + size;
                list = GraphDef_Read(inWorld, pos, defEnd, list, readVersion);
                // Jumps to the stated end even if the reader stopped short, so surplus bytes in
                // one record do not shift the next. The reader was given that end as its limit and
                // cannot run into the following record.
                pos = defEnd;
                ++numRead;
            }
            // The loop also stops when fewer than 4 bytes are left, so a count larger than the
            // data holds is caught here.
            if (numRead < numDefs)
                qx_graph_def_reader_file::tooLittleData();
        }
    } catch (...) {
        // The definition that failed has already freed itself, so only the complete ones before it
        // are still on the list.
        qx_graph_def_reader_file::freeListUntil(list, inList);
        throw;
    }
    return list;
}

void GraphDef_Free(GraphDef* inDef)
{
    // Null and variants are ignored. A variant lives inside its parent's array and must not be
    // freed alone.
    if (!inDef || inDef->mOriginal != inDef)
        return;

    // The control values are the only array a variant owns; its other pointers are the parent's
    // and are freed once below.
    for (uint32 v = 0; v < inDef->mNumVariants; ++v)
        std::free(inDef->mVariants[v].mInitialControlValues);
    std::free(inDef->mVariants);

    for (uint32 u = 0; u < inDef->mNumUnitSpecs; ++u) {
        std::free(inDef->mUnitSpecs[u].mInputSpec);
        std::free(inDef->mUnitSpecs[u].mOutputSpec);
    }
    std::free(inDef->mUnitSpecs);

    // The table was made with new, unlike the calloc memory around it. It goes before the specs
    // that were added to it.
    delete inDef->mParamSpecTable;
    std::free(inDef->mParamSpecs);
    std::free(inDef->mInitialControlValues);
    std::free(inDef->mConstants);
    std::free(inDef);
}
