// Recording the engine output to a sound file without touching the disk on
// the audio thread: write() interleaves into a lock-free frame FIFO and the
// recording I/O thread empties it into the file every 10 ms.
#pragma once

#include <sndfile.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block/BlockProcedure.h"
#include "synth/server/QX_FileAccess.h"

// Single-producer single-consumer positions of a fixed-capacity FIFO. It
// holds at most capacity - 1 items, so a full FIFO never looks empty.
class FramePositions {
public:
    explicit FramePositions(int capacity) : mCapacity(capacity > 0 ? capacity : 1) {}

    struct Regions {
        int start1, size1, start2, size2;
    };

    int capacity() const { return mCapacity; }
    int freeSpace() const;
    int ready() const;
    Regions prepareToWrite(int n) const;
    void finishedWrite(int n);
    Regions prepareToRead(int n) const;
    void finishedRead(int n);

private:
    int mCapacity;
    std::atomic<int> mRead{0};
    std::atomic<int> mWrite{0};
};

class RecordWriter;

// The recording I/O thread ("Corv-RecordIO"): calls each registered
// writer's slice and sleeps for the shortest delay they ask for.
class RecordIoThread {
public:
    explicit RecordIoThread(const char* name = "Corv-RecordIO");
    ~RecordIoThread();
    RecordIoThread(const RecordIoThread&) = delete;
    RecordIoThread& operator=(const RecordIoThread&) = delete;

    void start();
    void stop();
    bool isRunning() const { return mThread.joinable(); }
    // The first slice runs at once.
    void addClient(RecordWriter* w);
    // Returns once no slice of w is running; it is never called again.
    void removeClient(RecordWriter* w);

private:
    void run();

    std::string mName;
    std::mutex mMutex;        // the client list
    std::mutex mSliceMutex;   // held while a slice runs
    std::condition_variable mCv;
    std::vector<RecordWriter*> mClients;
    bool mQuit = false;
    std::thread mThread;
};

class RecordWriter : public RecordSink {
public:
    // The path is judged for writing (QX_FileAccess.h).
    RecordWriter(const QX_JudgedPath& path, const std::string& format, int bitDepth, double sampleRate,
                 int numChannels, RecordIoThread& ioThread, int bufferFrames);
    virtual ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    bool openedOk() const { return mFile != nullptr; }
    // Why the file did not open (empty when it did).
    const std::string& openError() const { return mOpenError; }
    int numChannels() const override { return mChannels; }
    int fifoCapacity() const { return mFifo.capacity(); }
    int fifoFreeFrames() const { return mFifo.freeSpace(); }

    // Audio thread: channels holds at least numChannels() pointers, each to
    // numSamples floats or null (silence). The whole buffer or nothing.
    bool write(const float* const* channels, int numSamples) override;
    virtual int useTimeSlice();
    void drain(bool flushAll);

    // What a finished recording kept. A write that fails (a full disk, a
    // file-size limit) stops the recording there: `ok` is false and `error`
    // says why; `frames` counts what reached the file.
    struct Outcome {
        bool ok = true;
        int64_t frames = 0;
        std::string error;
    };
    // Unregisters, writes what is left and closes the file; later calls
    // return the same outcome. The destructor calls it too.
    Outcome finish();
    // True once a write failed; from then on write() stores nothing.
    bool failed() const { return mFailed.load(std::memory_order_acquire); }
    // Frames a full FIFO refused: the disk fell behind, and the file lacks them.
    int64_t droppedFrames() const { return mDroppedFrames.load(std::memory_order_relaxed); }

    // libsndfile format code for a format name and depth; 0 when refused.
    static int formatFor(const std::string& format, int bitDepth);

private:
    bool writeFrames(int start, int count);
    void fail(const std::string& reason);

    SNDFILE* mFile = nullptr;
    RecordIoThread& mThread;
    int mChannels = 0;
    FramePositions mFifo;
    std::vector<float> mRing;
    std::string mOpenError;
    double mSampleRate = 0.0;
    // Written by the thread that drains (the I/O thread, then the one that
    // finishes, after the I/O thread let go of the writer).
    Outcome mOutcome;
    std::atomic<bool> mFailed{false};
    std::atomic<int64_t> mDroppedFrames{0};
    bool mToldOfDrops = false;  // the I/O thread's
    bool mFinished = false;
};
