/*
 * Turns OSC messages into packet bytes and back, big-endian and in units of four bytes. encode
 * walks the arguments twice, first for the type tags and then for the payloads, so push_tag and
 * push_payload must visit nested arrays in the same order. Decoding passes a Bytes value along: a
 * reader checks the length, takes its part from the front and returns the rest, and one failure
 * makes the whole result empty. decode_packet_depth tells bundles from messages and calls itself
 * for a bundle's elements.
 */
#include "osc_codec.h"

#include <cstring>
#include <type_traits>

#include "cv_osc_internal.h"

namespace corvantine_osc::osc {

namespace {

// The rest of an input after something was read from its front.
struct Bytes {
    const uint8_t* p;
    size_t n;
    // Does not compare k with n: a larger k would wrap n to a huge size, so callers check the
    // length first.
    Bytes skip(size_t k) const { return {p + k, n - k}; }
};

// Assembled byte by byte, so the input needs no alignment and the host's byte order does not
// matter.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}

// Pads by the size of the whole buffer, which is right only because out starts empty and each item
// begins on a multiple of four.
void padToFour(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// The text, one terminating zero and the padding: 1 to 4 zero bytes.
void putString(std::vector<uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    // The zero goes in before the padding, so text that already fills its words is still
    // terminated: "/ab" takes 4 bytes, "/abc" takes 8.
    out.push_back(0);
    padToFour(out);
}

void push_tag(std::string& tags, const OscArg& arg) {
    // The '?' at index 8 only holds Bool's place so that the later letters keep theirs; a change
    // to the order of OscKind must be made here too.
    static constexpr char kTags[] = "ifhdtcrm?NIsSb";  // by kind number; Bool and Array below
    const OscKind k = arg.kind();
    switch (k) {
        case OscKind::Bool: tags.push_back(std::get<bool>(arg.value) ? 'T' : 'F'); break;
        case OscKind::Array:
            tags.push_back('[');
            // An array of an Int and an inner array of one Float gives "[i[f]]".
            for (const OscArg& a : std::get<ArrayArg>(arg.value).items) push_tag(tags, a);
            tags.push_back(']');
            break;
        default: tags.push_back(kTags[static_cast<size_t>(k)]); break;
    }
}

// A new argument type with a payload needs its own branch: without one this still compiles but
// writes nothing, and a reader would take the payloads after it from the wrong place.
void push_payload(std::vector<uint8_t>& out, const OscArg& arg) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int32_t>) {
                put32(out, uint32_t(v));
            } else if constexpr (std::is_same_v<T, float>) {
                uint32_t bits;
                // Copies the bit pattern; a cast would convert the value, making 1.0f the word 1
                // instead of 0x3F800000.
                std::memcpy(&bits, &v, 4);
                put32(out, bits);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                put64(out, uint64_t(v));
            } else if constexpr (std::is_same_v<T, double>) {
                uint64_t bits;
                std::memcpy(&bits, &v, 8);
                put64(out, bits);
            } else if constexpr (std::is_same_v<T, TimeTagArg>) {
                put64(out, v.value);
            } else if constexpr (std::is_same_v<T, CharArg> || std::is_same_v<T, ColorArg> ||
                                 std::is_same_v<T, MidiArg>) {
                put32(out, v.value);
            } else if constexpr (std::is_same_v<T, StringArg> || std::is_same_v<T, SymbolArg>) {
                putString(out, v.text);
            } else if constexpr (std::is_same_v<T, BlobArg>) {
                // The count leaves out the padding: 5 bytes are written as the count 5, the data
                // and 3 zeros, 12 bytes in all.
                put32(out, uint32_t(v.bytes.size()));
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                padToFour(out);
            } else if constexpr (std::is_same_v<T, ArrayArg>) {
                // No length is written, since the brackets in the type tags already mark where the
                // array ends.
                for (const OscArg& a : v.items) push_payload(out, a);
            }
            // Bool, Nil and Inf carry no payload.
        },
        arg.value);
}

