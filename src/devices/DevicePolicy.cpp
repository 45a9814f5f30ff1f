/*
 * Turns device names, driver tables and rates handed in by the caller into decisions: which
 * driver, device, rate and channel width to use, and what to report. No device is opened and no
 * state is kept between calls, so an answer is only as fresh as the lists it was given. Name
 * matching that tolerates a numbered duplicate suffix underlies the boot, switch and hot-plug
 * choices. planSwap is the hub for switches: it settles the driver scope, resolves both names,
 * picks a rate by falling priority, and last decides whether the switch must be cold.
 */
#include "devices/DevicePolicy.h"

#include <cctype>
#include <cmath>
#include <cstdint>

namespace tavomir::device {

namespace {

// full == base + " (" digits ")"
bool hasJuceDupSuffix(const std::string& full, const std::string& base) {
    // The shortest suffix, " (2)", takes four characters. This check keeps the index reads below
    // in range and leaves the digit loop at least one character: "USB (2)" has 7, exactly 3 + 4
    // for base "USB".
    if (full.size() < base.size() + 4) return false;
    if (full.compare(0, base.size(), base) != 0) return false;
    if (full[base.size()] != ' ' || full[base.size() + 1] != '(' || full.back() != ')') return false;
    for (size_t i = base.size() + 2; i + 1 < full.size(); ++i)
        if (full[i] < '0' || full[i] > '9') return false;
    return true;
}

// These names ask for no particular device, so callers skip the table lookup, which would
// otherwise report them as missing.
bool isSentinelOrEmpty(const std::string& name) {
    return name.empty() || name == kSystemDevice || name == kNoInputDevice;
}

std::string lowerAscii(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which bytes above 127
    // become where char is signed.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Matches in both directions, unlike acceptableName below: a remembered "USB (2)" still counts as
// visible when the list now shows plain "USB".
bool visibleByName(const std::string& name, const std::vector<std::string>& visible) {
    for (const auto& v : visible)
        if (sameDeviceName(name, v)) return true;
    return false;
}

// The suffix may stand only on the listed name. A request for "USB" accepts a listed "USB (2)",
// but a request for "USB (2)" is not met by a listed "USB".
bool acceptableName(const std::string& name, const std::vector<std::string>& visible) {
    for (const auto& v : visible)
        if (v == name || hasJuceDupSuffix(v, name)) return true;
    return false;
}

}  // namespace

// --- Names ---

bool sameDeviceName(const std::string& a, const std::string& b) {
    // Not transitive: "USB" matches both "USB (1)" and "USB (2)", yet those two do not match each
    // other. Do not use it to group names.
    return a == b || hasJuceDupSuffix(a, b) || hasJuceDupSuffix(b, a);
}

std::string resolveJuceDeviceName(const std::string& rawName, const std::vector<std::string>& visibleDevices) {
    if (rawName.empty()) return {};
    // The whole list is searched for an exact name before suffixes are considered; otherwise "USB
    // (2)" listed ahead of "USB" would take a request for "USB".
    for (const auto& v : visibleDevices)
        if (v == rawName) return rawName;
    for (const auto& v : visibleDevices)
        if (hasJuceDupSuffix(v, rawName)) return v;
    // An unmatched name comes back unchanged, so the result alone does not prove that the device
    // is listed.
    return rawName;
}

int resolvedVisibleIndex(const std::string& name, const std::vector<std::string>& visibleNames) {
    if (name.empty()) return -1;
    // The resolved name is searched for again because resolving cannot signal a miss; a name that
    // is not listed ends as -1.
    const std::string resolved = resolveJuceDeviceName(name, visibleNames);
    for (size_t i = 0; i < visibleNames.size(); ++i)
        if (visibleNames[i] == resolved) return int(i);
    return -1;
}

DeviceLocation locateDevice(const std::string& deviceName, const DeviceTable& deviceTable) {
    DeviceLocation loc;
    if (deviceName.empty()) return loc;
    // An exact name under any driver beats a suffixed one under an earlier driver. Among equal
    // matches the table's order decides, and the result carries the table's spelling, not the
    // caller's.
    for (const auto& [driver, device] : deviceTable)
        if (device == deviceName) return {driver, device, true};
    for (const auto& [driver, device] : deviceTable)
        if (hasJuceDupSuffix(device, deviceName)) return {driver, device, true};
    return loc;
}

// Each blank-separated word of the pattern must occur somewhere in the candidate, in any order and
// ignoring case. The shortest such candidate wins: "usb out" picks "ALSA : USB Out" over "ALSA :
// USB Audio Out".
std::string fuzzyMatch(const std::string& pattern, const std::vector<std::string>& candidates) {
    if (pattern.empty()) return {};
    std::vector<std::string> tokens;
    const std::string lowered = lowerAscii(pattern);
    size_t i = 0;
    while (i < lowered.size()) {
        while (i < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[i]))) ++i;
        size_t j = i;
        while (j < lowered.size() && !std::isspace(static_cast<unsigned char>(lowered[j]))) ++j;
        // Trailing blanks leave j equal to i at the end of the string, and no empty token may be
        // stored. A pattern of blanks alone therefore yields no tokens and no match, where it
        // would otherwise match every candidate.
        if (j > i) tokens.push_back(lowered.substr(i, j - i));
        i = j;
    }
    if (tokens.empty()) return {};
    const std::string* best = nullptr;
    for (const auto& c : candidates) {
        const std::string lc = lowerAscii(c);
        bool all = true;
        for (const auto& t : tokens)
            if (lc.find(t) == std::string::npos) {
                all = false;
                break;
            }
        // The strict comparison keeps the earlier of two candidates of equal length, so the
        // caller's order breaks ties.
        if (all && (best == nullptr || c.size() < best->size())) best = &c;
    }
    return best ? *best : std::string();
}

