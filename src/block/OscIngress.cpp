/*
 * Routes OSC packets to handlers and runs those meant for the synthesis world. dispatch loads the
 * active table, whose ingest picks the route with the longest matching address prefix or else the
 * default; a packet no handler accepts is logged, up to a limit. cv_synth_default_route is a
 * handler of this kind: it sets the world's sample offset from the packet's time, records
 * lateness, then performs the message or bundle. Routes are stored without a lock, so registration
 * must not overlap with lookups.
 */
#include "block/OscIngress.h"

#include <cmath>
#include <cstring>

#include "lanes/AtomicPeak.h"
#include "layout/CorvLayout.h"
#include "block/BlockTiming.h"
#include "coreside/WorldAccess.h"
#include "log/EngineLog.h"
#include "synth/common/LogText.h"
#include "synth/common/QX_OSCUtil.h"
#include "synth/server/QX_Commands.h"
#include "QX_World.h"
#include "lanes/ReplyRing.h"
#include "block/OscWellFormed.h"

// While this is null, dispatch treats each packet as unrouted and dispatch_outlives_flush answers
// false.
std::atomic<OscIngress*> g_active_ingress{nullptr};

// What the transports' check lets through, the dispatcher runs whole: a
// bundle nested deeper than it walks would be dropped after the check passed.
static_assert(kMaxBundleDepth == static_cast<int>(kOscMaxNesting));

