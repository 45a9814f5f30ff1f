#pragma once

// The one road for log lines of the synthesis core. Lines go to a
// replaceable sink so that the engine's log channel can carry them off the
// audio thread; until a sink is installed they go to standard error.

#include <cstdarg>

// Receives one formatted line; returns what vprintf-style functions return.
typedef int (*QXLogSink)(const char* inFmt, va_list inArgs);

// Installs a sink; null restores the standard-error sink.
void qx_log_set_sink(QXLogSink inSink);

int qx_log(const char* inFmt, ...) __attribute__((format(printf, 1, 2)));
int qx_log_va(const char* inFmt, va_list inArgs);
