#include "app/Signals.h"

#include <execinfo.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

std::atomic<bool> gShutdownRequested{false};

namespace signals_file {
namespace {
alignas(16) char gAltStack[65536];
// The word the main thread sleeps on until a stop request; a plain futex, as
// waking it must be safe inside a signal handler.
std::atomic<uint32_t> gShutdownWord{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void requestShutdown() {
    gShutdownRequested.store(true);
    gShutdownWord.store(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gShutdownWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
}  // namespace
}  // namespace signals_file

void signalHandler(int) {
    const int saved = errno;
    signals_file::requestShutdown();
    errno = saved;
}

void waitForShutdownRequest() {
    using namespace signals_file;
    while (!gShutdownRequested.load())
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gShutdownWord), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
}

void installStopHandlers() {
    std::signal(SIGINT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    std::signal(SIGPIPE, SIG_IGN);
    // Stop requests are taken by a thread of their own that waits for them,
    // so no thread is interrupted by a handler (qemu's 32-bit user-mode
    // emulation loses a thread's identity on return from one). Threads made
    // from here on inherit the blocked mask; the handler stays for any that
    // were made before.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return;
    std::thread([stops] {
        pthread_setname_np(pthread_self(), "cv-signals");
        for (;;) {
            int sig = 0;
            if (sigwait(&stops, &sig) == 0) signals_file::requestShutdown();
        }
    }).detach();
}

const char* crashSignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGABRT: return "SIGABRT";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        default: return "UNKNOWN";
    }
}

void crashWrite(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        const ssize_t n = ::write(2, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void crashWriteUnsigned(unsigned long value, unsigned base) {
    static const char kDigits[] = "0123456789abcdef";
    if (base < 2 || base > 16) base = 10;
    char buf[2 + 8 * sizeof(unsigned long) + 1];
    char* p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = kDigits[value % base];
        value /= base;
    } while (value != 0);
    if (base == 16) {
        *--p = 'x';
        *--p = '0';
    }
    crashWrite(p);
}

void crashHandler(int sig, siginfo_t* info, void*) {
    crashWrite("\n[corvantine] FATAL: ");
    crashWrite(crashSignalName(sig));
    crashWrite(" (signal ");
    crashWriteUnsigned(static_cast<unsigned long>(sig), 10);
    crashWrite(") fault addr=");
    crashWriteUnsigned(info ? reinterpret_cast<unsigned long>(info->si_addr) : 0ul, 16);
    crashWrite("\n[corvantine] Backtrace:\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
    crashWrite("[corvantine] Exiting due to crash.\n");
    _exit(128 + sig);
}

void installCrashHandlers() {
    // The first backtrace() loads its unwinder; doing that here keeps the
    // crash path free of loading and allocation.
    void* warm[1];
    (void)backtrace(warm, 1);

    stack_t ss{};
    ss.ss_sp = signals_file::gAltStack;
    ss.ss_size = sizeof signals_file::gAltStack;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = crashHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP}) sigaction(sig, &sa, nullptr);
}
