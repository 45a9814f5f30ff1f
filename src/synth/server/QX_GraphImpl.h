#pragma once

// Synth instances: creation from a definition and control arguments, unit
// construction, per-block calculation, controls, tracing and teardown.
// Audio thread only. The calc functions take Node* (see QX_NodeTree.h).

#include "QX_Graph.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_Types.h"

#include <cstddef>
#include <cstdint>

struct World;
struct GraphDef;
struct qx_msg_iter;

// A unit command that arrived before the synth's units existed; one
// real-time block holds the header and the message bytes.
struct QueuedCmd {
    QueuedCmd* mNext;
    ReplyAddress mReplyAddress;
    int32 mSize;
    char* mData; // mSize argument bytes, right after this header in the same block
};

// inArgType true reads (control, value) pairs ("/s_new"), false counted lists ("/s_newargs").
QXErr Graph_New(World* inWorld, GraphDef* inDef, int32 inID, qx_msg_iter* inArgs, Graph** outGraph,
                bool inArgType = true);

void Graph_Calc(Node* inGraph);
void Graph_FirstCalc(Node* inGraph);     // constructs the units, then calculates at once
void Graph_NullFirstCalc(Node* inGraph); // constructs the units and stays paused
void Graph_CalcTrace(Node* inGraph);

// Constructs the units unless done; false when every unit finished in its
// constructor (the synth is then ended).
bool Graph_InitUnits(Graph* inGraph);
// Constructs the units of a synth not yet built, without starting it; returns
// the index of the first unit the real-time pool refused memory, or -1.
int32 Graph_BuildUnits(Graph* inGraph);
// Takes back a synth that was never announced: destructors run, nothing is sent.
void Graph_Discard(Graph* inGraph);

// The unit at a definition index (the index clients address), or null when
// there is none; the reader's added K2A units have no such index.
Unit* Graph_DefUnit(Graph* inGraph, uint32 inDefIndex);
uint32 Graph_NumDefUnits(const Graph* inGraph);

// Queues a unit command until the units exist; a null reply address answers nothing.
void Graph_QueueUnitCmd(Graph* inGraph, int inSize, const char* inData, ReplyAddress* inReply);

// Controls. Bad names, indices and buses are ignored; a bus that is negative
// as a signed number unmaps.
void Graph_SetControl(Graph* inGraph, uint32 inIndex, float inValue);
void Graph_SetControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, float inValue);
// The control's own value, never the mapped bus; kQXErr_IndexOutOfRange when out of range.
QXErr Graph_GetControl(Graph* inGraph, uint32 inIndex, float& outValue);
QXErr Graph_GetControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, float& outValue);
void Graph_MapControl(Graph* inGraph, uint32 inIndex, uint32 inBus);
void Graph_MapControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus);
void Graph_MapAudioControl(Graph* inGraph, uint32 inIndex, uint32 inBus);
void Graph_MapAudioControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus);
// Bus number of a "c"/"a" mapping string: the digits after the letter; the
// letter alone is -1 (unmap), anything else without digits 0.
int32 Graph_MappingBus(const char* inText);

// A Control whose outputs are wired to the controls it stands for, so that
// its readers read the controls where the synth holds them and the render
// leaves the unit out. Mapping one of those controls to a bus ends it for
// that unit (Graph_ReadControlOutOfPlace), for the synth's life.
bool Graph_ReadsControlsInPlace(const Graph* inGraph, const Unit* inUnit);
void Graph_ReadControlOutOfPlace(Graph* inGraph, uint32 inControl);

// Works out mCalcLines and mCalcSkips of a synth whose units are built.
inline constexpr uint64 kGraphCalcLinesKnown = uint64(1) << 63;
void Graph_WorkOutCalcLines(Graph* inGraph);

void Graph_Trace(Graph* inGraph); // one-shot trace of the next calc

// True once the synth's unit constructors have run.
bool Graph_UnitsConstructed(const Graph* inGraph);

// Bytes of one synth's memory block for a definition, including the padding
// that keeps every piece of the block aligned for pointers and doubles.
size_t Graph_BlockSize(const GraphDef* inDef);

// Alignment of every piece of a synth's block (records, arrays, units).
inline constexpr size_t kGraphBlockAlign = 8;
inline constexpr size_t Graph_AlignSize(size_t inSize)
{
    return (inSize + kGraphBlockAlign - 1) & ~(kGraphBlockAlign - 1);
}
inline char* Graph_AlignBlock(char* inCursor)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(inCursor);
    return inCursor + (Graph_AlignSize(p) - p);
}

void Graph_AddRef(Graph* inGraph);
void Graph_Release(Graph* inGraph); // frees the synth when the count reaches 0
bool Graph_HasParent(Graph* inGraph);
// The synth part of Node_Delete: frees now, or only leaves tree and table
// while staged unit commands still hold the synth.
void Graph_Delete(Graph* inGraph);
void Graph_Dtor(Graph* inGraph);