// --- Boot ---

HardwareFlagRequest parseHardwareFlag(const std::string& first, const char* secondToken) {
    HardwareFlagRequest r;
    // With two names the input comes first and the output second. A token beginning with '-' is
    // taken as the next option, not as a name; secondTokenUsed tells the caller that the second
    // token was consumed.
    if (secondToken != nullptr && secondToken[0] != '\0' && secondToken[0] != '-') {
        r.inputDevice = first;
        r.outputDevice = secondToken;
        r.secondTokenUsed = true;
        return r;
    }
    // A single name serves both sides, except for the two sentinels: the system device sets only
    // the output, and the no-input name sets only the input.
    if (first == kSystemDevice) {
        r.outputDevice = first;
    } else if (first == kNoInputDevice) {
        r.inputDevice = first;
    } else {
        r.outputDevice = first;
        r.inputDevice = first;
    }
    return r;
}

BootDriverChoice resolveBootDriver(const std::string& requested, const std::vector<std::string>& availableTypes,
                                   bool hasDeviceRequest) {
    // An empty driver in the result means the platform default stays; the warning is filled only
    // when a driver was requested but not taken.
    BootDriverChoice choice;
    if (requested.empty()) return choice;
    const std::string* match = nullptr;
    for (const auto& t : availableTypes)
        if (t == requested) {
            match = &t;
            break;
        }
    if (match == nullptr) {
        // Differences in case are forgiven only if exactly one type fits. "alsa" finds "ALSA", but
        // with two types that differ only in case the request counts as unavailable.
        const std::string want = lowerAscii(requested);
        int hits = 0;
        const std::string* hit = nullptr;
        for (const auto& t : availableTypes)
            if (lowerAscii(t) == want) {
                ++hits;
                hit = &t;
            }
        if (hits == 1) match = hit;
    }
    if (match == nullptr) {
        choice.warning = "requested audio driver '" + requested +
                         "' is not available — keeping the platform default. Available drivers:";
        for (const auto& t : availableTypes) choice.warning += " [" + t + "]";
        return choice;
    }
    // Cannot fire on Linux, which offers no ASIO type; the table is the caller's, and tests hand it one.
    if (*match == "ASIO" && !hasDeviceRequest) {
        choice.warning = "requested audio driver 'ASIO' has no default device and probing one can hang — "
                         "keeping the platform default until a device is specified";
        return choice;
    }
    // The listed spelling is handed on, since a match that ignored case may differ from the
    // requested one.
    choice.driver = *match;
    return choice;
}