// One OSC string at the front: the text and the bytes after its footprint.
std::optional<std::pair<std::string, Bytes>> read_string(Bytes in) {
    const void* z = in.n > 0 ? std::memchr(in.p, 0, in.n) : nullptr;
    if (z == nullptr) return std::nullopt;
    const size_t len = size_t(static_cast<const uint8_t*>(z) - in.p);
    if (!valid_utf8(in.p, len)) return std::nullopt;
    // Rounding down and adding four makes room for the terminator as well: len 3 gives 4, len 4
    // gives 8. The padding must be present, but its bytes are not examined.
    const size_t footprint = (len & ~size_t{3}) + 4;
    if (footprint > in.n) return std::nullopt;
    return std::make_pair(std::string(reinterpret_cast<const char*>(in.p), len), in.skip(footprint));
}

// The type tags still to be read; arrays take their elements from the same walk.
struct TagWalk {
    // Held by reference, so the string must outlive the walk; decode keeps it in a local.
    const std::string& tags;
    size_t pos;
    bool done() const { return pos >= tags.size(); }
    // Does not check the end; callers ask done() first.
    char next() { return tags[pos++]; }
};

// The caller has already taken tag from walk; only '[' takes more. Returns the argument with the
// input left after its payload.
std::optional<std::pair<OscArg, Bytes>> read_arg(char tag, TagWalk& walk, Bytes in, uint32_t depth) {
    using Result = std::optional<std::pair<OscArg, Bytes>>;
    auto word = [&](auto make) -> Result {
        if (in.n < 4) return std::nullopt;
        return std::make_pair(make(be32(in.p)), in.skip(4));
    };
    auto dword = [&](auto make) -> Result {
        if (in.n < 8) return std::nullopt;
        return std::make_pair(make(be64(in.p)), in.skip(8));
    };
    switch (tag) {
        case 'i': return word([](uint32_t v) { return OscArg::Int(int32_t(v)); });
        case 'f':
            return word([](uint32_t v) {
                float f;
                std::memcpy(&f, &v, 4);
                return OscArg::Float(f);
            });
        case 'c': return word([](uint32_t v) { return OscArg::Char(v); });
        case 'r': return word([](uint32_t v) { return OscArg::Color(v); });
        case 'm': return word([](uint32_t v) { return OscArg::Midi(v); });
        case 'h': return dword([](uint64_t v) { return OscArg::Long(int64_t(v)); });
        case 'd':
            return dword([](uint64_t v) {
                double d;
                std::memcpy(&d, &v, 8);
                return OscArg::Double(d);
            });
        case 't': return dword([](uint64_t v) { return OscArg::TimeTag(v); });
        // The tag alone gives the value of these four, so the input is passed on unchanged.
        case 'T': return std::make_pair(OscArg::Bool(true), in);
        case 'F': return std::make_pair(OscArg::Bool(false), in);
        case 'N': return std::make_pair(OscArg::Nil(), in);
        case 'I': return std::make_pair(OscArg::Inf(), in);
        case 's':
        case 'S': {
            auto s = read_string(in);
            if (!s) return std::nullopt;
            // Built directly so that the text is moved; OscArg::String and OscArg::Symbol take a
            // view and would copy it.
            OscArg a = tag == 's' ? OscArg{StringArg{std::move(s->first)}}
                                  : OscArg{SymbolArg{std::move(s->first)}};
            return std::make_pair(std::move(a), s->second);
        }
        case 'b': {
            if (in.n < 4) return std::nullopt;
            const int32_t size = int32_t(be32(in.p));
            const Bytes body = in.skip(4);
            // The sign is tested before the cast, which would turn a negative count into a huge
            // size.
            if (size < 0 || size_t(size) > body.n) return std::nullopt;
            const size_t padded = (size_t(size) + 3) & ~size_t{3};
            // The padding is required even after the last argument: a count of 5 needs 8 bytes
            // here.
            if (padded > body.n) return std::nullopt;
            std::vector<uint8_t> bytes(body.p, body.p + size);
            return std::make_pair(OscArg::Blob(std::move(bytes)), body.skip(padded));
        }
        case '[': {
            // depth is the number of arrays already open, so 64 nested levels are read and the
            // 65th is refused, which bounds the recursion.
            if (depth > kMaxDepth) return std::nullopt;
            std::vector<OscArg> items;
            // Moves on by one element's payload at a time and ends as the input after the array;
            // for "[]" it is still in.
            Bytes rest = in;
            for (;;) {
                if (walk.done()) return std::nullopt;  // unclosed
                const char t = walk.next();
                if (t == ']') break;
                auto a = read_arg(t, walk, rest, depth + 1);
                if (!a) return std::nullopt;
                items.push_back(std::move(a->first));
                rest = a->second;
            }
            return std::make_pair(OscArg::Array(std::move(items)), rest);
        }
        default: return std::nullopt;  // ']' outside an array and every non-ASCII byte included
    }
}

}  // namespace

