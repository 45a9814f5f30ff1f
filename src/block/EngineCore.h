// The engine core as one unit: layout, rings, scheduler, node mirror, host
// heap and the synthesis world. Brought up, rebuilt and torn down only while
// no block runs.
#pragma once

#include <cstdint>

// What bring-up sets: the block's timing and g_world.
#include "block/BlockTiming.h"
#include "coreside/WorldAccess.h"
#include "layout/CorvLayout.h"

// Resets the layout and builds a world from the world-option words. Returns
// false when the world could not be built (logged, STATUS_WASM_ERROR set);
// the layout and rings then work but blocks do nothing. `keepQueued` leaves
// the inbound and the non-real-time egress rings as they are.
bool init_memory(double sampleRate, bool keepQueued = false);
// Discards the world (saving its notification clients and whether it took
// a "/quit"), the host heap and every scheduled event.
void destroy_world();
// init_memory keeping the queued commands and answers, then carries the
// saved notification clients and a "/quit" into the new world.
bool rebuild_world(double sampleRate);
// destroy_world, then forgets the layout: every lane call is refused after it.
void teardown_memory();

void capture_notify_clients();
void restore_notify_clients();

// Registers bring-up, block run and input lookup with the lanes. Idempotent;
// a host of the core calls it before its first cv_init (the engine does so
// from its wiring), since until then the lanes run no bring-up and no block.
void engine_core_install_hooks();
