// Device policy: the pure decisions of the device layer. Name matching
// across the user, the device type's listing and the framework's duplicate
// suffixes; the boot choice of driver, device and input; switch planning and
// hot-plug decisions; what a device report shows. No state, no locks, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devices/DeviceInfo.h"
#include "devices/FuzzyMatch.h"

namespace tavomir::device {

inline constexpr const char* kSystemDevice = "__system__";
inline constexpr const char* kNoInputDevice = "__none__";
// PipeWire's patchbay device: it takes output and input together.
inline constexpr const char* kExclusiveDuplexName = "Patchbay (16 ch)";

// (driver name, device name), one pair per listed device, in listing order.
using DeviceTable = std::vector<std::pair<std::string, std::string>>;

// --- Names ---

// a and b are one device: equal, or one is the other plus " (<digits>)".
bool sameDeviceName(const std::string& a, const std::string& b);
// The name under which the device layer lists rawName now; rawName itself
// when nothing fits (a suffix is never stripped).
std::string resolveJuceDeviceName(const std::string& rawName, const std::vector<std::string>& visibleDevices);
// Index of the resolved name among visibleNames, or -1.
int resolvedVisibleIndex(const std::string& name, const std::vector<std::string>& visibleNames);

struct DeviceLocation {
    std::string driverName;
    std::string deviceName;
    bool found = false;
};
DeviceLocation locateDevice(const std::string& deviceName, const DeviceTable& deviceTable);

// --- Boot ---

struct HardwareFlagRequest {
    std::string outputDevice;
    std::string inputDevice;
    bool secondTokenUsed = false;
};
// The value after "-H" and the token after it (null when none).
HardwareFlagRequest parseHardwareFlag(const std::string& first, const char* secondToken);

struct BootDriverChoice {
    std::string driver;   // empty: keep the platform default
    std::string warning;  // empty: nothing to log
};
BootDriverChoice resolveBootDriver(const std::string& requested, const std::vector<std::string>& availableTypes,
                                   bool hasDeviceRequest);
// The "driver : device" text of the best match for a free-text request, or empty.
std::string resolveBootHardwareMatch(const std::string& requested, const std::string& preferredDriver,
                                     const DeviceTable& deviceTable);
std::vector<std::string> scopeInputsToDriver(const DeviceTable& inputTable, const std::string& driver);
std::string chooseBootInputDevice(const std::string& requestedInput, const std::string& systemDefaultInput,
                                  const std::vector<std::string>& visibleInputs,
                                  const std::vector<bool>& visibleIsSuitable);
// The hardware buffer size when it lies within [minimum, maximum], else the default.
int chooseBlockSize(int hwBufSize, int defaultBlockSize, int minBlockSize, int maxBlockSize);

// --- Switching and hot-plug ---

struct SwapPlanRequest {
    std::string outputName;  // empty: keep
    std::string inputName;   // empty: keep; "__none__": none
    double sampleRate = 0.0; // 0 or less: decide
    int bufferSize = 0;
    bool forceCold = false;
    bool userInitiated = false;
};

struct SwapSnapshot {
    bool hasDeviceManager = false;
    std::string juceCurrentType;
    std::string intendedDriver;
    std::string deviceMode;
    DeviceTable deviceTable;
    std::string currentOutputName;
    std::vector<std::string> wirelessDeviceNames;
    double currentRate = 0.0;
    int currentOutputChannels = 0;
    int currentInputChannels = 0;
    int bootInputChannels = 0;
    int preWirelessRate = 0;
    std::vector<double> outputDeviceRates;
    std::vector<double> inputDeviceRates;
    int probedInputChannels = 0;
    int probedTargetOut = 0;
    int probedTargetIn = 0;
    int rememberedRate = 0;
};

struct SwapScope {
    bool crossDriver = false;
    std::string targetDriver;
    std::string targetDevice;
};

struct SwapPlan {
    std::string error;
    SwapScope scope;
    bool abandonDriverIntent = false;
    std::string inputName;
    double sampleRate = 0.0;
    bool restoredPreWirelessRate = false;
    bool rateAdjustedToNearest = false;
    bool rateFromMemory = false;
    int enableInputWidth = -1;
    int enableInputRequested = 0;
    int enableInputProbed = -1;
    bool coldForChannels = false;
    bool isCold = false;
};

struct SwapScopeDecision {
    std::string scopedDriver;
    bool abandonIntent = false;
};

struct DeviceSwitchPlan {
    bool needsTypeSwitch = false;
    std::string targetDriver;
    std::string targetDevice;
    bool deviceFound = false;
};

struct ExclusivePair {
    std::string output;
    std::string input;
};

struct HotplugDecision {
    bool switchOutput = false;
    bool switchInput = false;
    std::string outputName;
    std::string inputName;
};

std::string validateSwapDeviceNames(const std::string& deviceName, const std::string& inputDeviceName,
                                    const std::vector<std::string>& visibleDevices);
SwapPlan planSwap(const SwapPlanRequest& request, const SwapSnapshot& snapshot);
SwapScopeDecision resolveSwapScope(bool userInitiated, const std::string& intendedDriver,
                                   const std::string& currentDriver, const std::string& outputName,
                                   const std::string& inputName, const DeviceTable& deviceTable);
std::string resolveSwapTarget(const std::string& name, const std::string& scopedDriver,
                              const std::string& juceCurrentType, const DeviceTable& deviceTable,
                              SwapScope& scope);
DeviceSwitchPlan planDeviceSwitch(const std::string& currentDriver, const std::string& targetDeviceName,
                                  const DeviceTable& deviceTable);
ExclusivePair resolveExclusiveDuplexPair(const std::string& requestedOutput, const std::string& requestedInput,
                                         const std::string& currentOutput, const std::string& currentInput,
                                         const std::string& exclusiveName);
double resolveTargetRate(const std::vector<double>& deviceRates, double currentRate);
double resolveWirelessExitRate(double requestedRate, int preWirelessRate, double currentRate,
                               bool currentIsWireless, bool targetIsWireless);
int resolveInputWidth(int requested, int bootInputChannels, int probedMax);
std::string selectRecoveryTarget(const std::string& pinnedOutput, const std::vector<std::string>& visibleOutputs);
HotplugDecision decideHotplugAction(const std::string& preferredOutput, const std::string& preferredInput,
                                    const std::string& currentOutput, int currentActiveInputChannels,
                                    const std::vector<std::string>& visibleDevices);

// --- Reports ---

struct DeviceListSelection {
    bool pipewireActive = false;
    bool suppressReport = false;
    std::vector<DeviceInfo> outputsByDriver;
    std::vector<DeviceInfo> inputsByDriver;
    std::vector<DeviceInfo> outputs;
    std::vector<DeviceInfo> inputs;
};

struct DriverTableAnnotation {
    std::vector<std::string> flags;
    bool insertSyntheticDefault = false;
    std::string syntheticName;
    std::string syntheticFlags;
};

DeviceListSelection selectReportedDevices(const std::vector<DeviceInfo>& all, const std::string& currentOutputName,
                                          const std::string& currentInputName, const std::string& activeDriver);
DriverTableAnnotation annotateDriverOutputs(const std::string& driver, const std::vector<std::string>& outputs,
                                            const std::string& nativeDriver, const std::string& defaultFollowName,
                                            const std::string& exclusiveName);

}  // namespace tavomir::device
