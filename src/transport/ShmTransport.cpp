#include "transport/ShmTransport.h"

#include <cstring>

#include "lanes/FramedRing.h"
#include "transport/CountedFail.h"
#include "log/EngineLog.h"

namespace shm_transport_file {
namespace {

constexpr uint32_t kRingSize = SHM_PEER_REP_RING_SIZE;

void lock(std::atomic<int32_t>& l) {
    int32_t expected = 0;
    while (!l.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
        expected = 0;
        ring_cpu_relax();
    }
}

}  // namespace
}  // namespace shm_transport_file

void ShmTransport::bindPlaneSlot(std::atomic<ShmPeerPlaneHeader*>* slot) {
    mPlaneSlot.store(slot, std::memory_order_release);
}

bool ShmTransport::ready() const {
    auto* slot = mPlaneSlot.load(std::memory_order_acquire);
    return slot != nullptr && slot->load(std::memory_order_acquire) != nullptr;
}

bool ShmTransport::writeReply(const uint8_t* data, uint32_t size) {
    switch (put(data, size)) {
        case Put::Written: return true;
        case Put::Refused: return false;
        case Put::Full: break;
    }
    auto* slot = mPlaneSlot.load(std::memory_order_acquire);
    if (ShmPeerPlaneHeader* plane = slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr) {
        // Taken as the refusal it is; put() logged its first.
        plane->rep_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

ShmTransport::Put ShmTransport::put(const uint8_t* data, uint32_t size) {
    auto* slot = mPlaneSlot.load(std::memory_order_acquire);
    if (slot == nullptr) return Put::Refused;
    ShmPeerPlaneHeader* plane = slot->load(std::memory_order_acquire);
    if (plane == nullptr) return Put::Refused;
    uint8_t* ring = reinterpret_cast<uint8_t*>(plane) + SHM_PEER_REP_RING_OFFSET;

    shm_transport_file::lock(mRepWriteLock);
    // full: the peer has not read yet, and the reply may wait; otherwise
    // the peer's cursor takes nothing, and the refusal is counted here.
    auto refuse = [&](bool full = false) {
        // The peer may have stored a cursor of its own making over the
        // head: a peer that re-derives its tail from the head then finds
        // the ring empty, where the server found it full, and neither would
        // move again. Republished at every refusal, the head is always the
        // server's, and a peer that starts over from it is served again.
        plane->rep_head.store(static_cast<int32_t>(mHead), std::memory_order_release);
        const uint32_t tailSeen = static_cast<uint32_t>(plane->rep_tail.load(std::memory_order_relaxed));
        const bool first = !mRefusing;
        mRefusing = true;
        const uint32_t headNow = mHead;
        mRepWriteLock.store(0, std::memory_order_release);
        const uint32_t dropped = full ? plane->rep_dropped.load(std::memory_order_relaxed)
                                      : plane->rep_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        // Once per run of refusals: the line itself may be a reply this ring refuses.
        if (first)
            cv_log("WARNING: shm plane reply ring refused a reply of %u bytes (head %u, tail %u, "
                   "%u dropped in all); the head is republished",
                   size, headNow, tailSeen, dropped);
        return full ? Put::Full : Put::Refused;
    };
    if (plane != mHeadPlane) {
        // A new plane: start where it says, when that is a place a record can start.
        const uint32_t h = static_cast<uint32_t>(plane->rep_head.load(std::memory_order_relaxed));
        mHead = (h < shm_transport_file::kRingSize && h % 4 == 0) ? h : 0;
        mHeadPlane = plane;
        mRefusing = false;
    }
    uint32_t head = mHead;
    const uint32_t tail = static_cast<uint32_t>(plane->rep_tail.load(std::memory_order_acquire));
    // A tail outside the ring or off the record grid would make the space
    // sums below meaningless; the peer's own ring is all it can damage.
    if (tail >= shm_transport_file::kRingSize || tail % 4 != 0) return refuse();
    const uint64_t fp = (uint64_t(size) + 19) & ~uint64_t{3};
    const uint32_t freeSpace = (tail - head - 1) % shm_transport_file::kRingSize;
    // A record larger than the ring can never go.
    if (fp > shm_transport_file::kRingSize / 2) return refuse();
    if (freeSpace < fp) return refuse(true);
    if (shm_transport_file::kRingSize - head < fp) {
        if (tail == 0 || tail - 1 < fp) return refuse(true);
        const uint32_t marker = PADDING_MAGIC;
        std::memcpy(ring + head, &marker, 4);
        if (shm_transport_file::kRingSize - head > 4) std::memset(ring + head + 4, 0, shm_transport_file::kRingSize - head - 4);
        head = 0;
    }
    const int32_t seq = plane->rep_sequence.fetch_add(1, std::memory_order_relaxed);
    const Message m{MESSAGE_MAGIC, MESSAGE_HEADER_SIZE + size, seq, SHM_PEER_ORIGIN_TOKEN};
    std::memcpy(ring + head, &m, sizeof m);
    if (size) std::memcpy(ring + head + MESSAGE_HEADER_SIZE, data, size);
    const uint32_t end = MESSAGE_HEADER_SIZE + size;
    if (fp > end) std::memset(ring + head + end, 0, size_t(fp - end));
    mHead = static_cast<uint32_t>((head + fp) % shm_transport_file::kRingSize);
    plane->rep_head.store(static_cast<int32_t>(mHead), std::memory_order_release);
    mRefusing = false;
    mRepWriteLock.store(0, std::memory_order_release);
    return Put::Written;
}

bool ShmTransport::deliver(const uint8_t* data, uint32_t size) {
    if (mHeld.empty()) {
        const Put p = put(data, size);
        if (p != Put::Full) return p == Put::Written;
    }
    if (mHeldSize != 0 && mHeldSize + size > kHeldBytes) {
        ++mLost;
        auto* slot = mPlaneSlot.load(std::memory_order_acquire);
        if (ShmPeerPlaneHeader* plane = slot != nullptr ? slot->load(std::memory_order_acquire) : nullptr)
            plane->rep_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    mHeld.emplace_back(data, data + size);
    mHeldSize += size;
    mHolding.store(true, std::memory_order_release);
    return true;
}

void ShmTransport::releaseHeld() {
    while (!mHeld.empty()) {
        const std::vector<uint8_t>& r = mHeld.front();
        const Put p = put(r.data(), uint32_t(r.size()));
        if (p == Put::Full) return;
        // A plane gone or a cursor gone wrong takes nothing more: what waits is lost.
        if (p == Put::Refused) ++mLost;
        mHeldSize -= r.size();
        mHeld.pop_front();
    }
    if (mLost != 0) {
        const std::vector<uint8_t> fail = countedFail("replies lost", mLost);
        if (put(fail.data(), uint32_t(fail.size())) == Put::Full) return;
        mLost = 0;
    }
    mHolding.store(false, std::memory_order_release);
}

bool ShmTransport::send(uint32_t token, const uint8_t* data, uint32_t size, bool) {
    if (token != SHM_PEER_ORIGIN_TOKEN) return false;
    return deliver(data, size);
}

bool ShmTransport::subscribe(Route route, uint32_t token) {
    std::atomic<bool>* flag = mSubscribed.find(route);
    if (flag == nullptr || token != SHM_PEER_ORIGIN_TOKEN) return false;
    return !flag->exchange(true, std::memory_order_acq_rel);
}

void ShmTransport::unsubscribe(Route route, uint32_t token) {
    std::atomic<bool>* flag = mSubscribed.find(route);
    if (flag != nullptr && token == SHM_PEER_ORIGIN_TOKEN) flag->store(false, std::memory_order_release);
}

void ShmTransport::broadcast(Route route, const uint8_t* data, uint32_t size) {
    const std::atomic<bool>* flag = mSubscribed.find(route);
    if (flag != nullptr && flag->load(std::memory_order_acquire)) (void)deliver(data, size);
}

bool ShmTransport::hasNotifySubscribers() const {
    return mSubscribed[Route::Notify].load(std::memory_order_acquire);
}
void ShmTransport::subscribeNotifyPort(int) {}
void ShmTransport::clearNotify() { mSubscribed[Route::Notify].store(false, std::memory_order_release); }
