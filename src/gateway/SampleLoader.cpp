/*
 * Reads sound files into memory on a thread of its own and hands the samples over for installation
 * in the world's buffer table. A load crosses two index queues: enqueue files a request, the
 * worker opens and reads the file and posts a success or a failure, and installPendingBuffers,
 * asked at every block, swaps the samples into the buffer and sends /done or /fail. Sample memory
 * belongs to the worker until its result is queued, then to whoever consumes that result. Each
 * request carries the generation current when it was queued; pauseLoading raises that number,
 * which turns everything queued before it stale. The queues take no lock, so each index must be
 * moved by one thread at a time.
 */
#include "gateway/SampleLoader.h"

#include <sndfile.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "layout/CorvLayout.h"
#include "lanes/ReplyRing.h"
#include "coreside/WorldAccess.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_BufferFree.h"
#include "synth/common/LogText.h"
#include "synth/server/QX_FileAccess.h"
#include "QX_SndBuf.h"
#include "synth/server/QX_SndFileOpen.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "lanes/CoreRings.h"

// The hook installed in gBufferSampleLoad is a plain function with no object argument, so
// native_sample_load finds its loader through this pointer.
std::atomic<SampleLoader*> g_sample_loader{nullptr};

namespace sample_loader_file {
namespace {

// The loader whose thread this is: only that thread may wait for room.
thread_local const SampleLoader* t_loader_of_thread = nullptr;

// Both queues use this step. Equal indices mean empty, so a queue counts as full when the head's
// next slot is the tail: one slot stays unused and at most kSlots - 1 entries wait.
inline int next_slot(int i) { return (i + 1) % SampleLoader::kSlots; }

// The result points into path and lives only as long as it does; a path without a slash is
// returned whole.
const char* file_name_part(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Writes an OSC string (NUL-terminated, padded to 4) at p; returns bytes written.
size_t put_osc_string(uint8_t* p, const char* s) {
    const size_t n = std::strlen(s);
    // Adding 4 before rounding down leaves room for at least one NUL: "/done" (5) takes 8 bytes,
    // ",si" (3) takes 4, and ",ssi" (4) takes 8, since a string that already fills its word needs
    // a further word for the terminator.
    const size_t padded = (n + 4) & ~size_t{3};
    std::memcpy(p, s, n);
    std::memset(p + n, 0, padded - n);
    return padded;
}

}  // namespace
}  // namespace sample_loader_file

SampleLoader::SampleLoader() = default;

SampleLoader::~SampleLoader() {
    // A failed exchange writes the pointer it found into its first argument, hence the copy. The
    // hook is cleared only when this loader is the registered one, so destroying an older loader
    // leaves a newer one in service.
    SampleLoader* self = this;
    if (g_sample_loader.compare_exchange_strong(self, nullptr)) gBufferSampleLoad = nullptr;
    stopThread(2000);
    // The worker has been joined by now, so nothing adds results any more; samples that were read
    // but never installed are still owned here and must be freed.
    int t = mCompTail.load(std::memory_order_acquire);
    const int h = mCompHead.load(std::memory_order_acquire);
    while (t != h) {
        if (mCompleted[t].data) zfree(mCompleted[t].data);
        mCompleted[t].data = nullptr;
        t = sample_loader_file::next_slot(t);
    }
    mCompTail.store(t, std::memory_order_release);
}

// The pointer is published before the hook, so a call through the new hook finds a loader.
void SampleLoader::initialise() {
    g_sample_loader.store(this, std::memory_order_release);
    gBufferSampleLoad = native_sample_load;
}

void SampleLoader::startThread() {
    if (mThread.joinable()) return;
    // Lowered again here because stopThread leaves it raised; without this a restarted thread
    // would return at once.
    mExit.store(false, std::memory_order_release);
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "SampleLoader");
        sample_loader_file::t_loader_of_thread = this;
        run();
    });
}

// timeoutMs bounds only the polling, not the call: the join follows in either case, so a long read
// holds the caller until it ends. False means that the worker was still busy at the deadline.
bool SampleLoader::stopThread(int timeoutMs) {
    if (!mThread.joinable()) return true;
    mExit.store(true, std::memory_order_release);
    // The exit flag alone does not wake a worker asleep on mWakeUp; the flag is set first so that
    // the woken worker sees it.
    mWakeUp.store(1, std::memory_order_release);
    mWakeUp.notify_all();
    // A read in progress cannot be cut short; the wait is reported when long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool inTime = true;
    while (mBusy.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > deadline) {
            inTime = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mThread.join();
    return inTime;
}

// False means the load was not taken on and no answer will come from here, so the caller has to
// deal with the command itself. Once true is returned, the answer comes from the loader.
bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                        const ReplyAddress* reply) {
    SampleLoader* loader = g_sample_loader.load(std::memory_order_acquire);
    if (!loader || !path) return false;
    // The loader answers through the reply ring, where a caller is its token.
    if (reply && reply->mReplyFunc != osc_reply_to_ring_buffer) return false;
    // Token 0 stands for a command without a caller; sendReply turns it into a broadcast.
    const uint32_t token =
        reply ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reply->mReplyData)) : 0;
    return loader->enqueue(world, bufnum, path, startFrame, numFrames, token);
}

