#include "block/OscWellFormed.h"

#include <atomic>
#include <cstring>

#include "log/EngineLog.h"
#include "layout/CorvLayout.h"
#include "synth/common/QX_OSCUtil.h"

namespace osc_well_formed_file {
namespace {

std::atomic<uint32_t> g_malformed_logged{0};

uint32_t word_at(const uint8_t* p) { return OSC_ReadUInt32(reinterpret_cast<const char*>(p)); }

// The footprint of the text at p within avail bytes: its bytes, its
// terminator and the zeros that fill its last word. 0 when the terminator or
// a filling zero is missing.
size_t osc_text_footprint(const uint8_t* p, size_t avail) {
    const void* z = avail > 0 ? std::memchr(p, 0, avail) : nullptr;
    if (!z) return 0;
    const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
    const size_t footprint = (len & ~size_t{3}) + 4;
    if (footprint > avail) return 0;
    for (size_t i = len + 1; i < footprint; ++i)
        if (p[i] != 0) return 0;
    return footprint;
}

// The bytes of one argument of tag t at p within avail, or -1 when it does
// not fit or t is no argument tag. Arrays are counted by the caller.
int64_t osc_argument_size(char t, const uint8_t* p, size_t avail) {
    switch (t) {
        case 'i':
        case 'f':
        case 'c':
        case 'r':
        case 'm': return avail >= 4 ? 4 : -1;
        case 'h':
        case 'd':
        case 't': return avail >= 8 ? 8 : -1;
        case 'T':
        case 'F':
        case 'N':
        case 'I': return 0;
        case 's':
        case 'S': {
            const size_t n = osc_text_footprint(p, avail);
            return n > 0 ? static_cast<int64_t>(n) : -1;
        }
        case 'b': {
            if (avail < 4) return -1;
            const uint32_t size = word_at(p);
            if (size > 0x7fffffffu) return -1;
            const uint64_t total = 4 + ((uint64_t{size} + 3) & ~uint64_t{3});
            return total <= avail ? static_cast<int64_t>(total) : -1;
        }
        default: return -1;
    }
}

// The type tags and arguments after an address of `addr` bytes.
bool osc_arguments_hold(const uint8_t* data, size_t len, size_t addr) {
    if (addr == 0) return false;
    if (addr == len || data[addr] != ',') return true;  // no type tags
    const uint8_t* tags = data + addr;
    const size_t tagBytes = osc_text_footprint(tags, len - addr);
    if (tagBytes == 0) return false;
    size_t pos = addr + tagBytes;
    uint32_t arrays = 0;
    for (const uint8_t* t = tags + 1; *t != 0; ++t) {
        if (*t == '[') {
            if (++arrays > kOscMaxNesting) return false;
            continue;
        }
        if (*t == ']') {
            if (arrays == 0) return false;
            --arrays;
            continue;
        }
        const int64_t n = osc_argument_size(static_cast<char>(*t), data + pos, len - pos);
        if (n < 0) return false;
        pos += static_cast<size_t>(n);
    }
    return arrays == 0;
}

bool osc_message_well_formed(const uint8_t* data, size_t len) {
    if (len < 4) return false;
    // A command number, or a text address. A number that does not begin
    // with a zero byte holds as a text too, since a reader that takes only
    // zero for a number (the host side's) reads it as one.
    if (!OSC_IsNumberAddress(data)) return osc_arguments_hold(data, len, osc_text_footprint(data, len));
    if (data[0] != 0 && !osc_arguments_hold(data, len, osc_text_footprint(data, len))) return false;
    return osc_arguments_hold(data, len, 4);
}

bool osc_walk_packet(const uint8_t* data, size_t len, uint32_t depth) {
    if (!OSC_IsBundle(data, len)) return osc_message_well_formed(data, len);
    if (depth > kOscMaxNesting || len < 16) return false;
    size_t pos = 16;
    while (pos < len) {
        if (len - pos < 4) return false;
        const uint32_t size = word_at(data + pos);
        pos += 4;
        if (size == 0 || size > len - pos) return false;
        if (!osc_walk_packet(data + pos, size, depth + 1)) return false;
        pos += size;
    }
    return true;
}

}  // namespace
}  // namespace osc_well_formed_file

using namespace osc_well_formed_file;

bool osc_packet_well_formed(const uint8_t* data, size_t len) {
    return data != nullptr && osc_walk_packet(data, len, 0);
}

void osc_note_malformed(size_t len) {
    if (PerformanceMetrics* m = CorvLayout_Metrics())
        m->messages_dropped.fetch_add(1, std::memory_order_relaxed);
    if (g_malformed_logged.load(std::memory_order_relaxed) >= kOscMalformedLogLimit) return;
    if (g_malformed_logged.fetch_add(1, std::memory_order_relaxed) >= kOscMalformedLogLimit) return;
    cv_log("ERROR: malformed OSC packet (%zu bytes) dropped", len);
}
