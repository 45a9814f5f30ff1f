#pragma once

// Collects the synthesis core's log lines so a test can assert on what was
// reported. Install with qx_log_set_sink(&synth_log::captureLog), clear gLog
// where a test's count starts, and set the sink back to null when done.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace synth_log {

inline std::vector<std::string> gLog;

inline int captureLog(const char* inFmt, va_list inArgs)
{
    char line[2048];
    const int n = std::vsnprintf(line, sizeof line, inFmt, inArgs);
    gLog.emplace_back(line);
    return n;
}

inline int countLog(const std::string& inText)
{
    return static_cast<int>(std::count(gLog.begin(), gLog.end(), inText));
}

} // namespace synth_log
