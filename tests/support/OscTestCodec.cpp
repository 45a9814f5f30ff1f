/*
 * Turns typed arguments into OSC bytes and reads such bytes back. Msg gathers tags and data in two
 * separate strings as its calls are chained, and joins them behind the address only when bytes()
 * or args() is called, so the order of the calls is the order of the arguments. Reading walks one
 * Reader over the input, and a single failed read marks the whole result as not ok.
 */
#include "OscTestCodec.h"

#include <cstring>
#include <sstream>

namespace osc_test {

// Shifts of 24, 16, 8 and 0 put the highest byte first on any host: 1000 gives 00 00 03 E8.
std::string word(uint32_t v)
{
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k)
        out[k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
    return out;
}

// At least one NUL is added, even when the length is already a multiple of four: "tone" takes 8
// bytes, an empty text 4.
std::string str(const std::string& inText)
{
    std::string out = inText;
    do
        out.push_back('\0');
    while (out.size() % 4);
    return out;
}

Msg::Msg(const std::string& inAddress) : mAddress(str(inAddress)) {}
// A number below 16777216 begins with a zero byte, so parse reads it as an empty address.
Msg::Msg(int32_t inNumber) : mAddress(word(static_cast<uint32_t>(inNumber))) {}

Msg& Msg::i(int32_t v)
{
    mTags += 'i';
    mData += word(static_cast<uint32_t>(v));
    return *this;
}

Msg& Msg::f(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    mTags += 'f';
    mData += word(bits);
    return *this;
}

Msg& Msg::d(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    mTags += 'd';
    mData += word(static_cast<uint32_t>(bits >> 32)) + word(static_cast<uint32_t>(bits));
    return *this;
}

Msg& Msg::h(int64_t v)
{
    const uint64_t bits = static_cast<uint64_t>(v);
    mTags += 'h';
    mData += word(static_cast<uint32_t>(bits >> 32)) + word(static_cast<uint32_t>(bits));
    return *this;
}

Msg& Msg::s(const std::string& v)
{
    mTags += 's';
    mData += str(v);
    return *this;
}

// The size word tells the length without padding: 5 bytes become 4 + 5 + 3 = 12.
Msg& Msg::b(const std::string& v)
{
    mTags += 'b';
    mData += word(static_cast<uint32_t>(v.size())) + v;
    while (mData.size() % 4)
        mData.push_back('\0');
    return *this;
}

Msg& Msg::tag(char inTag)
{
    mTags += inTag;
    return *this;
}

Msg& Msg::raw(const std::string& inBytes)
{
    mData += inBytes;
    return *this;
}

std::string Msg::args() const
{
    return mTagged ? str(mTags) + mData : mData;
}

std::string Msg::bytes() const
{
    return mAddress + args();
}

std::string bundle(const std::vector<std::string>& inElements)
{
    // The header is 16 bytes: "#bundle" with its NUL, then the two halves of the 64-bit time tag.
    std::string out = str("#bundle") + word(0) + word(1);
    for (const std::string& e : inElements)
        out += word(static_cast<uint32_t>(e.size())) + e;
    return out;
}

namespace {

// Holds a reference, so the input must outlive it. Once good is false nothing sets it back.
struct Reader {
    const std::string& in;
    size_t pos = 0;
    bool good = true;

    uint32_t u32()
    {
        if (pos + 4 > in.size()) {
            good = false;
            return 0;
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
            v = (v << 8) | static_cast<unsigned char>(in[pos + k]);
        pos += 4;
        return v;
    }
    uint64_t u64()
    {
        // A statement of its own fixes the order: the high word is read first.
        const uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string text()
    {
        const size_t end = in.find('\0', pos);
        if (end == std::string::npos) {
            good = false;
            return {};
        }
        std::string s = in.substr(pos, end - pos);
        // Skips the NUL and its padding: an end at 6 moves on to 8, an end at 4 also to 8. Padding
        // that is cut short leaves pos past the input.
        pos = (end + 4) & ~size_t(3);
        if (pos > in.size())
            good = false;
        return s;
    }
};

} // namespace

Parsed parse(const std::string& inBytes)
{
    Parsed p;
    Reader r{inBytes};
    p.address = r.text();
    if (r.pos >= inBytes.size()) {
        p.ok = r.good && r.pos == inBytes.size();
        return p;
    }
    p.tags = r.text();
    // Starts at 1 to pass over the comma.
    for (size_t k = 1; k < p.tags.size() && r.good; ++k) {
        switch (p.tags[k]) {
        case 'i': p.args.emplace_back(static_cast<int32_t>(r.u32())); break;
        case 'f': {
            const uint32_t bits = r.u32();
            float v;
            std::memcpy(&v, &bits, 4);
            p.args.emplace_back(v);
            break;
        }
        case 'd': {
            const uint64_t bits = r.u64();
            double v;
            std::memcpy(&v, &bits, 8);
            p.args.emplace_back(v);
            break;
        }
        case 'h': p.args.emplace_back(static_cast<int64_t>(r.u64())); break;
        case 's': p.args.emplace_back(r.text()); break;
        // Tags without a case here, 'b' among them, end the reading; the arguments before them
        // stay in args.
        default: r.good = false; break;
        }
    }
    // Bytes left over after the last argument also make the message not ok.
    p.ok = r.good && r.pos == inBytes.size();
    return p;
}

std::string describe(const std::string& inBytes)
{
    const Parsed p = parse(inBytes);
    std::ostringstream out;
    out << p.address;
    if (!p.tags.empty())
        out << ' ' << p.tags;
    for (const Value& v : p.args) {
        out << ' ';
        // Strings are taken out first because only they are printed in quotes.
        if (const auto* s = std::get_if<std::string>(&v))
            out << '"' << *s << '"';
        else
            std::visit([&out](const auto& x) { out << x; }, v);
    }
    if (!p.ok)
        out << " (not one well-formed message of " << inBytes.size() << " bytes)";
    return out.str();
}

} // namespace osc_test
