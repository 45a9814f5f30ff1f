// Datagrams the engine had no room for. A stream's reader waits for room
// and the kernel slows its sender; a datagram cannot wait, so the one its
// sender's full share refuses is lost (InboundShares.h). It is never lost
// without a word: each is counted (messages_dropped), the log says how many
// from whom, and the sender gets "/fail" "" "commands lost" N (,ssi): at its
// first loss, then at most once a kTellEvery with what it lost since. A
// sender that sends again learns of what it lost last.
//
// The sender's address is only what its datagram claims, so the answers are
// few: one per sender a second, and no more than kTellsPerSecond for all;
// the rest wait for the next second. The log is braked the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class DatagramLosses {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kTellEvery = std::chrono::seconds(1);
    static constexpr uint32_t kTellsPerSecond = 64;
    static constexpr uint32_t kLinesPerSecond = 5;
    // Senders remembered; the losses of more are logged and counted, not told.
    static constexpr size_t kSenders = 1024;

    // Sends one reply to a caller; by default through the engine's egress lane.
    using TellFn = std::function<void(uint32_t token, const std::vector<uint8_t>& osc)>;

    using NowFn = Clock::time_point (*)();

    // `transport` names the datagrams' kind in the log ("UDP").
    explicit DatagramLosses(std::string transport, TellFn tell = {}, NowFn now = &Clock::now);

    // The engine refused a datagram of `token`, the sender `who` (its
    // address, for the log).
    void lost(uint32_t token, const std::string& who);
    // The engine took one: a sender with losses not yet told is told now, if
    // its time has come. Cheap while nobody has lost anything.
    void taken(uint32_t token);

    // "/fail" "" "commands lost" N.
    static std::vector<uint8_t> failFor(uint32_t count);

private:
    struct Sender {
        std::string who;
        uint32_t untold = 0;
        Clock::time_point toldAt{};
        bool told = false;
    };

    // Under the mutex.
    void tellIfDue(uint32_t token, Sender& s, Clock::time_point now);
    void sweep(Clock::time_point now);
    void logLine(const Sender& s, uint32_t count, bool told, Clock::time_point now);

    const std::string mTransport;
    TellFn mTell;
    const NowFn mNow;
    std::mutex mMutex;
    std::unordered_map<uint32_t, Sender> mSenders;
    std::atomic<bool> mAnyUntold{false};
    Clock::time_point mSecond{};
    uint32_t mTellsThisSecond = 0;
    uint32_t mLinesThisSecond = 0;
    uint64_t mUnlogged = 0;  // losses whose line the brake held back
    Clock::time_point mSweptAt{};
};
