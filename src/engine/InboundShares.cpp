#include "engine/InboundShares.h"

#include <cstring>

#include "lanes/CoreRings.h"
#include "lanes/FramedRing.h"
#include "layout/CorvLayout.h"

bool InboundShares::catchUp(uint32_t* head, uint32_t* used) {
    if (!CorvLayout_IsInitialized()) return false;
    ControlPointers* c = CorvLayout_Control();
    if (c == nullptr || get_shared_memory_base() == nullptr) return false;
    const uint32_t h = static_cast<uint32_t>(c->in_head.load(std::memory_order_acquire));
    const uint32_t t = static_cast<uint32_t>(c->in_tail.load(std::memory_order_acquire));
    if (h >= IN_BUFFER_SIZE || t >= IN_BUFFER_SIZE) return false;
    // Someone wrote or reset the ring past the shares: what it holds now is
    // nobody's, and counts only as space taken.
    if (h != mHead % IN_BUFFER_SIZE) {
        mWritten.clear();
        mHeld.clear();
        mHead = h;
    }
    const uint32_t u = ring_used(h, t, IN_BUFFER_SIZE);
    const uint64_t passed = mHead - u;
    while (!mWritten.empty() && mWritten.front().end <= passed) {
        const Written& w = mWritten.front();
        auto it = mHeld.find(w.token);
        if (it != mHeld.end()) {
            it->second.records -= 1;
            it->second.bytes -= w.bytes;
            if (it->second.records == 0) mHeld.erase(it);
        }
        mWritten.pop_front();
    }
    *head = h;
    *used = u;
    return true;
}

namespace inbound_shares_file {
namespace {

// "/notify 0": a transport hands it on behalf of a client that has gone, to
// free its registration, and the client's own commands may still fill its
// share. It is taken past the count, in its place behind them.
bool isRelease(const uint8_t* data, uint32_t size) {
    static constexpr uint8_t kRelease[16] = {'/', 'n', 'o', 't', 'i', 'f', 'y', 0, ',', 'i', 0, 0, 0, 0, 0, 0};
    return size == sizeof kRelease && std::memcmp(data, kRelease, sizeof kRelease) == 0;
}

}  // namespace
}  // namespace inbound_shares_file

bool InboundShares::write(const uint8_t* data, uint32_t size, uint32_t token) {
    std::lock_guard<std::mutex> lock(mMutex);
    uint32_t head = 0;
    uint32_t used = 0;
    if (!catchUp(&head, &used) || data == nullptr || size == 0 || size > MAX_MESSAGE_SIZE) return false;
    const uint64_t footprint = ring_footprint(uint64_t{MESSAGE_HEADER_SIZE} + size);
    const uint64_t free = uint64_t{IN_BUFFER_SIZE} - 1 - used;
    Held held;
    if (auto it = mHeld.find(token); it != mHeld.end()) held = it->second;
    if (held.records >= kRecordsPerCaller && !inbound_shares_file::isRelease(data, size)) return false;
    // After the write the caller may hold no more than stays free.
    if (footprint > free || held.bytes + footprint > free - footprint) return false;
    if (!cv_ingress_write(data, size, token)) return false;
    ControlPointers* c = CorvLayout_Control();
    const uint32_t newHead = static_cast<uint32_t>(c->in_head.load(std::memory_order_acquire));
    const uint32_t bytes = (newHead + IN_BUFFER_SIZE - head) % IN_BUFFER_SIZE;
    mHead += bytes;
    mWritten.push_back(Written{mHead, token, bytes});
    Held& mine = mHeld[token];
    mine.records += 1;
    mine.bytes += bytes;
    return true;
}

uint32_t InboundShares::heldRecords(uint32_t token) {
    std::lock_guard<std::mutex> lock(mMutex);
    uint32_t head = 0;
    uint32_t used = 0;
    if (!catchUp(&head, &used)) return 0;
    auto it = mHeld.find(token);
    return it == mHeld.end() ? 0 : it->second.records;
}
