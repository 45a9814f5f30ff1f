// Flat interface of the I/O library's gamepad service: pad buttons and axes
// as OSC, device lists, enabling, rumble.
//
// One worker thread ("cv-gamepad") and one device registry serve the
// whole process; the worker starts with the first handle and runs until the
// process ends. A handle registers a host (callback plus context): pad events
// and hot-plug device lists go to the host registered last, on the worker
// thread and under the service's host lock, so a callback must never create
// or destroy a handle. Replies and pushes asked for through a handle go to
// that handle's own callback on the calling thread. Every function accepts a
// null handle; failures end the call without effect.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CvGamepad CvGamepad;

// kind 1: a reply to the sender of the command being handled; kind 0: a
// broadcast to the gamepad subscribers. The bytes are one OSC message,
// valid only during the call.
typedef void (*cv_gamepad_emit_fn)(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len);

// Registers {emit, ctx} as the host for pad events, replacing any earlier
// one. Never returns null.
CvGamepad* cv_gamepad_create(void* ctx, cv_gamepad_emit_fn emit);
// Unregisters the handle's host (when it is the registered one), stops all
// rumble and frees the handle. No event callback reaches that host after it
// returns.
void cv_gamepad_destroy(CvGamepad* pad);
// Replies "/gamepad/devices.reply" through the handle's callback.
void cv_gamepad_emit_devices(CvGamepad* pad);
// One "/gamepad/" command packet; anything malformed is ignored.
void cv_gamepad_handle_osc(CvGamepad* pad, const uint8_t* data, uint32_t len);

#ifdef __cplusplus
}
#endif
