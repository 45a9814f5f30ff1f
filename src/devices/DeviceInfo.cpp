/*
 * Sorts listed devices by transport code and by fragments of their ALSA names. Codes must match
 * exactly, so 0, meaning not reported, is neither wireless nor aggregate.
 */
#include "devices/DeviceInfo.h"

namespace CoreAudioTransport {

bool isWireless(uint32_t t) {
    return t == kBluetooth || t == kBluetoothLE || t == kAirPlay || t == kContinuity;
}

bool isAggregate(uint32_t t) { return t == kAggregate; }

}  // namespace CoreAudioTransport

bool DeviceInfo::isPlatformClutter(bool pipewireActive) const {
    if (typeName != "ALSA") return false;
    auto has = [this](const char* part) { return name.find(part) != std::string::npos; };
    if (has("Surround") || has("Direct sample mixing device") || has("Direct sample snooping device"))
        return true;
    if (!pipewireActive) return false;
    return has("Direct hardware device") || has("Front output / input");
}