// The result is a combined "driver : device" text, not a bare device name. Because the driver is
// part of the searched text, a request may name it as one of its words.
std::string resolveBootHardwareMatch(const std::string& requested, const std::string& preferredDriver,
                                     const DeviceTable& deviceTable) {
    if (requested.empty()) return {};
    std::vector<std::string> all, scoped;
    for (const auto& [driver, device] : deviceTable) {
        all.push_back(driver + " : " + device);
        if (!preferredDriver.empty() && driver == preferredDriver) scoped.push_back(all.back());
    }
    // A match under the preferred driver wins even if another driver has a shorter one; the full
    // table is searched only after that fails.
    if (!preferredDriver.empty()) {
        std::string m = fuzzyMatch(requested, scoped);
        if (!m.empty()) return m;
    }
    return fuzzyMatch(requested, all);
}

std::vector<std::string> scopeInputsToDriver(const DeviceTable& inputTable, const std::string& driver) {
    std::vector<std::string> names;
    for (const auto& [d, device] : inputTable)
        if (driver.empty() || d == driver) names.push_back(device);
    return names;
}

std::string chooseBootInputDevice(const std::string& requestedInput, const std::string& systemDefaultInput,
                                  const std::vector<std::string>& visibleInputs,
                                  const std::vector<bool>& visibleIsSuitable) {
    const bool explicitRequest = !requestedInput.empty() && requestedInput != kNoInputDevice;
    const int requestedIndex = explicitRequest ? resolvedVisibleIndex(requestedInput, visibleInputs) : -1;
    // Without one suitability flag per visible input, the flags cannot be indexed or relied on.
    // The requested input then counts if it is listed, and otherwise the system default is
    // returned without a check.
    if (visibleIsSuitable.empty() || visibleIsSuitable.size() != visibleInputs.size())
        return requestedIndex >= 0 ? visibleInputs[size_t(requestedIndex)] : systemDefaultInput;
    if (requestedIndex >= 0 && visibleIsSuitable[size_t(requestedIndex)])
        return visibleInputs[size_t(requestedIndex)];
    // A request that is missing or unsuitable falls back to the default, which must pass the same
    // two tests. An empty result means neither did.
    const int defaultIndex = resolvedVisibleIndex(systemDefaultInput, visibleInputs);
    if (defaultIndex >= 0 && visibleIsSuitable[size_t(defaultIndex)]) return visibleInputs[size_t(defaultIndex)];
    return {};
}

// Both limits are inclusive, and a size outside them is replaced, not clamped: with limits 64 and
// 2048 and a default of 512, a hardware size of 4096 gives 512.
int chooseBlockSize(int hwBufSize, int defaultBlockSize, int minBlockSize, int maxBlockSize) {
    return (hwBufSize >= minBlockSize && hwBufSize <= maxBlockSize) ? hwBufSize : defaultBlockSize;
}

// --- Switching and hot-plug ---

std::string validateSwapDeviceNames(const std::string& deviceName, const std::string& inputDeviceName,
                                    const std::vector<std::string>& visibleDevices) {
    // An empty name keeps the device in use and passes. Each sentinel is exempt on its own side
    // only, so the no-input name given as an output must be listed like any other name.
    if (!deviceName.empty() && deviceName != kSystemDevice && !acceptableName(deviceName, visibleDevices))
        return "unknown output device: '" + deviceName + "'";
    if (!inputDeviceName.empty() && inputDeviceName != kNoInputDevice &&
        !acceptableName(inputDeviceName, visibleDevices))
        return "unknown input device: '" + inputDeviceName + "'";
    return {};
}

DeviceSwitchPlan planDeviceSwitch(const std::string& currentDriver, const std::string& targetDeviceName,
                                  const DeviceTable& deviceTable) {
    DeviceSwitchPlan plan;
    // With no driver in use, the whole table may supply one, and the plan names the driver it
    // found.
    if (currentDriver.empty()) {
        const DeviceLocation loc = locateDevice(targetDeviceName, deviceTable);
        if (loc.found) plan = {true, loc.driverName, loc.deviceName, true};
        return plan;
    }
    // Under a known driver the search stays within that driver's rows. A device listed only by
    // another driver is not found, so the caller can report it instead of changing drivers
    // silently.
    DeviceTable scoped;
    for (const auto& entry : deviceTable)
        if (entry.first == currentDriver) scoped.push_back(entry);
    const DeviceLocation loc = locateDevice(targetDeviceName, scoped);
    if (loc.found) plan = {false, currentDriver, loc.deviceName, true};
    return plan;
}

