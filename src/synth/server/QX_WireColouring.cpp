// Wire numbering and the reuse plan of audio wire buffers, worked out once
// per definition so that making a synth plans nothing. A buffer goes back on
// the free stack as soon as the last reader of its output has been passed,
// so long chains of units share a handful of buffers.

#include "synth/server/QX_GraphDef.h"

#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"

#include <limits>
#include <stdexcept>

namespace qx_wire_colouring_file {
namespace {

// Reference counts are 16 bits wide; more readers than that would wrap and
// free a buffer while it is still being read.
constexpr uint32 kMaxConsumers = std::numeric_limits<int16>::max();

} // namespace
} // namespace qx_wire_colouring_file

void AllocOutputBuffers(UnitSpec* inUnitSpec, BufColorAllocator& ioAlloc, int32& ioWireIndexCtr)
{
    for (uint32 i = 0; i < inUnitSpec->mNumOutputs; ++i) {
        OutputSpec* out = inUnitSpec->mOutputSpec + i;
        out->mWireIndex = ioWireIndexCtr++;
        if (out->mCalcRate == calc_FullRate) {
            if (out->mNumConsumers > qx_wire_colouring_file::kMaxConsumers)
                throw std::runtime_error("too many readers of one unit output");
            out->mBufferIndex = ioAlloc.alloc(out->mNumConsumers);
        } else {
            out->mBufferIndex = -1;
        }
    }
}

void ReleaseInputBuffers(GraphDef* inDef, UnitSpec* inUnitSpec, BufColorAllocator& ioAlloc)
{
    // From the last input to the first, so the first input's buffer is the
    // one on top of the stack for the unit's first output.
    for (int64 i = int64(inUnitSpec->mNumInputs) - 1; i >= 0; --i) {
        InputSpec* in = inUnitSpec->mInputSpec + i;
        if (in->mFromUnitIndex < 0) {
            in->mWireIndex = in->mFromOutputIndex;
            continue;
        }
        const OutputSpec* from = inDef->mUnitSpecs[in->mFromUnitIndex].mOutputSpec + in->mFromOutputIndex;
        in->mWireIndex = from->mWireIndex;
        // A demand-rate reader pulls its input at unknown times, so the buffer must stay.
        if (from->mCalcRate == calc_FullRate && inUnitSpec->mCalcRate != calc_DemandRate)
            ioAlloc.release(static_cast<uint32>(from->mBufferIndex));
    }
}

void DoBufferColoring(World* inWorld, GraphDef* inDef)
{
    for (uint32 u = 0; u < inDef->mNumUnitSpecs; ++u) {
        const UnitSpec* unitSpec = inDef->mUnitSpecs + u;
        for (uint32 i = 0; i < unitSpec->mNumInputs; ++i) {
            const InputSpec& in = unitSpec->mInputSpec[i];
            if (in.mFromUnitIndex >= 0)
                ++inDef->mUnitSpecs[in.mFromUnitIndex].mOutputSpec[in.mFromOutputIndex].mNumConsumers;
        }
    }

    const uint32 maxWireBufs = inWorld->hw->mMaxWireBufs;
    BufColorAllocator alloc;
    int32 wireIndexCtr = static_cast<int32>(inDef->mNumConstants);
    for (uint32 u = 0; u < inDef->mNumUnitSpecs; ++u) {
        UnitSpec* unitSpec = inDef->mUnitSpecs + u;
        if (unitSpec->mUnitDef->mFlags & kUnitDef_CantAliasInputsToOutputs) {
            AllocOutputBuffers(unitSpec, alloc, wireIndexCtr);
            ReleaseInputBuffers(inDef, unitSpec, alloc);
        } else {
            ReleaseInputBuffers(inDef, unitSpec, alloc);
            AllocOutputBuffers(unitSpec, alloc, wireIndexCtr);
        }
        // The count only grows, so stopping at the first excess gives the same
        // answer and keeps a hostile definition from growing the lists further.
        if (alloc.numBufs() > maxWireBufs)
            throw std::runtime_error("exceeded number of interconnect buffers.");
    }
    inDef->mNumWireBufs = alloc.numBufs();

    const int64 blockLength = inWorld->mBufLength;
    for (uint32 u = 0; u < inDef->mNumUnitSpecs; ++u) {
        UnitSpec* unitSpec = inDef->mUnitSpecs + u;
        for (uint32 i = 0; i < unitSpec->mNumOutputs; ++i) {
            OutputSpec* out = unitSpec->mOutputSpec + i;
            if (out->mCalcRate == calc_FullRate)
                out->mBufferIndex *= blockLength;
        }
    }
}
