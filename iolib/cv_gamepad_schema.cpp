// Wire forms of the gamepad service: argument readers for its commands and
// the builders of its input and device list messages.
#include <cmath>
#include <limits>

#include "cv_gamepad_internal.h"

namespace corvantine_gamepad::schema {

using corvantine_osc::osc::OscArg;
using corvantine_osc::osc::OscKind;

// Strings and symbols are accepted alike. A missing argument and one of another kind both give
// nullopt, so the caller cannot tell them apart.
std::optional<std::string> s_at(const std::vector<OscArg>& args, size_t i) {
    if (i >= args.size()) return std::nullopt;
    if (const auto* s = std::get_if<corvantine_osc::osc::StringArg>(&args[i].value)) return s->text;
    if (const auto* s = std::get_if<corvantine_osc::osc::SymbolArg>(&args[i].value)) return s->text;
    return std::nullopt;
}

// Numeric kinds are widened to double, which is exact except for 64-bit integers beyond 2^53 in
// magnitude; those may be rounded.
std::optional<double> f_at(const std::vector<OscArg>& args, size_t i) {
    if (i >= args.size()) return std::nullopt;
    const auto& v = args[i].value;
    switch (args[i].kind()) {
        case OscKind::Int: return static_cast<double>(std::get<int32_t>(v));
        case OscKind::Float: return static_cast<double>(std::get<float>(v));
        case OscKind::Long: return static_cast<double>(std::get<int64_t>(v));
        case OscKind::Double: return std::get<double>(v);
        default: return std::nullopt;
    }
}

namespace {
int32_t saturate(double d) {
    if (std::isnan(d)) return 0;
    // The limits are tested before the cast because converting an out-of-range double to int32_t
    // is undefined. Both limits are exact as doubles.
    if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);  // truncates toward zero
}
}  // namespace

// The two wide sources treat overflow differently. A Long of 3000000000 keeps its low 32 bits and
// reads as -1294967296, while a Double of the same size saturates to 2147483647.
std::optional<int32_t> i_at(const std::vector<OscArg>& args, size_t i) {
    if (i >= args.size()) return std::nullopt;
    const auto& v = args[i].value;
    switch (args[i].kind()) {
        case OscKind::Int: return std::get<int32_t>(v);
        case OscKind::Long:
            return static_cast<int32_t>(static_cast<uint32_t>(std::get<int64_t>(v)));
        case OscKind::Float: return saturate(std::get<float>(v));
        case OscKind::Double: return saturate(std::get<double>(v));
        default: return std::nullopt;
    }
}

// The pressed flag travels separately from the level, since an analog button can be pressed at a
// level below 1.
std::vector<uint8_t> encode_button(const std::string& device, const std::string& control,
                                   bool pressed, float value) {
    return corvantine_osc::osc::encode(
        "/gamepad/in/button", {OscArg::String(device), OscArg::String(control),
                               OscArg::Int(pressed ? 1 : 0), OscArg::Float(value)});
}

std::vector<uint8_t> encode_axis(const std::string& device, const std::string& control,
                                 float value) {
    return corvantine_osc::osc::encode(
        "/gamepad/in/axis",
        {OscArg::String(device), OscArg::String(control), OscArg::Float(value)});
}

// The count leads so that a reader knows how many name and flag pairs follow: two pads make five
// arguments, and an empty list is a single 0. No lock is taken here, so entries must not change
// during the call.
std::vector<uint8_t> encode_devices(std::string_view address,
                                    const std::vector<io::Registry::Entry>& entries) {
    std::vector<OscArg> args;
    args.reserve(1 + 2 * entries.size());
    args.push_back(OscArg::Int(static_cast<int32_t>(entries.size())));
    for (const auto& e : entries) {
        args.push_back(OscArg::String(e.name));
        args.push_back(OscArg::Int(e.enabled ? 1 : 0));
    }
    return corvantine_osc::osc::encode(address, args);
}

}  // namespace corvantine_gamepad::schema
