#include "devices/RetryLog.h"

#include <cstdarg>
#include <cstdio>

#include "log/EngineLog.h"

namespace retry_log_file {
namespace {

void toEngineLog(const char* text) { cv_log("%s", text); }

}  // namespace
}  // namespace retry_log_file

void RetryLog::line(int64_t nowMs, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    void (*out)(const char*) = write != nullptr ? write : retry_log_file::toEngineLog;
    std::lock_guard<std::mutex> lock(mMutex);
    for (Text& t : mTexts)
        if (t.text == buf) {
            if (nowMs - t.since < kWindowMs) {
                ++t.held;
                return;
            }
            if (t.held == 0) {
                // Quiet for a window: written again, as a first.
                t.since = nowMs;
                out(buf);
                return;
            }
            // Still repeating: the window's count told, this one the first
            // of the next.
            summarise(t, nowMs);
            t.since = nowMs;
            t.held = 1;
            return;
        }
    if (mTexts.size() >= kTexts) {
        // The oldest text makes room, its count told.
        summarise(mTexts.front(), nowMs);
        mTexts.erase(mTexts.begin());
    }
    mTexts.push_back({buf, nowMs, 0});
    out(buf);
}

void RetryLog::flush(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0; i < mTexts.size();) {
        Text& t = mTexts[i];
        if (nowMs - t.since < kWindowMs) {
            ++i;
            continue;
        }
        if (t.held == 0) {
            // Quiet for a window: its next line is written again.
            mTexts.erase(mTexts.begin() + long(i));
            continue;
        }
        summarise(t, nowMs);
        t.since = nowMs;
        t.held = 0;
        ++i;
    }
}

void RetryLog::flushAll(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Text& t : mTexts) summarise(t, nowMs);
    mTexts.clear();
}

void RetryLog::summarise(const Text& t, int64_t nowMs) {
    if (t.held == 0) return;
    char buf[640];
    std::snprintf(buf, sizeof buf, "\xE2\x80\xA6 %u more in the last %lld s: %s", t.held,
                  static_cast<long long>((nowMs - t.since + 999) / 1000), t.text.c_str());
    (write != nullptr ? write : retry_log_file::toEngineLog)(buf);
}
