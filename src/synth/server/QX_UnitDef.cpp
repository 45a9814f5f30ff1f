// Registration of unit kinds, unit commands, plug-in commands and buffer-fill
// routines, the "/u_cmd" and "/cmd" handlers, and the layout of one unit
// inside its synth's memory block.

#include "synth/server/QX_UnitDef.h"

#include "synth/server/QX_Errors.h"
#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_InputLifts.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_MsgIter.h"
#include "QX_Rate.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_WorldImpl.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qx_unit_def_file {
namespace {

// Names are stored in kQXNameLen words, the last of which must end the name.
bool nameFits(const char* inName)
{
    // The strict comparison leaves the last byte for the terminating zero, so a name of 31
    // characters fits and one of 32 is refused. A null name fails before strlen sees it.
    return inName && std::strlen(inName) < static_cast<size_t>(kQXNameByteLen);
}

// The record comes zeroed from calloc and no constructor runs, so T must be a plain struct. It has
// to be released with std::free, as the callers do when a table refuses it. Null means that memory
// ran out.
template <class T>
T* newRecord()
{
    void* mem = std::calloc(1, sizeof(T));
    return static_cast<T*>(mem);
}

// Both registration forms end here, each passing null for the function type it doesn't use. The
// unit kind must already be registered, because the command is stored in that kind's own table.
// False means a bad name, an unknown kind or no memory; a duplicate command still gives true.
bool addUnitCmd(const char* inUnitDefName, const char* inCmdName, UnitCmdFunc inFunc, UnitCmdFuncEx inFuncEx)
{
    if (!nameFits(inUnitDefName) || !nameFits(inCmdName))
        return false;

    int32 key[kQXNameLen] = {};
    str4cpy(key, inUnitDefName);
    UnitDef* def = GetUnitDef(key);
    if (!def)
        return false;

    // The table is made on the first command only, so a null mCmds is how Unit_DoCmd recognises a
    // kind that takes no commands.
    if (!def->mCmds)
        def->mCmds = new UnitCmdTable(&gMalloc, 4, true);

    UnitCmd* cmd = newRecord<UnitCmd>();
    if (!cmd)
        return false;
    str4cpy(cmd->mCmdName, inCmdName);
    cmd->mHash = Hash(cmd->mCmdName);
    cmd->mFunc = inFunc;
    cmd->mFuncEx = inFuncEx;
    // The flag follows the pointer: a null inFuncEx marks the plain form, and if mFunc is null as
    // well, Unit_RunCommand does nothing.
    cmd->mHasFuncEx = inFuncEx != nullptr;
    if (!def->mCmds->Add(cmd))
        std::free(cmd); // the first command of that name stays
    return true;
}

// The command name must be the next argument and a string.
const char* readCommandName(qx_msg_iter& ioMsg)
{
    if (ioMsg.remain() == 0)
        return nullptr;
    // The type can be checked only when the message carries tags; without them the next argument
    // is read as a string unchecked.
    if (ioMsg.tags && ioMsg.nextTag() != 's')
        return nullptr;
    return ioMsg.gets();
}

} // namespace
} // namespace qx_unit_def_file

bool UnitDef_Create(const char* inName, size_t inAllocSize, UnitCtorFunc inCtor, UnitDtorFunc inDtor,
                    uint32 inFlags)
{
    if (!qx_unit_def_file::nameFits(inName))
        return false;

    UnitDef* def = qx_unit_def_file::newRecord<UnitDef>();
    if (!def)
        return false;
    str4cpy(def->mUnitDefName, inName);
    def->mHash = Hash(def->mUnitDefName);
    // Rounds up to a multiple of 4: 101 becomes 104 & ~3 = 104, and 104 becomes 107 & ~3 = 104.
    def->mAllocSize = (inAllocSize + 3) & ~size_t(3);
    def->mUnitCtorFunc = inCtor;
    def->mUnitDtorFunc = inDtor;
    def->mCmds = nullptr;
    def->mFlags = inFlags;
    // Counts of -1 mean undeclared, which differs from a declared count of 0.
    // UnitDef_DeclareInputs replaces them later.
    def->mNumInputsRead = -1;
    def->mCountInput = -1;
    def->mPerCount = 0;
    def->mNumOutputsWritten = 0;
    UnitDef_FindSampleReads(inName, &def->mSampleReads, &def->mSampleReadTail);

    // A second kind of the same name is reported as a failure, unlike a second command in
    // addUnitCmd. The new record never entered the registry, so it is freed here.
    if (!AddUnitDef(def)) {
        std::free(def);
        return false;
    }
    return true;
}

