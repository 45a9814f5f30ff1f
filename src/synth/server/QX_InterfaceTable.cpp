// Fills the one interface table that every unit family receives.

#include "QX_InterfaceTable.h"

#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_PendingHooks.h"
#include "synth/common/QX_fftlib.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_WorldImpl.h"

#include <cstdlib>

// Gives unit families their way into the server: shared sine tables plus function pointers for
// registration, memory, nodes, messages and buffers. LoadUnitFamily passes this table's address to
// a family's load function, which registers through the entries. InterfaceTable_Init therefore has
// to run before initialize_library.
InterfaceTable gInterfaceTable;

namespace qx_interface_table_file {
namespace {

void* nrtAlloc(size_t inSize) { return std::malloc(inSize); }
// On failure realloc returns null and leaves the old block allocated, so a caller must keep the
// old pointer until it has checked the result.
void* nrtRealloc(void* inPtr, size_t inSize) { return std::realloc(inPtr, inSize); }
void nrtFree(void* inPtr) { std::free(inPtr); }

} // namespace
} // namespace qx_interface_table_file

void InterfaceTable_Init()
{
    InterfaceTable* ft = &gInterfaceTable;

    ft->mSineSize = kSineSize;
    ft->mSineWavetable = gSineWavetable;
    ft->mSine = gSine;
    ft->mCosecant = gInvSine;

    // Families log through the core's log road, which the engine points at
    // its log channel.
    ft->fPrint = &qx_log;
    ft->fRanSeed = &server_timeseed;

    ft->fDefineUnit = &UnitDef_Create;
    ft->fDefinePlugInCmd = &PlugIn_DefineCmd;
    ft->fDefineUnitCmd = &UnitDef_AddCmd;
    ft->fDefineUnitCmdEx = &UnitDef_AddCmdEx;
    ft->fDefineBufGen = &BufGen_Create;
    ft->fClearUnitOutputs = &Unit_ZeroOutputs;

    // These three use the C heap, while the fRT entries below use the world's allocator; a block
    // must go back through the set it came from.
    ft->fNRTAlloc = &qx_interface_table_file::nrtAlloc;
    ft->fNRTRealloc = &qx_interface_table_file::nrtRealloc;
    ft->fNRTFree = &qx_interface_table_file::nrtFree;

    ft->fRTAlloc = &World_Alloc;
    ft->fRTRealloc = &World_Realloc;
    ft->fRTFree = &World_Free;

    // Zero pauses and any other value resumes; the root and a node already marked for freeing are
    // left as they are.
    ft->fNodeRun = &Node_SetRun;
    // Ending only marks the node, by making Node_Delete its calc function; for the root, its
    // children are marked instead.
    ft->fNodeEnd = &Node_End;
    ft->fSendTrigger = &Node_SendTrigger;
    ft->fSendNodeReply = &Node_SendReply;

    ft->fSendMsgFromRT = &SendMsgFromEngine;
    ft->fSendMsgToRT = &SendMsgToEngine;

    ft->fSndFileFormatInfoFromStrings = &sndfileFormatInfoFromStrings;

    ft->fGetNode = &World_GetNode;
    ft->fGetGraph = &World_GetGraph;

    ft->fNRTLock = &World_NRTLock;
    ft->fNRTUnlock = &World_NRTUnlock;

    ft->fGroup_DeleteAll = &Group_DeleteAll;
    ft->fDoneAction = &Unit_DoneAction;

    ft->fDoAsynchronousCommand = &PerformAsynchronousCommand;
    ft->fDoAsynchronousCommandEx = &PerformAsynchronousCommandEx;
    ft->fDoAsyncUnitCommand = &PerformAsyncUnitCommand;

    ft->fBufAlloc = &bufAlloc;

    ft->fQXfftCreate = &qxfft_create;
    ft->fQXfftDoFFT = &qxfft_dofft;
    ft->fQXfftDoIFFT = &qxfft_doifft;
    ft->fQXfftDestroy = &qxfft_destroy;

    ft->fGetScopeBuffer = &getScopeBuffer;
    ft->fPushScopeBuffer = &pushScopeBuffer;
    ft->fReleaseScopeBuffer = &releaseScopeBuffer;
}
