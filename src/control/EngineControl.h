// The gateway-thread handler of the engine-level "/corvantine/" commands.
//
// Each verb is one row of a table (address, member function); a command
// answers only the client that sent it, through the outbound router, with
// the caller token of its record in the control ring.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "block/OscIngress.h"

namespace osc {
class ReceivedMessage;
}

class CorvantineEngine;
class CorvClock;
class OscEgress;

class EngineControl {
public:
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
    CorvantineEngine* mEngine = nullptr;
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