namespace qx_unit_def_file {
namespace {
// Gives null for a null, overlong or unregistered name alike; the callers turn that into false or
// -1.
UnitDef* unitDefNamed(const char* inName)
{
    if (!inName || !nameFits(inName))
        return nullptr;
    int32 key[kQXNameLen] = {};
    str4cpy(key, inName);
    return GetUnitDef(key);
}
} // namespace
} // namespace qx_unit_def_file

// Works only after UnitDef_Create has registered the kind, and a later call overwrites an earlier
// one. For example, with inNumInputs 3, inCountInput 2 and inPerCount 2, a constant 4 at input 2
// means 3 + 2 * 4 = 11 inputs are read.
bool UnitDef_DeclareInputs(const char* inName, int32 inNumInputs, int32 inCountInput, int32 inPerCount)
{
    UnitDef* def = qx_unit_def_file::unitDefNamed(inName);
    if (!def || inNumInputs < 0)
        return false;
    def->mNumInputsRead = inNumInputs;
    def->mCountInput = inCountInput;
    def->mPerCount = inPerCount;
    return true;
}

// Negative counts are refused, which keeps -1 free as the answer of UnitDef_OutputsWritten for an
// unknown kind.
bool UnitDef_DeclareOutputs(const char* inName, int32 inNumOutputs)
{
    UnitDef* def = qx_unit_def_file::unitDefNamed(inName);
    if (!def || inNumOutputs < 0)
        return false;
    def->mNumOutputsWritten = inNumOutputs;
    return true;
}

int32 UnitDef_OutputsWritten(const char* inName)
{
    const UnitDef* def = qx_unit_def_file::unitDefNamed(inName);
    return def ? def->mNumOutputsWritten : -1;
}

void Unit_AllocRefused(Unit* inUnit)
{
    World_NoteAllocRefused(inUnit->mWorld);
}

int32 UnitDef_InputsRead(const char* inName)
{
    const UnitDef* def = qx_unit_def_file::unitDefNamed(inName);
    return def ? def->mNumInputsRead : -1;
}

bool UnitDef_AddCmd(const char* inUnitDefName, const char* inCmdName, UnitCmdFunc inFunc)
{
    return qx_unit_def_file::addUnitCmd(inUnitDefName, inCmdName, inFunc, nullptr);
}

bool UnitDef_AddCmdEx(const char* inUnitDefName, const char* inCmdName, UnitCmdFuncEx inFunc)
{
    return qx_unit_def_file::addUnitCmd(inUnitDefName, inCmdName, nullptr, inFunc);
}

// A duplicate returns true although its function and inUserData are dropped along with the new
// record. Only the pointer inUserData is stored, so what it points to must stay valid as long as
// the command can be called.
bool PlugIn_DefineCmd(const char* inCmdName, PlugInCmdFunc inFunc, void* inUserData)
{
    if (!qx_unit_def_file::nameFits(inCmdName))
        return false;

    PlugInCmd* cmd = qx_unit_def_file::newRecord<PlugInCmd>();
    if (!cmd)
        return false;
    str4cpy(cmd->mCmdName, inCmdName);
    cmd->mHash = Hash(cmd->mCmdName);
    cmd->mFunc = inFunc;
    cmd->mUserData = inUserData;
    if (!AddPlugInCmd(cmd))
        std::free(cmd); // the first command of that name stays
    return true;
}

bool BufGen_Create(const char* inName, BufGenFunc inFunc)
{
    if (!qx_unit_def_file::nameFits(inName))
        return false;

    BufGen* gen = qx_unit_def_file::newRecord<BufGen>();
    if (!gen)
        return false;
    str4cpy(gen->mBufGenName, inName);
    gen->mHash = Hash(gen->mBufGenName);
    gen->mBufGenFunc = inFunc;
    if (!AddBufGen(gen)) {
        std::free(gen);
        return false;
    }
    return true;
}

