#pragma once

// Test-side writer of "QXgf" synth-definition data. It writes the format
// from its field tables alone (it shares no code with the reader), so tests
// can build well-formed definitions in a few lines and break single fields
// on purpose.
//
//   qxgf::Def def("sine");
//   def.control(440.f, "freq");                       // control 0, parameter "freq"
//   int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
//   int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl), def.k(0.f)}, {qxgf::kAudio});
//   def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
//   std::string blob = qxgf::file({def});          // version 2
//   std::string v3 = qxgf::file({def}, 3);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qxgf {

enum Rate : int8_t { kScalar = 0, kControl = 1, kAudio = 2, kDemand = 3 };

// One unit input: an earlier unit's output, or (unit -1) a constant.
struct Input {
    int32_t unit;
    int32_t index;
};
inline Input U(int32_t inUnit, int32_t inOutput = 0) { return {inUnit, inOutput}; }
inline Input K(int32_t inConstantIndex) { return {-1, inConstantIndex}; }

struct Unit {
    std::string name;
    int8_t rate = kAudio;
    std::vector<Input> inputs;
    std::vector<int8_t> outputRates;
    int16_t special = 0;
};

struct Param {
    std::string name;
    int32_t firstControl;
};

struct Variant {
    std::string name;
    std::vector<float> values; // one per control of the definition
};

// One definition. The fields are public so a test can set any of them to
// a value the builder methods would not produce.
struct Def {
    std::string name;
    std::vector<float> constants;
    std::vector<float> controls;
    std::vector<Param> params;
    std::vector<Unit> units;
    std::vector<Variant> variants;
    // Version 3 trailing fields.
    int32_t blockSize = 0;
    uint32_t blockSizeIndex = 0;
    float resampleFactor = 1.f;
    uint32_t resampleIndex = 0;
    // Version 3: bytes of padding after the fields, and a size field to
    // write instead of the true one.
    size_t padding = 0;
    std::optional<int32_t> sizeOverride;

    Def() = default;
    explicit Def(std::string inName) : name(std::move(inName)) {}

    // Appends a constant and returns its index.
    int32_t constant(float inValue);
    // The input that reads a constant of this value, added when not yet present.
    Input k(float inValue);
    // Appends a control and returns its index; a name adds a one-control parameter.
    int32_t control(float inInitial, const std::string& inParamName = {});
    Def& param(const std::string& inName, int32_t inFirstControl);
    // Appends a unit entry and returns its index.
    int32_t unit(const std::string& inKind, int8_t inRate, std::vector<Input> inInputs,
                 std::vector<int8_t> inOutputRates, int16_t inSpecial = 0);
    Def& variant(const std::string& inName, std::vector<float> inValues);
    Def& block(int32_t inBlockSize, uint32_t inIndex = 0);
    Def& resample(float inFactor, uint32_t inIndex = 0);

    // The definition's bytes (without the version-3 size field).
    std::string body(int32_t inVersion) const;
};

// Big-endian field writers, for hand-made data.
struct Bytes {
    std::string out;
    Bytes& i8(int8_t v);
    Bytes& i16(int16_t v);
    Bytes& i32(int32_t v);
    Bytes& u16(uint16_t v) { return i16(static_cast<int16_t>(v)); }
    Bytes& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
    Bytes& f32(float v);
    Bytes& count(int32_t v, int32_t inVersion); // 16 bits before version 2, else 32
    Bytes& str(const std::string& s);           // counted string (length byte, bytes)
    Bytes& raw(const std::string& s);
};

// "QXgf", version, count, then the definitions (each behind its size field
// in version 3). inCount overrides the definition count when given.
std::string file(const std::vector<Def>& inDefs, int32_t inVersion = 2,
                 std::optional<int16_t> inCount = std::nullopt);

// Writes bytes to a file; true on success.
bool writeFile(const std::string& inPath, const std::string& inBytes);

} // namespace qxgf
