// The layer's network side: one UDP socket per gateway of the Link session,
// bound to the gateway's address, and one thread that reads them, runs the
// state machine's timers, cuts committed sink buffers into datagrams and
// calls the sources back. Sinks and sources share the state, so that one
// destroyed after the layer finds it closed rather than gone.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "clock/linkaudio/LinkAudio.h"
#include "clock/linkaudio/LinkAudioCore.h"

namespace corvantine::linkaudio {

struct NetState {
    NetState();
    ~NetState();
    // Ends the network thread's wait early: Link Audio switched, a sink added.
    void wake() const;
    std::mutex mutex;
    Core core;
    // Gateway address (host order) → socket; guarded by `mutex`.
    std::map<uint32_t, int> sockets;
    std::atomic<bool> wanted{false};
    std::atomic<bool> closed{false};
    int wakeFd = -1;
};

// Hands one chunk to a source unless it is being destroyed.
void deliverChunk(LinkAudioSource::Impl& source, const BufferInfo& info, const std::vector<int16_t>& samples);

class Network {
public:
    explicit Network(linkhost::HostLink& link);
    ~Network();

    void enable(bool on);
    bool enabled() const { return mState->wanted.load(std::memory_order_acquire); }
    void setChannelsChangedCallback(std::function<void()> fn);
    void setChannelsWatchCallback(std::function<void()> fn);

    const std::shared_ptr<NetState>& state() const { return mState; }
    // Datagrams refused as malformed or from a sender that may not send them.
    uint64_t droppedDatagrams() const;

private:
    void run();
    // Opens and closes gateway sockets to match Link's gateways; caller holds the lock.
    void syncGateways(bool on);
    void closeAll();
    void readSocket(uint32_t gateway, int fd);

    linkhost::HostLink& mLink;
    std::shared_ptr<NetState> mState;
    std::mutex mCallbackMutex;
    std::function<void()> mChannelsChanged;
    std::function<void()> mChannelsWatch;
    std::vector<Channel> mLastChannels;
    std::atomic<bool> mQuit{false};
    std::thread mThread;
};

}  // namespace corvantine::linkaudio
