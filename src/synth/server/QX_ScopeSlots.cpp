// Scope-slot claims of scope units in the scope area of the engine layout.
// Reader processes watch the slot words, so every store is atomic.

#include "synth/server/QX_WorldImpl.h"

#include "layout/CorvLayout.h"

#include <atomic>

ScopeBufferHnd* gScopeSlotOwners[kNumScopeSlots];

namespace qx_scope_slots_file {
namespace {

static_assert(kNumScopeSlots == SHM_SCOPE_MAX);

shm_scope_header* scopeHeader(uint8_t* inBase)
{
    return CorvLayout_Region<shm_scope_header>(inBase, SHM_SCOPE_START);
}

shm_scope_stream* scopeSlot(uint8_t* inBase, uint32 inIndex)
{
    return CorvLayout_Region<shm_scope_stream>(
        inBase, SHM_SCOPE_START + SHM_SCOPE_HEADER_BYTES + inIndex * SHM_SCOPE_SLOT_BYTES);
}

// Index of the slot in the layout at inBase, or -1 when the pointer is not
// the start of one of its slots.
int slotIndex(uint8_t* inBase, const void* inSlot)
{
    const uint8_t* first = reinterpret_cast<const uint8_t*>(scopeSlot(inBase, 0));
    const uint8_t* p = static_cast<const uint8_t*>(inSlot);
    if (p < first || p >= first + size_t(SHM_SCOPE_MAX) * SHM_SCOPE_SLOT_BYTES)
        return -1;
    const size_t offset = static_cast<size_t>(p - first);
    if (offset % SHM_SCOPE_SLOT_BYTES != 0)
        return -1;
    return static_cast<int>(offset / SHM_SCOPE_SLOT_BYTES);
}

} // namespace
} // namespace qx_scope_slots_file

bool getScopeBuffer(World*, int inIndex, int inChannels, int, ScopeBufferHnd& outHandle)
{
    uint8_t* base = get_shared_memory_base();
    if (!base || inIndex < 0 || inIndex >= kNumScopeSlots) {
        outHandle.internalData = nullptr;
        return false;
    }
    shm_scope_stream* slot = qx_scope_slots_file::scopeSlot(base, static_cast<uint32>(inIndex));
    slot->channels = (inChannels == 1 || inChannels == 2) ? static_cast<uint32>(inChannels) : 2u;
    slot->capacity_frames = SHM_SCOPE_RING_FRAMES;
    slot->write_position.store(0, std::memory_order_relaxed);
    slot->base_engine_frames.store(0, std::memory_order_relaxed);
    slot->state.store(1, std::memory_order_release);

    shm_scope_header* header = qx_scope_slots_file::scopeHeader(base);
    header->claimed.fetch_add(1, std::memory_order_acq_rel);
    header->change_counter.fetch_add(1, std::memory_order_acq_rel);

    outHandle.internalData = slot;
    outHandle.data = nullptr;
    outHandle.channels = 0;
    outHandle.maxFrames = 0;
    gScopeSlotOwners[inIndex] = &outHandle;
    return true;
}

void pushScopeBuffer(World*, ScopeBufferHnd&, int) {}

void releaseScopeBuffer(World*, ScopeBufferHnd& inHandle)
{
    if (!inHandle.internalData)
        return;
    auto* slot = static_cast<shm_scope_stream*>(inHandle.internalData);
    uint8_t* base = get_shared_memory_base();
    if (!base) {
        // The handle may point into a segment that is unmapped by now; only
        // the process-memory layout is sure to still be there.
        if (qx_scope_slots_file::slotIndex(ring_buffer_storage, slot) >= 0)
            slot->state.store(0, std::memory_order_release);
    } else {
        shm_scope_header* header = qx_scope_slots_file::scopeHeader(base);
        const int index = qx_scope_slots_file::slotIndex(base, slot);
        if (index >= 0) {
            if (gScopeSlotOwners[index] == &inHandle) {
                slot->state.store(0, std::memory_order_release);
                gScopeSlotOwners[index] = nullptr;
                header->change_counter.fetch_add(1, std::memory_order_acq_rel);
            }
        } else {
            // A slot of an earlier layout: write it only if it is one whose
            // memory is known to live.
            if (qx_scope_slots_file::slotIndex(ring_buffer_storage, slot) >= 0)
                slot->state.store(0, std::memory_order_release);
            header->change_counter.fetch_add(1, std::memory_order_acq_rel);
        }
        // Claims and releases balance whether or not this handle still
        // owned the slot.
        uint32_t claimed = header->claimed.load(std::memory_order_acquire);
        while (claimed > 0
               && !header->claimed.compare_exchange_weak(claimed, claimed - 1, std::memory_order_acq_rel))
        {
        }
    }
    inHandle.internalData = nullptr;
    inHandle.data = nullptr;
}