bool SampleLoader::enqueue(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                           uint32_t callerToken) {
    if (!path) return false;
    // A cut path would name another file; the staged path reads the full one.
    const size_t len = strnlen(path, kPathBytes);
    if (len >= size_t(kPathBytes)) return false;
    // Only enqueue moves mHead, so a relaxed load is enough as long as calls do not overlap. The
    // acquire on mTail makes sure the worker has finished with a slot before it is filled again.
    const int head = mHead.load(std::memory_order_relaxed);
    if (sample_loader_file::next_slot(head) == mTail.load(std::memory_order_acquire)) return false;
    Request& r = mQueue[head];
    r.world = world;
    r.bufnum = bufnum;
    std::memcpy(r.path, path, len);
    r.path[len] = '\0';
    r.startFrame = startFrame;
    r.numFrames = numFrames;
    // Stamped now rather than when the worker gets to it, so a pause that falls in between makes
    // this request stale.
    r.generation = mGeneration.load(std::memory_order_acquire);
    r.callerToken = callerToken;
    // The release store hands the filled slot to the worker; every field must be written before
    // it.
    mHead.store(sample_loader_file::next_slot(head), std::memory_order_release);
    mWakeUp.store(1, std::memory_order_release);
    mWakeUp.notify_one();
    return true;
}

void SampleLoader::run() {
    while (!mExit.load(std::memory_order_acquire)) {
        mWakeUp.wait(0, std::memory_order_acquire);
        // Cleared before the queue is drained, not after: a request that arrives during the drain
        // sets the word again and the next wait returns at once. Clearing it afterwards could wipe
        // out that wake and leave the request lying.
        mWakeUp.store(0, std::memory_order_release);
        if (mExit.load(std::memory_order_acquire)) return;
        while (!mExit.load(std::memory_order_acquire) &&
               mTail.load(std::memory_order_relaxed) != mHead.load(std::memory_order_acquire))
            processOne();
    }
}

void SampleLoader::processOne() {
    const int tail = mTail.load(std::memory_order_relaxed);
    if (tail == mHead.load(std::memory_order_acquire)) return;
    mBusy.store(true, std::memory_order_seq_cst);
    // The request is passed by reference into its slot, so mTail moves on only afterwards;
    // releasing the slot earlier would let enqueue overwrite the path during the read. mBusy
    // covers the whole span, for stopThread and waitUntilIdle.
    processRequest(mQueue[tail]);
    mTail.store(sample_loader_file::next_slot(tail), std::memory_order_release);
    mBusy.store(false, std::memory_order_release);
}

