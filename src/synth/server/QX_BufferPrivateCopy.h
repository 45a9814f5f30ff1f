#pragma once

// Private sample memory for a staged command that changes an existing
// buffer's samples on the world's worker. Units keep reading (and RecordBuf
// or BufWr keep writing) the live memory while the worker runs, so the
// worker changes a copy and the next block swaps it in whole: a unit sees
// the old table or the new one, never a mix.
//
// The old content a fill keeps or reads is what the buffer held when the
// command started, between two blocks. A small buffer is copied there, on
// the audio thread, into real-time memory; a large one would hold the
// render for its size, so the worker copies it from the live memory.

#include "QX_SndBuf.h"
#include "QX_Types.h"

struct World;

// Buffers of at most this many samples are copied between blocks.
inline constexpr int64 kBufferSnapshotSamples = int64(1) << 15;

// The samples a command started with. Taken on the audio thread in Stage1,
// read by the worker, dropped with the command (audio thread).
struct BufferSnapshot {
    float* data = nullptr; // real-time memory, null when none was taken
    int64 samples = 0;
    bool foreign = false; // host-installed memory: changed where it is
};

// Audio thread, between blocks. Notes whether the buffer's memory is the
// host's and copies its samples when they are few; without room in the
// real-time pool the worker copies them instead. inCopy false: only the
// owner is noted (the command does not need the old samples).
void BufferSnapshot_Take(World* inWorld, const SndBuf* inLive, BufferSnapshot* outSnap, bool inCopy);
void BufferSnapshot_Drop(World* inWorld, BufferSnapshot* ioSnap);

// Whether the stage runs on the world's worker, where it must not change
// memory that units use, on a buffer holding samples of its own.
bool BufferPrivateCopy_Needed(const SndBuf* inBuf, const BufferSnapshot* inSnap);

// Worker: host-heap memory shaped like the buffer, holding its old samples
// (from the snapshot when there is one) or zeros when inKeep is false.
// Null when the heap has no room: the caller changes the buffer where it is.
float* BufferPrivateCopy_Make(const SndBuf* inBuf, const BufferSnapshot* inSnap, bool inKeep);