// Chooses the driver under which the request's names are looked up. A driver the user selected
// earlier counts only for the user's own switches; internal ones stay with the current driver.
SwapScopeDecision resolveSwapScope(bool userInitiated, const std::string& intendedDriver,
                                   const std::string& currentDriver, const std::string& outputName,
                                   const std::string& inputName, const DeviceTable& deviceTable) {
    SwapScopeDecision d{currentDriver, false};
    if (!userInitiated || intendedDriver.empty() || intendedDriver == currentDriver) return d;
    auto present = [&deviceTable](const std::string& driver, const std::string& name) {
        return isSentinelOrEmpty(name) || planDeviceSwitch(driver, name, deviceTable).deviceFound;
    };
    const bool onIntended = present(intendedDriver, outputName) && present(intendedDriver, inputName);
    const bool onCurrent = present(currentDriver, outputName) && present(currentDriver, inputName);
    // The intent is given up only if the current driver has both devices and the intended one
    // lacks at least one. If neither driver has them, the intended one stays in scope, and the
    // later lookup error names it.
    if (onCurrent && !onIntended) {
        d.abandonIntent = true;
        return d;
    }
    d.scopedDriver = intendedDriver;
    return d;
}

std::string resolveSwapTarget(const std::string& name, const std::string& scopedDriver,
                              const std::string& juceCurrentType, const DeviceTable& deviceTable,
                              SwapScope& scope) {
    // An empty return means success, for a name that needs no lookup as well as for one that was
    // found; other text is the error for the client.
    if (isSentinelOrEmpty(name)) return {};
    const DeviceSwitchPlan plan = planDeviceSwitch(scopedDriver, name, deviceTable);
    if (!plan.deviceFound) {
        std::string text = "device '";
        text.append(name).append("' not available on driver '");
        text.append(scopedDriver.empty() ? std::string("(none)") : scopedDriver).append("'");
        // The device lists mix every driver's devices: say where this one is.
        const DeviceLocation elsewhere = locateDevice(name, deviceTable);
        if (elsewhere.found) {
            text.append("; driver '").append(elsewhere.driverName);
            text.append("' lists it: switch to that driver first with \"/corvantine/drivers/switch\" \"");
            text.append(elsewhere.driverName).append("\"");
        }
        return text;
    }
    // The first name to require another driver fixes the scope. planSwap passes the output before
    // the input, so the input can set the target only when the output did not.
    if (plan.targetDriver != juceCurrentType && !scope.crossDriver) {
        scope.crossDriver = true;
        scope.targetDriver = plan.targetDriver;
        scope.targetDevice = plan.targetDevice;
    }
    return {};
}

