// Polls a condition until it holds or its time runs out (stretched in the
// emulated lane like every other wait).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "TestLane.h"

namespace e2e {

inline bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (test()) return true;
        std::this_thread::sleep_for(poll);
    }
    return test();
}

}  // namespace e2e
