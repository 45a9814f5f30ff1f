// Every shared declaration of the synthesis core compiles on its own, and the
// records units read keep their field order and widths.

#include "QX_BufGen.h"
#include "QX_Graph.h"
#include "QX_Hash.h"
#include "QX_InterfaceTable.h"
#include "QX_Node.h"
#include "QX_PlugIn.h"
#include "QX_RGen.h"
#include "QX_Rate.h"
#include "QX_SndBuf.h"
#include "QX_Types.h"
#include "QX_Unit.h"
#include "QX_Wire.h"
#include "QX_World.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Filesystem.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_Notifications.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplyAddress.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include "synth/units/common/QX_PlugInClass.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

namespace headers_compile_test {

namespace {

constexpr size_t P = sizeof(void*);

// Wire: pointer, int32, pointer, float; 16 bytes of fields.
static_assert(offsetof(Wire, mFromUnit) == 0);
static_assert(offsetof(Wire, mCalcRate) == P);
static_assert(offsetof(Wire, mBuffer) == 2 * P);
static_assert(offsetof(Wire, mScalarValue) == 3 * P);
static_assert(P != 4 || sizeof(Wire) == 16);

// Unit: the 32-bit header is 60 bytes, so a class with two cached control
// inputs is 68 bytes there.
static_assert(offsetof(Unit, mWorld) == 0);
static_assert(offsetof(Unit, mNumInputs) == 3 * P);
static_assert(offsetof(Unit, mCalcRate) == 3 * P + 8);
static_assert(offsetof(Unit, mSpecialIndex) == 3 * P + 10);
static_assert(offsetof(Unit, mParentIndex) == 3 * P + 12);
static_assert(offsetof(Unit, mDone) == 3 * P + 14);
static_assert(offsetof(Unit, mInput) == 3 * P + 16);
static_assert(offsetof(Unit, mOutput) == 4 * P + 16);
static_assert(offsetof(Unit, mRate) == 5 * P + 16);
static_assert(offsetof(Unit, mExtensions) == 6 * P + 16);
static_assert(offsetof(Unit, mInBuf) == 7 * P + 16);
static_assert(offsetof(Unit, mOutBuf) == 8 * P + 16);
static_assert(offsetof(Unit, mCalcFunc) == 9 * P + 16);
static_assert(offsetof(Unit, mBufLength) == 10 * P + 16);
static_assert(P != 4 || sizeof(Unit) == 60);
static_assert(P != 8 || sizeof(Unit) == 104);

struct TwoInputClass : SIMD_Unit {
    ControlRateInput<1> mMul;
    ControlRateInput<2> mAdd;
};
static_assert(sizeof(SIMD_Unit) == sizeof(Unit));
static_assert(sizeof(SIMD_Unit::ControlRateInput<0>) == sizeof(float));
static_assert(P != 4 || sizeof(TwoInputClass) == 68);

// Rate: six doubles, three int32, then the filter slope.
static_assert(offsetof(Rate, mSampleRate) == 0);
static_assert(offsetof(Rate, mRadiansPerSample) == 40);
static_assert(offsetof(Rate, mBufLength) == 48);
static_assert(offsetof(Rate, mFilterLoops) == 52);
static_assert(offsetof(Rate, mFilterRemain) == 56);
static_assert(offsetof(Rate, mFilterSlope) > offsetof(Rate, mFilterRemain));

// SndBuf: two doubles, data, six int32, file.
static_assert(offsetof(SndBuf, data) == 16);
static_assert(offsetof(SndBuf, channels) == 16 + P);
static_assert(offsetof(SndBuf, coord) == 16 + P + 20);
static_assert(offsetof(SndBuf, sndfile) >= 16 + P + 24);
static_assert(sizeof(SndBufUpdates) == 8);
static_assert(sizeof(RGen) == 12);

// Synths and groups begin with their node, so either is reached from a Node*.
static_assert(offsetof(Graph, mNode) == 0);
static_assert(offsetof(Group, mNode) == 0);
static_assert(offsetof(GraphDef, mNodeDef) == 0);
static_assert(offsetof(Node, mID) == 0 && offsetof(Node, mHash) == 4 && offsetof(Node, mWorld) == 8);
static_assert(offsetof(NodeDef, mHash) == 256);
static_assert(offsetof(Graph, mNumTicks) == sizeof(Node) + 4);
static_assert(offsetof(Graph, mTickCounter) == sizeof(Node) + 6);
static_assert(offsetof(Graph, mFlags) == sizeof(Node) + 8);

// World: the leading fields units index without the core's help.
static_assert(offsetof(World, hw) == 0);
static_assert(offsetof(World, ft) == P);
static_assert(offsetof(World, mSampleRate) == 2 * P);
static_assert(offsetof(World, mBufLength) == 2 * P + 8);
static_assert(offsetof(World, mBufCounter) == 2 * P + 12);
static_assert(offsetof(World, mNumAudioBusChannels) == 2 * P + 16);
static_assert(offsetof(World, mNumOutputs) == 2 * P + 28);
static_assert(offsetof(World, mAudioBus) == 2 * P + 32);
static_assert(offsetof(World, mFullRate) < offsetof(World, mBufRate));
static_assert(offsetof(World, mBufRate) < offsetof(World, mNumRGens));
static_assert(offsetof(World, mRendezvous) < offsetof(World, mRestrictedPath));

// InterfaceTable: a u32 and 41 pointer-sized entries in their fixed order.
static_assert(offsetof(InterfaceTable, mSineWavetable) == P);
static_assert(offsetof(InterfaceTable, fPrint) == 4 * P);
static_assert(offsetof(InterfaceTable, fDefineUnit) == 6 * P);
static_assert(offsetof(InterfaceTable, fClearUnitOutputs) == 11 * P);
static_assert(offsetof(InterfaceTable, fRTAlloc) == 15 * P);
static_assert(offsetof(InterfaceTable, fNodeEnd) == 19 * P);
static_assert(offsetof(InterfaceTable, fSndFileFormatInfoFromStrings) == 24 * P);
static_assert(offsetof(InterfaceTable, fDoneAction) == 30 * P);
static_assert(offsetof(InterfaceTable, fBufAlloc) == 34 * P);
static_assert(offsetof(InterfaceTable, fQXfftCreate) == 35 * P);
static_assert(offsetof(InterfaceTable, fReleaseScopeBuffer) == 41 * P);
static_assert(sizeof(InterfaceTable) == 42 * P);

// Notification records and the reply address.
static_assert(sizeof(NodeEndMsg) == P + 8 * 4);
static_assert(offsetof(ReplyAddress, mProtocol) == 16);
static_assert(offsetof(ReplyAddress, mPort) == 20 && offsetof(ReplyAddress, mSocket) == 24);
static_assert(sizeof(Protocol) == 4);
static_assert(std::is_trivially_copyable_v<ReplyAddress>);

// Error codes and limits the command set relies on.
static_assert(kQXErr_BufGenNotFound == 22 && kQXErr_NumErrors == 23);
static_assert(kQXNameByteLen == 32 && kQXNodeDefNameByteLen == 256);
static_assert(calc_ScalarRate == 0 && calc_BufRate == 1 && calc_FullRate == 2 && calc_DemandRate == 3);
static_assert(kNode_Go == 0 && kNode_Info == 5);
static_assert(kGraph_Reblock == 1 && kGraph_Resample == 2);


// Every entry the core binds to one of its own functions has that function's
// exact type, so the table can be filled without casts.
#define SAME_TYPE(entry, fn) static_assert(std::is_same_v<decltype(InterfaceTable::entry), decltype(&fn)>, #entry)
SAME_TYPE(fRanSeed, server_timeseed);
SAME_TYPE(fDefineUnit, UnitDef_Create);
SAME_TYPE(fDefinePlugInCmd, PlugIn_DefineCmd);
SAME_TYPE(fDefineUnitCmd, UnitDef_AddCmd);
SAME_TYPE(fDefineUnitCmdEx, UnitDef_AddCmdEx);
SAME_TYPE(fDefineBufGen, BufGen_Create);
SAME_TYPE(fClearUnitOutputs, Unit_ZeroOutputs);
SAME_TYPE(fRTAlloc, World_Alloc);
SAME_TYPE(fRTRealloc, World_Realloc);
SAME_TYPE(fRTFree, World_Free);
SAME_TYPE(fNodeRun, Node_SetRun);
SAME_TYPE(fNodeEnd, Node_End);
SAME_TYPE(fSendTrigger, Node_SendTrigger);
SAME_TYPE(fSendNodeReply, Node_SendReply);
SAME_TYPE(fSendMsgFromRT, SendMsgFromEngine);
SAME_TYPE(fSendMsgToRT, SendMsgToEngine);
SAME_TYPE(fGetNode, World_GetNode);
SAME_TYPE(fGetGraph, World_GetGraph);
SAME_TYPE(fNRTLock, World_NRTLock);
SAME_TYPE(fNRTUnlock, World_NRTUnlock);
SAME_TYPE(fGroup_DeleteAll, Group_DeleteAll);
SAME_TYPE(fDoneAction, Unit_DoneAction);
SAME_TYPE(fBufAlloc, bufAlloc);
SAME_TYPE(fGetScopeBuffer, getScopeBuffer);
SAME_TYPE(fPushScopeBuffer, pushScopeBuffer);
SAME_TYPE(fReleaseScopeBuffer, releaseScopeBuffer);
#undef SAME_TYPE

// Node calc functions all fit the node's calc slot.
static_assert(std::is_same_v<decltype(&Group_Calc), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Graph_FirstCalc), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Graph_NullFirstCalc), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Graph_Calc), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Graph_CalcTrace), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Group_CalcTrace), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Group_CalcDumpTree), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Group_CalcDumpTreeAndControls), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(static_cast<void (*)(Node*)>(&Node_Delete)), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Node_NullCalc), NodeCalcFunc>);
static_assert(std::is_same_v<decltype(&Unit_ZeroOutputs), UnitCalcFunc>);

} // namespace

TEST(Headers, CompileTogether)
{
    // The layout facts are checked at compile time; reaching here means every
    // header compiled in one translation unit.
    SUCCEED();
}

}  // namespace headers_compile_test
