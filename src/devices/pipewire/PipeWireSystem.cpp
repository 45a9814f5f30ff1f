// Loading libpipewire, the one connection of the process, and the graph
// picture built from registry and metadata events on the loop thread.
#include "devices/pipewire/PipeWireSystem.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "audio/LibraryThreadName.h"
#include "log/EngineLog.h"

namespace pipe_wire_system_file {
namespace {

// A missing symbol only lowers the flag and nothing raises it again, so one check after the whole
// series is enough.
template <typename F>
void resolveInto(void* lib, F& field, const char* name, bool& ok) {
    field = reinterpret_cast<F>(dlsym(lib, name));
    if (field == nullptr) ok = false;
}

// The data pointer is the system object passed when the listeners were added.
PipeWireSystem& self(void* data) { return *static_cast<PipeWireSystem*>(data); }

void coreDone(void* data, uint32_t id, int seq) { self(data).onCoreDone(id, seq); }

// Logs any core error; onCoreError then acts only on the one that means the connection has ended.
void coreError(void* data, uint32_t id, int, int res, const char* message) {
    cv_log("PipeWire core error: id=%u res=%d (%s)", id, res, message ? message : "");
    self(data).onCoreError(id, res);
}

void registryGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    self(data).onGlobal(id, type, props);
}

void registryGlobalRemove(void* data, uint32_t id) { self(data).onGlobalRemove(id); }

// The subject and type are dropped, so the key alone decides what a property means.
int metadataProperty(void* data, uint32_t, const char* key, const char*, const char* value) {
    self(data).onMetadataProperty(key, value);
    return 0;
}

// The listener hooks keep a pointer to this table, so it has to outlive the connection; the same
// holds for the two tables below. Events left null are not delivered.
const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = 0;
    e.done = coreDone;
    e.error = coreError;
    return e;
}();

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = 0;
    e.global = registryGlobal;
    e.global_remove = registryGlobalRemove;
    return e;
}();

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events e{};
    e.version = 0;
    e.property = metadataProperty;
    return e;
}();

const char* dictGet(const spa_dict* props, const char* key) { return spa_dict_lookup(props, key); }

}  // namespace
}  // namespace pipe_wire_system_file

// The order must match the sequence of fields in load, where names and fields are paired by
// position. Two swapped names would still resolve and pass the count check, and leave a function
// pointer calling the wrong function.
const std::vector<const char*>& PwApi::symbolNames() {
    static const std::vector<const char*> names{
        "pw_init", "pw_get_library_version", "pw_thread_loop_new", "pw_thread_loop_destroy",
        "pw_thread_loop_start", "pw_thread_loop_stop", "pw_thread_loop_lock", "pw_thread_loop_unlock",
        "pw_thread_loop_timed_wait", "pw_thread_loop_signal", "pw_thread_loop_get_loop", "pw_context_new",
        "pw_context_destroy", "pw_context_connect", "pw_core_disconnect", "pw_proxy_destroy", "pw_properties_new",
        "pw_properties_set", "pw_properties_free", "pw_stream_new", "pw_stream_destroy", "pw_stream_add_listener",
        "pw_stream_connect", "pw_stream_disconnect", "pw_stream_get_state", "pw_stream_get_node_id",
        "pw_stream_dequeue_buffer",
        "pw_stream_queue_buffer", "pw_filter_new", "pw_filter_destroy", "pw_filter_add_listener",
        "pw_filter_connect", "pw_filter_disconnect", "pw_filter_get_state", "pw_filter_get_node_id",
        "pw_filter_add_port", "pw_filter_get_dsp_buffer"};
    return names;
}

// All or nothing: the handle is set last, and a missing symbol resets the whole table, so a partly
// filled one is not left behind.
void PwApi::load() {
    void* lib = dlopen("libpipewire-0.3.so.0", RTLD_NOW);
    if (lib == nullptr) lib = dlopen("libpipewire-0.3.so", RTLD_NOW);
    if (lib == nullptr) return;
    const auto& n = symbolNames();
    bool ok = true;
    size_t i = 0;
    // Each call consumes the next name of the list.
    auto r = [&](auto& field) { pipe_wire_system_file::resolveInto(lib, field, n[i++], ok); };
    r(init), r(get_library_version);
    r(thread_loop_new), r(thread_loop_destroy), r(thread_loop_start), r(thread_loop_stop);
    r(thread_loop_lock), r(thread_loop_unlock), r(thread_loop_timed_wait), r(thread_loop_signal);
    r(thread_loop_get_loop);
    r(context_new), r(context_destroy), r(context_connect), r(core_disconnect), r(proxy_destroy);
    r(properties_new), r(properties_set), r(properties_free);
    r(stream_new), r(stream_destroy), r(stream_add_listener), r(stream_connect), r(stream_disconnect);
    r(stream_get_state), r(stream_get_node_id), r(stream_dequeue_buffer), r(stream_queue_buffer);
    r(filter_new), r(filter_destroy), r(filter_add_listener), r(filter_connect), r(filter_disconnect);
    r(filter_get_state), r(filter_get_node_id), r(filter_add_port), r(filter_get_dsp_buffer);
    // The count catches a name that was added to the list without a field to receive it.
    if (!ok || i != n.size()) {
        dlclose(lib);
        *this = PwApi{};
        return;
    }
    handle = lib;
}

