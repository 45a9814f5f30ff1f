// Value records of the device layer: a listed device, the device open now,
// and the request, kind, origin and outcome of a device switch. Plus the few
// classification rules the device policy applies to a listed device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Transport classes some device types report as FourCC codes (big-endian
// packed ASCII). Device types that report none leave 0: wired.
// No Linux device type reports one, so these never match here; the wired-first policy keeps them for any that does.
namespace CoreAudioTransport {

constexpr uint32_t fourCC(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

constexpr uint32_t kBluetooth = fourCC("blue");
constexpr uint32_t kBluetoothLE = fourCC("blea");
constexpr uint32_t kAirPlay = fourCC("airp");
constexpr uint32_t kContinuity = fourCC("ccwd");
constexpr uint32_t kAggregate = fourCC("grup");

bool isWireless(uint32_t transportType);
bool isAggregate(uint32_t transportType);

}  // namespace CoreAudioTransport

struct DeviceInfo {
    std::string name;      // as the device type lists it, duplicate suffix included
    std::string typeName;  // the driver: "ALSA", "JACK", "PipeWire", ...
    std::vector<double> availableSampleRates;
    std::vector<int32_t> availableBufferSizes;
    int32_t maxOutputChannels = 0;
    int32_t maxInputChannels = 0;
    bool outChannelsProbed = false;
    bool inChannelsProbed = false;
    uint32_t transportType = 0;  // FourCC; 0: not reported

    bool isWirelessTransport() const { return CoreAudioTransport::isWireless(transportType); }
    bool isSuitableForInput() const { return !isWirelessTransport(); }
    bool isSuitableForAggregate() const {
        return !isWirelessTransport() && !CoreAudioTransport::isAggregate(transportType);
    }
    // ALSA entries that duplicate or shadow real devices; with a PipeWire
    // server present its own entries cover the raw hardware ones too.
    bool isPlatformClutter(bool pipewireActive) const;
};

struct CurrentDeviceInfo : DeviceInfo {
    double activeSampleRate = 0.0;
    int32_t activeBufferSize = 0;
    int32_t controlBlockSize = 0;
    int32_t activeOutputChannels = 0;
    int32_t activeInputChannels = 0;
    int32_t outputLatencySamples = 0;
    int32_t inputLatencySamples = 0;
    std::string inputDeviceName;
};

enum class SwapType : int32_t { Hot = 0, Cold = 1 };
enum class SwapOrigin : int32_t { User = 0, Internal = 1 };

// What a switch is asked for, before any name is resolved. An empty name
// keeps the device in use, a rate of 0 lets the switch choose one, a buffer
// size of 0 keeps the device's. Every member has an initialiser, so that a
// request written with designated initialisers names only what it changes.
struct SwapRequest {
    std::string output{};
    std::string input{};  // "__none__": no input
    double sampleRate = 0.0;
    int32_t bufferSize = 0;
    bool forceCold = false;  // rebuild the world even where it could stay
    SwapOrigin origin = SwapOrigin::User;
};

// How a switch ended; `success` holds for Done alone. Only Busy is worth
// asking again unchanged; the error text, which clients are sent, says more.
enum class SwapOutcome : int32_t {
    Done = 0,     // carried out, or nothing to do (the error may tell of a fallback)
    Refused = 1,  // nothing was touched: no device layer, an unknown name, a plan the devices cannot meet
    Busy = 2,     // another device step held the swap gate
    Failed = 3,   // the set-up or the world's rebuild failed; what could be put back was
};

struct SwapResult {
    bool success = false;
    SwapOutcome outcome = SwapOutcome::Refused;
    SwapType type = SwapType::Hot;
    std::string error;
    std::string deviceName;
    std::string inputDeviceName;
    double sampleRate = 0.0;
    int32_t bufferSize = 0;
    bool inputUnavailable = false;
    std::string inputUnavailableReason;
    bool requiresDeviceSelection = false;
};
