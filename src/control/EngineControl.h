// The gateway-thread handler of the engine-level "/corvantine/" commands.
//
// Each verb is one row of a table (address, member function); a command
// answers only the client that sent it, through the outbound router, with
// the caller token of its record in the control ring.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "block/OscIngress.h"
#include "devices/DeviceInfo.h"
#include "devices/DeviceTasks.h"

namespace osc {
class ReceivedMessage;
}

class CorvClock;
class OscEgress;
struct ReplyAddress;

class EngineControl {
public:
    // What the commands need of the engine, which implements it. Each runs
    // on the gateway unless its comment says otherwise.
    class Port {
    public:
        // --- State, recording, clock offset ---
        virtual void snapshotStateTo(uint32_t token) = 0;
        struct RecordResult {
            bool success = false;
            std::string path;
            std::string error;
        };
        // The caller's path is judged as every client-named path is
        // (QX_FileAccess.h); null stands for the process itself.
        virtual RecordResult startRecording(const std::string& path, const std::string& format, int bitDepth,
                                            const ReplyAddress* caller) = 0;
        virtual RecordResult stopRecording() = 0;
        virtual void setClockOffset(double seconds) = 0;

        // --- Devices: the listings, and the device work, mostly queued ---
        virtual bool isHeadless() const = 0;
        virtual void postDeviceTask(DeviceTaskQueue::Task task) = 0;
        virtual std::vector<DeviceInfo> listDevices(bool rescan) const = 0;
        virtual CurrentDeviceInfo currentDevice() const = 0;
        // Any thread: the set-up last shown while a switch runs.
        virtual CurrentDeviceInfo currentDeviceWithoutWaiting() const = 0;
        virtual uint64_t blocksOnTimerForDevice() const = 0;
        virtual bool isSyntheticDefaultPick(const std::string& name) const = 0;
        virtual std::string refuseSwitchRequest(const std::string& output, const std::string& input) = 0;
        virtual void scheduleDeviceSwitch(const std::string& output, const std::string& input, double sampleRate,
                                          int bufferSize) = 0;
        virtual SwapResult enableInputChannels(int numChannels) = 0;
        virtual bool requestAudioRecovery(std::string& reason) = 0;
        virtual void sendDeviceReport() = 0;
        virtual std::string setDeviceMode(const std::string& mode) = 0;
        virtual void forceDeviceMode(const std::string& mode) = 0;
        virtual std::string deviceMode() const = 0;
        // Held while a device step runs.
        virtual std::recursive_mutex& deviceSwapMutex() = 0;
        virtual std::vector<std::string> listDriversForClient() const = 0;
        virtual std::string currentDriverForClient() const = 0;
        virtual std::string currentDriver() const = 0;
        // Without waiting for a device step in progress.
        virtual std::string refuseDriverSwitch(const std::string& driver) const = 0;
        virtual SwapResult switchDriver(const std::string& driver) = 0;

    protected:
        virtual ~Port() = default;
    };
    using RecordResult = Port::RecordResult;

    // False for anything it does not handle: no engine, a message shorter
    // than 20 bytes or outside "/corvantine/", one that cannot be parsed,
    // an unknown address, or a reply that does not fit its buffer.
    bool handleCorvantineCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size);
    // The one command answered beside the gateway, on any thread, while a
    // device switch holds the audio stopped: "/corvantine/devices/current",
    // which reads the device without waiting for the switch (the set-up last
    // shown while one runs) and only queues its reply. False for any other
    // packet, which then waits for the gateway.
    bool answerBesideTheGateway(uint32_t token, const uint8_t* data, uint32_t size);

    // Every other control message, in practice "/clock/": the timeline verbs
    // first, then the Link verbs; what nobody handles is answered with
    // "/clock/unsupported".
    bool handleLinkCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size);

    // Filled by the engine during initialisation, before the gateway starts.
    Port* mEngine = nullptr;
    OscEgress* mEgress = nullptr;
    CorvClock* mCorvClock = nullptr;

private:
    using Verb = bool (EngineControl::*)(uint32_t token, const osc::ReceivedMessage& msg);
    struct Row {
        const char* address;
        Verb run;
    };
    static const Row kRows[];

    bool notify(uint32_t token, const osc::ReceivedMessage& msg);
    bool notifyUnregister(uint32_t token, const osc::ReceivedMessage& msg);
    bool notifyClear(uint32_t token, const osc::ReceivedMessage& msg);
    bool recordStart(uint32_t token, const osc::ReceivedMessage& msg);
    bool recordStop(uint32_t token, const osc::ReceivedMessage& msg);
    bool clockOffset(uint32_t token, const osc::ReceivedMessage& msg);
    bool summary(uint32_t token, const osc::ReceivedMessage& msg);
    bool devicesList(uint32_t token, const osc::ReceivedMessage& msg);
    bool devicesCurrent(uint32_t token, const osc::ReceivedMessage& msg);
    bool devicesSwitch(uint32_t token, const osc::ReceivedMessage& msg);
    bool devicesReopen(uint32_t token, const osc::ReceivedMessage& msg);
    bool devicesReport(uint32_t token, const osc::ReceivedMessage& msg);
    bool devicesMode(uint32_t token, const osc::ReceivedMessage& msg);
    bool driversList(uint32_t token, const osc::ReceivedMessage& msg);
    bool driversSwitch(uint32_t token, const osc::ReceivedMessage& msg);
    bool inputsEnable(uint32_t token, const osc::ReceivedMessage& msg);

    // The device listing runs as one device task at a time: the callers that
    // ask while one waits are answered by it, so a client that asks over and
    // over cannot fill the device work's queue. The same for the report.
    void runListing();
    std::mutex mListingMutex;
    std::vector<uint32_t> mListingCallers;
    bool mReportQueued = false;
};