PipeWireSystem& PipeWireSystem::instance() {
    // Never destroyed: the loop thread may still run while the process exits.
    static PipeWireSystem* sys = [] {
        // Runs once, on first use, so a failed load is not tried again during the process.
        auto* s = new PipeWireSystem();
        s->api.load();
        return s;
    }();
    return *sys;
}

// Connects, or reconnects after a loss, with callers serialised by the connect mutex. Loop and
// context are kept once made, so a failed attempt can be repeated and needs only a new core.
bool PipeWireSystem::ensureConnected() {
    if (!libLoaded()) return false;
    std::lock_guard<std::mutex> guard(mConnectMutex);
    if (mCore.load() != nullptr && !mLost.load()) return true;
    if (mCore.load() != nullptr) {
        // The remains of a lost connection are cleared here, by the next caller, and not in the
        // error event, which runs while the library is still dispatching on that connection.
        lock();
        dropLostConnection();
        unlock();
    }
    if (mLoop == nullptr) {
        api.init(nullptr, nullptr);
        mLoop = api.thread_loop_new("corvantine-pw", nullptr);
        if (mLoop == nullptr || api.thread_loop_start(mLoop) < 0) {
            cv_log("PipeWire: failed to start thread loop");
            if (mLoop != nullptr) api.thread_loop_destroy(mLoop);
            // Reset so that the next call tries again with a new loop.
            mLoop = nullptr;
            return false;
        }
    }
    // The loop thread is already running, so the context and the proxies have to be made under its
    // lock. Holding it until the end also means that no event is dispatched before its listener is
    // in place.
    lock();
    if (mContext == nullptr) {
        // The context starts its data loop, where the streams' callbacks run.
        const LibraryThreadName dataLoop(LibraryThreadName::kPipeWireData);
        mContext = api.context_new(api.thread_loop_get_loop(mLoop), nullptr, 0);
    }
    if (mContext != nullptr) {
        pw_core* core = api.context_connect(mContext, nullptr, 0);
        if (core != nullptr) {
            pw_core_add_listener(core, &mCoreHook, &pipe_wire_system_file::kCoreEvents, this);
            mRegistry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
            pw_registry_add_listener(mRegistry, &mRegistryHook, &pipe_wire_system_file::kRegistryEvents, this);
            // Published last: a core visible to other threads already has its listener and
            // registry.
            mCore.store(core);
            cv_log("PipeWire connected (libpipewire %s)", api.get_library_version());
        }
    }
    const bool ok = mCore.load() != nullptr;
    unlock();
    return ok;
}

void PipeWireSystem::onCoreError(uint32_t id, int res) {
    // The connection's end: the daemon went away (or dropped this client).
    if (id != PW_ID_CORE || res != -EPIPE || mLost.exchange(true)) return;
    cv_log("PipeWire: the daemon went away");
    std::map<void*, Owner> owners;
    {
        std::lock_guard<std::mutex> guard(mOwnerMutex);
        // Copied so that the owners are called without the mutex; one that calls removeOwner from
        // its handler would otherwise deadlock. Their objects are not destroyed yet, that waits
        // for dropLostConnection.
        owners = mOwners;
    }
    for (auto& [key, owner] : owners)
        if (owner.daemonGone) owner.daemonGone();
    // Whoever waits for an answer of the old connection stops waiting.
    signal();
}

void PipeWireSystem::addOwner(void* key, Owner owner) {
    std::lock_guard<std::mutex> guard(mOwnerMutex);
    // A second registration under the same key replaces the first.
    mOwners[key] = std::move(owner);
}

void PipeWireSystem::removeOwner(void* key) {
    std::lock_guard<std::mutex> guard(mOwnerMutex);
    mOwners.erase(key);
}