SwapPlan planSwap(const SwapPlanRequest& request, const SwapSnapshot& snap) {
    SwapPlan plan;
    // A rate is sought in this order: the one requested, the rate from before a wireless device,
    // the nearest supported one, and the remembered one. Each later step runs only while the rate
    // is still 0 or less, so moving a step changes its priority.
    plan.inputName = request.inputName;
    plan.sampleRate = request.sampleRate;
    plan.isCold = request.forceCold;

    if (snap.hasDeviceManager) {
        const SwapScopeDecision decision =
            resolveSwapScope(request.userInitiated, snap.intendedDriver, snap.juceCurrentType, request.outputName,
                             request.inputName, snap.deviceTable);
        plan.abandonDriverIntent = decision.abandonIntent;
        for (const std::string* name : {&request.outputName, &request.inputName}) {
            std::string err =
                resolveSwapTarget(*name, decision.scopedDriver, snap.juceCurrentType, snap.deviceTable, plan.scope);
            if (!err.empty()) {
                // The plan is incomplete here: rate, width and the cold decision have not been
                // worked out. Callers must look at the error before using the other fields.
                plan.error = std::move(err);
                return plan;
            }
        }
        // That driver cannot run an output without its input. No ASIO target exists on Linux, so never here.
        if (plan.scope.crossDriver && plan.scope.targetDriver == "ASIO" && !request.outputName.empty() &&
            (plan.inputName.empty() || plan.inputName == kNoInputDevice))
            plan.inputName = plan.scope.targetDevice;
    }

    if (plan.sampleRate <= 0 && snap.preWirelessRate > 0 && snap.hasDeviceManager) {
        // With no output requested, the device in use is the target, so changing only the input
        // does not count as leaving a wireless output.
        const std::string target = !request.outputName.empty() ? request.outputName : snap.deviceMode;
        auto wireless = [&snap](const std::string& name) {
            if (name.empty()) return false;
            for (const auto& w : snap.wirelessDeviceNames)
                if (sameDeviceName(name, w)) return true;
            return false;
        };
        const double r = resolveWirelessExitRate(plan.sampleRate, snap.preWirelessRate, snap.currentRate,
                                                 wireless(snap.currentOutputName), wireless(target));
        // The helper returns the rate it was given when its conditions are not met, so a
        // difference is the sign that the old rate was restored.
        if (r != plan.sampleRate) {
            plan.sampleRate = r;
            plan.restoredPreWirelessRate = true;
        }
    }

    if (plan.sampleRate <= 0) {
        // Zero means that this list asks for no change, either because it supports the current
        // rate or because there is nothing to compare. Only then is the input's list consulted.
        double t = resolveTargetRate(snap.outputDeviceRates, snap.currentRate);
        if (t == 0) t = resolveTargetRate(snap.inputDeviceRates, snap.currentRate);
        if (t != 0) {
            plan.sampleRate = t;
            plan.rateAdjustedToNearest = true;
        }
    }

    // Naming an input while no input channels are active means turning input on, which forces a
    // cold switch below. With input already running, a new input name alone does not.
    const bool enablingInput = !plan.inputName.empty() && plan.inputName != kNoInputDevice &&
                               snap.currentInputChannels == 0;
    if (enablingInput) {
        // Both the wanted and the probed width are kept beside the result. With 8 boot channels
        // and a probe of 2, requested is 8, probed is 2 and the width used is 2.
        plan.enableInputRequested = resolveInputWidth(-1, snap.bootInputChannels, 0);
        plan.enableInputProbed = snap.probedInputChannels;
        plan.enableInputWidth = resolveInputWidth(-1, snap.bootInputChannels, snap.probedInputChannels);
    }

    // This also applies when the current rate is supported. At 48000 with 44100 remembered for a
    // named output, the plan takes 44100, and the changed rate then makes the switch cold.
    if (plan.sampleRate <= 0 && !request.outputName.empty() && snap.rememberedRate > 0) {
        plan.sampleRate = snap.rememberedRate;
        plan.rateFromMemory = true;
    }

    // Returning here leaves coldForChannels untouched, so that flag does not report channel
    // differences when the switch is cold for one of these reasons.
    if (enablingInput || request.forceCold) {
        plan.isCold = true;
        return plan;
    }
    // A probed count of 0 or less means the width is unknown and cannot force a cold switch; a
    // known width must equal the active one for the switch to stay hot.
    if (snap.hasDeviceManager)
        plan.coldForChannels = (snap.probedTargetOut > 0 && snap.probedTargetOut != snap.currentOutputChannels) ||
                               (snap.probedTargetIn > 0 && snap.probedTargetIn != snap.currentInputChannels);
    plan.isCold = plan.coldForChannels || plan.scope.crossDriver ||
                  (plan.sampleRate > 0 && plan.sampleRate != snap.currentRate);
    return plan;
}

