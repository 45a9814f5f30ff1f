// The I/O library's own OSC 1.0 codec: address plus typed arguments to
// packet bytes and back. Decoded values own their texts and bytes; nothing
// refers to the input buffer after a call returns. Every function is a pure
// transformation and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvantine_osc::osc {

// The kind of an argument is its index in OscArg::Value; the MIDI, gamepad
// and cue code build and match arguments by these numbers.
enum class OscKind : uint8_t {
    Int = 0,
    Float = 1,
    Long = 2,
    Double = 3,
    TimeTag = 4,
    Char = 5,
    Color = 6,
    Midi = 7,
    Bool = 8,
    Nil = 9,
    Inf = 10,
    String = 11,
    Symbol = 12,
    Blob = 13,
    Array = 14,
};

struct OscArg;

struct TimeTagArg {
    uint64_t value = 0;  // seconds since 1900 high, binary fraction low
    bool operator==(const TimeTagArg&) const = default;
};
struct CharArg {
    uint32_t value = 0;  // taken as read, not checked to be a character
    bool operator==(const CharArg&) const = default;
};
struct ColorArg {
    uint32_t value = 0;  // RGBA
    bool operator==(const ColorArg&) const = default;
};
struct MidiArg {
    uint32_t value = 0;  // port id, status, data 1, data 2 from the top byte down
    bool operator==(const MidiArg&) const = default;
};
struct NilArg {
    bool operator==(const NilArg&) const = default;
};
struct InfArg {
    bool operator==(const InfArg&) const = default;
};
struct StringArg {
    std::string text;
    bool operator==(const StringArg&) const = default;
};
struct SymbolArg {
    std::string text;
    bool operator==(const SymbolArg&) const = default;
};
struct BlobArg {
    std::vector<uint8_t> bytes;
    bool operator==(const BlobArg&) const = default;
};
struct ArrayArg {
    std::vector<OscArg> items;
    bool operator==(const ArrayArg&) const;
};

struct OscArg {
    using Value = std::variant<int32_t, float, int64_t, double, TimeTagArg, CharArg, ColorArg,
                               MidiArg, bool, NilArg, InfArg, StringArg, SymbolArg, BlobArg,
                               ArrayArg>;
    Value value;

    OscKind kind() const { return static_cast<OscKind>(value.index()); }
    bool operator==(const OscArg&) const = default;

    static OscArg Int(int32_t v) { return {Value(std::in_place_index<0>, v)}; }
    static OscArg Float(float v) { return {Value(std::in_place_index<1>, v)}; }
    static OscArg Long(int64_t v) { return {Value(std::in_place_index<2>, v)}; }
    static OscArg Double(double v) { return {Value(std::in_place_index<3>, v)}; }
    static OscArg TimeTag(uint64_t v) { return {TimeTagArg{v}}; }
    static OscArg Char(uint32_t v) { return {CharArg{v}}; }
    static OscArg Color(uint32_t v) { return {ColorArg{v}}; }
    static OscArg Midi(uint32_t v) { return {MidiArg{v}}; }
    static OscArg Bool(bool v) { return {Value(std::in_place_index<8>, v)}; }
    static OscArg Nil() { return {NilArg{}}; }
    static OscArg Inf() { return {InfArg{}}; }
    static OscArg String(std::string_view s) { return {StringArg{std::string(s)}}; }
    static OscArg Symbol(std::string_view s) { return {SymbolArg{std::string(s)}}; }
    static OscArg Blob(std::vector<uint8_t> b) { return {BlobArg{std::move(b)}}; }
    static OscArg Array(std::vector<OscArg> items) { return {ArrayArg{std::move(items)}}; }
};

inline bool ArrayArg::operator==(const ArrayArg& o) const { return items == o.items; }

struct OscMessage {
    std::string address;
    std::vector<OscArg> args;
    bool operator==(const OscMessage&) const = default;
};

struct OscPacket;

struct OscBundle {
    uint64_t time_tag = 0;
    std::vector<OscPacket> packets;
    bool operator==(const OscBundle&) const;
};

struct OscPacket {
    std::variant<OscMessage, OscBundle> value;

    bool isBundle() const { return value.index() == 1; }
    const OscMessage* message() const { return std::get_if<OscMessage>(&value); }
    const OscBundle* bundle() const { return std::get_if<OscBundle>(&value); }
    bool operator==(const OscPacket&) const = default;
};

inline bool OscBundle::operator==(const OscBundle& o) const {
    return time_tag == o.time_tag && packets == o.packets;
}

// Deepest nesting accepted: the array '[' or the bundle met at depth 64
// (counted from 0 at the top) is refused.
inline constexpr uint32_t kMaxDepth = 63;

// Whether the bytes start with a bundle's tag, the eight bytes "#bundle\0".
// The engine's core has its own (OSC_IsBundle): this library builds and is
// tested on its own include root, and the core does not reach into it.
inline bool is_bundle(const uint8_t* data, size_t len) {
    static constexpr uint8_t kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    return len >= 8 && std::memcmp(data, kBundleTag, 8) == 0;
}

// Writes the address and texts as given and validates nothing; cannot fail.
std::vector<uint8_t> encode(std::string_view address, const std::vector<OscArg>& args);

// One well-formed message, or nothing; a bundle is never accepted here.
std::optional<OscMessage> decode(const uint8_t* data, size_t len);

// A message or a bundle; callers pass depth 0.
std::optional<OscPacket> decode_packet_depth(const uint8_t* data, size_t len, uint32_t depth);

}  // namespace corvantine_osc::osc
