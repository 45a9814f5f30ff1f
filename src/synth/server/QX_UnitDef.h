#pragma once

// Process-wide registries of unit kinds, unit commands, plug-in commands and
// buffer-fill routines, the "/u_cmd" and "/cmd" handlers, and the layout of
// unit instances inside a synth's block. In every registry the first record
// of a name stays.

#include "QX_BufGen.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_Types.h"
#include "QX_Unit.h"

struct World;
struct Graph;
struct UnitSpec;
struct qx_msg_iter;
struct Malloc;
template <class T, class Allocator>
class HashTable;

struct UnitCmd;
typedef HashTable<UnitCmd, Malloc> UnitCmdTable;

// A registered unit kind.
struct UnitDef {
    int32 mUnitDefName[kQXNameLen];
    int32 mHash;
    size_t mAllocSize; // the registered size rounded up to 4: the Unit header plus the kind's fields
    UnitCtorFunc mUnitCtorFunc;
    UnitDtorFunc mUnitDtorFunc; // may be null
    UnitCmdTable* mCmds;        // null until the first command is added
    uint32 mFlags;              // kUnitDef_CantAliasInputsToOutputs, kUnitDef_OutputsAreControls, kUnitDef_WritesControls
    // Inputs the kind's code reads (-1 until its family declares them); a kind
    // with a variable list declares the least it reads. When mCountInput is
    // not -1 and that input is a constant c, it reads mNumInputsRead +
    // mPerCount * c inputs.
    int32 mNumInputsRead;
    int32 mCountInput;
    int32 mPerCount;
    // Outputs the kind's code writes whatever its wiring (0 unless its family
    // declares more): a definition must give it at least that many.
    int32 mNumOutputsWritten;
    // The unit table's inputs read sample by sample at audio rate: one flag
    // per fixed input ('s' a signal, 'a' another input, '.' not read so), and
    // the flag of every input after them. Empty for a kind the table gives none.
    const char* mSampleReads;
    char mSampleReadTail;
};

// A command of a unit kind, called in the form it was registered with.
struct UnitCmd {
    int32 mCmdName[kQXNameLen];
    int32 mHash;
    UnitCmdFunc mFunc;     // set when !mHasFuncEx
    UnitCmdFuncEx mFuncEx; // set when mHasFuncEx
    bool mHasFuncEx;
};

// A server-wide command of a unit family ("/cmd").
struct PlugInCmd {
    int32 mCmdName[kQXNameLen];
    int32 mHash;
    PlugInCmdFunc mFunc;
    void* mUserData; // handed back on every call
};

// A buffer-fill routine ("/b_gen").
struct BufGen {
    int32 mBufGenName[kQXNameLen];
    int32 mHash;
    BufGenFunc mBufGenFunc;
};

// Made by the library set-up; they grow by doubling.
extern HashTable<UnitDef, Malloc>* gUnitDefLib;
extern HashTable<BufGen, Malloc>* gBufGenLib;
extern HashTable<PlugInCmd, Malloc>* gPlugInCmds;

// Registration (interface-table entries). Names of 32 characters or more are refused.
bool UnitDef_Create(const char* inName, size_t inAllocSize, UnitCtorFunc inCtor, UnitDtorFunc inDtor,
                    uint32 inFlags);
// True also when a command of that name was already attached (the first stays).
bool UnitDef_AddCmd(const char* inUnitDefName, const char* inCmdName, UnitCmdFunc inFunc);
bool UnitDef_AddCmdEx(const char* inUnitDefName, const char* inCmdName, UnitCmdFuncEx inFunc);
bool PlugIn_DefineCmd(const char* inCmdName, PlugInCmdFunc inFunc, void* inUserData);
bool BufGen_Create(const char* inName, BufGenFunc inFunc);
// Declares how many inputs a registered kind reads;
// false when the kind is not registered.
bool UnitDef_DeclareInputs(const char* inName, int32 inNumInputs, int32 inCountInput, int32 inPerCount);
// The declared input count of a kind by name; -1 when the kind is unknown or
// undeclared.
int32 UnitDef_InputsRead(const char* inName);
// Declares how many outputs a registered kind always writes; false when the
// kind is not registered.
bool UnitDef_DeclareOutputs(const char* inName, int32 inNumOutputs);
// The declared output count of a kind by name (0 when undeclared); -1 when the
// kind is unknown.
int32 UnitDef_OutputsWritten(const char* inName);

// One row of a family's input declarations: the kind, the inputs its code
// reads (the least, for a kind with a variable list), and optionally an input
// whose constant value counts further groups of perCount inputs.
struct UnitInputCount {
    const char* name;
    int32 inputs;
    int32 countInput = -1;
    int32 perCount = 0;
};

// Declares a family's rows; a family calls it once, after registering its kinds.
template <size_t N>
inline void DeclareUnitInputs(const UnitInputCount (&inRows)[N])
{
    for (const UnitInputCount& row : inRows)
        UnitDef_DeclareInputs(row.name, row.inputs, row.countInput, row.perCount);
}

// One row of a family's output declarations: a kind that writes its first
// outputs without looking at how many its synth gave it.
struct UnitOutputCount {
    const char* name;
    int32 outputs;
};

template <size_t N>
inline void DeclareUnitOutputs(const UnitOutputCount (&inRows)[N])
{
    for (const UnitOutputCount& row : inRows)
        UnitDef_DeclareOutputs(row.name, row.outputs);
}

// A unit that refuses a memory size no pool could hold says so here, so its
// synth is refused as when the pool itself says no.
void Unit_AllocRefused(Unit* inUnit);

// Lookups by name words; null when absent.
UnitDef* GetUnitDef(const int32* inKey);
BufGen* GetBufGen(const int32* inKey);
PlugInCmd* GetPlugInCmd(const int32* inKey);
// False when the name is already registered.
bool AddUnitDef(UnitDef* inDef);
bool AddBufGen(BufGen* inGen);
bool AddPlugInCmd(PlugInCmd* inCmd);

// "/u_cmd": node id, unit index, command name, then the command's arguments.
// An unknown command throws std::runtime_error(name + " not found").
QXErr Unit_DoCmd(World* inWorld, int inSize, char* inData, ReplyAddress* inReply);
// Calls a unit command in its registered form.
void Unit_RunCommand(UnitCmd* inCmd, Unit* inUnit, qx_msg_iter* inArgs, ReplyAddress* inReply);
// "/cmd": command name, then its arguments. Unknown names throw like Unit_DoCmd.
QXErr PlugIn_DoCmd(World* inWorld, int inSize, char* inData, ReplyAddress* inReply);

// Lays one unit out at ioMemory (record, then input wires, output wires,
// input buffers, output buffers) and advances the cursor past it.
Unit* Unit_New(World* inWorld, Graph* inGraph, UnitSpec* inUnitSpec, char*& ioMemory);
// The same with the wire arrays at *ioWires, apart from what a render reads
// (the record and then the buffer arrays, at ioRecord); both cursors
// advance. A null ioWires lays the unit out as above.
Unit* Unit_New(World* inWorld, Graph* inGraph, UnitSpec* inUnitSpec, char*& ioRecord, char** ioWires);
// Writes inNumSamples zeros into every output buffer.
void Unit_ZeroOutputs(Unit* inUnit, int inNumSamples);
