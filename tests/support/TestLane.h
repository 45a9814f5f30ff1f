#pragma once

// What a test needs to know about the build it runs in. The 32-bit build
// runs every program of the project through qemu's user-mode emulator, about
// eighteen times slower than natively: waits for the server scale with
// timeScale(), and tests whose point is real-time pacing skip there with
// skipWhenEmulated's reason.

#include <chrono>
#include <cstdlib>
#include <string>

namespace e2e {

// The emulator the project's 32-bit programs run under; empty in a native build.
inline std::string programEmulator() {
#ifdef CORV_TEST_EMULATOR
    return CORV_TEST_EMULATOR;
#else
    return {};
#endif
}

inline bool emulated() { return !programEmulator().empty(); }

// A sanitizer runtime slows every thread several times over and, on a small
// machine running the suite in parallel, the servers' render threads fall
// behind real time: checks that a stream never drops out hold only without one.
// The address lane builds most tests' own code plain (tests/CMakeLists.txt),
// so the sanitizer runtime the program links is what tells; CORV_SANITIZED
// is for a test built instrumented that must know while it compiles.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORV_SANITIZED 1
#else
#define CORV_SANITIZED 0
#endif
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));
inline bool sanitized() { return __asan_init != nullptr || __tsan_init != nullptr; }
// The address sanitizer leaves a cancelled thread's stack marked in use and
// then reports the thread's own end as an overflow.
inline bool addressSanitized() { return __asan_init != nullptr; }
// The thread checker's runtime starts a thread of its own in the program.
inline bool threadSanitized() { return __tsan_init != nullptr; }

// CORV_TEST_TIME_SCALE overrides the factor; under the emulator it is 8 by default.
inline double timeScale() {
    if (const char* s = std::getenv("CORV_TEST_TIME_SCALE")) {
        const double f = std::strtod(s, nullptr);
        if (f >= 1.0) return f;
    }
    return emulated() ? 8.0 : 1.0;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds t) {
    return std::chrono::milliseconds(static_cast<long long>(double(t.count()) * timeScale()));
}

// The inverse, for a helper that hands what is left of a scaled wait to
// another helper that scales it again.
inline std::chrono::milliseconds unscaled(std::chrono::milliseconds t) {
    return std::chrono::milliseconds(static_cast<long long>(double(t.count()) / timeScale()));
}

}  // namespace e2e

// For tests whose point is real-time timing: emulated code cannot keep pace.
#define CORV_SKIP_WHEN_EMULATED(reason)                                                    \
    do {                                                                                    \
        if (e2e::emulated()) GTEST_SKIP() << "skipped in the 32-bit lane: " << (reason);   \
    } while (0)
