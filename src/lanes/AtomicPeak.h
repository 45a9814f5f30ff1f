// Peak counters that several threads raise at once.
#pragma once

#include <atomic>

// Raises peak to v when v is higher; a concurrent higher value wins.
template <typename T>
inline void raise_to(std::atomic<T>& peak, T v) {
    T cur = peak.load(std::memory_order_relaxed);
    while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}
