/*
 * Carries audio from the audio thread to a sound file through a ring of interleaved floats.
 * write() copies a buffer in at the places FramePositions hands out, and the I/O thread's time
 * slices drain it through libsndfile. A writer registers once its file is open, and finish()
 * unregisters it before draining the rest and closing, so the ring has one reader at a time.
 * Failures and dropped frames are noted on the way and end up in the Outcome.
 */
#include "engine/RecordWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <pthread.h>

#include "synth/server/QX_SndFileOpen.h"

// --- FramePositions ---

int FramePositions::ready() const {
    const int r = mRead.load(std::memory_order_acquire);
    const int w = mWrite.load(std::memory_order_acquire);
    // With capacity 8, read at 6 and write at 2, the data wraps: 8 - (6 - 2) = 4 frames are ready.
    return w >= r ? w - r : mCapacity - (r - w);
}

int FramePositions::freeSpace() const { return mCapacity - 1 - ready(); }

FramePositions::Regions FramePositions::prepareToWrite(int n) const {
    // The producer alone moves mWrite, so a relaxed load is enough; the acquire on mRead makes
    // sure the consumer is done with the slots it gave back.
    const int w = mWrite.load(std::memory_order_relaxed);
    const int r = mRead.load(std::memory_order_acquire);
    int space = (w >= r ? mCapacity - (w - r) : r - w) - 1;
    n = std::clamp(n, 0, std::max(space, 0));
    // The region is split where the ring ends. With capacity 8, write at 6 and read at 3, four
    // frames fit: two at 6, then two at 0.
    Regions g{w, std::min(n, mCapacity - w), 0, 0};
    g.size2 = n - g.size1;
    return g;
}

void FramePositions::finishedWrite(int n) {
    if (n <= 0) return;
    const int w = mWrite.load(std::memory_order_relaxed);
    // The release store publishes the samples along with the position, so they must be in the ring
    // before this call.
    mWrite.store((w + n) % mCapacity, std::memory_order_release);
}

FramePositions::Regions FramePositions::prepareToRead(int n) const {
    const int r = mRead.load(std::memory_order_relaxed);
    const int w = mWrite.load(std::memory_order_acquire);
    const int avail = w >= r ? w - r : mCapacity - (r - w);
    n = std::clamp(n, 0, avail);
    Regions g{r, std::min(n, mCapacity - r), 0, 0};
    g.size2 = n - g.size1;
    return g;
}

void FramePositions::finishedRead(int n) {
    if (n <= 0) return;
    const int r = mRead.load(std::memory_order_relaxed);
    mRead.store((r + n) % mCapacity, std::memory_order_release);
}

// --- RecordIoThread ---

RecordIoThread::RecordIoThread(const char* name) : mName(name ? name : "") {}

RecordIoThread::~RecordIoThread() { stop(); }

void RecordIoThread::start() {
    std::lock_guard<std::mutex> lk(mMutex);
    if (mThread.joinable()) return;
    mQuit = false;
    mThread = std::thread([this] { run(); });
    // Linux takes at most 15 characters and a terminator for a thread name, and refuses a longer
    // one.
    pthread_setname_np(mThread.native_handle(), mName.substr(0, 15).c_str());
}

void RecordIoThread::stop() {
    {
        std::lock_guard<std::mutex> lk(mMutex);
        if (!mThread.joinable()) return;
        mQuit = true;
    }
    mCv.notify_all();
    // Joined outside mMutex, because run() needs that lock to see mQuit and leave.
    mThread.join();
}

void RecordIoThread::addClient(RecordWriter* w) {
    {
        std::lock_guard<std::mutex> lk(mMutex);
        if (std::find(mClients.begin(), mClients.end(), w) == mClients.end()) mClients.push_back(w);
    }
    mCv.notify_all();
}