ExclusivePair resolveExclusiveDuplexPair(const std::string& requestedOutput, const std::string& requestedInput,
                                         const std::string& currentOutput, const std::string& currentInput,
                                         const std::string& exclusiveName) {
    ExclusivePair pair{requestedOutput, requestedInput};
    if (exclusiveName.empty()) return pair;
    // Empty requests inherit the current device, so the rules below judge the pair that would
    // result, not just the names that were sent.
    const std::string& effOut = requestedOutput.empty() ? currentOutput : requestedOutput;
    const std::string& effIn = requestedInput.empty() ? currentInput : requestedInput;
    const bool outEx = effOut == exclusiveName, inEx = effIn == exclusiveName;
    if (outEx && inEx) return {exclusiveName, exclusiveName};
    if (!outEx && !inEx) return pair;
    if (outEx) {
        if (effIn.empty() || effIn == kNoInputDevice) return pair;
        // An output newly moved to the exclusive device takes the input along. If the output was
        // already there, the requested pair is returned as it is.
        if (requestedOutput == exclusiveName && currentOutput != exclusiveName) return {exclusiveName, exclusiveName};
        return pair;
    }
    if (effOut.empty()) return pair;
    if (requestedInput == exclusiveName && currentInput != exclusiveName) return {exclusiveName, exclusiveName};
    // The input was already on the exclusive device and the output is elsewhere, so the input is
    // dropped. From X on both sides, asking only for output "Speakers" gives "Speakers" with no
    // input.
    pair.input = kNoInputDevice;
    return pair;
}

double resolveTargetRate(const std::vector<double>& deviceRates, double currentRate) {
    if (deviceRates.empty() || currentRate <= 0) return 0;
    // Rates are compared in whole hertz, so a fractional difference does not count as a change. A
    // supported current rate returns 0, meaning leave it alone, not a rate of zero.
    const int64_t current = int64_t(currentRate);
    for (double r : deviceRates)
        if (int64_t(r) == current) return 0;
    // The nearest rate wins, and on a tie the one listed first: from 48000 with 44100, 88200 and
    // 96000 offered, the distance of 3900 selects 44100.
    double best = deviceRates.front();
    for (double r : deviceRates)
        if (std::fabs(r - currentRate) < std::fabs(best - currentRate)) best = r;
    return best;
}

double resolveWirelessExitRate(double requestedRate, int preWirelessRate, double currentRate,
                               bool currentIsWireless, bool targetIsWireless) {
    // Only a move from a wireless to a wired device restores the rate, and only if none was
    // requested: 16000 on the wireless side with 48000 before it gives 48000.
    if (requestedRate > 0 || preWirelessRate <= 0 || !currentIsWireless || targetIsWireless ||
        int64_t(currentRate) == preWirelessRate)
        return requestedRate;
    return double(preWirelessRate);
}

int resolveInputWidth(int requested, int bootInputChannels, int probedMax) {
    int width = requested;
    // A negative request defers to the boot setting: a positive count is used as it is, 0 becomes
    // 2, and a negative count becomes 64, which the probe may then narrow.
    if (width < 0) width = bootInputChannels > 0 ? bootInputChannels : (bootInputChannels == 0 ? 2 : 64);
    // The probe can narrow the width but never widen it; 0 or less means the device's limit is
    // unknown.
    if (probedMax > 0 && probedMax < width) width = probedMax;
    return width;
}

std::string selectRecoveryTarget(const std::string& pinnedOutput, const std::vector<std::string>& visibleOutputs) {
    if (pinnedOutput.empty()) return {};
    // The result is the name as listed now, so a pinned "USB" that returned as "USB (2)" can be
    // opened by it. An empty result means there is no pin or the device is still absent.
    const int i = resolvedVisibleIndex(pinnedOutput, visibleOutputs);
    return i >= 0 ? visibleOutputs[size_t(i)] : std::string();
}

HotplugDecision decideHotplugAction(const std::string& preferredOutput, const std::string& preferredInput,
                                    const std::string& currentOutput, int currentActiveInputChannels,
                                    const std::vector<std::string>& visibleDevices) {
    HotplugDecision d;
    // A returned output takes precedence and brings the preferred input along if that is visible
    // too, so both change in one switch.
    if (!preferredOutput.empty() && !sameDeviceName(preferredOutput, currentOutput) &&
        visibleByName(preferredOutput, visibleDevices)) {
        d.switchOutput = true;
        d.outputName = preferredOutput;
        if (!preferredInput.empty() && visibleByName(preferredInput, visibleDevices)) d.inputName = preferredInput;
        return d;
    }
    // The input is switched on its own only when no input channels are active; a working input is
    // not replaced merely because the preferred one appeared.
    if (!preferredInput.empty() && visibleByName(preferredInput, visibleDevices) && currentActiveInputChannels == 0) {
        d.switchInput = true;
        d.inputName = preferredInput;
    }
    return d;
}