std::vector<uint8_t> encode(std::string_view address, const std::vector<OscArg>& args) {
    std::vector<uint8_t> out;
    // Only an estimate; longer payloads make the buffer grow.
    out.reserve(address.size() + 4 * args.size() + 16);
    putString(out, address);
    std::string tags;
    tags.reserve(args.size() + 2);
    // Written even without arguments: "/a" alone becomes 8 bytes, the address padded to 4 and the
    // comma padded to 4.
    tags.push_back(',');
    for (const OscArg& a : args) push_tag(tags, a);
    putString(out, tags);
    for (const OscArg& a : args) push_payload(out, a);
    return out;
}

std::optional<OscMessage> decode(const uint8_t* data, size_t len) {
    if (data == nullptr) return std::nullopt;
    auto address = read_string({data, len});
    // The '/' test also turns away a bundle, whose first string is "#bundle".
    if (!address || address->first.empty() || address->first[0] != '/') return std::nullopt;
    auto tags = read_string(address->second);
    if (!tags || tags->first.empty() || tags->first[0] != ',') return std::nullopt;
    OscMessage msg;
    msg.address = std::move(address->first);
    // Starts at 1 to step over the comma.
    TagWalk walk{tags->first, 1};
    Bytes rest = tags->second;
    while (!walk.done()) {
        auto a = read_arg(walk.next(), walk, rest, 0);
        if (!a) return std::nullopt;
        msg.args.push_back(std::move(a->first));
        rest = a->second;
    }
    return msg;  // bytes after the last payload are ignored
}

std::optional<OscPacket> decode_packet_depth(const uint8_t* data, size_t len, uint32_t depth) {
    if (data == nullptr) return std::nullopt;
    if (!is_bundle(data, len)) {
        // Depth does not limit a message, so one inside the deepest accepted bundle is still read;
        // its arrays count from 0 again.
        auto m = decode(data, len);
        if (!m) return std::nullopt;
        return OscPacket{std::move(*m)};
    }
    // The bundle tag and the time tag take 8 bytes each; exactly 16 bytes make a valid empty
    // bundle.
    if (depth > kMaxDepth || len < 16) return std::nullopt;
    OscBundle bundle;
    bundle.time_tag = be64(data + 8);
    size_t pos = 16;
    while (pos < len) {
        if (len - pos < 4) return std::nullopt;
        const int32_t size = int32_t(be32(data + pos));
        pos += 4;
        // Compared with what is left after the size word, so pos cannot pass len.
        if (size < 0 || size_t(size) > len - pos) return std::nullopt;
        // The element sees only its own bytes. A size of 0 holds no address, so it fails and the
        // whole bundle with it.
        auto element = decode_packet_depth(data + pos, size_t(size), depth + 1);
        if (!element) return std::nullopt;
        bundle.packets.push_back(std::move(*element));
        pos += size_t(size);
    }
    return OscPacket{std::move(bundle)};
}

}  // namespace corvantine_osc::osc