void RecordIoThread::removeClient(RecordWriter* w) {
    // Taking mSliceMutex first waits out a running slice, and run() takes the two locks in the
    // same order. A slice that called this itself would deadlock.
    std::lock_guard<std::mutex> slice(mSliceMutex);
    std::lock_guard<std::mutex> lk(mMutex);
    std::erase(mClients, w);
}

void RecordIoThread::run() {
    std::unique_lock<std::mutex> lk(mMutex);
    while (!mQuit) {
        int waitMs = 500;
        for (size_t i = 0; i < mClients.size(); ++i) {
            RecordWriter* w = mClients[i];
            // The list is unlocked during the slice, so addClient() need not wait for the disk.
            // The list may change meanwhile, which is why the loop rereads its size and w is
            // looked up again.
            lk.unlock();
            int next = 10;
            {
                std::lock_guard<std::mutex> slice(mSliceMutex);
                // removeClient may have taken w out between the unlock and here.
                bool still;
                {
                    std::lock_guard<std::mutex> relk(mMutex);
                    still = std::find(mClients.begin(), mClients.end(), w) != mClients.end();
                }
                if (still) next = w->useTimeSlice();
            }
            lk.lock();
            waitMs = std::min(waitMs, std::max(next, 0));
        }
        mCv.wait_for(lk, std::chrono::milliseconds(waitMs));
    }
}

// --- RecordWriter ---

int RecordWriter::formatFor(const std::string& format, int bitDepth) {
    if (format == "flac") {
        if (bitDepth == 16) return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        if (bitDepth == 24) return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
        return 0;
    }
    // Every name other than "flac" ends up as WAV, where 32 bits means float samples.
    if (bitDepth == 16) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (bitDepth == 24) return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    if (bitDepth == 32) return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    return 0;
}