// Needs the loop lock. The order runs from dependent to base: the owners' objects, then metadata
// and registry, then the core they were made on.
void PipeWireSystem::dropLostConnection() {
    std::map<void*, Owner> owners;
    {
        std::lock_guard<std::mutex> guard(mOwnerMutex);
        // Swapped out, so an owner is asked to drop its objects once and must register again for
        // the next connection.
        owners.swap(mOwners);
    }
    for (auto& [key, owner] : owners)
        if (owner.dropObjects) owner.dropObjects();
    if (mMetadata != nullptr) {
        // The hook goes before its proxy, since it is linked into the proxy's listener list.
        spa_hook_remove(&mMetadataHook);
        api.proxy_destroy(reinterpret_cast<pw_proxy*>(mMetadata));
        mMetadata = nullptr;
        mMetadataId = kPwInvalidId;
    }
    if (mRegistry != nullptr) {
        spa_hook_remove(&mRegistryHook);
        api.proxy_destroy(reinterpret_cast<pw_proxy*>(mRegistry));
        mRegistry = nullptr;
    }
    if (pw_core* core = mCore.exchange(nullptr)) {
        spa_hook_remove(&mCoreHook);
        api.core_disconnect(core);
    }
    mNodes.clear();
    mPorts.clear();
    mDefaultSinkName.clear();
    mDefaultSourceName.clear();
    mConfiguredSinkName.clear();
    mConfiguredSourceName.clear();
    // Sequence numbers belong to one connection. An old one left here could equal a sync number of
    // the next connection and end its wait too early.
    mDoneSeq.store(-1);
    mLost.store(false);
    // The lists are empty now, so the sinks learn that the known devices are gone.
    notifyChanged();
}

void PipeWireSystem::onCoreDone(uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    mDoneSeq.store(seq);
    // Wakes roundtrip and retireNode, which compare the stored number with the one of their own
    // sync.
    signal();
}

// Waits until the daemon has handled what was sent before. It must not run on the loop thread,
// which is the one that delivers the answer.
void PipeWireSystem::roundtrip() {
    pw_core* core = mCore.load();
    if (core == nullptr || mLost.load()) return;
    // Held from the sync to the wait, which releases it while sleeping, so the answer cannot slip
    // in between unnoticed.
    lock();
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    // A wake-up may have been meant for someone else, hence the second try. After two waits it
    // gives up, so a silent daemon cannot block the caller forever.
    for (int i = 0; i < 2 && !mLost.load(); ++i) {
        if (mDoneSeq.load() == seq) break;
        timedWait();
    }
    unlock();
}

// Unlike roundtrip this takes no lock: the caller must hold the loop lock, which the wait needs.
// The wait ends when the node is gone, the sync is answered, the connection is lost or two waits
// have passed.
void PipeWireSystem::retireNode(uint32_t nodeId, const std::function<bool()>& gone) {
    pw_core* core = mCore.load();
    if (nodeId == kPwInvalidId || core == nullptr || mRegistry == nullptr || mLost.load()) return;
    pw_registry_destroy(mRegistry, nodeId);
    // The daemon removes the node before it answers the sync; a node still
    // there at the answer was not the daemon's to remove (a client without
    // the permission), and is destroyed here as before.
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    for (int i = 0; i < 2 && !gone() && !mLost.load() && mDoneSeq.load() != seq; ++i) timedWait();
}

