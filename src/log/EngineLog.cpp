/*
 * Builds, throttles and sends the engine's log lines. A formatted or raw line passes a
 * process-wide brake taken by try-lock, and what the brake admits is packed into one OSC message
 * and written to one of two rings. A thread that finds the brake taken falls back on a small
 * lock-free counter, whose held lines the next holder takes over. Held lines gather in slots by
 * exact text and in kinds by leading text, then go out as summaries once their second is over.
 * Summaries are sent from inside the brake, the admitted line itself only after it is released.
 */
#include "log/EngineLog.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"

std::atomic<bool> g_nrt_egress_drained{false};

uint32_t cv_debug_message(const char* text, size_t len, uint8_t* out, uint32_t* textLen) {
    size_t n = len < kDebugTextMax ? len : kDebugTextMax;
    // The length is tested before the pointer is searched, so a null text with any length becomes
    // an empty line.
    if (n && text) {
        if (const void* z = std::memchr(text, 0, n)) n = static_cast<const char*>(z) - text;
    } else {
        n = 0;
    }
    std::memset(out, 0, kDebugHeader);
    // The copy takes the address with its NUL, 18 bytes; the zeroed header supplies the padding up
    // to the tags at 20 and the two NULs after them.
    std::memcpy(out, kDebugAddress, sizeof kDebugAddress);
    out[20] = ',';
    out[21] = 's';
    if (n) std::memcpy(out + kDebugHeader, text, n);
    // OSC strings end in at least one NUL and fill a multiple of four. Three bytes of text take 4,
    // four take 8, and the longest, 960, takes 964, which with the header is exactly
    // kDebugMessageMax.
    const uint32_t total = kDebugHeader + ((static_cast<uint32_t>(n) + 1 + 3) & ~3u);
    std::memset(out + kDebugHeader + n, 0, total - kDebugHeader - n);
    *textLen = static_cast<uint32_t>(n);
    return total;
}

// The comparison includes the address's NUL, which is what rejects a longer address. The text is
// not copied: it points into the packet and may lack a terminator, so it has to be used with its
// length.
bool cv_debug_text(const uint8_t* osc, uint32_t len, const char** text, uint32_t* textLen) {
    if (osc == nullptr || len < kDebugHeader || std::memcmp(osc, kDebugAddress, sizeof kDebugAddress) != 0)
        return false;
    const char* t = reinterpret_cast<const char*>(osc + kDebugHeader);
    const void* nul = std::memchr(t, 0, len - kDebugHeader);
    *text = t;
    *textLen = nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - t) : len - kDebugHeader;
    return true;
}