// Only the extended form receives the reply address; a plain command has no way to get it from
// here.
void Unit_RunCommand(UnitCmd* inCmd, Unit* inUnit, qx_msg_iter* inArgs, ReplyAddress* inReply)
{
    if (inCmd->mHasFuncEx) {
        if (inCmd->mFuncEx)
            inCmd->mFuncEx(inUnit, inArgs, inReply);
    } else if (inCmd->mFunc) {
        inCmd->mFunc(inUnit, inArgs);
    }
}

QXErr Unit_DoCmd(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);

    const int32 nodeID = msg.geti();
    // Set before the lookup, and on success too, so it holds the requested ID whenever
    // kQXErr_NodeNotFound is returned.
    gMissingNodeID = nodeID;
    Graph* graph = World_GetGraph(inWorld, nodeID);
    if (!graph)
        return kQXErr_NodeNotFound;

    const uint32 numUnits = Graph_NumDefUnits(graph);
    if (msg.remain() == 0) {
        if (numUnits == 0) {
            QX_SetFailDetail(inWorld, kQXErr_IndexOutOfRange, "synth %d has no units", static_cast<int>(nodeID));
            return kQXErr_IndexOutOfRange;
        }
        QX_SetFailDetail(inWorld, kQXErr_Failed, "a unit index and a command name must follow the node ID");
        return kQXErr_Failed;
    }

    // Compared unsigned, so a negative index is out of range too.
    const uint32 unitIndex = static_cast<uint32>(msg.geti());
    // An index of -1 arrives here as 4294967295, and the error text casts it back so that it reads
    // -1 again.
    Unit* unit = Graph_DefUnit(graph, unitIndex);
    if (!unit) {
        QX_SetFailDetail(inWorld, kQXErr_IndexOutOfRange, "unit %d, and synth %d has %u (0 to %u)",
                         static_cast<int>(unitIndex), static_cast<int>(nodeID), numUnits, numUnits - 1);
        return kQXErr_IndexOutOfRange;
    }

    const char* cmdName = qx_unit_def_file::readCommandName(msg);
    if (!cmdName) {
        QX_SetFailDetail(inWorld, kQXErr_Failed, "a command name must follow the unit index");
        return kQXErr_Failed;
    }

    UnitCmdTable* cmds = unit->mUnitDef->mCmds;
    if (!cmds) {
        QX_SetFailDetail(inWorld, kQXErr_Failed, "unit %u (%s) takes no commands", unitIndex,
                         reinterpret_cast<const char*>(unit->mUnitDef->mUnitDefName));
        return kQXErr_Failed;
    }
    // The message's own bytes serve as the key, read as 32-bit words, without the str4cpy copy
    // that registration makes.
    UnitCmd* cmd = cmds->Get(reinterpret_cast<const int32*>(cmdName));
    if (!cmd)
        throw std::runtime_error(std::string(cmdName) + " not found");

    // The command has been looked up by now, so an unknown name throws at once even for a synth
    // whose units aren't constructed yet. The queue gets the whole message instead of msg, which
    // has already moved past the node ID, unit index and name.
    if (!Graph_UnitsConstructed(graph)) {
        Graph_QueueUnitCmd(graph, inSize, inData, inReply);
        return kQXErr_None;
    }

    // At this point msg stands just after the command name, so the function reads its own
    // arguments first.
    Unit_RunCommand(cmd, unit, &msg, inReply);
    return kQXErr_None;
}

QXErr PlugIn_DoCmd(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    const char* cmdName = qx_unit_def_file::readCommandName(msg);
    if (!cmdName)
        return kQXErr_Failed;

    PlugInCmd* cmd = GetPlugInCmd(reinterpret_cast<const int32*>(cmdName));
    if (!cmd)
        throw std::runtime_error(std::string(cmdName) + " not found");

    // A command registered with a null function is accepted and does nothing.
    if (cmd->mFunc)
        cmd->mFunc(inWorld, cmd->mUserData, &msg, inReply);
    return kQXErr_None;
}

