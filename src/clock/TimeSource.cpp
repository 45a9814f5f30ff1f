/*
 * Turns sample positions into NTP seconds and publishes each block's time for other threads to
 * read. A reset ties a position to the wall clock; each update then adds the position's offset to
 * the base and moves the base a little towards the wall clock. The reset must come first, since
 * the base starts at 0 and would otherwise creep up from there.
 */
#include "clock/TimeSource.h"

#include <bit>
#include <cmath>
#include <ctime>

#include "log/EngineLog.h"

namespace time_source_file {
namespace {

constexpr double kDriftEventSeconds = 0.005;
// Share of the drift removed per block: 10 ms moves the base by 0.1 ms, and about 69 blocks halve
// it.
constexpr double kDriftPull = 0.01;
constexpr double kDriftReportIntervalSeconds = 60.0;

// Times travel through the atomics as bit patterns, so a reader gets a whole value.
inline uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
inline double value(uint64_t b) { return std::bit_cast<double>(b); }

}  // namespace
}  // namespace time_source_file

double TimeSource::now() const {
    // Zero bits mean that no block has been published yet.
    const double t = time_source_file::value(mCurrentAudioThreadNTPBits.load(std::memory_order_acquire));
    return t != 0.0 ? t : wall();
}

double TimeSource::base() const { return time_source_file::value(mBaseNTPBits.load(std::memory_order_acquire)); }

double TimeSource::updateAudioThreadNTP(double samplePosition, double sampleRate, double lateSeconds) {
    if (mFreewheelClock.load(std::memory_order_relaxed)) return updateAudioThreadNTPAt(samplePosition, sampleRate, 0.0);
    // A block rendered 30 ms late at wall time 100.030 is compared at 100.000; negative lateness
    // counts as none.
    return updateAudioThreadNTPAt(samplePosition, sampleRate, wall() - (lateSeconds > 0.0 ? lateSeconds : 0.0));
}

double TimeSource::updateAudioThreadNTPAt(double samplePosition, double sampleRate, double wallNow) {
    using namespace time_source_file;
    const double offset = samplePosition / sampleRate;
    double base = value(mBaseNTPBits.load(std::memory_order_relaxed));
    if (mFreewheelClock.load(std::memory_order_relaxed)) {
        // Freewheeling leaves the base alone, so time advances by rendered samples only.
        const double t = base + offset;
        mCurrentAudioThreadNTPBits.store(bits(t), std::memory_order_release);
        return t;
    }
    const double drift = wallNow - (offset + base);
    const double mag = std::fabs(drift);
    // Start-up and stalls only: the report's code stays out of a block's way.
    if (mag > kDriftEventSeconds) [[unlikely]] {
        DriftLogGate& g = mDriftLogGate;
        ++g.mTotal;
        ++g.mWindowHits;
        if (mag > g.mWindowPeakSec) g.mWindowPeakSec = mag;
        // The first event reports at once, later ones after the interval; the counts include the
        // event being reported.
        if (g.mLastLogNTP == 0.0 || wallNow - g.mLastLogNTP >= kDriftReportIntervalSeconds) {
            g.mLastLogNTP = wallNow;
            // Read by users who wonder whether something is broken: say
            // what is measured and when it matters.
            cv_log("DRIFT: wall clock %+.1fms from the audio timebase that places time-tagged "
                   "bundles (peak %.1fms, %u hits since last report, %u total), re-converging; "
                   "normal at start-up or after a stall, a fault only if it keeps growing",
                   drift * 1000.0, g.mWindowPeakSec * 1000.0, g.mWindowHits, g.mTotal);
            g.mWindowPeakSec = 0.0;
            g.mWindowHits = 0;
        }
    }
    base += kDriftPull * drift;
    // Uses the corrected base: base 1000, offset 2 and wall 1002.010 give 1002.0001.
    const double t = offset + base;
    mBaseNTPBits.store(bits(base), std::memory_order_release);
    mCurrentAudioThreadNTPBits.store(bits(t), std::memory_order_release);
    return t;
}

void TimeSource::resetAudioThreadTime(double samplePosition, double sampleRate) {
    resetAudioThreadTimeAt(samplePosition, sampleRate, wall());
}

void TimeSource::resetAudioThreadTimeAt(double samplePosition, double sampleRate, double wallNow) {
    const double offset = samplePosition / sampleRate;
    // Jumps at once instead of converging: position 48000 at 48000 Hz and wall time 5000 give base
    // 4999.
    const double base = wallNow - offset;
    mBaseNTPBits.store(time_source_file::bits(base), std::memory_order_release);
    mCurrentAudioThreadNTPBits.store(time_source_file::bits(offset + base), std::memory_order_release);
}