// --- Reports ---

DeviceListSelection selectReportedDevices(const std::vector<DeviceInfo>& all, const std::string& currentOutputName,
                                          const std::string& currentInputName, const std::string& activeDriver) {
    // The server is looked for in a pass of its own, because the clutter test depends on the
    // answer and the row that reveals it may follow the rows it hides.
    DeviceListSelection sel;
    for (const auto& d : all)
        if (d.typeName == "PipeWire" || (d.typeName == "ALSA" && d.name == "PipeWire Sound Server")) {
            sel.pipewireActive = true;
            break;
        }
    std::vector<DeviceInfo> outs, ins;
    for (const auto& d : all) {
        if (d.isPlatformClutter(sel.pipewireActive)) continue;
        if (d.maxOutputChannels > 0) {
            if (d.isWirelessTransport()) continue;
            outs.push_back(d);
        }
        if (d.maxInputChannels > 0 && d.isSuitableForInput()) ins.push_back(d);
    }
    // The open output is looked up in the unfiltered list, since a wireless one has already been
    // left out of the outputs. If its first match is wireless or an aggregate, no inputs are
    // offered.
    if (!currentOutputName.empty())
        for (const auto& d : all)
            if (sameDeviceName(d.name, currentOutputName)) {
                if (!d.isSuitableForAggregate()) ins.clear();
                break;
            }
    // The lists by driver keep a name once for each driver that has it; the merged lists below
    // keep it only once.
    sel.outputsByDriver = outs;
    sel.inputsByDriver = ins;
    auto reorder = [&activeDriver](const std::vector<DeviceInfo>& list) {
        std::vector<DeviceInfo> out;
        auto taken = [&out](const std::string& name) {
            for (const auto& d : out)
                if (d.name == name) return true;
            return false;
        };
        // The active driver's rows go in first, so its row survives when names collide. With JACK
        // active, ALSA "USB", JACK "USB", JACK "system" becomes JACK "USB", JACK "system".
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& d : list)
                if ((d.typeName == activeDriver) == (pass == 0) && !taken(d.name)) out.push_back(d);
        return out;
    };
    sel.outputs = reorder(outs);
    sel.inputs = reorder(ins);
    // An empty input list while an input is open would contradict the device in use, so the report
    // is marked to be held back.
    sel.suppressReport = sel.inputs.empty() && !currentInputName.empty();
    return sel;
}

DriverTableAnnotation annotateDriverOutputs(const std::string& driver, const std::vector<std::string>& outputs,
                                            const std::string& nativeDriver, const std::string& defaultFollowName,
                                            const std::string& exclusiveName) {
    DriverTableAnnotation a;
    // Flags run parallel to the outputs, index by index, with an empty text where nothing applies;
    // outputs of other than the native driver stay unflagged.
    a.flags.assign(outputs.size(), std::string());
    bool defaultPresent = false;
    if (driver == nativeDriver)
        for (size_t i = 0; i < outputs.size(); ++i) {
            // The default is tested first, so an output that carries both names is marked as
            // following the default and not as exclusive.
            if (!defaultFollowName.empty() && outputs[i] == defaultFollowName) {
                a.flags[i] = "follows-default";
                defaultPresent = true;
            } else if (!exclusiveName.empty() && outputs[i] == exclusiveName) {
                a.flags[i] = "exclusive-duplex";
            }
        }
    // Always true on Linux, which lists no ASIO type; kept as that driver has no default, and the tests list one.
    if (!defaultPresent && driver != "ASIO") {
        // The extra row is needed when no listed output was marked as the default, which includes
        // drivers other than the native one, whose outputs are not examined.
        a.insertSyntheticDefault = true;
        a.syntheticName = defaultFollowName;
        a.syntheticFlags = "follows-default,synthetic";
    }
    return a;
}

}  // namespace tavomir::device