namespace osc_ingress_file {
namespace {

constexpr uint32_t kUnroutedLogLimit = 16;
// Turns 32.32 time units into seconds.
constexpr double kTwoPowMinus32 = 1.0 / 4294967296.0;
constexpr uint64_t kOneSecondFixed = uint64_t{1} << 32;

std::atomic<uint32_t> g_unrouted_logged{0};
std::atomic<uint32_t> g_late_count{0};
// Block time of the last lateness line; audio thread only.
int64_t g_last_late_log_block = 0;

// when - blockTime for times that compare as unsigned 32.32 values, saturated
// so that an ancient time (a bundle tagged 2, say) counts as very late
// instead of wrapping into the far future.
int64_t fixed_time_diff(int64_t when, int64_t blockTime) {
    const uint64_t w = static_cast<uint64_t>(when), b = static_cast<uint64_t>(blockTime);
    if (w >= b) {
        const uint64_t d = w - b;
        return d > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(d);
    }
    const uint64_t d = b - w;
    return d > uint64_t{INT64_MAX} ? INT64_MIN : -static_cast<int64_t>(d);
}

// Places the packet at its offset inside the block and keeps the lateness figures.
void place_in_block(World* world, const DrainCallCtx& ctx) {
    const int64_t diff = fixed_time_diff(ctx.when, ctx.blockTime);
    // The half rounds the position to the nearest sample and its remainder becomes the subsample
    // offset: a product of 10.25 gives x = 10.75, so offset 10 and subsample 0.75.
    const float x = static_cast<float>(
        static_cast<double>(static_cast<float>(diff)) * g_osc_to_samples + 0.5);
    const float fl = std::floor(x);
    const int32_t block = world->mBufLength;
    // Clamped before the conversion: a time from long ago is far outside int32.
    int32_t offset = 0;
    // In a block of 64, a floor of 64 or more gives offset 63, and zero or less gives 0, so late
    // packets run at the block's start.
    if (fl >= static_cast<float>(block > 0 ? block : 1))
        offset = block > 0 ? block - 1 : 0;
    else if (fl > 0.f)
        offset = static_cast<int32_t>(fl);
    world->mSampleOffset = offset;
    world->mSubsampleOffset = x - fl;

    PerformanceMetrics* m = CorvLayout_Metrics();
    if (!m) return;
    const double diffMs = static_cast<double>(diff) * kTwoPowMinus32 * 1000.0;
    const double blockMs =
        world->mSampleRate > 0.0 ? static_cast<double>(block) * 1000.0 / world->mSampleRate : 0.0;
    // Up to one block of delay is not counted as late. With 64 samples at 48000 Hz a block lasts
    // about 1.33 ms, so 1 ms behind passes and 2 ms behind counts.
    if (!(diffMs < -blockMs)) return;

    const double lateness = -diffMs;
    // Capped at 10000 before the conversion, since a saturated difference in milliseconds would
    // not fit int32. The log line below shows the uncapped figure.
    const int32_t lateMs = lateness > 10000.0 ? 10000 : static_cast<int32_t>(lateness);
    const uint32_t count = g_late_count.fetch_add(1, std::memory_order_relaxed) + 1;
    m->scheduler_lates.fetch_add(1, std::memory_order_relaxed);
    raise_to(m->scheduler_max_late_ms, lateMs);
    m->scheduler_last_late_ms.store(lateMs, std::memory_order_relaxed);
    m->scheduler_last_late_tick.store(m->process_count.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
    // Unsigned, so a block time that has stepped backwards wraps to a huge gap and the next late
    // packet is logged rather than held back.
    const uint64_t sinceLast =
        static_cast<uint64_t>(ctx.blockTime) - static_cast<uint64_t>(g_last_late_log_block);
    // Logs the first late packet, every hundredth, and one that comes at least a second after the
    // last line, which keeps a run of late packets from flooding the log.
    if (count == 1 || count % 100 == 0 || sinceLast >= kOneSecondFixed) {
        cv_log("LATE: %.1fms (count=%d)", lateness, static_cast<int>(count));
        g_last_late_log_block = ctx.blockTime;
    }
}

}  // namespace
}  // namespace osc_ingress_file

void OscIngress::setDefault(Handler h, void* ctx) { mDefault = Dest{h, ctx}; }

bool OscIngress::registerRoute(const char* prefix, Handler h, void* ctx, bool outlivesFlush) {
    if (mCount >= kMaxRoutes || !prefix) return false;
    // Reading one byte beyond the limit is enough to tell a prefix that is too long from one that
    // just fits.
    const size_t n = strnlen(prefix, kMaxPrefixLen + 1);
    if (n == 0 || n > kMaxPrefixLen) return false;
    Route& r = mRoutes[mCount];
    std::memset(r.prefix, 0, sizeof r.prefix);
    std::memcpy(r.prefix, prefix, n);
    r.len = n;
    r.dest = Dest{h, ctx};
    r.outlivesFlush = outlivesFlush;
    ++mCount;
    return true;
}

namespace osc_ingress_file {
namespace {

// The route of the longest prefix the message's address begins with.
const OscIngress::Route* longestRoute(const OscIngress::Route* routes, int count, const uint8_t* data, size_t addrLen) {
    const OscIngress::Route* chosen = nullptr;
    for (int i = 0; i < count; ++i) {
        const OscIngress::Route& r = routes[i];
        // Matches bytes, not whole address parts, so "/ab" also takes "/abc". Between "/a" and
        // "/a/b" the address "/a/b/c" goes to the longer; of two equal prefixes the one registered
        // first wins. The length test comes first so that memcmp stays inside the address.
        if (r.len <= addrLen && (!chosen || r.len > chosen->len) && std::memcmp(r.prefix, data, r.len) == 0)
            chosen = &r;
    }
    return chosen;
}

}  // namespace
}  // namespace osc_ingress_file

bool OscIngress::outlivesFlush(const uint8_t* data, size_t len) const {
    using namespace osc_ingress_file;
    // Bundles do not begin with '/', so they never outlive a flush, whatever messages they hold.
    if (!data || len < 4 || data[0] != '/') return false;
    const void* z = std::memchr(data, 0, len);
    if (!z) return false;
    const OscIngress::Route* r = longestRoute(mRoutes, mCount, data, static_cast<const uint8_t*>(z) - data);
    return r && r->outlivesFlush;
}

bool OscIngress::ingest(const uint8_t* data, size_t len, const DrainCallCtx* callCtx) const {
    if (!data || len < 4) return false;
    const Dest* chosen = nullptr;
    if (OSC_IsBundle(data, len)) {
        // A bundle has no address of its own, so it goes whole to the default without a look at
        // the messages inside.
        chosen = &mDefault;
    } else if (data[0] == '/') {
        // The address must end within the packet; without a NUL there is no length to match
        // against.
        const void* z = std::memchr(data, 0, len);
        if (!z) return false;
        const Route* r = osc_ingress_file::longestRoute(mRoutes, mCount, data, static_cast<const uint8_t*>(z) - data);
        chosen = r ? &r->dest : &mDefault;
    } else {
        return false;
    }
    // False means either that no handler is set or that the handler refused; dispatch logs both in
    // the same way.
    return chosen->h ? chosen->h(chosen->ctx, callCtx, data, len) : false;
}

void dispatch(const uint8_t* osc, size_t len, uint32_t token, int64_t when, int64_t blockTime) {
    using namespace osc_ingress_file;
    const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
    if (table && osc && len >= 4) {
        const DrainCallCtx ctx{token, when, blockTime};
        if (table->ingest(osc, len, &ctx)) return;
    }
    // The plain load keeps the counter from climbing for ever once the limit is reached. The
    // fetch_add then decides between callers that pass the load together, so at most 16 lines
    // appear.
    if (g_unrouted_logged.load(std::memory_order_relaxed) >= kUnroutedLogLimit) return;
    if (g_unrouted_logged.fetch_add(1, std::memory_order_relaxed) >= kUnroutedLogLimit) return;
    // The address is the client's: escaped, and cut to what a line shows.
    char shown[1024 + 1];
    log_escape(shown, sizeof shown, osc ? reinterpret_cast<const char*>(osc) : "", osc ? len : 0);
    cv_log("ERROR: no backend for OSC %s \u2014 dropped", shown);
}

bool dispatch_outlives_flush(const uint8_t* osc, size_t len) {
    const OscIngress* table = g_active_ingress.load(std::memory_order_acquire);
    return table && table->outlivesFlush(osc, len);
}

bool cv_synth_default_route(void*, const void* callCtx, const uint8_t* data, size_t len) {
    World* world = g_world;
    // Returning true marks the packet as taken, so dispatch does not report it as unrouted while
    // there is no world.
    if (!world) return true;
    const DrainCallCtx* ctx = static_cast<const DrainCallCtx*>(callCtx);
    ReplyAddress reply = cv_ring_reply_address(ctx ? ctx->sourceId : 0);
    // Times 0 and 1 mean at once: they leave the world's offsets as they are and never count as
    // late.
    if (ctx && static_cast<uint64_t>(ctx->when) > 1) osc_ingress_file::place_in_block(world, *ctx);
    // The sizes handed on below are signed 32-bit, so a longer packet is dropped here.
    if (!data || len == 0 || len > static_cast<size_t>(INT32_MAX)) return true;

    // The dispatcher reads the packet in place; it never writes through it.
    char* bytes = const_cast<char*>(reinterpret_cast<const char*>(data));
    // A bundle header is 16 bytes, 8 for "#bundle" with its NUL and 8 for the time tag, so
    // anything shorter cannot be run as a bundle.
    if (len > 15 && OSC_IsBundle(data, len)) {
        OSC_Packet packet;
        packet.mData = bytes;
        packet.mSize = static_cast<int32_t>(len);
        packet.mIsBundle = true;
        packet.mReplyAddr = reply;
        PerformOSCBundle(world, &packet);
    } else {
        PerformOSCMessage(world, static_cast<int>(len), bytes, &reply);
    }
    return true;
}

// Starting again from zero also makes the next late packet number 1, which is logged at once.
void cv_ingress_reset_lateness() { osc_ingress_file::g_late_count.store(0, std::memory_order_relaxed); }

uint32_t cv_ingress_late_count() { return osc_ingress_file::g_late_count.load(std::memory_order_relaxed); }
