#include "transport/WholesaleStops.h"

#include <cstdio>
#include <cstring>

#include "log/EngineLog.h"

namespace wholesale_stops_file {
namespace {

// Bundles nest at most this deep before the rest is not looked at; the
// ingest refuses deeper ones anyway.
constexpr int kMaxDepth = 8;

// Length of the padded OSC string at `p`, 0 when it does not end inside `avail`.
size_t paddedLength(const uint8_t* p, size_t avail) {
    const void* z = std::memchr(p, 0, avail);
    if (z == nullptr) return 0;
    const size_t padded = ((static_cast<const uint8_t*>(z) - p) + 4) & ~size_t{3};
    return padded <= avail ? padded : 0;
}

uint32_t readBig32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Whether one of the message's int or float arguments is 0: the root group.
bool namesRootGroup(const uint8_t* data, size_t len, size_t addrLen) {
    if (addrLen >= len || data[addrLen] != ',') return false;
    const uint8_t* tags = data + addrLen;
    const size_t tagLen = paddedLength(tags, len - addrLen);
    if (tagLen == 0) return false;
    size_t pos = addrLen + tagLen;
    for (const uint8_t* t = tags + 1; *t != 0; ++t) {
        if (*t != 'i' && *t != 'f') return false;  // the group list is numbers only
        if (pos + 4 > len) return false;
        if (readBig32(data + pos) == 0) return true;  // 0 and 0.0f share their bits
        pos += 4;
    }
    return false;
}

// The command numbers that may stand in for these addresses.
constexpr uint32_t kQuitNumber = 3;
constexpr uint32_t kFreeAllNumber = 24;
constexpr uint32_t kDeepFreeNumber = 50;

const char* numbered(const uint8_t* data, size_t len) {
    switch (readBig32(data)) {
        case kQuitNumber: return "/quit";
        case kFreeAllNumber: return namesRootGroup(data, len, 4) ? "/g_freeAll 0" : nullptr;
        case kDeepFreeNumber: return namesRootGroup(data, len, 4) ? "/g_deepFree 0" : nullptr;
        default: return nullptr;
    }
}

const char* inMessage(const uint8_t* data, size_t len) {
    // A command number in place of the address: its first byte is 0.
    if (data[0] == 0) return numbered(data, len);
    const size_t addrLen = paddedLength(data, len);
    if (addrLen == 0) return nullptr;
    const char* address = reinterpret_cast<const char*>(data);
    if (*address == '/') ++address;
    static constexpr const char* kWhole[][2] = {
        {"quit", "/quit"},
        {"sched/flush", "/sched/flush"},
        {"corvantine/notify/clear", "/corvantine/notify/clear"},
        {"corvantine/devices/switch", "/corvantine/devices/switch"},
        {"corvantine/devices/reopen", "/corvantine/devices/reopen"},
        {"corvantine/drivers/switch", "/corvantine/drivers/switch"},
    };
    for (const auto& w : kWhole)
        if (std::strcmp(address, w[0]) == 0) return w[1];
    // Without an argument it only asks which mode runs.
    if (std::strcmp(address, "corvantine/devices/mode") == 0 && addrLen + 4 <= len &&
        data[addrLen] == ',' && data[addrLen + 1] != 0)
        return "/corvantine/devices/mode";
    if (std::strcmp(address, "g_freeAll") == 0 && namesRootGroup(data, len, addrLen)) return "/g_freeAll 0";
    if (std::strcmp(address, "g_deepFree") == 0 && namesRootGroup(data, len, addrLen)) return "/g_deepFree 0";
    return nullptr;
}

const char* inPacket(const uint8_t* data, size_t len, int depth) {
    if (len < 4) return nullptr;
    if (len >= 16 && std::memcmp(data, "#bundle", 8) == 0) {
        if (depth >= kMaxDepth) return nullptr;
        size_t pos = 16;
        while (pos + 4 <= len) {
            const uint32_t size = readBig32(data + pos);
            pos += 4;
            if (size > len - pos) return nullptr;
            if (const char* found = inPacket(data + pos, size, depth + 1)) return found;
            pos += size;
        }
        return nullptr;
    }
    return inMessage(data, len);
}

}  // namespace
}  // namespace wholesale_stops_file

const char* findWholesaleStop(const uint8_t* data, uint32_t len) {
    if (data == nullptr) return nullptr;
    return wholesale_stops_file::inPacket(data, len, 0);
}

void logWholesaleStop(const uint8_t* data, uint32_t len, const std::string& sender) {
    const char* command = findWholesaleStop(data, len);
    if (command == nullptr) return;
    // The receiving threads may take the engine's log only once it goes
    // through the gateway's locked ring; before that (a command waiting in
    // the boot queue) the line goes to standard error directly.
    if (!g_nrt_egress_drained.load(std::memory_order_acquire) || cv_log("%s from %s", command, sender.c_str()) == 0)
        std::fprintf(stderr, "[corvantine] %s from %s\n", command, sender.c_str());
}
