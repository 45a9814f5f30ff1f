/*
 * Counts lost datagrams per sender token and reports them to the sender and the log at a limited
 * rate. lost() adds to a sender's untold count; tellIfDue sends and clears it once the sender's
 * own interval and the shared one-second budget allow, and otherwise leaves it for a later call.
 * No timer runs: calls to lost() and taken() drive everything, the sweep over the other senders
 * included. One mutex guards the table and the rate counters.
 */
#include "transport/DatagramLosses.h"

#include <cstdio>
#include <utility>

#include "lanes/CoreRings.h"
#include "transport/CountedFail.h"
#include "layout/CorvLayout.h"
#include "synth/common/LogText.h"

namespace datagram_losses_file {
namespace {

// Into the non-real-time egress lane, which any thread may write: the
// gateway sends it as it sends every reply, on the transport's own path.
void tellThroughEgress(uint32_t token, const std::vector<uint8_t>& osc) {
    (void)cv_egress_nrt_write(Route::Reply, token, osc.data(), osc.size());
}

}  // namespace
}  // namespace datagram_losses_file

DatagramLosses::DatagramLosses(std::string transport, TellFn tell, NowFn now)
    : mTransport(std::move(transport)),
      mTell(tell ? std::move(tell) : TellFn(datagram_losses_file::tellThroughEgress)),
      mNow(now) {}

std::vector<uint8_t> DatagramLosses::failFor(uint32_t count) { return countedFail("commands lost", count); }

void DatagramLosses::lost(uint32_t token, const std::string& who) {
    if (PerformanceMetrics* m = CorvLayout_Metrics()) m->messages_dropped.fetch_add(1, std::memory_order_relaxed);
    const Clock::time_point now = mNow();
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mSenders.find(token);
    if (it == mSenders.end()) {
        // A full table is swept first, since that may erase senders with nothing left to tell and
        // so free a slot.
        if (mSenders.size() >= kSenders) sweep(now);
        if (mSenders.size() >= kSenders) {
            // Told to nobody; the log still counts it.
            logLine(Sender{"a sender beyond the " + std::to_string(kSenders) + " remembered", 0, {}, false}, 1,
                    false, now);
            return;
        }
        it = mSenders.emplace(token, Sender{who, 0, {}, false}).first;
    }
    it->second.who = who;
    it->second.untold += 1;
    mAnyUntold.store(true, std::memory_order_relaxed);
    tellIfDue(token, it->second, now);
    if (now - mSweptAt >= kTellEvery) sweep(now);
}

void DatagramLosses::taken(uint32_t token) {
    // The flag is only a hint that spares the lock; the counts themselves are read under the
    // mutex.
    if (!mAnyUntold.load(std::memory_order_relaxed)) return;
    const Clock::time_point now = mNow();
    std::lock_guard<std::mutex> lock(mMutex);
    if (auto it = mSenders.find(token); it != mSenders.end()) tellIfDue(token, it->second, now);
    if (now - mSweptAt >= kTellEvery) sweep(now);
}

void DatagramLosses::tellIfDue(uint32_t token, Sender& s, Clock::time_point now) {
    // toldAt counts only once told is set, so a first loss need not wait for the interval. A loss
    // 300 ms after an answer waits the remaining 700 ms.
    if (s.untold == 0 || (s.told && now - s.toldAt < kTellEvery)) return;
    // logLine shares this window, so whichever of the two finds it run out clears both counters.
    if (now - mSecond >= std::chrono::seconds(1)) {
        mSecond = now;
        mTellsThisSecond = 0;
        mLinesThisSecond = 0;
    }
    // Leaves untold as it is: a 65th sender due in the same window keeps its count for a later
    // one.
    if (mTellsThisSecond >= kTellsPerSecond) return;
    ++mTellsThisSecond;
    // Runs with mMutex held, so the function must not call lost() or taken() on this object.
    mTell(token, failFor(s.untold));
    logLine(s, s.untold, true, now);
    s.untold = 0;
    s.told = true;
    s.toldAt = now;
}

// Tells every sender whose time has come, and forgets those with nothing
// untold whose last answer is old.
void DatagramLosses::sweep(Clock::time_point now) {
    mSweptAt = now;
    bool untold = false;
    for (auto it = mSenders.begin(); it != mSenders.end();) {
        tellIfDue(it->first, it->second, now);
        // A sender told in this very pass has toldAt equal to now and stays. Erasing it would
        // forget when it was last answered, and its next loss would skip the interval.
        if (it->second.untold == 0 && now - it->second.toldAt >= kTellEvery) {
            it = mSenders.erase(it);
            continue;
        }
        untold = untold || it->second.untold != 0;
        ++it;
    }
    // The only place the flag goes back to false, since only a full pass shows that nobody is
    // waiting.
    mAnyUntold.store(untold, std::memory_order_relaxed);
}

void DatagramLosses::logLine(const Sender& s, uint32_t count, bool told, Clock::time_point now) {
    if (now - mSecond >= std::chrono::seconds(1)) {
        mSecond = now;
        mTellsThisSecond = 0;
        mLinesThisSecond = 0;
    }
    if (mLinesThisSecond >= kLinesPerSecond) {
        // Sums losses, not lines: two lines held back for 3 and 4 losses add 7 to the next line
        // that gets through.
        mUnlogged += count;
        return;
    }
    ++mLinesThisSecond;
    std::string more;
    if (mUnlogged != 0) {
        more = " (and " + std::to_string(mUnlogged) + " more from others since the last line)";
        mUnlogged = 0;
    }
    // A socket path is the client's own text.
    char who[256];
    log_escape(who, sizeof who, s.who.data(), s.who.size());
    std::fprintf(stderr, "[osc] %u command(s) from %s (%s) lost: the server had no room for this sender's datagrams%s%s\n",
                 count, who, mTransport.c_str(), told ? "; told with \"/fail\" \"\" \"commands lost\"" : "",
                 more.c_str());
}
