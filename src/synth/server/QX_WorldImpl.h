#pragma once

// World construction, block run, statistics, real-time memory, the
// non-real-time lock, scope slots, buffer allocation and the registries of
// definitions and nodes.

#include "QX_InterfaceTable.h"
#include "QX_Types.h"
#include "QX_World.h"

#include <cstddef>

struct WorldOptions;
struct SndBuf;
struct Node;
struct Graph;
struct Group;
struct GraphDef;
struct ReplyAddress;

// --- Construction and teardown ---

// Builds, sets the sample rate of and starts a world. On failure returns null
// with *outError set to one of the fixed failure texts.
World* EngineCore_New(WorldOptions* inOptions, const char** outError);
World* World_New(WorldOptions* inOptions); // null on any failure
void World_SetSampleRate(World* inWorld, double inSampleRate);
void World_Start(World* inWorld);
void World_Cleanup(World* inWorld, bool inUnloadPlugins); // null is ignored
// A seed from the clock and a process-wide counter (entry fRanSeed).
int32 server_timeseed();

// --- Block run and statistics (called by the engine host) ---

extern "C" {
void EngineCore_BeginBlock(World* inWorld); // clears the output buses, counts the block, delivers carried tails
void EngineCore_RunBlock(World* inWorld, uint32 activeInputChannels);
void EngineCore_FlushNotifications(World* inWorld); // triggers, replies, node states, in posting order
// "/synced" inID to inReply once the notifications posted before it are out:
// at once, or from a later flush while the reply ring has no room for them.
void EngineCore_AnswerSync(World* inWorld, ReplyAddress* inReply, int32 inID);
void World_Run(World* inWorld);
void World_DeliverCarriedTails(World* inWorld);
void World_UpdateNativeStats(World* inWorld);
void World_PublishAudioLoad(uint32 cpuAvgCenti, uint32 cpuPeakCenti, uint32 callbackOverruns);
void World_PublishNrtBlocking(uint32 maxPassUs, uint32 recentWorstUs, uint32 inFlightUs);
}

// --- Real-time memory ---

void* World_Alloc(World* inWorld, size_t inByteSize); // null when the pool is exhausted
// Counts a request the pool refused, or one a unit refused unasked as too large for any pool.
void World_NoteAllocRefused(World* inWorld);
void* World_Realloc(World* inWorld, void* inPtr, size_t inByteSize); // throws when there is no room
void World_Free(World* inWorld, void* inPtr);
size_t World_TotalFree(World* inWorld);
size_t World_LargestFreeChunk(World* inWorld);

// The real-time pool's area: a mapping of its own, aligned to the 2 MB of a
// huge page and marked for huge pages (which the kernel grants where it has
// them), its pages touched here so that none is first touched, and no huge
// page compacted for, on the audio thread. Null where no mapping could be
// had; released only through World_FreePoolArea.
void* World_NewPoolArea(size_t inBytes);
// Whether inArea came from World_NewPoolArea; if so, it is unmapped.
bool World_FreePoolArea(void* inArea);

// --- Non-real-time lock (throws std::system_error on failure) ---

void World_NRTLock(World* inWorld);
void World_NRTUnlock(World* inWorld);

// The world has no audio driver: both return false and leave the message alone.
bool SendMsgToEngine(World* inWorld, FifoMsg& inMsg);
bool SendMsgFromEngine(World* inWorld, FifoMsg& inMsg);

// --- Scope slots of the host's scope area ---

// Owner of each of the 32 slots: the handle that claimed it last, or null.
inline constexpr int kNumScopeSlots = 32;
extern ScopeBufferHnd* gScopeSlotOwners[kNumScopeSlots];

bool getScopeBuffer(World* inWorld, int inIndex, int inChannels, int inMaxFrames, ScopeBufferHnd& outHandle);
void pushScopeBuffer(World* inWorld, ScopeBufferHnd& inHandle, int inFrames); // does nothing
void releaseScopeBuffer(World* inWorld, ScopeBufferHnd& inHandle);

// --- Buffers and host-heap memory ---

// The most samples (channels x frames) one buffer may hold.
inline constexpr int64 kMaxBufferSamples = int64(1) << 29;

// Zeroed samples for channels x frames; kQXErr_Failed for bad sizes or no
// memory. Earlier data is not released here.
QXErr bufAlloc(SndBuf* outBuf, int inChannels, int inFrames, double inSampleRate);
// Why a buffer of this shape cannot be had (no samples, or more than
// kMaxBufferSamples), written into outText; false when the shape is fine.
bool Buffer_ShapeRefused(int64 inChannels, int64 inFrames, char* outText, size_t inTextSize);
// The text for memory the host heap could not supply.
void Buffer_NoMemoryText(int64 inChannels, int64 inFrames, char* outText, size_t inTextSize);
void* zalloc(size_t inNumItems, size_t inSizeOfItem); // zero-filled, from the host heap
void zfree(void* inPtr);

// One line through the engine-core log.
void qxprintf(const char* inFmt, ...) __attribute__((format(printf, 1, 2)));

// --- Registries ---

// Adds a definition and its variants; refusals are logged.
void World_AddGraphDef(World* inWorld, GraphDef* inDef);
void World_RemoveGraphDef(World* inWorld, GraphDef* inDef);
GraphDef* World_GetGraphDef(World* inWorld, const int32* inKey);
// "/d_freeAll": every definition leaves the table and is freed once no synth holds it.
void World_FreeAllGraphDefs(World* inWorld);

bool World_AddNode(World* inWorld, Node* inNode);
bool World_RemoveNode(World* inWorld, Node* inNode);
Node* World_GetNode(World* inWorld, int32 inID);   // -1: the node made last
Graph* World_GetGraph(World* inWorld, int32 inID); // null unless a synth
Group* World_GetGroup(World* inWorld, int32 inID); // null unless a group
