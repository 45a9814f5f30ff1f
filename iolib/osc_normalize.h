// OSC-safe forms of free-form device port names (MIDI ports, gamepads), so
// that names can travel in OSC addresses and arguments and clients can name
// ports in commands. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvantine_osc::normalize {

struct PortInfo {
    std::string name;      // exactly as given
    std::string osc_name;  // OSC-safe, unique within the list it came from
};

// Space and # * , / : ? [ ] { } become '_'; every other character becomes
// its full Unicode lower-case mapping taken alone, or stays as it is.
std::string safe_osc_name(std::string_view name);

// Entry k describes name k; later holders of a taken form get "_2", "_3"...
std::vector<PortInfo> normalize_ports(const std::vector<std::string>& names);

}  // namespace corvantine_osc::normalize
