// One engine block on the audio thread: drain the inbound ring (timed
// packets into the scheduler, the rest routed at once), begin the world's
// block, fire the scheduled events that fall into it, run the world, flush
// its notifications and copy the output buses into the output area.
#pragma once

#include <atomic>
#include <cstdint>

// At most this many inbound records are handled per block.
inline constexpr uint32_t kInboundRecordsPerBlock = 32;

// currentTime: NTP seconds of the block's first sample. False only when the
// layout exists without its metrics block.
bool process_audio(double currentTime, uint32_t activeOutputChannels, uint32_t activeInputChannels);

// Any thread: the next block discards every inbound record numbered below
// the current in_sequence.
void cv_ingress_flush_request();
// Any thread: the next block empties the scheduler and forgets the inbound
// sequence; the ring peaks, log limits and late count are reset at once.
void clear_scheduler();

// Bring-up: no last inbound sequence, no flush request, no discarding.
void block_processor_reset_drain_state();
// World destruction: the next block forgets the inbound last sequence.
void block_processor_request_sequence_reset();
// Blocks per metrics publication, about 30 a second; 0 until the rate and
// block size are known.
uint32_t block_processor_publication_period();
uint32_t publication_period_for(uint32_t sampleRate, uint32_t blockSize);

// The clock facade published by the engine object; MIDI clock output runs
// only while one is set.
class CorvClock;
extern std::atomic<CorvClock*> g_active_corvclock;
