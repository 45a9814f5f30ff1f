#pragma once

// Staged commands whose preparation grows with its size (allocating and
// clearing buffers, filling them, reading sound and definition files) run
// that stage on a worker thread of the world instead of the audio thread.
// The audio thread installs the result at the start of a later block and
// sends the command's replies there, so units still see the buffer change
// between two blocks.
//
// Order is kept by holding: while a command is in flight, every message that
// reaches the world (from the inbound ring, the scheduler or a bundle) is
// copied aside and performed, in order, once the command is installed. A
// client therefore sees the same replies in the same order as if the command
// had run at once, and a command after it in a bundle sees its buffer.
//
// One command is in flight at a time. Commands started from inside another
// command's stages (completion messages) run at once as before, so that
// their replies keep their place before the outer command's "/done".

#include "QX_Types.h"

struct World;
struct ReplyAddress;
class QX_SequencedCommand;

// Starts the worker of a world made for the engine host; false when the
// thread or the store for held messages cannot be had (commands then run
// at once). Stop waits for a stage in progress and drops the command
// without its last stages or replies: the world is going.
bool BackgroundStages_Start(World* inWorld);
void BackgroundStages_Stop(World* inWorld);

// Hands the command, whose next stage is Stage2, to the worker; false when
// the world has no worker or the command is nested inside another one's
// stages (the caller then runs the stages itself).
bool BackgroundStages_Submit(World* inWorld, QX_SequencedCommand* inCmd);

// Returns host-heap memory (zfree) on the worker, or here when the world
// has none or its queue is full. Audio thread only.
void BackgroundStages_Free(World* inWorld, void* inPtr);

// Audio thread, at the start of every block: installs a finished command
// (Stage3, Stage4, its replies) and performs the messages held behind it.
void BackgroundStages_Poll(World* inWorld);

// Audio thread, from the dispatcher: true when the message was held to be
// performed after the command in flight (the caller does nothing more).
bool BackgroundStages_Hold(World* inWorld, int inSize, const char* inData, const ReplyAddress* inReply);

// Whether the world takes in more messages this block: false while held
// messages fill much of their store, so input waits in its ring instead.
bool BackgroundStages_AcceptsInput(const World* inWorld);

// Whether a stage runs off the audio thread now: nothing else may touch the
// buffer mirror meanwhile.
bool BackgroundStages_Busy(const World* inWorld);

// Whether no command is in flight and none is held behind one: only then
// can a message be performed between blocks exactly as the next block would.
bool BackgroundStages_Idle(const World* inWorld);

// Whether the calling thread is a world's worker running a stage: units
// run meanwhile, so the stage must not change memory they use.
bool BackgroundStages_OnWorker();

// The name of the command being performed, kept by the dispatcher for the
// failure replies of a stage that runs later.
void BackgroundStages_SetCommandName(const char* inName);
const char* BackgroundStages_CommandName();

// Nesting of staged commands on the audio thread (1 inside a top-level one).
int BackgroundStages_EnterStages();
void BackgroundStages_LeaveStages();
