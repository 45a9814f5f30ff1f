// A small family that walks the plug-in command interfaces end to end: the
// plug-in command "pluginCmdDemo" runs through every stage of a staged
// command, and the unit "UnitCmdDemo" has an immediate command ("setValue")
// and a staged one ("testCommand") that swaps a data block between the
// non-real-time and the real-time side. Every step logs what it does.

#include "synth/server/QX_Library.h"
#include "synth/common/LogText.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_MsgIter.h"
#include "QX_PlugIn.h"

#include <cstdint>
#include <cstring>

namespace demo_ugens {

// Null until DemoUGens_Load stores the service table here. The command handlers, stages,
// constructor and destructor below call the service through it, so registration has to come after
// that assignment.
InterfaceTable* ft = nullptr;

struct MyPluginData {
    float a;
    float b;
};

// The one instance shared by every "pluginCmdDemo" call. DemoUGens_Load fills it and registers its
// address as the command's user data, so the stages only read it through a borrowed pointer and
// never free it.
MyPluginData gMyPlugin;

// State of one "pluginCmdDemo" call while it passes through the stages. The record and its name
// are two separate blocks from the real-time pool, and cmdCleanup returns both; myPlugin is not
// owned.
struct MyCmdData {
    MyPluginData* myPlugin;
    float x;
    float y;
    char* name;
};

// The data block comes from the non-real-time heap: stage 2 allocates it and stage 3 installs it
// here. It must therefore go back through fNRTFree, never through fRTFree.
struct UnitCmdDemo : public Unit {
    float value;
    float* data;
    uint32 size;
};

// State of one "testCommand" call. What data points to changes on the way: null at first, the new
// block after stage 2, the unit's former block after stage 3, and null again after stage 4.
// Whatever it holds at a given moment is the command's to free.
struct UnitCmdDemoData {
    float* data;
    uint32 size;
    float value;
};

namespace demo_commands_file {
namespace {

// The largest block "testCommand" allocates, in floats.
constexpr int32 kMaxTestFloats = 1 << 24;

// The optional completion message: a blob argument holding an OSC message.
void readCompletion(qx_msg_iter* inArgs, int& outSize, const void*& outData)
{
    // Both results are set before any return, so a missing or empty blob reads as "no message" to
    // the callers, which leave the variables uninitialised.
    outSize = 0;
    outData = nullptr;
    if (!inArgs->tags || inArgs->remain() == 0 || inArgs->nextTag() != 'b')
        return;
    const size_t size = inArgs->getbsize();
    // The size is handed on as an int, so a larger blob is dropped. The result points into the
    // incoming message itself, just past the four-byte length that precedes a blob's bytes;
    // nothing is copied.
    if (size > 0 && size <= static_cast<size_t>(INT32_MAX)) {
        outSize = static_cast<int>(size);
        outData = inArgs->rdpos + 4;
    }
    // Done for refused sizes too, so the iterator ends up behind the blob either way.
    inArgs->skipb();
}

// ---------------------------------------------------------------- pluginCmdDemo

bool cmdStage2(World*, void* inData, void*)
{
    auto* cmd = static_cast<MyCmdData*>(inData);
    const MyPluginData* p = cmd->myPlugin;
    // Sending the name "fail" is the way to exercise the failure path: the stage reports false
    // instead of true.
    if (std::strcmp(cmd->name, "fail") == 0) {
        ft->fPrint("cmdStage2 a %g  b %g  x %g  y %g  failed!\n", p->a, p->b, cmd->x, cmd->y);
        return false;
    }
    ft->fPrint("cmdStage2 a %g  b %g  x %g  y %g  name %s\n", p->a, p->b, cmd->x, cmd->y, LogShown(cmd->name).c_str());
    return true;
}

bool cmdStage3(World*, void* inData, void*)
{
    auto* cmd = static_cast<MyCmdData*>(inData);
    const MyPluginData* p = cmd->myPlugin;
    ft->fPrint("cmdStage3 a %g  b %g  x %g  y %g  name %s\n", p->a, p->b, cmd->x, cmd->y, LogShown(cmd->name).c_str());
    return true;
}

bool cmdStage4(World*, void* inData, void*)
{
    auto* cmd = static_cast<MyCmdData*>(inData);
    const MyPluginData* p = cmd->myPlugin;
    ft->fPrint("cmdStage4 a %g  b %g  x %g  y %g  name %s\n", p->a, p->b, cmd->x, cmd->y, LogShown(cmd->name).c_str());
    return true;
}

// Returns both pool blocks. The name goes first because its pointer is stored in the record freed
// after it.
void cmdCleanup(World* inWorld, void* inData)
{
    auto* cmd = static_cast<MyCmdData*>(inData);
    const MyPluginData* p = cmd->myPlugin;
    ft->fPrint("cmdCleanup a %g  b %g  x %g  y %g  name %s\n", p->a, p->b, cmd->x, cmd->y, LogShown(cmd->name).c_str());
    ft->fRTFree(inWorld, cmd->name);
    ft->fRTFree(inWorld, cmd);
}

// Reads x, y, the name and the optional completion message in that order, packs them into a pool
// record and hands that record to the staged command.
void cmdDemoFunc(World* inWorld, void* inUserData, qx_msg_iter* inArgs, void* inReplyAddr)
{
    ft->fPrint("->cmdDemoFunc %p\n", inUserData);
    auto* cmd = static_cast<MyCmdData*>(ft->fRTAlloc(inWorld, sizeof(MyCmdData)));
    if (!cmd) {
        ft->fPrint("cmdDemoFunc: memory allocation failed!\n");
        return;
    }
    cmd->myPlugin = static_cast<MyPluginData*>(inUserData);
    cmd->x = inArgs->getf();
    cmd->y = inArgs->getf();
    const char* name = inArgs->gets();
    // A missing name becomes an empty string, because stage 2 compares the name with strcmp and
    // later stages log it.
    if (!name)
        name = "";
    // The terminator is counted, so "fail" takes 5 bytes and the copy below carries its own end.
    const size_t length = std::strlen(name) + 1;
    cmd->name = static_cast<char*>(ft->fRTAlloc(inWorld, length));
    if (!cmd->name) {
        ft->fPrint("cmdDemoFunc: memory allocation failed!\n");
        // The command has not been handed over yet, so cmdCleanup will not run for this record and
        // it is released here.
        ft->fRTFree(inWorld, cmd);
        return;
    }
    std::memcpy(cmd->name, name, length);
    int msgSize;
    const void* msgData;
    readCompletion(inArgs, msgSize, msgData);
    // A refused command is cleaned up by the service itself.
    ft->fDoAsynchronousCommandEx(inWorld, inReplyAddr, "pluginCmdDemo", cmd, &cmdStage2, &cmdStage3, &cmdStage4,
                                 &cmdCleanup, msgSize, msgData);
    ft->fPrint("<-cmdDemoFunc\n");
}

// ---------------------------------------------------------------- UnitCmdDemo

void UnitCmdDemo_next(Unit* u, int)
{
    // Writes a single sample per call, whatever the sample count.
    u->mOutBuf[0][0] = static_cast<UnitCmdDemo*>(u)->value;
}

// Runs as the message's perform function after the destructor has queued it, so the heap block is
// released away from the real-time thread.
void freeOnNrt(FifoMsg* inMsg)
{
    ft->fPrint("UnitCmdDemo: free data on NRT thread.\n");
    ft->fNRTFree(inMsg->mData);
}

void UnitCmdDemo_Ctor(Unit* u)
{
    auto* unit = static_cast<UnitCmdDemo*>(u);
    unit->value = 0.f;
    unit->data = nullptr;
    unit->size = 0;
    unit->mCalcFunc = &UnitCmdDemo_next;
    // Without an output there is no buffer to write to, so the calculation function set just above
    // is replaced by one that does not touch mOutBuf[0].
    if (u->mNumOutputs > 0)
        u->mOutBuf[0][0] = 0.f;
    else
        u->mCalcFunc = ft->fClearUnitOutputs;
}

void UnitCmdDemo_Dtor(Unit* u)
{
    auto* unit = static_cast<UnitCmdDemo*>(u);
    if (!unit->data)
        return;
    FifoMsg msg{&freeOnNrt, nullptr, unit->data, u->mWorld};
    // Without a non-real-time side to take the block it is freed here, so
    // the heap does not lose it.
    if (!ft->fSendMsgFromRT(u->mWorld, msg))
        ft->fNRTFree(unit->data);
    unit->data = nullptr;
}

void UnitCmdDemo_setValue(Unit* u, qx_msg_iter* inArgs)
{
    auto* unit = static_cast<UnitCmdDemo*>(u);
    unit->value = inArgs->getf();
    ft->fPrint("UnitCmdTest: set value to %f\n", static_cast<double>(unit->value));
}

bool UnitCmdDemo_stage2(Unit*, void* inData, void*)
{
    auto* cmd = static_cast<UnitCmdDemoData*>(inData);
    // Written as a negated comparison so that NaN fails along with negative values; 0 is accepted.
    if (!(cmd->value >= 0.f)) {
        ft->fPrint("UnitCmdDemo: 'testCommand' failed with %f\n", static_cast<double>(cmd->value));
        return false;
    }
    ft->fPrint("UnitCmdDemo_stage2 (NRT): allocate %d floats\n", static_cast<int>(cmd->size));
    // The size is widened before the multiplication. At the largest accepted size, 1 << 24 floats,
    // this asks for 64 MiB.
    cmd->data = static_cast<float*>(ft->fNRTAlloc(static_cast<size_t>(cmd->size) * sizeof(float)));
    if (!cmd->data) {
        ft->fPrint("UnitCmdDemo: 'testCommand' could not allocate %d floats\n", static_cast<int>(cmd->size));
        return false;
    }
    for (uint32 i = 0; i < cmd->size; ++i)
        cmd->data[i] = cmd->value;
    return true;
}

bool UnitCmdDemo_stage3(Unit* u, void* inData, void*)
{
    auto* cmd = static_cast<UnitCmdDemoData*>(inData);
    // With the unit gone there is nothing to swap, so the record keeps the new block. Returning
    // true lets the command go on to stage 4, which frees it.
    if (!u) {
        ft->fPrint("WARNING: UnitCmdDemo has been freed while 'testCommand' was still running.\n");
        return true;
    }
    ft->fPrint("UnitCmdDemo_stage3 (RT): swap data\n");
    auto* unit = static_cast<UnitCmdDemo*>(u);
    // Only pointers change hands, so the real-time side neither allocates nor frees. On the first
    // run the previous pointer is null.
    float* previous = unit->data;
    unit->data = cmd->data;
    unit->size = cmd->size;
    cmd->data = previous;
    return true;
}

bool UnitCmdDemo_stage4(Unit*, void* inData, void*)
{
    auto* cmd = static_cast<UnitCmdDemoData*>(inData);
    ft->fPrint("UnitCmdDemo_stage4 (NRT): free data\n");
    ft->fNRTFree(cmd->data);
    // Cleared so that UnitCmdDemo_cleanup does not free the same block a second time.
    cmd->data = nullptr;
    return true;
}

// Also frees a block a failed stage left behind.
void UnitCmdDemo_cleanup(World* inWorld, void* inData)
{
    auto* cmd = static_cast<UnitCmdDemoData*>(inData);
    ft->fNRTFree(cmd->data);
    ft->fRTFree(inWorld, cmd);
}

void UnitCmdDemo_testCommand(Unit* u, qx_msg_iter* inArgs, void* inReplyAddr)
{
    const int32 size = inArgs->geti();
    // Checked before anything is allocated, which also makes the later cast to uint32 lossless.
    if (size < 1 || size > kMaxTestFloats) {
        ft->fPrint("UnitCmdDemo: bad size %d for 'testCommand'\n", size);
        return;
    }
    const float value = inArgs->getf();
    int msgSize;
    const void* msgData;
    readCompletion(inArgs, msgSize, msgData);
    auto* cmd = static_cast<UnitCmdDemoData*>(ft->fRTAlloc(u->mWorld, sizeof(UnitCmdDemoData)));
    if (!cmd)
        return;
    // Has to be null from the start: the cleanup reads this pointer even when stage 2 refused the
    // value and allocated nothing.
    cmd->data = nullptr;
    cmd->size = static_cast<uint32>(size);
    cmd->value = value;
    ft->fDoAsyncUnitCommand(u, inReplyAddr, "testCommand", cmd, &UnitCmdDemo_stage2, &UnitCmdDemo_stage3,
                            &UnitCmdDemo_stage4, &UnitCmdDemo_cleanup, msgSize, msgData);
}

} // namespace
} // namespace demo_commands_file

} // namespace demo_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kDemoUGensInputs[] = {
    {"UnitCmdDemo", 0}
};

void DemoUGens_Load(InterfaceTable* inTable)
{
    using namespace demo_ugens;
    ft = inTable;
    gMyPlugin = MyPluginData{1.2f, 3.4f};
    ft->fDefinePlugInCmd("pluginCmdDemo", &demo_commands_file::cmdDemoFunc, &gMyPlugin);
    ft->fDefineUnit("UnitCmdDemo", sizeof(UnitCmdDemo), &demo_commands_file::UnitCmdDemo_Ctor, &demo_commands_file::UnitCmdDemo_Dtor, 0);
    ft->fDefineUnitCmd("UnitCmdDemo", "setValue", &demo_commands_file::UnitCmdDemo_setValue);
    ft->fDefineUnitCmdEx("UnitCmdDemo", "testCommand", &demo_commands_file::UnitCmdDemo_testCommand);
    DeclareUnitInputs(kDemoUGensInputs);
}