void PipeWireSystem::onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    using namespace pipe_wire_system_file;
    // Globals of other types fall through the chain below and are ignored.
    if (type == nullptr || props == nullptr) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* cls = dictGet(props, "media.class");
        if (cls == nullptr) return;
        const bool sink = std::strcmp(cls, "Audio/Sink") == 0;
        // Exact matches only: a class such as "Stream/Output/Audio" or "Audio/Duplex" is not
        // listed.
        if (!sink && std::strcmp(cls, "Audio/Source") != 0) return;
        PwNodeInfo n;
        n.id = id;
        n.isSink = sink;
        if (const char* s = dictGet(props, "object.serial")) n.serial = s;
        if (const char* s = dictGet(props, "node.name")) n.nodeName = s;
        const char* desc = dictGet(props, "node.description");
        // The label falls back from description to nick to node name.
        if (desc == nullptr) desc = dictGet(props, "node.nick");
        n.description = desc != nullptr ? desc : n.nodeName;
        // A node without a label could not be listed, and one without a serial could not be chosen
        // as a stream's target.
        if (n.description.empty() || n.serial.empty()) return;
        mNodes.push_back(std::move(n));
        notifyChanged();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* node = dictGet(props, "node.id");
        const char* dir = dictGet(props, "port.direction");
        if (node == nullptr || dir == nullptr) return;
        PwPort p;
        p.globalId = id;
        p.nodeId = uint32_t(std::strtoul(node, nullptr, 10));
        p.isInput = std::strcmp(dir, "in") == 0;
        const char* mon = dictGet(props, "port.monitor");
        p.monitor = mon != nullptr && std::strcmp(mon, "true") == 0;
        const char* idx = dictGet(props, "port.id");
        // The index orders the channels later; a port that gives none counts as 0.
        p.portIndex = idx != nullptr ? int32_t(std::strtol(idx, nullptr, 10)) : 0;
        if (const char* ch = dictGet(props, "audio.channel")) p.channel = ch;
        const uint32_t owner = p.nodeId;
        // Ports are stored even when their node is not listed. They are matched by node id when a
        // snapshot is taken, so a port announced ahead of its node is still found.
        mPorts.push_back(std::move(p));
        // Ports of unlisted nodes, such as application streams, change nothing in the device lists
        // and cause no rescan.
        if (std::any_of(mNodes.begin(), mNodes.end(), [owner](const PwNodeInfo& n) { return n.id == owner; }))
            notifyChanged();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = dictGet(props, "metadata.name");
        // One "default" metadata object is bound at a time; another is ignored until the bound one
        // has been removed.
        if (name == nullptr || std::strcmp(name, "default") != 0 || mMetadata != nullptr) return;
        auto* md = static_cast<pw_metadata*>(pw_registry_bind(mRegistry, id, type, PW_VERSION_METADATA, 0));
        if (md == nullptr) return;
        mMetadata = md;
        mMetadataId = id;
        pw_metadata_add_listener(md, &mMetadataHook, &kMetadataEvents, this);
    }
}

// The id may belong to any kind of global, so it is tried against metadata, nodes and ports. The
// default names keep their last reported values when the metadata goes.
void PipeWireSystem::onGlobalRemove(uint32_t id) {
    if (mMetadata != nullptr && id == mMetadataId) {
        spa_hook_remove(&mMetadataHook);
        api.proxy_destroy(reinterpret_cast<pw_proxy*>(mMetadata));
        mMetadata = nullptr;
        mMetadataId = kPwInvalidId;
    }
    const size_t before = mNodes.size() + mPorts.size();
    std::erase_if(mNodes, [id](const PwNodeInfo& n) { return n.id == id; });
    std::erase_if(mPorts, [id](const PwPort& p) { return p.globalId == id; });
    // Ids that were not tracked leave the sizes equal and cause no notification.
    if (mNodes.size() + mPorts.size() != before) notifyChanged();
}

// Takes the quoted text after the "name" key: {"name":"card_a"} gives card_a. A null value, as for
// a deleted property, or a text without the key gives an empty name.
std::string PipeWireSystem::parseNameFromJson(const char* value) {
    if (value == nullptr) return {};
    const char* key = std::strstr(value, "\"name\"");
    if (key == nullptr) return {};
    // Skips the six characters of the key with its quotes, so the next quote opens the value.
    const char* open = std::strchr(key + 6, '"');
    if (open == nullptr) return {};
    const char* close = std::strchr(open + 1, '"');
    if (close == nullptr) return {};
    return std::string(open + 1, close);
}

void PipeWireSystem::onMetadataProperty(const char* key, const char* value) {
    if (key == nullptr) return;
    const std::string k = key;
    // The configured name is what the user asked for and serves only the warning; the plain
    // default below is what is in effect and steers defaultTarget.
    if (k == "default.configured.audio.sink" || k == "default.configured.audio.source") {
        (k == "default.configured.audio.sink" ? mConfiguredSinkName : mConfiguredSourceName) = parseNameFromJson(value);
        warnIfConfiguredDefaultMissing();
    } else if (k == "default.audio.sink" || k == "default.audio.source") {
        std::string& current = k == "default.audio.sink" ? mDefaultSinkName : mDefaultSourceName;
        std::string name = parseNameFromJson(value);
        // A repeated value is dropped here, so it does not cause a rescan.
        if (name != current) {
            current = std::move(name);
            notifyChanged();
        }
    }
}

// Logs a missing configured default once. The flag is cleared when the node shows up, when nothing
// is configured or when the side has no nodes, so a later disappearance is logged anew.
void PipeWireSystem::warnSide(bool sink, const std::string& configured, bool& warned, const char* word) {
    const bool anyOfSide =
        std::any_of(mNodes.begin(), mNodes.end(), [sink](const PwNodeInfo& n) { return n.isSink == sink; });
    if (mNodes.empty() || configured.empty() || !anyOfSide) {
        warned = false;
        return;
    }
    if (std::any_of(mNodes.begin(), mNodes.end(),
                    [&](const PwNodeInfo& n) { return n.isSink == sink && n.nodeName == configured; })) {
        warned = false;
        return;
    }
    if (warned) return;
    cv_log("PipeWire: configured default %s '%s' is not present in the graph — audio may route to a fallback device "
           "(stale session-manager state from a removed sound card?)",
           word, configured.c_str());
    warned = true;
}

