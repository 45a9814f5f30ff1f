/*
 * Holds the sequencer helpers that need no open client: reading an address from text, working out
 * the largest SysEx for a port name, and joining SysEx chunks under such a cap. The assembler
 * keeps its state between chunks, so each source needs its own.
 */
#include "midi_seq.h"

#include <cctype>
#include <charconv>

namespace corvantine_midi::seq {

namespace {

std::optional<int32_t> parseInt(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // from_chars takes a minus sign but no plus, so the plus is removed by hand and "+-5" is
    // refused.
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing text such as "12a" and numbers beyond 32 bits are refused.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Size of an OSC string with its null, filled up to a multiple of four: 3 gives 4, 4 gives 8.
size_t padded(size_t n) { return (n + 4) & ~size_t(3); }

}  // namespace

std::optional<Addr> parse_addr(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto c = parseInt(text.substr(0, colon));
    const auto p = parseInt(text.substr(colon + 1));
    if (!c || !p) return std::nullopt;
    return Addr{*c, *p};
}

size_t sysex_cap_for(std::string_view portName) {
    // Largest egress packet, less address, type tags, the name and the blob size.
    constexpr size_t kPacketMax = 8188;
    const size_t fixed = padded(sizeof("/midi/in/sysex") - 1) + padded(3) + padded(portName.size()) + 4;
    if (fixed >= kPacketMax) return 0;
    // Rounded down because a blob is padded to four bytes. A ten-character name takes 16 + 4 + 12
    // + 4 = 36, leaving 8152.
    return (kPacketMax - fixed) & ~size_t(3);
}

SysexAssembler::Result SysexAssembler::add(const uint8_t* data, size_t len, size_t cap) {
    // Cleared at the next message rather than on completion, so bytes() stays readable until the
    // next add.
    if (!mOpen) mBuf.clear();
    if (len == 0) return Pending;  // nothing to test for an end
    const bool ends = data[len - 1] == 0xF7;
    if (mDiscarding) {
        if (ends) mDiscarding = false, mOpen = false;
        return Pending;
    }
    if (mBuf.size() + len > cap) {
        mBuf.clear();
        mOpen = false;
        // When the chunk that breaks the cap also ends the message, there is no rest to swallow.
        mDiscarding = !ends;
        return Dropped;
    }
    mBuf.insert(mBuf.end(), data, data + len);
    mOpen = !ends;
    return mOpen ? Pending : Complete;
}

}  // namespace corvantine_midi::seq
