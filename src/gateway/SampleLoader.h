// Background reading of sound files into buffers for "/b_allocRead": the
// audio thread queues a request, this thread reads the file into host-heap
// memory, and a later block installs the result and answers it. Results
// from before a world rebuild carry an older generation and are discarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

struct ReplyAddress;
struct World;

class SampleLoader {
public:
    // The queues' length sets how much the loader reads ahead of the blocks
    // that install its results; a full completed queue makes it wait.
    static constexpr int kSlots = 64;
    static constexpr int kPathBytes = 512;
    static constexpr int kReasonBytes = 768;

    struct Request {
        World* world = nullptr;
        int bufnum = 0;
        char path[kPathBytes] = {};
        int startFrame = 0;
        int numFrames = 0;
        uint32_t generation = 0;
        // Caller of the command; its answer goes to it (0: a broadcast).
        uint32_t callerToken = 0;
    };

    struct CompletedLoad {
        World* world = nullptr;
        int bufnum = 0;
        float* data = nullptr;
        int numFrames = 0;
        int numChannels = 0;
        int sampleRate = 0;
        bool success = false;
        uint32_t generation = 0;
        uint32_t callerToken = 0;
        // Why a failed load failed; the "/fail" carries it after the number.
        char reason[kReasonBytes] = {};
    };

    SampleLoader();
    virtual ~SampleLoader();
    SampleLoader(const SampleLoader&) = delete;
    SampleLoader& operator=(const SampleLoader&) = delete;

    void setDebugSink(std::function<void(const char* text, uint32_t len)> sink) { mDebugSink = std::move(sink); }
    // Makes this instance the process-wide loader.
    void initialise();

    void startThread();
    bool stopThread(int timeoutMs);

    // Audio thread: queues a request; false when the ring is full or the
    // path does not fit (the caller then loads it itself).
    bool enqueue(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                 uint32_t callerToken = 0);
    // Audio thread, at the start of every engine callback or headless block.
    void installPendingBuffers();

    void pauseLoading();
    void resumeLoading();
    // True once no request is being processed (or timeoutMs passed first);
    // lets a cold switch destroy the host heap with no load still writing into it.
    bool waitUntilIdle(int timeoutMs);

    uint32_t generation() const { return mGeneration.load(std::memory_order_acquire); }
    // Reads one request now on the calling thread (tests and single-threaded use).
    void processOne();

protected:
    virtual void run();

private:
    void processRequest(const Request& r);
    void queueResult(const CompletedLoad& c);
    void queueFailure(const Request& r, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void sendReply(const char* address, int bufnum, uint32_t callerToken, const char* reason = nullptr);
    void debugLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    std::function<void(const char*, uint32_t)> mDebugSink;
    Request mQueue[kSlots];
    std::atomic<int> mHead{0};
    std::atomic<int> mTail{0};
    CompletedLoad mCompleted[kSlots];
    std::atomic<int> mCompHead{0};
    std::atomic<int> mCompTail{0};
    std::atomic<uint32_t> mWakeUp{0};
    std::atomic<bool> mLoadingPaused{false};
    std::atomic<uint32_t> mGeneration{0};
    std::atomic<bool> mExit{false};
    std::atomic<bool> mBusy{false};
    std::thread mThread;
};

// The process-wide loader set by initialise; null when there is none.
extern std::atomic<SampleLoader*> g_sample_loader;

// "/b_allocRead" on the audio thread: false when no loader is registered, the
// path is null or does not fit, the request ring is full, or the caller is
// not one the engine answers through its reply ring (the staged command then
// answers it instead). The answer goes to the caller of `reply`.
bool native_sample_load(World* world, int bufnum, const char* path, int startFrame, int numFrames,
                        const ReplyAddress* reply);
