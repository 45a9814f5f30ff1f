// Flat interface of the I/O library's MIDI service on the ALSA sequencer.
//
// One handle per host: shared sequencer clients for input and output, the
// port lists under OSC-safe names, a hot-plug watcher, the "/midi/" command
// decoder and the "/midi/in/" reports. Bytes and names come as (pointer,
// length) without a terminating NUL and are valid only during the call.
// Every function accepts a null handle and then does nothing; failures end
// the call without effect and without a log line.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CvMidi CvMidi;

// kind 1: a reply to the caller of the command being handled, made only
// inside cv_midi_handle_osc or cv_midi_emit_ports on the calling thread.
// kind 0: a broadcast to the MIDI subscribers, from any service thread.
typedef void (*cv_midi_emit_fn)(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len);
// One incoming clock pulse (sequencer input thread); micros since the
// service's queue started.
typedef void (*cv_midi_clock_fn)(void* ctx, const uint8_t* name, uint32_t nameLen, const uint8_t* raw,
                                 uint32_t rawLen, uint64_t micros);
// kind 0 start (beat 0), 1 continue (-1), 2 stop (-1), 3 song position
// (beat in quarter notes); sequencer input thread.
typedef void (*cv_midi_transport_fn)(void* ctx, const uint8_t* name, uint32_t nameLen, const uint8_t* raw,
                                     uint32_t rawLen, int32_t kind, double beat);

// Null when the service cannot be built at all; a service without a
// sequencer still answers the port queries with empty lists. The context
// must stay valid until cv_midi_destroy has returned.
CvMidi* cv_midi_create(void* ctx, cv_midi_emit_fn emit, cv_midi_clock_fn clock, cv_midi_transport_fn transport,
                       const char* appName);
void cv_midi_destroy(CvMidi* midi);
// "/midi/ports.reply" (kind 1).
void cv_midi_emit_ports(CvMidi* midi);
// One OSC message; replies come back through emit before this returns.
void cv_midi_handle_osc(CvMidi* midi, const uint8_t* data, uint32_t len);
// Rescans; "/midi/ports" (kind 0) only when the lists changed.
void cv_midi_refresh(CvMidi* midi);

#ifdef __cplusplus
}
#endif
