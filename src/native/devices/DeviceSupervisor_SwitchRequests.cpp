// Clients' switch requests: only the newest request of a burst is carried
// out, once it has been left alone for half a second, and every request
// that was answered "accepted" ends in its own "switch.done", carrying the
// outcome of the switch that served it.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "native/engine/CorvantineEngine.h"
#include "EngineLog.h"

namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kGateAttempts = 30;

}  // namespace

SwapResult CorvantineEngine::switchDeviceWhenGateFree(const std::string& output, double sampleRate, int bufferSize,
                                                      const std::string& input, SwapOrigin origin, int* attempts) {
    SwapResult result;
    for (int n = 1;; ++n) {
        if (attempts != nullptr) *attempts = n;
        result = switchDevice(output, sampleRate, bufferSize, false, input, origin);
        if (result.success || result.error != "swap already in progress" || n == kGateAttempts) return result;
        std::this_thread::sleep_for(kPoll);
    }
}

void CorvantineEngine::scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                                            int bufferSize) {
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
        mPendingSwitch.devName = output;
        mPendingSwitch.inputDevName = input;
        mPendingSwitch.bufferSize = bufferSize;
        mPendingSwitch.sampleRate = sampleRate;
        mPendingSwitch.timestamp = std::chrono::steady_clock::now();
        mPendingSwitch.active = true;
        ++mPendingSwitch.accepted;
        if (!mDebounceSwitchRunning) {
            mDebounceSwitchRunning = true;
            post = true;
        }
    }
    if (post) postDeviceTask([this] { executePendingSwitch(); });
}

void CorvantineEngine::executePendingSwitch() {
    for (;;) {
        PendingSwitch request;
        bool taken = false;
        while (!mDebounceSwitchStop.load()) {
            std::this_thread::sleep_for(kPoll);
            if (mDebounceSwitchStop.load()) break;
            std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
            if (!mPendingSwitch.active) {
                mDebounceSwitchRunning = false;
                return;
            }
            if (std::chrono::steady_clock::now() - mPendingSwitch.timestamp < kSettle) continue;
            request = mPendingSwitch;
            mPendingSwitch.active = false;
            mPendingSwitch.accepted = 0;
            taken = true;
            break;
        }
        if (!taken) {
            std::lock_guard<std::mutex> lock(mPendingSwitchMutex);
            mDebounceSwitchRunning = false;
            return;
        }

        std::fprintf(stderr, "[device-setup] debounced switch: out='%s' in='%s' sr=%.0f buf=%d\n",
                     request.devName.c_str(), request.inputDevName.c_str(), request.sampleRate, request.bufferSize);
        std::fflush(stderr);
        const std::string previousMode = mDevices.deviceMode();
        if (!request.devName.empty()) mDevices.storeDeviceMode(request.devName);

        int attempts = 0;
        const SwapResult result = switchDeviceWhenGateFree(request.devName, request.sampleRate, request.bufferSize,
                                                           request.inputDevName, SwapOrigin::User, &attempts);
        if (!result.success) {
            // The report must never show a name that was refused.
            if (!request.devName.empty()) mDevices.storeDeviceMode(previousMode);
            std::fprintf(stderr, "[device-setup] debounced switch failed after %d attempts: %s\n", attempts,
                         result.error.c_str());
            std::fflush(stderr);
        }
        // Requests folded into this one by the debounce share its outcome,
        // but each gets its own notice: a client counts its acceptances.
        for (uint32_t i = 0; i < std::max<uint32_t>(request.accepted, 1); ++i)
            sendSwitchDone(result, request.devName, request.inputDevName);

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

void CorvantineEngine::sendSwitchDone(const SwapResult& result, const std::string& output, const std::string& input) {
    if (!mEgress.hasSubscribers()) return;
    char buf[2048];
    try {
        osc::OutboundPacketStream p(buf, sizeof buf);
        p << osc::BeginMessage("/corvantine/devices/switch.done") << osc::int32(result.success ? 1 : 0)
          << output.c_str() << input.c_str() << result.deviceName.c_str() << result.inputDeviceName.c_str()
          << result.error.c_str() << osc::int32(result.inputUnavailable ? 1 : 0)
          << result.inputUnavailableReason.c_str() << osc::EndMessage;
        mEgress.broadcastToTargets(reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
    } catch (const osc::Exception&) {
        cv_log("switch.done dropped: exceeds %d bytes", int(sizeof buf));
    }
}
