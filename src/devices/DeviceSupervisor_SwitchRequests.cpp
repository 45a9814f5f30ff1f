// Clients' switch requests: only the newest request of a burst is carried
// out, once it has been left alone for half a second, and every request
// that was answered "accepted" ends in its own "switch.done", carrying its
// own names, the outcome of the switch that served it and, for a request a
// later one replaced, that it was merged.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "devices/DevicePolicy.h"
#include "synth/common/LogText.h"
#include "devices/DeviceSupervisor.h"
#include "log/EngineLog.h"

namespace td = tavomir::device;

namespace device_supervisor_switch_requests_file {
namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kGateAttempts = 30;
constexpr const char* kMergedNote = "merged into a later request";

}  // namespace
}  // namespace device_supervisor_switch_requests_file

SwapResult DeviceSupervisor::switchDeviceWhenGateFree(const SwapRequest& request, int* attempts) {
    SwapResult result;
    for (int n = 1;; ++n) {
        if (attempts != nullptr) *attempts = n;
        result = switchDevice(request);
        if (result.outcome != SwapOutcome::Busy || n == device_supervisor_switch_requests_file::kGateAttempts) return result;
        if (onGateBusyForTest) onGateBusyForTest(n);
        std::this_thread::sleep_for(device_supervisor_switch_requests_file::kPoll);
    }
}

std::string DeviceSupervisor::refuseSwitchRequest(const std::string& output, const std::string& input) {
    if (headless()) return kHeadlessRefusal;
    juce::AudioDeviceManager* dm = mDevices.manager();
    if (dm == nullptr || (output.empty() && input.empty())) return {};
    // The names as the switch itself will read them.
    const std::vector<DeviceInfo> rows = mDevices.listDevices(false);
    std::vector<std::string> names;
    td::DeviceTable table;
    for (const auto& row : rows) {
        names.push_back(row.name);
        table.emplace_back(row.typeName, row.name);
    }
    const CurrentDeviceInfo cur = mDevices.currentDevice();
    const td::ExclusivePair pair = td::resolveExclusiveDuplexPair(
        output.empty() ? output : td::resolveJuceDeviceName(output, names),
        input.empty() ? input : td::resolveJuceDeviceName(input, names), cur.name, cur.inputDeviceName,
        td::kExclusiveDuplexName);
    const std::string& out = pair.output;
    const std::string& in = pair.input;
    if (std::string refusal = td::validateSwapDeviceNames(out, in, names); !refusal.empty()) return refusal;
    std::string current;
    {
        std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());
        juce::AudioIODevice* open = dm->getCurrentAudioDevice();
        current = open ? toStd(open->getTypeName()) : toStd(dm->getCurrentAudioDeviceType());
    }
    const td::SwapScopeDecision scope = td::resolveSwapScope(true, intendedDriver(), current, out, in, table);
    td::SwapScope unused;
    for (const std::string* name : {&out, &in})
        if (std::string err = td::resolveSwapTarget(*name, scope.scopedDriver, current, table, unused); !err.empty())
            return err;
    return {};
}

void DeviceSupervisor::scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                                            int bufferSize) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
        if (mPendingSwitch.active && mPendingSwitch.folded.size() < kFoldedNamesKept)
            mPendingSwitch.folded.push_back(mPendingSwitch.request);
        mPendingSwitch.request.output = output;
        mPendingSwitch.request.input = input;
        mPendingSwitch.request.bufferSize = bufferSize;
        mPendingSwitch.request.sampleRate = sampleRate;
        mPendingSwitch.timestamp = std::chrono::steady_clock::now();
        mPendingSwitch.active = true;
        ++mPendingSwitch.accepted;
        if (!mDebounceSwitchRunning) {
            mDebounceSwitchRunning = true;
            post = true;
        }
    }
    if (post) mDevices.postDeviceTask([this] { executePendingSwitch(); });
}

void DeviceSupervisor::executePendingSwitch() {
    for (;;) {
        PendingSwitch taken;
        bool isTaken = false;
        while (!mDebounceSwitchStop.load()) {
            std::this_thread::sleep_for(device_supervisor_switch_requests_file::kPoll);
            if (mDebounceSwitchStop.load()) break;
            std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
            if (!mPendingSwitch.active) {
                mDebounceSwitchRunning = false;
                return;
            }
            if (std::chrono::steady_clock::now() - mPendingSwitch.timestamp < device_supervisor_switch_requests_file::kSettle) continue;
            taken = mPendingSwitch;
            mPendingSwitch.active = false;
            mPendingSwitch.accepted = 0;
            mPendingSwitch.folded.clear();
            isTaken = true;
            break;
        }
        if (!isTaken) {
            std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
            mDebounceSwitchRunning = false;
            return;
        }

        const SwapRequest& request = taken.request;
        std::fprintf(stderr, "[device-setup] debounced switch: out='%s' in='%s' sr=%.0f buf=%d\n",
                     LogShown(request.output).c_str(), LogShown(request.input).c_str(), request.sampleRate,
                     request.bufferSize);
        std::fflush(stderr);
        const std::string previousMode = mDevices.deviceMode();
        if (!request.output.empty()) mDevices.storeDeviceMode(request.output);

        int attempts = 0;
        const SwapResult result = switchDeviceWhenGateFree(request, &attempts);
        if (!result.success) {
            // The report must never show a name that was refused.
            if (!request.output.empty()) mDevices.storeDeviceMode(previousMode);
            std::fprintf(stderr, "[device-setup] debounced switch failed after %d attempts: %s\n", attempts,
                         LogShown(result.error).c_str());
            std::fflush(stderr);
        }
        // Requests folded into this one by the debounce share its outcome,
        // but each gets its own notice: a client counts its acceptances.
        const uint32_t owed = std::max<uint32_t>(taken.accepted, 1);
        for (uint32_t i = 0; i + 1 < owed; ++i) sendSwitchDone(result, i < taken.folded.size() ? taken.folded[i] : request, true);
        sendSwitchDone(result, request, false);

        // A request that came in while this one was switching was answered
        // "accepted" too: it goes round again rather than waiting for a
        // later request to start a new task.
        std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
        if (!mPendingSwitch.active || mDebounceSwitchStop.load()) {
            mDebounceSwitchRunning = false;
            return;
        }
    }
}

void DeviceSupervisor::sendSwitchDone(const SwapResult& result, const SwapRequest& asked, bool merged) {
    if (!mEngine.hasNoticeSubscribers()) return;
    char buf[2048];
    try {
        osc::OutboundPacketStream p(buf, sizeof buf);
        // The request's own rate and buffer size come last (0: the device's
        // choice), after the fields readers already know: requests of one
        // burst that name the same device differ there.
        p << osc::BeginMessage("/corvantine/devices/switch.done") << osc::int32(result.success ? 1 : 0)
          << asked.output.c_str() << asked.input.c_str() << result.deviceName.c_str() << result.inputDeviceName.c_str()
          << result.error.c_str() << osc::int32(result.inputUnavailable ? 1 : 0)
          << result.inputUnavailableReason.c_str() << (merged ? device_supervisor_switch_requests_file::kMergedNote : "")
          << float(asked.sampleRate > 0 ? asked.sampleRate : 0.0) << osc::int32(asked.bufferSize > 0 ? asked.bufferSize : 0)
          << osc::EndMessage;
        mEngine.broadcastNotice(reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    } catch (const osc::Exception&) {
        cv_log("switch.done dropped: exceeds %d bytes", int(sizeof buf));
    }
}
