// What every engine block does around the engine's tick, whichever driver
// runs it: the device callback (several blocks or a part of one per device
// buffer) and the headless driver (one block per period) call these steps
// in the same order, so a change to the block's clock protocol is made once.
//
// Every step runs on the render thread and keeps its rules: no heap, no
// lock that waits, no file descriptor. Lines go through the engine log.
#pragma once

#include <atomic>
#include <cstdint>

class CorvClock;
class RingReader;
class SampleLoader;

// A recording as the render thread sees it: the recording writer (with its
// file and I/O thread, engine/RecordWriter.h) is one, and the drivers and the
// block know it by this alone.
class RecordSink {
public:
    virtual int numChannels() const = 0;
    // channels holds at least numChannels() pointers, each to numSamples
    // floats or null (silence). The whole buffer or nothing; never waits.
    virtual bool write(const float* const* channels, int numSamples) = 0;

protected:
    // Not destroyed through this view: its owner holds the writer itself.
    ~RecordSink() = default;
};

// The recording hand-over: attach publishes a writer the next block picks
// up; detach takes it away and returns only once no block can still be
// using it, so the caller may destroy what it gets back.
class RecordTap {
public:
    // The most channels a writer is handed; the pointer table lives on the stack.
    static constexpr int kMaxChannels = 64;

    void attach(RecordSink* writer) { mWriter.store(writer, std::memory_order_seq_cst); }
    RecordSink* detach();
    bool attached() const { return mWriter.load(std::memory_order_seq_cst) != nullptr; }
    // Blocks currently between reading the writer and finishing with it.
    uint32_t users() const { return mUsers.load(std::memory_order_acquire); }

    // Render thread: hands `frames` frames to the attached writer, if any.
    // Channel c is channels[c] for c < numChannels (a null entry, or any
    // channel beyond, records silence).
    void write(const float* const* channels, int numChannels, int frames);

private:
    std::atomic<RecordSink*> mWriter{nullptr};
    std::atomic<uint32_t> mUsers{0};
};

class BlockProcedure {
public:
    // The engine's turn counter: advanced once at the end of every device
    // callback or headless block, whichever driver runs. Not owned.
    void setTurnCounter(std::atomic<uint32_t>* counter) { mTurnCounter = counter; }
    void setSampleLoader(SampleLoader* loader) { mSampleLoader = loader; }
    void setCorvClock(CorvClock* clock) { mCorvClock = clock; }
    // Rung at the end of a turn whose rings hold work for it.
    void setGateway(RingReader* gateway) { mGateway = gateway; }

    CorvClock* corvClock() const { return mCorvClock; }
    SampleLoader* sampleLoader() const { return mSampleLoader; }
    RingReader* gateway() const { return mGateway; }
    std::atomic<uint32_t>* turnCounter() const { return mTurnCounter; }

    // The start of a driver's turn: buffers the loader finished become
    // visible to the commands the coming blocks take.
    void installLoadedBuffers();
    // The render time of the block starting at `position`, with the sample
    // clock, Link and clock figures published for it; 0 without a clock.
    // wallAtBlock: the wall clock (NTP seconds) at the block's due time when
    // the driver knows it, else 0 (the time source reads the wall clock).
    double beginBlocks(double position, int sampleRate, int outputLatencyFrames, double wallAtBlock = 0.0);
    // One engine block: Link Audio inputs into the buses, the tick, then the
    // block and the auxiliary sinks out to Link Audio. `position` is where
    // the block starts; the engine's frame count moves past it.
    // publishChannels: how many of the world's outputs Link Audio gets (0, 1
    // or 2 and more). Returns the world's output, or null.
    const float* renderBlock(double renderTime, double position, int blockLen, int sampleRate, uint64_t hostMicros,
                             int publishChannels, int numOutputChannels, int numInputChannels);
    // The end of a driver's turn: the counter moves and the gateway is rung
    // when work waits for it (a wake costs the render thread a system call).
    void finish();

    RecordTap& recording() { return mRecording; }
    const RecordTap& recording() const { return mRecording; }

    // A line from the render thread: takes the render thread's own lock-free
    // ring to the gateway, which prints it; never a file descriptor.
    static void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    std::atomic<uint32_t>* mTurnCounter = nullptr;
    SampleLoader* mSampleLoader = nullptr;
    CorvClock* mCorvClock = nullptr;
    RingReader* mGateway = nullptr;
    RecordTap mRecording;
};
