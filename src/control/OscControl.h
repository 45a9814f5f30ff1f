// The "/osc/" command family: subscription to forwarded foreign OSC,
// datagrams sent to a UDP host on a client's behalf (for a client on
// another host, never to this one: see RelayDestination.h), and the cue
// server's settings. Commands are handled on the gateway thread; the cue server's
// traffic arrives on its own threads through emitCb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/HostLookup.h"
#include "transport/SenderAllowList.h"
#include "block/OscIngress.h"
#include "cv_osc.h"

class OscEgress;

class OscControl {
public:
    OscControl() = default;
    ~OscControl();
    OscControl(const OscControl&) = delete;
    OscControl& operator=(const OscControl&) = delete;

    // Keeps the router and creates the network handle once; the cue server
    // stays off until configured.
    void init(OscEgress* egress);
    // Before init (ignored while the handle lives): who may send to the cue
    // port besides loopback, and whether the server listens beyond loopback
    // at all (else the cue server stays on loopback too).
    void setSenderPolicy(std::vector<SenderNetwork> allowed, bool boundBeyondLoopback);
    void shutdown();
    void applyCueConfig();

    static void emitCb(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len);
    // False when the packet is not an "/osc/" command.
    bool handleOscCommand(const DrainCallCtx& meta, const uint8_t* data, uint32_t size);

    int cuePort() const { return mPort; }
    bool cueLoopback() const { return mLoopback; }
    bool cuesOn() const { return mCuesOn; }
    CvOsc* handle() const { return mOsc; }

private:
    // Who asked for a relay, and whether from another host, whose relays
    // may not reach this one; carried through a name's lookup.
    struct RelayCaller {
        uint32_t token = 0;
        bool remote = false;
        uint64_t word() const { return uint64_t(token) | (remote ? uint64_t{1} << 32 : 0); }
        static RelayCaller from(uint64_t w) { return RelayCaller{uint32_t(w), (w >> 32) != 0}; }
    };
    static int32_t cueAdmit(void* ctx, const uint8_t* ip, uint32_t ipLen, uint8_t* reply, uint32_t replyCap,
                            uint32_t* replyLen);
    void send(const std::string& host, int port, const uint8_t* blob, uint32_t blobLen, RelayCaller caller);
    // After any lookup; on the gateway or the resolver's thread.
    void sendResolved(const std::string& numeric, int port, const uint8_t* blob, uint32_t blobLen,
                      RelayCaller caller);
    // Answers "/fail" "/osc/send" with the reason; any thread.
    void answerFail(uint32_t token, const std::string& why);
    // Answers "/fail" "/osc/send" with the reason, and logs it.
    void refuseRelay(uint32_t token, const std::string& host, int port, const std::string& why);
    // Answers "/fail" to a caller whose blob is not OSC, and logs it.
    void refuseNotOsc(uint32_t token, const std::string& host, int port, int innerLen);
    // False, after a "/fail" to the caller, when the settings would open the
    // cue port beyond loopback on a server that is bound to loopback.
    bool cueSettingsAllowed(uint32_t token, const char* command, bool loopback);

    OscEgress* mEgress = nullptr;
    CvOsc* mOsc = nullptr;
    int mPort = 0;
    bool mLoopback = true;
    bool mCuesOn = false;
    std::unique_ptr<BackgroundResolver> mResolver;
    std::unique_ptr<SenderAllowList> mAllow;
    bool mBoundBeyondLoopback = false;
};
