// Clients' switch requests: only the newest request of a burst is carried
// out, once it has been left alone for half a second, and every request
// that was answered "accepted" ends in its own "switch.done", carrying the
// outcome of the switch that served it.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "native/devices/DeviceSupervisor.h"
#include "EngineLog.h"

namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kGateAttempts = 30;

}  // namespace

SwapResult DeviceSupervisor::switchDeviceWhenGateFree(const SwapRequest& request, int* attempts) {
    SwapResult result;
    for (int n = 1;; ++n) {
        if (attempts != nullptr) *attempts = n;
        result = switchDevice(request);
        if (result.outcome != SwapOutcome::Busy || n == kGateAttempts) return result;
        std::this_thread::sleep_for(kPoll);
    }
}

void DeviceSupervisor::scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                                            int bufferSize) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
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
            std::this_thread::sleep_for(kPoll);
            if (mDebounceSwitchStop.load()) break;
            std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
            if (!mPendingSwitch.active) {
                mDebounceSwitchRunning = false;
                return;
            }
            if (std::chrono::steady_clock::now() - mPendingSwitch.timestamp < kSettle) continue;
            taken = mPendingSwitch;
            mPendingSwitch.active = false;
            mPendingSwitch.accepted = 0;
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
                     request.output.c_str(), request.input.c_str(), request.sampleRate, request.bufferSize);
        std::fflush(stderr);
        const std::string previousMode = mDevices.deviceMode();
        if (!request.output.empty()) mDevices.storeDeviceMode(request.output);

        int attempts = 0;
        const SwapResult result = switchDeviceWhenGateFree(request, &attempts);
        if (!result.success) {
            // The report must never show a name that was refused.
            if (!request.output.empty()) mDevices.storeDeviceMode(previousMode);
            std::fprintf(stderr, "[device-setup] debounced switch failed after %d attempts: %s\n", attempts,
                         result.error.c_str());
            std::fflush(stderr);
        }
        // Requests folded into this one by the debounce share its outcome,
        // but each gets its own notice: a client counts its acceptances.
        for (uint32_t i = 0; i < std::max<uint32_t>(taken.accepted, 1); ++i)
            sendSwitchDone(result, request.output, request.input);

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

void DeviceSupervisor::sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input) {
    if (!mEngine.hasNoticeSubscribers()) return;
    char buf[2048];
    try {
        osc::OutboundPacketStream p(buf, sizeof buf);
        p << osc::BeginMessage("/corvantine/devices/switch.done") << osc::int32(result.success ? 1 : 0)
          << output.c_str() << input.c_str() << result.deviceName.c_str() << result.inputDeviceName.c_str()
          << result.error.c_str() << osc::int32(result.inputUnavailable ? 1 : 0)
          << result.inputUnavailableReason.c_str() << osc::EndMessage;
        mEngine.broadcastNotice(reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    } catch (const osc::Exception&) {
        cv_log("switch.done dropped: exceeds %d bytes", int(sizeof buf));
    }
}
