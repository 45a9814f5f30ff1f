// Routing of OSC packets on the audio thread: by longest address prefix to a
// registered handler, everything else (bundles included) to the default
// handler. In the engine the default handler is the synthesis world, whose
// replies go into the outbound reply ring tagged with the caller's token.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Handed by reference to every handler of one packet.
struct DrainCallCtx {
    uint32_t sourceId;  // caller token
    int64_t when;       // event time, 32.32 NTP; 0 or 1 means now
    int64_t blockTime;  // time of the block's first sample; 0 outside the scheduled path
};

class OscIngress {
public:
    // Returns true when it took the packet. callCtx points to a DrainCallCtx.
    using Handler = bool (*)(void* ctx, const void* callCtx, const uint8_t* data, size_t len);

    static constexpr int kMaxRoutes = 16;
    // Longest prefix accepted; the route keeps it with its terminator.
    static constexpr size_t kMaxPrefixLen = 63;

    struct Dest {
        Handler h = nullptr;
        void* ctx = nullptr;
    };
    struct Route {
        char prefix[kMaxPrefixLen + 1];
        size_t len;
        Dest dest;
        bool outlivesFlush = false;
    };

    void setDefault(Handler h, void* ctx);
    // False when the table is full, the prefix is null or empty, or it is
    // longer than kMaxPrefixLen. Routes keep the order of registration.
    // A route that outlives a flush hands on what the world never sees (the
    // host's own commands): a flush drops the world's queued commands with
    // the world, and these still go where they were sent.
    bool registerRoute(const char* prefix, Handler h, void* ctx, bool outlivesFlush = false);
    bool ingest(const uint8_t* data, size_t len, const DrainCallCtx* callCtx) const;
    // Whether the message's route outlives a flush (a bundle's never does).
    bool outlivesFlush(const uint8_t* data, size_t len) const;
    int routeCount() const { return mCount; }

private:
    Dest mDefault;
    Route mRoutes[kMaxRoutes] = {};
    int mCount = 0;
};

// The engine's audio-side table; read once per routed packet. Filled before
// it is published and not changed while published.
extern std::atomic<OscIngress*> g_active_ingress;

// Routes one packet through g_active_ingress; a packet nobody takes is
// dropped, and the first 16 such drops of the process are logged.
void dispatch(const uint8_t* osc, size_t len, uint32_t token, int64_t when, int64_t blockTime);
// Whether g_active_ingress routes the packet where a flush does not drop it.
bool dispatch_outlives_flush(const uint8_t* osc, size_t len);

// The engine's default handler: performs the packet in the world at the
// sample offset of its event time. Without a world it takes the packet and
// does nothing.
bool cv_synth_default_route(void* ctx, const void* callCtx, const uint8_t* data, size_t len);

// Forgets the late-event count (part of clearing the scheduler).
void cv_ingress_reset_lateness();
// Late events counted since the last reset.
uint32_t cv_ingress_late_count();