void PipeWireSystem::warnIfConfiguredDefaultMissing() {
    warnSide(true, mConfiguredSinkName, mWarnedGhostSink, "output");
    warnSide(false, mConfiguredSourceName, mWarnedGhostSource, "input");
}

// Reads the node list, so it belongs on the loop thread or under the loop lock. Sinks run with the
// sink mutex held: they must be quick and must not add or remove sinks, as the mutex is not
// recursive.
void PipeWireSystem::notifyChanged() {
    warnIfConfiguredDefaultMissing();
    std::lock_guard<std::mutex> guard(mSinkMutex);
    for (auto& [key, fn] : mSinks) fn();
}

void PipeWireSystem::addChangeSink(void* key, std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(mSinkMutex);
    mSinks[key] = std::move(fn);
}

// Once this returns the function is neither running nor called again, so its owner can be
// destroyed. It must not be called from within a sink.
void PipeWireSystem::removeChangeSink(void* key) {
    std::lock_guard<std::mutex> guard(mSinkMutex);
    mSinks.erase(key);
}

// Returns copies, so the caller can use them without the loop lock. The channel labels exist only
// in the copies and are worked out anew from the current ports.
std::vector<PwNodeInfo> PipeWireSystem::snapshotNodes() {
    std::vector<PwNodeInfo> out;
    // Without a loop there is no thread that could change the picture.
    const bool locked = mLoop != nullptr;
    if (locked) lock();
    for (const PwNodeInfo& n : mNodes) {
        PwNodeInfo copy = n;
        std::vector<std::pair<int32_t, std::string>> chans;
        // A sink is played into through its input ports and a source is read from its output
        // ports, so the direction must equal isSink. Monitor ports are left out, as they would add
        // channels the device does not have.
        for (const PwPort& p : mPorts)
            if (p.nodeId == n.id && !p.monitor && p.isInput == n.isSink) chans.emplace_back(p.portIndex, p.channel);
        // Ports may be announced in any order: index 1 "FR" followed by index 0 "FL" still gives
        // FL, FR. Equal indexes keep their order of arrival.
        std::stable_sort(chans.begin(), chans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // A port without a channel name adds an empty label, so the number of labels stays the
        // number of ports.
        for (auto& c : chans) copy.channelLabels.push_back(std::move(c.second));
        out.push_back(std::move(copy));
    }
    if (locked) unlock();
    return out;
}

// Takes no lock itself; the caller has to keep the loop thread from changing the lists meanwhile.
PipeWireSystem::LinkTarget PipeWireSystem::defaultTarget(bool sink) const {
    const std::string& want = sink ? mDefaultSinkName : mDefaultSourceName;
    const PwNodeInfo* chosen = nullptr;
    for (const PwNodeInfo& n : mNodes) {
        if (n.isSink != sink) continue;
        // The first node of the side is the fallback when no default is known or its node is
        // absent; a match by name replaces it.
        if (chosen == nullptr) chosen = &n;
        if (!want.empty() && n.nodeName == want) {
            chosen = &n;
            break;
        }
    }
    LinkTarget t;
    // No node on this side gives a target without ports.
    if (chosen == nullptr) return t;
    t.nodeId = chosen->id;
    std::vector<std::pair<int32_t, uint32_t>> ports;
    for (const PwPort& p : mPorts)
        if (p.nodeId == chosen->id && !p.monitor && p.isInput == sink) ports.emplace_back(p.portIndex, p.globalId);
    // Sorted by port index, so position 0 in the result is the node's first channel whatever the
    // order of announcement.
    std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& p : ports) t.portIds.push_back(p.second);
    return t;
}

// Finds the graph-wide id of a node's port from its local index. The invalid id means the port is
// not known, for instance because its announcement has not arrived yet. Like defaultTarget it
// relies on the caller for locking.
uint32_t PipeWireSystem::portGlobalId(uint32_t nodeId, bool isInput, int32_t portIndex) const {
    for (const PwPort& p : mPorts)
        if (p.nodeId == nodeId && p.isInput == isInput && !p.monitor && p.portIndex == portIndex) return p.globalId;
    return kPwInvalidId;
}