namespace engine_log_file {
namespace {

// Returns -1 only when there is no layout to write to. The message is built on the stack, so a
// call from an audio block allocates nothing here.
int send_line(const char* text, size_t len) {
    ControlPointers* c = CorvLayout_Control();
    uint8_t* base = get_shared_memory_base();
    if (!c || !base) return -1;
    uint8_t msg[kDebugMessageMax];
    uint32_t n = 0;
    const uint32_t size = cv_debug_message(text, len, msg, &n);
    if (t_in_audio_block || !g_nrt_egress_drained.load(std::memory_order_acquire)) {
        // No metrics: a full ring marks the status word but is not a drop.
        ring_buffer_write(base + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head, &c->out_tail,
                          &c->out_sequence, Route::Notify, 0, msg, size, &c->status_flags,
                          nullptr);
    } else {
        cv_egress_nrt_write(Route::Notify, 0, msg, size);
    }
    if (PerformanceMetrics* m = CorvLayout_Metrics()) {
        m->debug_messages_received.fetch_add(1, std::memory_order_relaxed);
        m->debug_bytes_received.fetch_add(n, std::memory_order_relaxed);
    }
    return 0;
}

// 64-bit FNV-1a. A hash only rules out entries quickly; those who look one up also compare length
// and bytes, so a collision cannot merge two different lines.
uint64_t fnv1a(const char* p, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// The monotonic clock keeps the one-second windows intact when the wall clock is set.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The process's brake. Any thread may log, the audio thread included, so it
// is taken with a try-lock. A holder can be preempted (on a loaded machine
// for many milliseconds), so lines that find it busy are braked too.
LogBrake g_brake;
// Guards g_brake. Taking it with acquire and clearing it with release lets each holder see the
// state the last one left.
std::atomic_flag g_brake_busy = ATOMIC_FLAG_INIT;
BusyBrake g_busy;

void emitSummary(void*, const char* text, size_t len) { (void)send_line(text, len); }

// Sends the line unless the brake holds it back; -1 without a layout.
int braked_line(const char* text, size_t len) {
    const int64_t now = monotonicNs();
    if (g_brake_busy.test_and_set(std::memory_order_acquire))
        return g_busy.pass(now) ? send_line(text, len) : 0;
    // Lines counted while the brake was busy are handed over before this one is judged, so their
    // second starts now at the latest.
    g_brake.countHeld(g_busy.takeHeld(), now);
    const bool write = g_brake.admit(text, len, now, emitSummary, nullptr);
    // Released before the line is sent, so that other threads do not find the brake busy for the
    // length of a ring write.
    g_brake_busy.clear(std::memory_order_release);
    return write ? send_line(text, len) : 0;
}

}  // namespace
}  // namespace engine_log_file

namespace engine_log_file {
namespace {

// The bytes of a line before what varies with the input: a number, a
// quote, the end of the line, or the end of the kind's room. A bracket
// does not end it: many lines begin with their subsystem's tag in brackets.
size_t kindLength(const char* text, size_t len) {
    // A line that begins with a digit or a quote gets length 0, so all such lines share one empty
    // kind.
    size_t n = 0;
    const size_t most = std::min<size_t>(len, LogBrake::kKindMax);
    for (; n < most; ++n) {
        const char c = text[n];
        if ((c >= '0' && c <= '9') || c == '"' || c == '\'' || c == '\n') break;
    }
    return n;
}

constexpr char kEllipsis[] = "\xE2\x80\xA6";

// snprintf returns the length it wanted, which can exceed the buffer, so it is capped at what was
// really stored. An error or an empty result emits nothing.
void emitText(LogBrake::EmitFn emit, void* ctx, const char* line, int n, size_t room) {
    if (n > 0) emit(ctx, line, std::min<size_t>(size_t(n), room - 1));
}

}  // namespace
}  // namespace engine_log_file

// Opens a new window when the old one has run out, but does not spend from it: whoever emits a
// summary raises mSummaryLines.
bool LogBrake::summaryRoom(int64_t nowNs) {
    if (nowNs - mSummarySince >= kWindowNs) {
        mSummarySince = nowNs;
        mSummaryLines = 0;
    }
    return mSummaryLines < kSummaryLines;
}

// Keeps mFoldTotal equal to the held counts of all folded kinds plus mFoldOthers; emitFold relies
// on this for its remainder. Entries of the same kind merge, so several repeated lines that begin
// alike become one.
void LogBrake::fold(const char* kind, size_t klen, uint32_t held) {
    if (held == 0) return;
    mFoldTotal += held;
    for (uint32_t i = 0; i < mFoldKinds; ++i) {
        Folded& f = mFold[i];
        if (f.len == klen && std::memcmp(f.text, kind, klen) == 0) {
            f.held += held;
            return;
        }
    }
    if (mFoldKinds == kFoldKinds) {
        mFoldOthers += held;
        return;
    }
    Folded& f = mFold[mFoldKinds++];
    f.len = static_cast<uint32_t>(klen);
    f.held = held;
    std::memcpy(f.text, kind, klen);
}

// A slot is folded under the kind of its line, not its full text. mPending counts the slot once
// however many repeats it has, hence the single decrement.
void LogBrake::fold(Slot& s) {
    if (s.repeats > 0) {
        fold(s.text, engine_log_file::kindLength(s.text, s.len), s.repeats);
        --mPending;
    }
    s.used = false;
    s.repeats = 0;
}

void LogBrake::fold(Kind& k) {
    if (k.held > 0) {
        fold(k.text, k.len, k.held);
        --mPending;
    }
    k.used = false;
    k.held = 0;
}

// Callers check summaryRoom first. With kinds a and b holding 7 and 3 lines and 2 without a kind,
// the text reads "12 more lines in the last second: 7 beginning "a", 3 beginning "b", 2 others".
void LogBrake::emitFold(EmitFn emit, void* ctx) {
    char line[kSummaryMax];
    int n = 0;
    if (mFoldKinds == 0) {
        n = std::snprintf(line, sizeof line, "%s %u more lines in the last second", engine_log_file::kEllipsis, mFoldTotal);
    } else if (mFoldKinds == 1 && mFoldOthers == 0) {
        n = std::snprintf(line, sizeof line, "%s %u more lines in the last second beginning \"%.*s\"", engine_log_file::kEllipsis,
                          mFoldTotal, int(mFold[0].len), mFold[0].text);
    } else {
        // The kinds with the most held back, in that order (the earlier
        // folded first among equals), then what the others add up to.
        uint32_t order[kFoldKinds];
        for (uint32_t i = 0; i < mFoldKinds; ++i) order[i] = i;
        const uint32_t named = std::min(mFoldKinds, kFoldNamed);
        std::partial_sort(order, order + named, order + mFoldKinds, [this](uint32_t a, uint32_t b) {
            return mFold[a].held != mFold[b].held ? mFold[a].held > mFold[b].held : a < b;
        });
        n = std::snprintf(line, sizeof line, "%s %u more lines in the last second:", engine_log_file::kEllipsis, mFoldTotal);
        // Starts from the total and loses each named kind, so what remains covers both the kinds
        // past the first four and the lines that never had one.
        uint32_t rest = mFoldTotal;
        // n can run past the buffer once the text is cut; stopping there keeps the unsigned room
        // left from wrapping around.
        for (uint32_t i = 0; i < named && n > 0 && size_t(n) < sizeof line; ++i) {
            const Folded& f = mFold[order[i]];
            rest -= f.held;
            n += std::snprintf(line + n, sizeof line - size_t(n), "%s %u beginning \"%.*s\"", i ? "," : "", f.held,
                               int(f.len), f.text);
        }
        if (rest > 0 && n > 0 && size_t(n) < sizeof line)
            n += std::snprintf(line + n, sizeof line - size_t(n), ", %u others", rest);
    }
    engine_log_file::emitText(emit, ctx, line, n, sizeof line);
    ++mSummaryLines;
    mFoldKinds = 0;
    mFoldTotal = 0;
    mFoldOthers = 0;
}

// First counts what is due and frees expired entries that held nothing, which needs no budget.
// Then a single due entry is written in its own words, and anything more is folded into one line.
void LogBrake::flush(int64_t nowNs, EmitFn emit, void* ctx) {
    const auto over = [&](int64_t since) { return nowNs - since >= kWindowNs; };
    const bool unkindedDue = mUnkinded > 0 && over(mUnkindedSince);
    Slot* loneSlot = nullptr;
    Kind* loneKind = nullptr;
    uint32_t due = unkindedDue ? 1 : 0;
    for (Slot& s : mSlots) {
        if (!s.used || !over(s.since)) continue;
        if (s.repeats == 0) {
            s.used = false;  // its second is over with nothing held back
        } else {
            ++due;
            loneSlot = &s;
        }
    }
    for (Kind& k : mKinds) {
        if (!k.used || !over(k.since)) continue;
        if (k.held == 0) {
            k.used = false;
        } else {
            ++due;
            loneKind = &k;
        }
    }
    // Without room in the budget what is due waits, still counting, for
    // the next second.
    if ((due == 0 && mFoldTotal == 0) || !summaryRoom(nowNs)) return;
    // Counts left from an earlier fold must go into the same summary, and lines without a kind
    // have no text to quote, so either one rules out the lone form.
    if (due == 1 && mFoldTotal == 0 && !unkindedDue) {
        // A lone summary says it in its own words.
        char line[kSummaryMax];
        int n = 0;
        if (loneSlot) {
            n = std::snprintf(line, sizeof line, "%s %u more in the last second: %.*s", engine_log_file::kEllipsis,
                              loneSlot->repeats, int(loneSlot->len), loneSlot->text);
            loneSlot->used = false;
            loneSlot->repeats = 0;
        } else {
            n = std::snprintf(line, sizeof line, "%s %u more lines in the last second beginning \"%.*s\"",
                              engine_log_file::kEllipsis, loneKind->held, int(loneKind->len), loneKind->text);
            loneKind->used = false;
            loneKind->held = 0;
        }
        --mPending;
        engine_log_file::emitText(emit, ctx, line, n, sizeof line);
        ++mSummaryLines;
        return;
    }
    // The first pass freed the expired slots without repeats, so those found here all have lines
    // to fold.
    for (Slot& s : mSlots) {
        if (s.used && over(s.since)) fold(s);
    }
    for (Kind& k : mKinds) {
        if (k.used && over(k.since)) fold(k);
    }
    if (unkindedDue) {
        mFoldTotal += mUnkinded;
        mFoldOthers += mUnkinded;
        mUnkinded = 0;
        --mPending;
    }
    emitFold(emit, ctx);
}

// The second runs from the first line counted; later ones add to the count without pushing the
// summary back. The whole group is one entry in mPending.
void LogBrake::countHeld(uint32_t lines, int64_t nowNs) {
    if (lines == 0) return;
    if (mUnkinded == 0) {
        ++mPending;
        mUnkindedSince = nowNs;
    }
    mUnkinded += lines;
}

// Packing the second and the count in one word lets a single compare-exchange change both. In a
// new second the word becomes second|1; at second|4 one more line passes, and at second|5 lines
// are only counted. A failed exchange reloads the word and the decision is made again.
bool BusyBrake::pass(int64_t nowNs) {
    // The second, modulo 2^24, in the high bits: only equality matters.
    const uint32_t second = uint32_t(nowNs / LogBrake::kWindowNs) << 8;
    uint32_t seen = mWindow.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t next = second | 1;
        if ((seen & ~0xffu) == second) {
            if ((seen & 0xffu) >= kLines) {
                mHeld.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            next = seen + 1;
        }
        if (mWindow.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return true;
    }
}

// Called only for lines that match no slot. A kind's budget comes back when flush frees its entry,
// so a kind whose summary still waits for room keeps holding lines back.
bool LogBrake::kindAdmits(const char* text, size_t len, int64_t nowNs) {
    if (nowNs - mTotalSince >= kWindowNs) {
        mTotalSince = nowNs;
        mTotalWritten = 0;
    }
    const size_t klen = engine_log_file::kindLength(text, len);
    const uint64_t h = engine_log_file::fnv1a(text, klen);
    Kind* kind = nullptr;
    Kind* freeKind = nullptr;
    for (Kind& k : mKinds) {
        // The search goes on past a free entry, because the matching kind may sit behind it.
        if (!k.used) {
            if (!freeKind) freeKind = &k;
        } else if (k.hash == h && k.len == klen && std::memcmp(k.text, text, klen) == 0) {
            kind = &k;
            break;
        }
    }
    // A new kind takes its entry even when the total is spent. If four kinds have written five
    // lines each, the first line of a fifth is held, but under its own name.
    if (!kind && freeKind) {
        kind = freeKind;
        kind->used = true;
        kind->hash = h;
        kind->len = static_cast<uint32_t>(klen);
        kind->since = nowNs;
        kind->written = 0;
        kind->held = 0;
        std::memcpy(kind->text, text, klen);
    }
    if (kind && kind->written < kKindLines && mTotalWritten < kTotalLines) {
        ++kind->written;
        ++mTotalWritten;
        return true;
    }
    if (kind) {
        if (kind->held++ == 0) ++mPending;
    } else {
        if (mUnkinded++ == 0) {
            ++mPending;
            mUnkindedSince = nowNs;
        }
    }
    return false;
}

// Flushing comes first so that a line whose second has passed finds its slot freed and is written
// again, after any summary there is room for.
bool LogBrake::admit(const char* text, size_t len, int64_t nowNs, EmitFn emit, void* ctx) {
    if (len > kDebugTextMax) len = kDebugTextMax;  // what is sent of it
    flush(nowNs, emit, ctx);
    const uint64_t h = engine_log_file::fnv1a(text, len);
    Slot* freeSlot = nullptr;
    Slot* oldest = nullptr;
    for (Slot& s : mSlots) {
        if (!s.used) {
            if (!freeSlot) freeSlot = &s;
            continue;
        }
        if (s.hash == h && s.len == len && std::memcmp(s.text, text, len) == 0) {
            // Repeats are settled here and cost nothing from the kind or total budgets.
            if (s.repeats++ == 0) ++mPending;
            return false;
        }
        if (!oldest || s.since < oldest->since) oldest = &s;
    }
    // Asked before a slot is claimed: a line held back by its kind takes no slot, and its next
    // copy is judged by kind again.
    if (!kindAdmits(text, len, nowNs)) return false;
    Slot* s = freeSlot;
    if (!s) {
        // The oldest line gives up its slot; what it held back is summed
        // into the next summary.
        fold(*oldest);
        // Without room the folded count stays in mFoldTotal, which keeps pending() true until a
        // later flush can emit it.
        if (mFoldTotal > 0 && summaryRoom(nowNs)) emitFold(emit, ctx);
        s = oldest;
    }
    s->used = true;
    s->hash = h;
    s->len = static_cast<uint32_t>(len);
    s->since = nowNs;
    s->repeats = 0;
    std::memcpy(s->text, text, len);
    return true;
}

namespace engine_log_file {
namespace {

// When the gateway last looked for due summaries, in milliseconds (modulo
// 2^32: only differences matter). It passes many times a second and
// summaries count whole seconds, so it looks at most every kFlushEveryMs:
// taking the brake on every pass made the lines of other threads find it
// busy far more often than they need to.
constexpr uint32_t kFlushEveryMs = 50;
std::atomic<uint32_t> g_last_flush_ms{0};

}  // namespace
}  // namespace engine_log_file

void cv_log_flush() {
    if (!CorvLayout_IsInitialized()) return;
    const int64_t now = engine_log_file::monotonicNs();
    const uint32_t nowMs = uint32_t(now / 1000000);
    // The unsigned difference survives the wrap: from 4294967290 to 10 it gives 16, still under
    // 50.
    if (nowMs - engine_log_file::g_last_flush_ms.load(std::memory_order_relaxed) < engine_log_file::kFlushEveryMs) return;
    // A busy brake leaves the time unrecorded, so the next pass tries again at once.
    if (engine_log_file::g_brake_busy.test_and_set(std::memory_order_acquire)) return;
    engine_log_file::g_last_flush_ms.store(nowMs, std::memory_order_relaxed);
    engine_log_file::g_brake.countHeld(engine_log_file::g_busy.takeHeld(), now);
    // With nothing pending, expired slots can stay as they are, since admit flushes before it
    // looks at them.
    if (engine_log_file::g_brake.pending()) engine_log_file::g_brake.flush(now, engine_log_file::emitSummary, nullptr);
    engine_log_file::g_brake_busy.clear(std::memory_order_release);
}

// Waits for the holder, unlike the logging calls, because the reset must not be skipped. Lines
// counted while the brake was busy are dropped too, or they would show up in the first summary.
void cv_log_reset_brake() {
    while (engine_log_file::g_brake_busy.test_and_set(std::memory_order_acquire)) {
    }
    engine_log_file::g_brake.reset();
    (void)engine_log_file::g_busy.takeHeld();
    engine_log_file::g_brake_busy.clear(std::memory_order_release);
}

// A line the brake holds back still returns its formatted length; only a missing layout turns the
// result into 0. A formatting error is passed on as its negative value.
int cv_log_va(const char* fmt, va_list args) {
    if (!CorvLayout_IsInitialized() || !fmt) return 0;
    char buf[1024];
    const int r = std::vsnprintf(buf, sizeof buf, fmt, args);
    if (r < 0) return r;
    return engine_log_file::braked_line(buf, std::strlen(buf)) < 0 ? 0 : r;
}

int cv_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = cv_log_va(fmt, ap);
    va_end(ap);
    return r;
}

// The text needs no terminator. The result is capped at INT32_MAX to fit an int, and a held-back
// line reports its length like a written one.
int cv_log_raw(const char* msg, size_t len) {
    if (!CorvLayout_IsInitialized() || !msg || len == 0) return 0;
    if (engine_log_file::braked_line(msg, len) < 0) return 0;
    return len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(len);
}
