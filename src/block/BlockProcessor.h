// One engine block on the audio thread: drain the inbound ring (timed
// packets into the scheduler, the rest routed at once), begin the world's
// block, fire the scheduled events that fall into it, run the world, flush
// its notifications and copy the output buses into the output area.
//
// DESIGN
// - Threads. process_audio runs on the audio thread only: the device
//   callback or the headless driver, never both. Other threads reach a block
//   through request words it reads at its start (the flush, the scheduler
//   clear, the sequence reset); the bring-up reset runs while no block does.
// - Order within a block: a command prepared off this thread is installed
//   first; then up to kInboundRecordsPerBlock inbound records in ring order,
//   untimed ones performed at once and timed ones (a bundle not tagged
//   "immediately", a "/schedule" blob) handed to the scheduler; then the
//   scheduled events due before the block's end, earliest first; then the
//   world's block. A record left in the ring waits for the next block.
// - While the world holds a command back (its background stages refuse
//   input), the ring is not read and due events wait, so nothing overtakes
//   the held command.
// - Never here: waiting for a lock or another thread, or a log line
//   written anywhere but the reply ring. Ring figures are published once a
//   publication period (about 30 a second), not every block.
// - Between blocks. A driver that waits for its next block may take the
//   questions that arrive meanwhile at once (take_commands_between_blocks):
//   "/sync" and the queries that read what the last block left. Nothing
//   renders in between, so each is answered as that block's start would
//   have answered it, without waiting for the block. Any other command
//   changes what a block renders, and a client that acts on its reply
//   relies on a block having rendered after it: it stops the takes and
//   waits, with everything behind it, for the block. The takes count
//   against that block's share of the ring, read the ring only while no
//   command is in flight off this thread, and fire no scheduled event.
// - Deliberately missing: catching up. No block reads more than its share
//   of the ring, however much waits; a full ring refuses the writer. A
//   corrupt ring is dropped to its head and logged (five lines until the
//   next scheduler clear).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// At most this many inbound records are handled per block.
inline constexpr uint32_t kInboundRecordsPerBlock = 32;

// currentTime: NTP seconds of the block's first sample. False only when the
// layout exists without its metrics block.
bool process_audio(double currentTime, uint32_t activeOutputChannels, uint32_t activeInputChannels);

// Audio thread, between two blocks: answers the questions at the front of the
// inbound ring, as the next block's start would. True while another take
// before that block could still find work: the block's share of the ring is
// not used up, no command is in flight and none waits for the block.
bool take_commands_between_blocks();
// A host's own question that it answers off the gateway, with no block
// ("/corvantine/devices/current"): true when it answered the packet.
using StoppedHostQuestionFn = bool (*)(void* ctx, uint32_t token, const uint8_t* data, uint32_t len);
// Any thread, while the audio source is stopped and none starts (a device
// switch): one take of those questions, with a whole block's share each
// time, leaving the next block its whole share. A command left for the block
// holds only its own caller: the questions of every other caller behind it
// are answered too (and the host's, through `host`), and the drain passes
// them by later. Order is kept within a caller, not across callers. True as
// for the takes between blocks, or when a question behind was taken.
bool take_commands_while_stopped(StoppedHostQuestionFn host = nullptr, void* hostCtx = nullptr);
// Whether an OSC packet is one of those questions: a message (not a bundle)
// to "/sync", "/status", "/version" or a query of buses, synths, buffers or
// nodes, whose answer reads what the last block left and changes nothing a
// block renders.
bool cv_answers_between_blocks(const void* osc, size_t len);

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