// Every way out posts exactly one result through queueResult or queueFailure. Whatever was opened
// or allocated by then is released first, except the samples of a successful load, which go with
// the result.
void SampleLoader::processRequest(const Request& r) {
    if (r.generation != mGeneration.load(std::memory_order_seq_cst)) {
        queueFailure(r, "stale request");  // never answered: its world is gone
        return;
    }
    // Judged by the client it came from, before anything is opened.
    const ReplyAddress caller = cv_ring_reply_address(r.callerToken);
    std::string pathRefusal;
    const std::optional<QX_JudgedPath> path = QX_AllowPath(r.path, &caller, QX_FileUse::Read, &pathRefusal);
    if (!path) {
        debugLog("[SampleLoader] %s", LogShown(pathRefusal).c_str());
        queueFailure(r, "%s", pathRefusal.c_str());
        return;
    }
    SF_INFO info{};
    char cause[256];
    SNDFILE* f = QX_OpenSoundFileRead(*path, &info, cause, sizeof cause);
    if (!f) {
        debugLog("[SampleLoader] sf_open failed: %s \xE2\x80\x94 %s", LogShown(r.path).c_str(), LogShown(cause).c_str());
        queueFailure(r, "File '%s' could not be opened: %s", r.path, cause);
        return;
    }
    const int64_t fileFrames = info.frames;
    const int channels = info.channels;
    // The range is fitted to the file in 64 bits, so start + count cannot overflow. With 1000
    // frames in the file, start 900 and 200 asked, 1100 exceeds 1000 and count becomes 100. A
    // count of zero or less means up to the end, and a start past the end gives count 0.
    int64_t start = r.startFrame < 0 ? 0 : r.startFrame;
    if (start > fileFrames) start = fileFrames;
    int64_t count = r.numFrames;
    if (!(count > 0 && start + count <= fileFrames)) count = fileFrames - start;
    // The header alone decides: a file that claims more than any buffer may
    // hold is refused before a byte is allocated or read.
    char refusal[160];
    if (count > 0 && Buffer_ShapeRefused(channels, count, refusal, sizeof refusal)) {
        sf_close(f);
        debugLog("[SampleLoader] %s: %s", LogShown(r.path).c_str(), refusal);
        queueFailure(r, "%s", refusal);
        return;
    }
    const int64_t samples = int64_t(channels) * count;
    float* data = nullptr;
    // With no samples to hold, data stays null, so an empty range shares the failure branch below;
    // there samples tells it apart from a lack of memory and picks the text.
    if (samples > 0) data = static_cast<float*>(zalloc(static_cast<size_t>(samples), sizeof(float)));
    if (!data) {
        sf_close(f);
        debugLog("[SampleLoader] zalloc failed for %d samples", static_cast<int>(samples));
        if (samples > 0)
            Buffer_NoMemoryText(channels, count, refusal, sizeof refusal);
        else
            Buffer_ShapeRefused(channels, count, refusal, sizeof refusal);
        queueFailure(r, "%s", refusal);
        return;
    }
    sf_seek(f, start, SEEK_SET);
    const sf_count_t got = sf_readf_float(f, data, count);
    if (got <= 0) {
        zfree(data);
        debugLog("[SampleLoader] sf_readf_float returned %lld", static_cast<long long>(got));
        // The handle is closed only after sf_strerror has used it for the reason.
        queueFailure(r, "File '%s' could not be read: %s", r.path, sf_strerror(f));
        sf_close(f);
        return;
    }
    sf_close(f);
    debugLog("[SampleLoader] loaded %s - buf %d, [%lld frames, %d ch, %d Hz], path: %s",
             LogShown(sample_loader_file::file_name_part(r.path)).c_str(), r.bufnum, static_cast<long long>(got), channels,
             info.samplerate, LogShown(r.path).c_str());
    // The length passed on is got, not count: a read that ends early installs the frames that were
    // really read.
    CompletedLoad done{r.world, r.bufnum, data, static_cast<int>(got), channels, info.samplerate, true,
                       r.generation, r.callerToken};
    queueResult(done);
}

// The text is formatted into the result itself, cut to the size of reason, so the result stays
// valid after the caller's strings are gone.
void SampleLoader::queueFailure(const Request& r, const char* fmt, ...) {
    CompletedLoad failed{r.world, r.bufnum, nullptr, 0, 0, 0, false, r.generation, r.callerToken};
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(failed.reason, sizeof failed.reason, fmt, ap);
    va_end(ap);
    trim_line_end(failed.reason, std::strlen(failed.reason));
    queueResult(failed);
}

