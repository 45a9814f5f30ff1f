// Engine-core log channel.
//
// Lines of the engine core must never reach a terminal from the audio
// thread, so each one travels as a "/corvantine/debug" broadcast through the
// rings and the gateway prints it.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// True while a block runs on the calling thread; the block processor sets
// and clears it. Lines logged inside a block take the lock-free outbound
// ring, in order with that block's replies.
inline thread_local bool t_in_audio_block = false;

// Set once the gateway thread drains the non-real-time egress ring, cleared
// at shutdown. Until then every line goes to the outbound reply ring.
extern std::atomic<bool> g_nrt_egress_drained;

// The address of every log line on the wire.
inline constexpr char kDebugAddress[] = "/corvantine/debug";
static_assert(sizeof(kDebugAddress) - 1 == 17);

inline constexpr uint32_t kDebugTextMax = 960;
// The address, its padding and the tags ",s": where the text starts.
inline constexpr uint32_t kDebugHeader = 24;
inline constexpr uint32_t kDebugMessageMax = kDebugHeader + ((kDebugTextMax + 1 + 3) & ~3u);

// Builds the message of one line into `out`, which has room for
// kDebugMessageMax bytes, and returns its size. It carries the line up to
// its first NUL, where the OSC string would end anyway (bytes after it would
// make a malformed message), and at most kDebugTextMax bytes; `textLen`
// gets the length it carries. Every producer of log lines builds here.
uint32_t cv_debug_message(const char* text, size_t len, uint8_t* out, uint32_t* textLen);
// Whether `osc` is addressed exactly "/corvantine/debug" (a longer address
// that starts the same is not); then its text is at `*text`, up to the
// first NUL or the end of the packet.
bool cv_debug_text(const uint8_t* osc, uint32_t len, const char** text, uint32_t* textLen);

// Formats and sends one line. Returns the untruncated formatted length, or 0
// (nothing sent) while the layout is not initialised.
int cv_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int cv_log_va(const char* fmt, va_list args);
// Sends already formatted text; returns len, or 0 when nothing was sent.
int cv_log_raw(const char* msg, size_t len);

// Sends the summaries of repeated lines whose second has passed; the gateway
// calls it every pass, so a burst's summary follows the burst promptly.
void cv_log_flush();
// Forgets every line the brake has seen, without summaries: an engine that
// comes up starts with a clear log.
void cv_log_reset_brake();

// The log's brake. A line repeated within a second of its first appearance
// is counted instead of written. Distinct lines are braked by their kind
// too, the text before the first number or quote (what varies with the
// input), at most kKindMax bytes: at most kKindLines of one kind, and
// kTotalLines in all, are written in a second. Every line written is written
// as it came; what is held back is counted, exactly, into summaries, and the
// summaries themselves are braked: at most kSummaryLines a second, a lone
// one in its own words, several folded into one line that names the kinds
// with the most held back and gives the total. So a flood of varied input
// writes a few lines a second however it varies. Holds no allocation and
// takes no lock: callers serialise it.
// What passes while another thread holds the brake: a few lines a second
// as they came (a rare line of the audio thread must not wait or vanish),
// the rest only counted, to be handed to the brake by whoever takes it
// next. Lock-free: any thread, the audio thread included.
class BusyBrake {
public:
    static constexpr uint32_t kLines = 5;
    // Whether a line that found the brake busy is written; counts it if not.
    bool pass(int64_t nowNs);
    // The lines counted since the last call.
    uint32_t takeHeld() { return mHeld.exchange(0, std::memory_order_acq_rel); }

private:
    std::atomic<uint32_t> mWindow{0};  // the second (high bits) and lines passed in it (low 8)
    std::atomic<uint32_t> mHeld{0};
};

class LogBrake {
public:
    static constexpr uint32_t kSlots = 32;
    static constexpr uint32_t kKindSlots = 64;
    static constexpr uint32_t kKindMax = 20;
    static constexpr uint32_t kKindLines = 5;
    static constexpr uint32_t kTotalLines = 20;
    static constexpr uint32_t kSummaryLines = 2;
    static constexpr uint32_t kFoldNamed = 4;  // kinds a folded summary names
    static constexpr int64_t kWindowNs = 1000000000;
    // Longest summary: its text, the count and the repeated line.
    static constexpr uint32_t kSummaryMax = kDebugTextMax + 64;

    using EmitFn = void (*)(void* ctx, const char* text, size_t len);

    // Whether the line is to be written now. Summaries that are due (the
    // second of a repeated line or a kind has passed, or its slot is
    // needed) go to emit first, as the summary budget allows.
    bool admit(const char* text, size_t len, int64_t nowNs, EmitFn emit, void* ctx);
    // Emits the summaries that are due, as the summary budget allows, and
    // frees their slots.
    void flush(int64_t nowNs, EmitFn emit, void* ctx);
    bool pending() const { return mPending != 0 || mFoldTotal != 0; }
    // Counts lines held back without their text (they met the brake busy)
    // into the summary of the second that starts now.
    void countHeld(uint32_t lines, int64_t nowNs);
    void reset() { *this = LogBrake(); }

private:
    struct Slot {
        bool used = false;
        uint64_t hash = 0;
        uint32_t len = 0;
        int64_t since = 0;       // when the line was last written
        uint32_t repeats = 0;    // held back since then
        char text[kDebugTextMax];
    };
    // Distinct lines of one kind in the second since the first of them.
    struct Kind {
        bool used = false;
        uint64_t hash = 0;
        uint32_t len = 0;
        int64_t since = 0;
        uint32_t written = 0;
        uint32_t held = 0;
        char text[kKindMax];
    };
    // Held-back lines of one kind waiting for the next summary.
    struct Folded {
        uint32_t len = 0;
        uint32_t held = 0;
        char text[kKindMax];
    };
    static constexpr uint32_t kFoldKinds = kSlots + kKindSlots;

    // Whether a line that is news may be written under its kind's budget
    // and the total one; counts it into its kind's summary if not.
    bool kindAdmits(const char* text, size_t len, int64_t nowNs);
    // Whether the summary budget of the second has room for one more line.
    bool summaryRoom(int64_t nowNs);
    // Moves held-back lines into the next summary.
    void fold(const char* kind, size_t klen, uint32_t held);
    void fold(Slot& s);
    void fold(Kind& k);
    void emitFold(EmitFn emit, void* ctx);

    Slot mSlots[kSlots];
    Kind mKinds[kKindSlots];
    uint32_t mPending = 0;  // slots and kinds with lines held back
    int64_t mTotalSince = 0;
    uint32_t mTotalWritten = 0;
    uint32_t mUnkinded = 0;  // held while every kind slot was taken
    int64_t mUnkindedSince = 0;
    Folded mFold[kFoldKinds];
    uint32_t mFoldKinds = 0;
    uint32_t mFoldTotal = 0;   // every line the next summary counts
    uint32_t mFoldOthers = 0;  // of those, lines without a kind of their own
    int64_t mSummarySince = 0;
    uint32_t mSummaryLines = 0;
};
