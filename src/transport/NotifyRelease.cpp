/*
 * Recognises the server's "/notify" confirmations by their raw OSC bytes and hands in the packet
 * that ends a registration.
 */
#include "transport/NotifyRelease.h"

#include <cstring>

NotifyConfirmation notifyConfirmationOf(const uint8_t* data, uint32_t size) {
    // "/done\0\0\0" then ",s" or ",sii" (padded to 4 or 8) then "/notify\0".
    static constexpr char kDone[8] = {'/', 'd', 'o', 'n', 'e', 0, 0, 0};
    static constexpr char kNotify[8] = {'/', 'n', 'o', 't', 'i', 'f', 'y', 0};
    // The shorter form takes 8 bytes of address, 4 of tags and 8 of text, so 20 is the least that
    // can match.
    if (data == nullptr || size < 20 || std::memcmp(data, kDone, 8) != 0) return NotifyConfirmation::None;
    const char* tags = reinterpret_cast<const char*>(data + 8);
    if (std::memcmp(tags, ",s\0\0", 4) == 0) {
        if (size == 20 && std::memcmp(data + 12, kNotify, 8) == 0) return NotifyConfirmation::Unregistered;
    } else if (size >= 32 && std::memcmp(tags, ",sii\0\0\0\0", 8) == 0) {
        // Here 8 + 8 + 8 bytes precede two 4-byte integers, 32 in all; the integers' values are
        // not examined.
        if (std::memcmp(data + 16, kNotify, 8) == 0) return NotifyConfirmation::Registered;
    }
    return NotifyConfirmation::None;
}

void releaseNotifyOf(const IngestFn& ingest, uint32_t token) {
    // "/notify\0" ",i\0\0" and a big-endian 0.
    static constexpr uint8_t kRelease[16] = {'/', 'n', 'o', 't', 'i', 'f', 'y', 0, ',', 'i', 0, 0, 0, 0, 0, 0};
    // Token 0 stands for no caller, and calling an empty IngestFn would throw.
    if (ingest && token != 0) ingest(kRelease, sizeof kRelease, token);
}
