// Stop requests and the fatal-signal report.
#pragma once

#include <atomic>
#include <csignal>

extern std::atomic<bool> gShutdownRequested;

// SIGINT and SIGTERM: sets gShutdownRequested and wakes the waiter below.
void signalHandler(int sig);
// Sleeps until a stop request, without waking in between.
void waitForShutdownRequest();
// SIGINT/SIGTERM blocked and taken by a waiting thread (signalHandler for
// threads that already ran), SIGPIPE ignored (a client that goes away must
// not end the server).
void installStopHandlers();
// The crash handler on its own 64 KiB stack for SIGSEGV, SIGBUS, SIGABRT,
// SIGFPE, SIGILL and SIGTRAP. It reports and exits with 128 + the signal.
void installCrashHandlers();
void crashHandler(int sig, siginfo_t* info, void* context);
// Async-signal-safe writers to descriptor 2.
void crashWrite(const char* text);
void crashWriteUnsigned(unsigned long value, unsigned base);
// The signal names the report uses; "UNKNOWN" for others.
const char* crashSignalName(int sig);