namespace qx_unit_def_file {
namespace {
// Fallback for a kind whose constructor installs no calc function: the synth
// never calls through a null pointer.
void Unit_NoCalc(Unit*, int) {}

// The record at ioRecord; the wire arrays at ioWires where one is given,
// else after the record, followed by the buffer arrays.
Unit* placeUnit(UnitSpec* inUnitSpec, char*& ioRecord, char** ioWires)
{
    UnitDef* def = inUnitSpec->mUnitDef;
    const uint32 numInputs = inUnitSpec->mNumInputs;
    const uint32 numOutputs = inUnitSpec->mNumOutputs;

    char* memory = Graph_AlignBlock(ioRecord);
    Unit* unit = reinterpret_cast<Unit*>(memory);
    // The pool hands back memory a freed synth left behind: a constructor that
    // returns before setting its fields (a refused wiring, a failed request)
    // must leave its destructor null pointers to see, not the last owner's.
    std::memset(memory, 0, def->mAllocSize);
    // mAllocSize is only a multiple of 4, so the size is aligned again before pointer arrays are
    // placed behind the record.
    memory += Graph_AlignSize(def->mAllocSize);

    // This must stay a reference. Without ioWires it aliases memory, so stepping over the wire
    // arrays also moves the buffer arrays behind them; a copy would make the two overlap. With 2
    // inputs, 1 output and 8-byte pointers, the wires take 24 bytes and the buffers the next 24.
    // Only the array addresses are set here, not their entries.
    char*& wires = ioWires ? *ioWires : memory;
    unit->mInput = reinterpret_cast<Wire**>(wires);
    wires += numInputs * sizeof(Wire*);
    unit->mOutput = reinterpret_cast<Wire**>(wires);
    wires += numOutputs * sizeof(Wire*);
    unit->mInBuf = reinterpret_cast<float**>(memory);
    memory += numInputs * sizeof(float*);
    unit->mOutBuf = reinterpret_cast<float**>(memory);
    memory += numOutputs * sizeof(float*);
    ioRecord = memory;
    return unit;
}

} // namespace
} // namespace qx_unit_def_file

Unit* Unit_New(World* inWorld, Graph* inGraph, UnitSpec* inUnitSpec, char*& ioMemory)
{
    return Unit_New(inWorld, inGraph, inUnitSpec, ioMemory, nullptr);
}

// The fields are filled after placeUnit, whose memset would otherwise erase them. The kind's
// constructor is not called here; until one installs a calc function, the unit runs Unit_NoCalc.
Unit* Unit_New(World* inWorld, Graph* inGraph, UnitSpec* inUnitSpec, char*& ioRecord, char** ioWires)
{
    Unit* unit = qx_unit_def_file::placeUnit(inUnitSpec, ioRecord, ioWires);
    UnitDef* def = inUnitSpec->mUnitDef;
    const uint32 numInputs = inUnitSpec->mNumInputs;
    const uint32 numOutputs = inUnitSpec->mNumOutputs;

    unit->mWorld = inWorld;
    unit->mUnitDef = def;
    unit->mParent = inGraph;
    unit->mNumInputs = numInputs;
    unit->mNumOutputs = numOutputs;
    unit->mCalcRate = inUnitSpec->mCalcRate;
    unit->mSpecialIndex = inUnitSpec->mSpecialIndex;
    unit->mParentIndex = 0;
    unit->mDone = 0;
    // Every calc rate other than calc_FullRate takes the graph's mBufRate, and mBufLength follows
    // from the rate chosen.
    unit->mRate = inUnitSpec->mCalcRate == calc_FullRate ? inGraph->mFullRate : inGraph->mBufRate;
    unit->mBufLength = unit->mRate->mBufLength;
    unit->mExtensions = nullptr;
    unit->mCalcFunc = &qx_unit_def_file::Unit_NoCalc;
    return unit;
}

void Unit_ZeroOutputs(Unit* inUnit, int inNumSamples)
{
    // A negative count must stop here, since the cast to size_t would turn it into an enormous
    // length. For 64 samples, 256 bytes are cleared in each buffer, so every mOutBuf entry must
    // already point to at least that much room.
    if (inNumSamples <= 0)
        return;
    const size_t bytes = static_cast<size_t>(inNumSamples) * sizeof(float);
    for (uint32 i = 0; i < inUnit->mNumOutputs; ++i)
        std::memset(inUnit->mOutBuf[i], 0, bytes);
}
