/*
 * Assembles definition blobs in memory as big-endian bytes. The Def methods only append to or set
 * its public fields and check nothing, so broken definitions are written as readily as sound ones.
 * file() writes the header and calls each Def's body(), which sends the fields through Bytes,
 * whose appenders return the object so that calls chain. The indexes the builder methods return
 * are positions at that moment, so reordering a vector afterwards breaks the inputs that refer to
 * them.
 */
#include "QXgfWriter.h"

#include <cstring>
#include <fstream>

namespace qxgf {

Bytes& Bytes::i8(int8_t v)
{
    out.push_back(static_cast<char>(v));
    return *this;
}

Bytes& Bytes::i16(int16_t v)
{
    // Shifts work on the unsigned copy, so a negative value keeps its two's complement bits: -2
    // becomes 0xFFFE and goes out as FF FE.
    const auto u = static_cast<uint16_t>(v);
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u));
    return *this;
}

Bytes& Bytes::i32(int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(u >> shift));
    return *this;
}

Bytes& Bytes::f32(float v)
{
    // Copies the bits rather than converting the number: 1.0f is 0x3F800000 and goes out as 3F 80
    // 00 00.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return u32(bits);
}

Bytes& Bytes::count(int32_t v, int32_t inVersion)
{
    // The narrow form keeps the low 16 bits, so 70000 would be written as 4464, while the -1 of a
    // constant input stays -1 in both widths.
    return inVersion >= 2 ? i32(v) : i16(static_cast<int16_t>(v));
}

Bytes& Bytes::str(const std::string& s)
{
    // One byte holds the length, so it matches the text only up to 255 bytes.
    out.push_back(static_cast<char>(static_cast<uint8_t>(s.size())));
    out += s;
    return *this;
}

Bytes& Bytes::raw(const std::string& s)
{
    out += s;
    return *this;
}

int32_t Def::constant(float inValue)
{
    constants.push_back(inValue);
    return static_cast<int32_t>(constants.size() - 1);
}

Input Def::k(float inValue)
{
    // Compares bits, not values: 0.0 and -0.0 stay two constants, and a NaN finds an earlier one
    // with the same bits, which == would never do.
    for (size_t i = 0; i < constants.size(); ++i)
        if (std::memcmp(&constants[i], &inValue, sizeof inValue) == 0)
            return K(static_cast<int32_t>(i));
    return K(constant(inValue));
}

int32_t Def::control(float inInitial, const std::string& inParamName)
{
    controls.push_back(inInitial);
    const auto index = static_cast<int32_t>(controls.size() - 1);
    // A control without a name gets no parameter entry here; param() can still name it later by
    // its index.
    if (!inParamName.empty())
        param(inParamName, index);
    return index;
}

Def& Def::param(const std::string& inName, int32_t inFirstControl)
{
    params.push_back({inName, inFirstControl});
    return *this;
}

int32_t Def::unit(const std::string& inKind, int8_t inRate, std::vector<Input> inInputs,
                  std::vector<int8_t> inOutputRates, int16_t inSpecial)
{
    units.push_back({inKind, inRate, std::move(inInputs), std::move(inOutputRates), inSpecial});
    return static_cast<int32_t>(units.size() - 1);
}

Def& Def::variant(const std::string& inName, std::vector<float> inValues)
{
    variants.push_back({inName, std::move(inValues)});
    return *this;
}

Def& Def::block(int32_t inBlockSize, uint32_t inIndex)
{
    blockSize = inBlockSize;
    blockSizeIndex = inIndex;
    return *this;
}

Def& Def::resample(float inFactor, uint32_t inIndex)
{
    resampleFactor = inFactor;
    resampleIndex = inIndex;
    return *this;
}

std::string Def::body(int32_t inVersion) const
{
    Bytes b;
    b.str(name);
    b.count(static_cast<int32_t>(constants.size()), inVersion);
    for (float c : constants)
        b.f32(c);
    b.count(static_cast<int32_t>(controls.size()), inVersion);
    for (float c : controls)
        b.f32(c);
    b.count(static_cast<int32_t>(params.size()), inVersion);
    for (const Param& p : params) {
        b.str(p.name);
        b.count(p.firstControl, inVersion);
    }
    b.count(static_cast<int32_t>(units.size()), inVersion);
    for (const Unit& u : units) {
        b.str(u.name);
        b.i8(u.rate);
        // Both counts go out before either list, with the special index between, so the inputs and
        // output rates can only be told apart by these counts.
        b.count(static_cast<int32_t>(u.inputs.size()), inVersion);
        b.count(static_cast<int32_t>(u.outputRates.size()), inVersion);
        b.i16(u.special);
        for (const Input& in : u.inputs) {
            b.count(in.unit, inVersion);
            b.count(in.index, inVersion);
        }
        for (int8_t r : u.outputRates)
            b.i8(r);
    }
    if (inVersion >= 1) {
        b.u16(static_cast<uint16_t>(variants.size()));
        // The values carry no count of their own, so their number has to equal that of the
        // controls: with 3 controls, each variant is its name and 12 bytes.
        for (const Variant& v : variants) {
            b.str(v.name);
            for (float f : v.values)
                b.f32(f);
        }
    }
    // These fields take 16 bytes, and the padding after them counts towards the size that file()
    // writes.
    if (inVersion == 3) {
        b.i32(blockSize);
        b.u32(blockSizeIndex);
        b.f32(resampleFactor);
        b.u32(resampleIndex);
        b.out.append(padding, '\0');
    }
    return b.out;
}

std::string file(const std::vector<Def>& inDefs, int32_t inVersion, std::optional<int16_t> inCount)
{
    Bytes b;
    b.raw("QXgf");
    b.i32(inVersion);
    b.i16(inCount ? *inCount : static_cast<int16_t>(inDefs.size()));
    for (const Def& d : inDefs) {
        const std::string body = d.body(inVersion);
        // The size field includes its own four bytes: a body of 100 bytes is announced as 104.
        if (inVersion == 3)
            b.i32(d.sizeOverride ? *d.sizeOverride : static_cast<int32_t>(body.size() + 4));
        b.raw(body);
    }
    return b.out;
}

bool writeFile(const std::string& inPath, const std::string& inBytes)
{
    // Binary mode keeps a 0x0A byte from being expanded on Windows. If the open fails, the stream
    // stays failed, the write does nothing and the result is false.
    std::ofstream f(inPath, std::ios::binary | std::ios::trunc);
    f.write(inBytes.data(), static_cast<std::streamsize>(inBytes.size()));
    return static_cast<bool>(f);
}

} // namespace qxgf
