// The process-wide PipeWire connection: libpipewire loaded at run time (the
// program does not link against it), one thread loop, context, core and
// registry, and a picture of the audio graph kept current from the
// registry: sink and source nodes, their ports and the session manager's
// defaults. Change listeners hear about every change of that picture.
#pragma once

#include <pipewire/pipewire.h>
#include <pipewire/extensions/metadata.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

inline constexpr uint32_t kPwInvalidId = 0xFFFFFFFFu;

// The libpipewire functions this back end calls, one pointer each, resolved
// with dlsym. The inline SPA helpers need no entry.
struct PwApi {
    void* handle = nullptr;
    decltype(&pw_init) init = nullptr;
    decltype(&pw_get_library_version) get_library_version = nullptr;
    decltype(&pw_thread_loop_new) thread_loop_new = nullptr;
    decltype(&pw_thread_loop_destroy) thread_loop_destroy = nullptr;
    decltype(&pw_thread_loop_start) thread_loop_start = nullptr;
    decltype(&pw_thread_loop_stop) thread_loop_stop = nullptr;
    decltype(&pw_thread_loop_lock) thread_loop_lock = nullptr;
    decltype(&pw_thread_loop_unlock) thread_loop_unlock = nullptr;
    decltype(&pw_thread_loop_timed_wait) thread_loop_timed_wait = nullptr;
    decltype(&pw_thread_loop_signal) thread_loop_signal = nullptr;
    decltype(&pw_thread_loop_get_loop) thread_loop_get_loop = nullptr;
    decltype(&pw_context_new) context_new = nullptr;
    decltype(&pw_context_destroy) context_destroy = nullptr;
    decltype(&pw_context_connect) context_connect = nullptr;
    decltype(&pw_core_disconnect) core_disconnect = nullptr;
    decltype(&pw_proxy_destroy) proxy_destroy = nullptr;
    decltype(&pw_properties_new) properties_new = nullptr;
    decltype(&pw_properties_set) properties_set = nullptr;
    decltype(&pw_properties_free) properties_free = nullptr;
    decltype(&pw_stream_new) stream_new = nullptr;
    decltype(&pw_stream_destroy) stream_destroy = nullptr;
    decltype(&pw_stream_add_listener) stream_add_listener = nullptr;
    decltype(&pw_stream_connect) stream_connect = nullptr;
    decltype(&pw_stream_disconnect) stream_disconnect = nullptr;
    decltype(&pw_stream_get_state) stream_get_state = nullptr;
    decltype(&pw_stream_get_node_id) stream_get_node_id = nullptr;
    decltype(&pw_stream_dequeue_buffer) stream_dequeue_buffer = nullptr;
    decltype(&pw_stream_queue_buffer) stream_queue_buffer = nullptr;
    decltype(&pw_filter_new) filter_new = nullptr;
    decltype(&pw_filter_destroy) filter_destroy = nullptr;
    decltype(&pw_filter_add_listener) filter_add_listener = nullptr;
    decltype(&pw_filter_connect) filter_connect = nullptr;
    decltype(&pw_filter_disconnect) filter_disconnect = nullptr;
    decltype(&pw_filter_get_state) filter_get_state = nullptr;
    decltype(&pw_filter_get_node_id) filter_get_node_id = nullptr;
    decltype(&pw_filter_add_port) filter_add_port = nullptr;
    decltype(&pw_filter_get_dsp_buffer) filter_get_dsp_buffer = nullptr;

    // Opens the library and resolves every entry; with one missing the
    // library is closed again and the handle stays null.
    void load();
    // The names resolved by `load`, in table order.
    static const std::vector<const char*>& symbolNames();
};

struct PwNodeInfo {
    uint32_t id = kPwInvalidId;
    std::string serial;
    std::string nodeName;
    std::string description;
    bool isSink = false;
    std::vector<std::string> channelLabels;

    int channels() const { return int(channelLabels.size()); }
};

class PipeWireSystem {
public:
    struct PwPort {
        uint32_t globalId = kPwInvalidId;
        uint32_t nodeId = kPwInvalidId;
        bool isInput = false;
        bool monitor = false;
        int32_t portIndex = 0;
        std::string channel;
    };
    struct LinkTarget {
        uint32_t nodeId = kPwInvalidId;
        std::vector<uint32_t> portIds;
    };

    static PipeWireSystem& instance();
    PipeWireSystem(const PipeWireSystem&) = delete;
    PipeWireSystem& operator=(const PipeWireSystem&) = delete;