void SampleLoader::queueResult(const CompletedLoad& c) {
    const int head = mCompHead.load(std::memory_order_relaxed);
    // Every load is answered: a full queue only slows the loader down until
    // the next block has installed what waits. What ends the wait is a
    // result no one will take: the loader stopping, or its world gone (a
    // stale result is never answered).
    const bool onOwnThread = sample_loader_file::t_loader_of_thread == this;
    // Only the loader's own thread sleeps here; a call from any other thread drops the result at
    // once when the queue is full. A dropped result still owns its samples, so they are freed on
    // the way out.
    while (sample_loader_file::next_slot(head) == mCompTail.load(std::memory_order_acquire)) {
        const bool stale = c.generation != mGeneration.load(std::memory_order_acquire);
        if (!onOwnThread || stale || mExit.load(std::memory_order_acquire)) {
            if (c.data) zfree(c.data);
            if (!stale) debugLog("[SampleLoader] completed queue full, dropped buf %d", c.bufnum);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mCompleted[head] = c;
    // Publishes the copied result and gives its samples to the consumer; the worker must not touch
    // them after this.
    mCompHead.store(sample_loader_file::next_slot(head), std::memory_order_release);
}

// Consumer end of the result queue. While loading is paused nothing is taken, so results stay
// queued until resumeLoading.
void SampleLoader::installPendingBuffers() {
    if (mLoadingPaused.load(std::memory_order_acquire)) return;
    int t = mCompTail.load(std::memory_order_relaxed);
    // The head is read once, so results that arrive during the loop are left for the next call.
    const int h = mCompHead.load(std::memory_order_acquire);
    // Every block asks, and nearly always nothing waits: the worker's state
    // lies three pointers away, each a likely miss after the render's sleep.
    if (t == h) return;
    // The world's worker may be changing the buffer mirror; results wait.
    if (BackgroundStages_Busy(g_world)) return;
    const uint32_t gen = mGeneration.load(std::memory_order_acquire);
    while (t != h) {
        CompletedLoad& c = mCompleted[t];
        if (c.generation != gen) {
            // Its memory went with the host heap of the destroyed world.
            debugLog("[SampleLoader] discarded stale buf %d (gen %u != %u)", c.bufnum, c.generation, gen);
            c.data = nullptr;
        } else if (c.success) {
            bool installed = false;
            World* w = c.world;
            if (w && w == g_world) {
                const bool inTable = c.bufnum >= 0 && uint32_t(c.bufnum) < w->mNumSndBufs;
                // The old samples and open file are noted before buffer_set_data replaces the
                // entry, and let go only when it returns 0. On failure the entry keeps them and
                // the new samples are freed instead.
                float* old = inTable ? w->mSndBufsNonRealTimeMirror[c.bufnum].data : nullptr;
                // A file a read left open goes with the entry it belonged to.
                SNDFILE* openFile = inTable ? w->mSndBufsNonRealTimeMirror[c.bufnum].sndfile : nullptr;
                if (buffer_set_data(w, c.bufnum, c.data, c.numFrames, c.numChannels, c.sampleRate, false) == 0) {
                    if (old && old != c.data) BackgroundStages_Free(w, old);
                    if (openFile) sf_close(openFile);
                    installed = true;
                }
            }
            if (installed) {
                sendReply("/done", c.bufnum, c.callerToken);
            } else {
                zfree(c.data);
                sendReply("/fail", c.bufnum, c.callerToken, "Buffer could not be installed");
            }
            c.data = nullptr;
        } else {
            sendReply("/fail", c.bufnum, c.callerToken, c.reason);
        }
        t = sample_loader_file::next_slot(t);
        // The tail is published after each entry rather than once at the end, so a worker waiting
        // for room can go on as soon as one slot is free.
        mCompTail.store(t, std::memory_order_release);
    }
}

void SampleLoader::sendReply(const char* address, int bufnum, uint32_t callerToken, const char* reason) {
    uint8_t* base = get_shared_memory_base();
    ControlPointers* c = CorvLayout_Control();
    if (!base || !c) return;
    // Apart from the reason, a failure takes 36 bytes (8 for the address, 8 for the type tags, 16
    // for the command name, 4 for the number); the rest of the 64 covers the reason's padding.
    uint8_t msg[64 + kReasonBytes];
    size_t n = sample_loader_file::put_osc_string(msg, address);
    n += sample_loader_file::put_osc_string(msg + n, reason ? ",ssi" : ",si");
    n += sample_loader_file::put_osc_string(msg + n, "/b_allocRead");
    // A refusal reads as the staged "/b_allocRead" and every buffer command
    // answers: the reason, then the number.
    if (reason) n += sample_loader_file::put_osc_string(msg + n, reason);
    // OSC integers are big-endian, hence the swap.
    const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(bufnum));
    std::memcpy(msg + n, &be, 4);
    n += 4;
    // Like every other reply of the world: to its caller, or a broadcast
    // when the command had none.
    const Route route = callerToken ? Route::Reply : Route::Notify;
    ring_buffer_write(base + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head, &c->out_tail, &c->out_sequence,
                      route, callerToken, msg, static_cast<uint32_t>(n), &c->status_flags,
                      CorvLayout_Metrics());
}

// Raising the generation disowns every request and result made so far, and also ends a worker's
// wait for room with such a result. Requests queued after this call carry the new number: they are
// still read, but their results are held until resumeLoading.
void SampleLoader::pauseLoading() {
    mGeneration.fetch_add(1, std::memory_order_seq_cst);
    mLoadingPaused.store(true, std::memory_order_release);
}

void SampleLoader::resumeLoading() { mLoadingPaused.store(false, std::memory_order_release); }

// Watches the request in hand, not the queue: true means that mBusy was seen down before the
// deadline passed.
bool SampleLoader::waitUntilIdle(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (mBusy.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SampleLoader::debugLog(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, so a cut line is clamped: 2000
    // becomes 1023, the characters actually in buf without the NUL.
    const uint32_t len = static_cast<uint32_t>(n < int(sizeof buf) ? n : int(sizeof buf) - 1);
    if (mDebugSink) {
        mDebugSink(buf, len);
    } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(len), buf);
    }
}
