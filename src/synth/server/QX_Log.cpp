#include "synth/server/QX_Log.h"

#include <atomic>
#include <cstdio>

namespace qx_log_file {
namespace {

int stderrSink(const char* inFmt, va_list inArgs)
{
    return std::vfprintf(stderr, inFmt, inArgs);
}

// Atomic so that a sink installed by the host while other threads log is
// seen whole.
std::atomic<QXLogSink> gLogSink{&stderrSink};

} // namespace
} // namespace qx_log_file

void qx_log_set_sink(QXLogSink inSink)
{
    qx_log_file::gLogSink.store(inSink ? inSink : &qx_log_file::stderrSink, std::memory_order_release);
}

int qx_log_va(const char* inFmt, va_list inArgs)
{
    if (!inFmt)
        return 0;
    return qx_log_file::gLogSink.load(std::memory_order_acquire)(inFmt, inArgs);
}

int qx_log(const char* inFmt, ...)
{
    va_list args;
    va_start(args, inFmt);
    const int result = qx_log_va(inFmt, args);
    va_end(args);
    return result;
}