    const PwApi& fns() const { return api; }
    bool libLoaded() const { return api.handle != nullptr; }
    bool connected() const { return mCore.load() != nullptr; }
    pw_core* core() const { return mCore.load(); }
    pw_thread_loop* loop() const { return mLoop; }
    void lock() { api.thread_loop_lock(mLoop); }
    void unlock() { api.thread_loop_unlock(mLoop); }
    // Waits one second at most for a signal of the loop; the loop lock is held.
    void timedWait() { api.thread_loop_timed_wait(mLoop, 1); }
    void signal() { api.thread_loop_signal(mLoop, false); }

    // Connects when there is no connection, or when the daemon has gone
    // since the last one: then what is left of the old connection is let go
    // first, the owners' objects before the core. False without a daemon.
    bool ensureConnected();
    void roundtrip();

    // A device with a stream or a filter on the connection. `daemonGone`
    // runs on the loop thread, with the loop lock held, when the daemon has
    // gone: no cycle comes any more, and the device stops and lets its
    // callback go. `dropObjects` runs, with the loop lock held, before a new
    // connection replaces the old one under a device that has not closed
    // yet: it destroys what the device made, while the old core still holds
    // it. The owner is removed, with the loop lock held, when it closes.
    struct Owner {
        std::function<void()> daemonGone;
        std::function<void()> dropObjects;
    };
    void addOwner(void* key, Owner owner);
    void removeOwner(void* key);
    // The daemon went away and the connection is not yet replaced.
    bool daemonLost() const { return mLost.load(); }
    // With the loop lock held, before a stream or filter of ours is
    // destroyed: has the daemon take its node away and waits, about a
    // round trip, until `gone` says it has. A node the program destroys
    // itself is forgotten at once, and whatever the daemon sent it until it
    // heard so is dropped by the library with the descriptors in it unread:
    // a node closed while its links are being made leaves an event
    // descriptor for each peer whose activation came too late. A node the
    // daemon removes reads every message up to its removal, and its links
    // close theirs. Nothing is asked for a node that is not bound, or when
    // the daemon has gone.
    void retireNode(uint32_t nodeId, const std::function<bool()>& gone);
    std::vector<PwNodeInfo> snapshotNodes();
    // Loop thread or loop lock only.
    LinkTarget defaultTarget(bool sink) const;
    uint32_t portGlobalId(uint32_t nodeId, bool isInput, int32_t portIndex) const;

    void addChangeSink(void* key, std::function<void()> fn);
    void removeChangeSink(void* key);

    // Registry and metadata events; public for the C trampolines only.
    void onGlobal(uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(uint32_t id);
    void onMetadataProperty(const char* key, const char* value);
    void onCoreDone(uint32_t id, int seq);
    void onCoreError(uint32_t id, int res);

    // The "name" string of a JSON object value such as {"name":"x"}.
    static std::string parseNameFromJson(const char* value);

private:
    PipeWireSystem() = default;
    // With the loop lock held: the owners' objects, the metadata, registry
    // and core of a connection whose daemon has gone, and the graph picture.
    void dropLostConnection();
    void notifyChanged();
    void warnIfConfiguredDefaultMissing();
    void warnSide(bool sink, const std::string& configured, bool& warned, const char* word);

    PwApi api;
    std::mutex mConnectMutex;
    pw_thread_loop* mLoop = nullptr;
    pw_context* mContext = nullptr;
    // Read without the connect mutex by `connected`.
    std::atomic<pw_core*> mCore{nullptr};
    pw_registry* mRegistry = nullptr;
    spa_hook mCoreHook{};
    spa_hook mRegistryHook{};
    std::atomic<int32_t> mDoneSeq{-1};
    std::vector<PwNodeInfo> mNodes;
    std::vector<PwPort> mPorts;
    pw_metadata* mMetadata = nullptr;
    uint32_t mMetadataId = kPwInvalidId;
    spa_hook mMetadataHook{};
    std::string mDefaultSinkName, mDefaultSourceName;
    std::string mConfiguredSinkName, mConfiguredSourceName;
    bool mWarnedGhostSink = false, mWarnedGhostSource = false;
    std::mutex mSinkMutex;
    std::map<void*, std::function<void()>> mSinks;
    std::atomic<bool> mLost{false};
    std::mutex mOwnerMutex;
    std::map<void*, Owner> mOwners;
};
