#pragma once

// Who owns a buffer's sample memory, and the seams between the buffer
// commands and the engine host.
//
// Sample memory normally comes from the host heap and goes back to it when a
// command displaces it. Two exceptions:
//  - memory a host installed with "/b_allocPtr" is foreign: the server only
//    points into it and never releases it;
//  - "/b_free" does not release on the audio thread: it records the address
//    in the pending-free table and reports it as "/corvantine/buffer/freed";
//    the engine's outbound interceptor (BufferFree_Intercept, gateway
//    thread) releases only addresses it finds in that table, so a forged
//    message frees nothing.

#include "synth/server/QX_ReplyAddress.h"
#include "QX_SndBuf.h"
#include "QX_Types.h"
#include "QX_World.h"

#include <cstdint>

// --- Buffer lookup ---

// A number outside the table (negative ones too) selects buffer 0.
inline uint32 Buffer_Index(const World* inWorld, int32 inNumber)
{
    const uint32 n = static_cast<uint32>(inNumber);
    return n < inWorld->mNumSndBufs ? n : 0;
}
inline SndBuf* World_GetBuf(World* inWorld, int32 inNumber)
{
    return inWorld->mSndBufs + Buffer_Index(inWorld, inNumber);
}
inline SndBuf* World_GetNRTBuf(World* inWorld, int32 inNumber)
{
    return inWorld->mSndBufsNonRealTimeMirror + Buffer_Index(inWorld, inNumber);
}

// Live fields of a buffer from a prepared snapshot, and one more write.
void Buffer_Install(World* inWorld, int32 inNumber, const SndBuf& inPrepared);
// New memory for a live buffer whose shape and other fields stay (those the
// live side alone carries, like a streaming file's masks, too).
void Buffer_SwapData(World* inWorld, int32 inNumber, float* inData);
// Empties one entry; its sample rate and sample duration stay.
void Buffer_Clear(SndBuf* ioBuf);
// Closes the sound file left open on a buffer, if any. The live entry may
// carry a copy of the handle; it is cleared too so nothing can use it.
void Buffer_CloseFile(World* inWorld, int32 inNumber);

// --- Foreign memory ---

// Audio thread (or while no block runs). False when the table is full.
bool BufferMemory_MarkForeign(World* inWorld, const float* inData);
bool BufferMemory_IsForeign(const World* inWorld, const float* inData);
// Releases displaced sample memory: foreign memory only loses one mark,
// host-heap memory goes back to the heap. Null is ignored.
void BufferMemory_Release(World* inWorld, float* inData);
// For world teardown, before the buffer tables are released: every buffer
// entry pointing into foreign memory is emptied so teardown frees nothing
// the server does not own, and the world's marks are dropped.
void BufferMemory_DetachForeign(World* inWorld);

// --- Pending frees ("/b_free") ---

inline constexpr uint32 kBufferFreePendingSlots = 1024;

// Audio thread. False when the table is full (the caller releases at once).
bool BufferFree_Register(void* inData);
// Gateway thread; the outbound router's interceptor. True when the packet
// is a "/corvantine/buffer/freed" message (consumed, never sent); its
// address is released only when it was registered and is still pending.
bool BufferFree_Intercept(const uint8_t* inData, uint32_t inSize);
// Forgets every pending address without releasing it, for when the host
// heap they came from is destroyed.
void BufferFree_Reset();
uint32 BufferFree_PendingCount();

// --- Host seams ---

// The background sample loader: queues a "/b_allocRead" and answers it
// later, to inReply's caller; false when it declines. Null (the default): no
// loader.
typedef bool (*BufferSampleLoadFn)(World* inWorld, int inBufNum, const char* inPath, int inStartFrame,
                                   int inNumFrames, const ReplyAddress* inReply);
extern BufferSampleLoadFn gBufferSampleLoad;

// Tells whether a caller is inside this process, the only one whose memory
// addresses "/b_allocPtr" may install. Null (the default): nobody is.
typedef bool (*BufferInProcessCallerFn)(const ReplyAddress* inReply);
extern BufferInProcessCallerFn gBufferInProcessCaller;