RecordWriter::RecordWriter(const QX_JudgedPath& path, const std::string& format, int bitDepth, double sampleRate,
                           int numChannels, RecordIoThread& ioThread, int bufferFrames)
    : mThread(ioThread), mChannels(numChannels > 0 ? numChannels : 0), mFifo(std::max(bufferFrames, 1024)) {
    const int fmt = formatFor(format, bitDepth);
    // Written as !(rate > 0.0) so that NaN is refused too; from 2^31 up the cast to int below
    // would be undefined.
    if (fmt == 0 || numChannels <= 0 || !(sampleRate > 0.0) || sampleRate >= 2147483648.0) {
        mOpenError = "unsupported format, depth, channel count or rate";
        return;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = numChannels;
    info.format = fmt;
    // A rate between 0 and 1, such as 0.5, passes the test above but truncates to 0.
    if (info.samplerate <= 0) {
        mOpenError = "unsupported rate";
        return;
    }
    mSampleRate = double(info.samplerate);
    // A client names the path: a FIFO without a reader, a device or a
    // directory must be refused at once, not wait on the gateway thread
    // until some other process acts.
    char why[256] = {};
    mFile = QX_OpenSoundFileWrite(path, &info, why, sizeof why);
    if (!mFile) {
        mOpenError = why;
        return;
    }
    mRing.assign(size_t(mFifo.capacity()) * size_t(mChannels), 0.0f);
    // Registered last, since the first slice may run at once and needs the file and the ring in
    // place.
    mThread.addClient(this);
}

RecordWriter::~RecordWriter() { finish(); }

RecordWriter::Outcome RecordWriter::finish() {
    if (mFinished || !mFile) return mOutcome;
    mFinished = true;
    // From here on this thread is the only reader, so it may drain and touch mOutcome without a
    // lock.
    mThread.removeClient(this);
    drain(true);
    // The FLAC encoder writes its stream header with the first samples: a
    // recording stopped before its first block would leave an empty file
    // that no reader opens.
    if (mOutcome.frames == 0) sf_command(mFile, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    const int rc = sf_close(mFile);
    mFile = nullptr;
    // An earlier write error keeps its place as the reason; a close error is reported only when
    // there was none.
    if (rc != 0 && mOutcome.ok) fail(sf_error_number(rc));
    // A recording with a hole is not the one asked for: what follows the
    // hole sounds early by its length.
    if (const int64_t dropped = droppedFrames(); dropped > 0 && mOutcome.ok) {
        char why[160];
        std::snprintf(why, sizeof why, "the disk did not keep up, and %lld frames (%.3f s) were left out",
                      static_cast<long long>(dropped), mSampleRate > 0.0 ? double(dropped) / mSampleRate : 0.0);
        mOutcome.ok = false;
        mOutcome.error = why;
    }
    return mOutcome;
}

bool RecordWriter::write(const float* const* channels, int numSamples) {
    if (!mFile || numSamples <= 0 || !channels || mFailed.load(std::memory_order_relaxed)) return false;
    const FramePositions::Regions g = mFifo.prepareToWrite(numSamples);
    if (g.size1 + g.size2 < numSamples) {
        // The whole buffer is counted as dropped even if part of it would have fitted.
        mDroppedFrames.fetch_add(numSamples, std::memory_order_relaxed);
        return false;
    }
    const int nch = mChannels;
    float* ring = mRing.data();
    int frame = 0;
    auto fill = [&](int start, int size) {
        // frame runs on across both calls, so the second region continues in the source where the
        // first stopped.
        for (int i = 0; i < size; ++i, ++frame) {
            float* dst = ring + size_t(start + i) * size_t(nch);
            for (int c = 0; c < nch; ++c) dst[c] = channels[c] ? channels[c][frame] : 0.0f;
        }
    };
    fill(g.start1, g.size1);
    fill(g.start2, g.size2);
    mFifo.finishedWrite(numSamples);
    return true;
}

void RecordWriter::fail(const std::string& reason) {
    mOutcome.ok = false;
    mOutcome.error = reason;
    // The audio thread looks at this flag and not at mOutcome, which belongs to the draining
    // thread.
    mFailed.store(true, std::memory_order_release);
    std::fprintf(stderr, "[recording] writing failed after %.3f s (%lld frames): %s — recording stopped\n",
                 mSampleRate > 0.0 ? double(mOutcome.frames) / mSampleRate : 0.0,
                 static_cast<long long>(mOutcome.frames), reason.c_str());
}

bool RecordWriter::writeFrames(int start, int count) {
    if (count <= 0) return true;
    const sf_count_t done =
        sf_writef_float(mFile, mRing.data() + size_t(start) * size_t(mChannels), sf_count_t(count));
    // A short write still counts: if 300 of 512 frames get through, frames grows by 300 before the
    // failure is recorded.
    if (done > 0) mOutcome.frames += done;
    if (done == sf_count_t(count)) return true;
    const char* why = sf_strerror(mFile);
    fail(why && *why ? why : "the file could not be written");
    return false;
}

void RecordWriter::drain(bool flushAll) {
    if (!mFile) return;
    do {
        // Without flushAll, one pass takes only what was ready here, so a slice stays bounded
        // while the audio thread keeps writing.
        const FramePositions::Regions g = mFifo.prepareToRead(mFifo.ready());
        if (g.size1 == 0 && g.size2 == 0) return;
        // After a failed write the frames are dropped: the file ends where
        // the failure left it.
        if (!mOutcome.ok || writeFrames(g.start1, g.size1)) {
            if (mOutcome.ok) writeFrames(g.start2, g.size2);
        }
        // Frames are released even after a failure; otherwise a flushing drain would never find
        // the ring empty and would loop forever.
        mFifo.finishedRead(g.size1 + g.size2);
    } while (flushAll);
}

int RecordWriter::useTimeSlice() {
    drain(false);
    // Told once per recording, while the count itself keeps growing for finish() to report.
    if (!mToldOfDrops && droppedFrames() > 0) {
        mToldOfDrops = true;
        std::fprintf(stderr, "[recording] the disk is not keeping up: blocks are being left out of the file\n");
    }
    return 10;
}
