// The "/midi/" command family and the MIDI service's way back into the
// engine: replies and broadcasts through the outbound router, incoming MIDI
// clock and transport into the clock's timelines, and the timeline list
// broadcast whenever the timelines change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/OscIngress.h"
#include "cv_midi.h"

class CorvClock;
class OscEgress;

class MidiControl {
public:
    MidiControl() = default;
    ~MidiControl();
    MidiControl(const MidiControl&) = delete;
    MidiControl& operator=(const MidiControl&) = delete;

    // The clock may be null. The service may call back before init returns.
    void init(OscEgress* egress, CorvClock* clock);
    void shutdown();

    // False when the packet is not a "/midi/" message.
    bool handleMidiCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size);
    // "/midi/clock/beat"; false when it is another message or no clock exists.
    bool handleClockOutVerb(const uint8_t* data, uint32_t size);
    void refreshDevices();
    void broadcastTimelines();

    static void emitCb(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len);
    static void clockCb(void* ctx, const uint8_t* name, uint32_t nameLen, const uint8_t* raw, uint32_t rawLen,
                        uint64_t micros);
    static void transportCb(void* ctx, const uint8_t* name, uint32_t nameLen, const uint8_t* raw, uint32_t rawLen,
                            int32_t kind, double beat);

    CvMidi* handle() const { return mMidi; }

private:
    CvMidi* mMidi = nullptr;
    OscEgress* mEgress = nullptr;
    CorvClock* mClock = nullptr;
    uint32_t mReplyToken = 0;
    bool mCallbackInstalled = false;
};
