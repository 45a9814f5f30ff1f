// The lines the watchdog and its retries write while no device answers.
// They come every few seconds, past the engine log's one-second brake, and
// a server left without a device for an hour would write thousands: the
// first of a text is written, its repeats within a minute are counted, and
// one summary says how many there were ("… 18 more in the last 60 s:
// <the line>"), when the minute is over or when the retries end. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RetryLog {
public:
    static constexpr int64_t kWindowMs = 60000;
    static constexpr size_t kTexts = 8;

    // The line, through the engine log, unless the same text was written
    // less than a window ago: then it is counted.
    void line(int64_t nowMs, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The summaries of the texts whose window is over; every watchdog poll.
    void flush(int64_t nowMs);
    // Every summary now, and the texts forgotten: the retries have ended,
    // and the next time they begin their first lines are written again.
    void flushAll(int64_t nowMs);

    // What line and the summaries hand the log; tests replace it.
    void (*write)(const char* text) = nullptr;

private:
    struct Text {
        std::string text;
        int64_t since = 0;
        uint32_t held = 0;
    };
    void summarise(const Text& t, int64_t nowMs);

    std::mutex mMutex;
    std::vector<Text> mTexts;
};
