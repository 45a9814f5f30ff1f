/*
 * Runs a PipeWire filter as a JUCE audio device, with one mono DSP port per channel. open() builds
 * the filter and its ports under the loop lock, waits for the node to start, links the first ports
 * to the default devices and registers for changes that may move those links. Once connected,
 * process() runs on the data thread and hands the port buffers to the JUCE callback. The two sides
 * meet at mCallbackLock, which guards the filter pointer, the port lists and the callback.
 * Teardown goes through destroyFilter(), from close() or from the owner hook.
 */
#include "devices/pipewire/PatchbayAudioIODevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log/EngineLog.h"
#include "config/CorvantineEngineConfig.h"

namespace patchbay_audio_io_device_file {
namespace {

void onFilterState(void*, pw_filter_state, pw_filter_state state, const char* error) {
    if (state == PW_FILTER_STATE_ERROR) cv_log("PipeWire filter error: %s", error ? error : "unknown");
    // Wakes the timedWait() in waitForFilter(), which then reads the state again.
    PipeWireSystem::instance().signal();
}

// The filter keeps a pointer to this table, not a copy, so the table has static lifetime.
const pw_filter_events filterEvents = [] {
    pw_filter_events e{};
    e.version = 1;
    e.state_changed = onFilterState;
    e.process = [](void* d, spa_io_position* pos) { static_cast<PatchbayAudioIODevice*>(d)->process(pos); };
    return e;
}();

// Link properties are strings. The largest id, 4294967295, takes ten digits and a terminator, so
// 16 bytes are enough.
std::string idText(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", id);
    return buf;
}

}  // namespace
}  // namespace patchbay_audio_io_device_file

PatchbayAudioIODevice::PatchbayAudioIODevice() : PipeWireDeviceBase("Patchbay (16 ch)") {}

PatchbayAudioIODevice::~PatchbayAudioIODevice() { close(); }

// Numbered from 1 like the ports open() creates, and full length however many channels are open.
juce::StringArray PatchbayAudioIODevice::portNames(const char* prefix) {
    juce::StringArray names;
    for (int i = 1; i <= kMaxPorts; ++i) names.add(juce::String(prefix) + juce::String(i));
    return names;
}

juce::String PatchbayAudioIODevice::open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                         double sampleRate, int bufferSizeSamples) {
    close();
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PwApi& pw = sys.fns();
    if (!sys.ensureConnected()) return mLastError = "PipeWire daemon is not reachable";
    // close() above has set this, and the change sink ignores changes while it stands.
    mClosing.store(false);
    takeRequestedFormat(sampleRate, bufferSizeSamples);
    {
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        mNumOut = std::min(channelsFromMask(outputChannels), kMaxPorts);
        mNumIn = std::min(channelsFromMask(inputChannels), kMaxPorts);
        if (mNumOut == 0 && mNumIn == 0) return mLastError = "no channels requested";
        mOutPorts.assign(size_t(mNumOut), nullptr);
        mInPorts.assign(size_t(mNumIn), nullptr);
        // At least one entry, so that data() is a real pointer even for a side with no channels.
        mOutPtrs.assign(size_t(std::max(mNumOut, 1)), nullptr);
        mInPtrs.assign(size_t(std::max(mNumIn, 1)), nullptr);
        // Both planes hold the longest cycle process() lets through, and are sized here so that
        // the data thread need not allocate.
        mZeroPlane.assign(kMaxFrames, 0.0f);
        mTrashPlane.assign(kMaxFrames, 0.0f);
    }
    mObservedRate.store(0);
    mNodeId = kPwInvalidId;

    std::string error;
    sys.lock();
    // As the stream device's: stopped at the daemon's end, its filter and
    // links taken before a new connection replaces the old one.
    sys.addOwner(this, {.daemonGone =
                            [this] {
                                mClosing.store(true);
                                mIsOpen.store(false);
                                detachCallback();
                            },
                        .dropObjects = [this] { destroyFilter(); }});
    const char* app = cv_app_name();
    pw_properties* props = nodeProperties("Duplex", "DSP", app);
    pw_filter* filter = pw.filter_new(sys.core(), app, props);
    if (filter == nullptr) error = "pw_filter_new failed";
    if (filter != nullptr) {
        // Lock order: the loop lock first, this one inside it. process() takes only this one.
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        mFilter = filter;
        pw.filter_add_listener(filter, &mFilterHook, &patchbay_audio_io_device_file::filterEvents, this);
    }
    // Outputs come first, then inputs. With two of each, k = 0 and 1 make out_1 and out_2, and k =
    // 2 and 3 make in_1 and in_2.
    for (int k = 0; error.empty() && k < mNumOut + mNumIn; ++k) {
        const bool out = k < mNumOut;
        const int index = out ? k : k - mNumOut;
        char name[64];
        std::snprintf(name, sizeof name, "%s%d", out ? "out_" : "in_", index + 1);
        pw_properties* portProps =
            pw.properties_new("format.dsp", "32 bit float mono audio", "port.name", name, nullptr);
        auto* port = static_cast<PortData*>(pw.filter_add_port(filter, out ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                                               PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(PortData),
                                                               portProps, nullptr, 0));
        if (port == nullptr) {
            error = "pw_filter_add_port failed";
            break;
        }
        // The port's user data is also its handle: process() passes this pointer to
        // filter_get_dsp_buffer(). The memory belongs to the filter and goes with it.
        port->index = index;
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        (out ? mOutPorts : mInPorts)[size_t(index)] = port;
    }
    if (error.empty()) {
        const int r = pw.filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
        if (r < 0) error = std::string("pw_filter_connect failed: ") + std::strerror(-r);
    }
    sys.unlock();
    if (error.empty()) error = waitForFilter();
    if (!error.empty()) return failWith(error);

    // The links need the global ids of the new ports, and relinkSide() skips a port that has none
    // yet.
    sys.roundtrip();
    sys.lock();
    refreshLinks();
    sys.unlock();
    // Runs again on later changes, so the links follow a new default device or pick up a port that
    // was skipped before.
    sys.addChangeSink(this, [this] {
        if (!mClosing.load()) refreshLinks();
    });
    // DSP ports run at the graph's rate, whatever was asked for. If 44100 was requested and the
    // graph reports 48000, mRate becomes 48000; zero means no cycle has reported yet, and mRate
    // stays.
    if (const int observed = mObservedRate.load(); observed != 0) mRate = observed;
    markOpen(mNumIn, mNumOut);
    return {};
}

// Returns an empty string once the filter is paused or streaming and has a node id, else the
// reason for failure. It waits at most five rounds, each ended by a state change or by the
// timeout.
std::string PatchbayAudioIODevice::waitForFilter() {
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PwApi& pw = sys.fns();
    std::string error;
    sys.lock();
    for (int round = 0; round < 5; ++round) {
        const char* msg = nullptr;
        const pw_filter_state st = pw.filter_get_state(mFilter, &msg);
        if (st == PW_FILTER_STATE_ERROR) {
            error = std::string("PipeWire filter failed: ") + (msg ? msg : "unknown");
            break;
        }
        if (st == PW_FILTER_STATE_PAUSED || st == PW_FILTER_STATE_STREAMING) {
            mNodeId = pw.filter_get_node_id(mFilter);
            // The state alone is not enough: links name this node by its id, so without one the
            // loop goes on.
            if (mNodeId != kPwInvalidId) break;
        }
        sys.timedWait();
    }
    if (error.empty() && mNodeId == kPwInvalidId) error = "PipeWire filter did not start";
    // Up to two more waits for process() to report the graph's rate. Going without it is no error.
    for (int i = 0; error.empty() && i < 2 && mObservedRate.load() == 0; ++i) sys.timedWait();
    sys.unlock();
    return error;
}

// One graph cycle. mCallbackLock is held throughout, so the filter, its ports and the callback
// cannot be taken away halfway.
void PatchbayAudioIODevice::process(spa_io_position* position) {
    const std::lock_guard<std::mutex> sl(mCallbackLock);
    // A cycle that began as the filter was being destroyed.
    if (mFilter == nullptr) return;
    uint32_t frames = position != nullptr ? uint32_t(position->clock.duration) : uint32_t(mBufFrames);
    if (frames == 0) return;
    // The clock's rate is a fraction such as 1/48000, so the denominator is the sample rate.
    // open() picks it up.
    if (position != nullptr && position->clock.rate.denom != 0) mObservedRate.store(int32_t(position->clock.rate.denom));
    frames = std::min<uint32_t>(frames, kMaxFrames);
    const PwApi& pw = PipeWireSystem::instance().fns();
    for (int i = 0; i < mNumIn; ++i) {
        const auto* b = static_cast<const float*>(pw.filter_get_dsp_buffer(mInPorts[size_t(i)], frames));
        // A port may have no buffer in this cycle, for instance when nothing is linked to it. The
        // callback still gets a valid pointer: silence to read here, a plane nobody reads for
        // outputs below.
        mInPtrs[size_t(i)] = b != nullptr ? b : mZeroPlane.data();
    }
    for (int i = 0; i < mNumOut; ++i) {
        auto* b = static_cast<float*>(pw.filter_get_dsp_buffer(mOutPorts[size_t(i)], frames));
        mOutPtrs[size_t(i)] = b != nullptr ? b : mTrashPlane.data();
    }
    if (mCallback != nullptr) {
        const juce::AudioIODeviceCallbackContext context;
        mCallback->audioDeviceIOCallbackWithContext(mInPtrs.data(), mNumIn, mOutPtrs.data(), mNumOut, int(frames),
                                                    context);
    } else {
        // Without a callback the outputs must be cleared, or the linked nodes would play whatever
        // the buffers held.
        for (int i = 0; i < mNumOut; ++i)
            if (mOutPtrs[size_t(i)] != mTrashPlane.data()) std::memset(mOutPtrs[size_t(i)], 0, frames * sizeof(float));
    }
}

void PatchbayAudioIODevice::refreshLinks() {
    if (mNodeId == kPwInvalidId) return;
    relinkSide(mOutLinks, true);
    relinkSide(mInLinks, false);
}

// Brings one side's links in line with the current default device. At most two ports are linked:
// 16 outputs and a stereo sink give want = 2, a mono sink gives 1.
void PatchbayAudioIODevice::relinkSide(AutoLinks& links, bool outputSide) {
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PipeWireSystem::LinkTarget target = sys.defaultTarget(outputSide);
    const int want = std::min(std::min(outputSide ? mNumOut : mNumIn, 2), int(target.portIds.size()));
    // Nothing to do if the target is the same and no link is lacking. A link that could not be
    // made leaves the count below want, so the next change tries again.
    if (links.targetNode == target.nodeId && int(links.proxies.size()) >= want) return;
    dropLinks(links);
    links.targetNode = target.nodeId;
    if (target.nodeId == kPwInvalidId) return;
    for (int i = 0; i < want; ++i) {
        const uint32_t ours = sys.portGlobalId(mNodeId, !outputSide, i);
        if (ours == kPwInvalidId) continue;
        pw_proxy* link = outputSide ? makeLink(mNodeId, ours, target.nodeId, target.portIds[size_t(i)])
                                    : makeLink(target.nodeId, target.portIds[size_t(i)], mNodeId, ours);
        if (link != nullptr) links.proxies.push_back(link);
    }
    cv_log("PipeWire patchbay: auto-linked %d %s port(s) to node %u", int(links.proxies.size()),
           outputSide ? "out" : "in", target.nodeId);
}

void PatchbayAudioIODevice::dropLinks(AutoLinks& links) {
    const PwApi& pw = PipeWireSystem::instance().fns();
    for (pw_proxy* p : links.proxies) pw.proxy_destroy(p);
    links.proxies.clear();
}

// Asks the daemon for a link from an output port to an input port. The caller owns the proxy and
// ends the link by destroying it; null means the request could not be made.
pw_proxy* PatchbayAudioIODevice::makeLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort) {
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PwApi& pw = sys.fns();
    pw_properties* props = pw.properties_new(nullptr, nullptr);
    if (props == nullptr) return nullptr;
    pw.properties_set(props, "link.output.node", patchbay_audio_io_device_file::idText(outNode).c_str());
    pw.properties_set(props, "link.output.port", patchbay_audio_io_device_file::idText(outPort).c_str());
    pw.properties_set(props, "link.input.node", patchbay_audio_io_device_file::idText(inNode).c_str());
    pw.properties_set(props, "link.input.port", patchbay_audio_io_device_file::idText(inPort).c_str());
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(sys.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    // Creating the object only reads the dictionary, so the properties are still ours to free.
    pw.properties_free(props);
    return proxy;
}

// May be called repeatedly or on a device that never opened. The change sink goes first, so no
// change makes new links during teardown.
void PatchbayAudioIODevice::close() {
    if (mIsOpen) detachCallback();
    mClosing.store(true);
    PipeWireSystem& sys = PipeWireSystem::instance();
    sys.removeChangeSink(this);
    if (sys.loop() != nullptr) {
        sys.lock();
        destroyFilter();
        sys.removeOwner(this);
        sys.unlock();
    }
    mIsOpen = false;
}

// Links go before the filter they are attached to. Each handle is cleared as it is dropped, so a
// second call finds nothing to destroy.
void PatchbayAudioIODevice::destroyFilter() {
    mClosing.store(true);
    dropLinks(mOutLinks);
    mOutLinks.targetNode = kPwInvalidId;
    dropLinks(mInLinks);
    mInLinks.targetNode = kPwInvalidId;
    pw_filter* filter = nullptr;
    {
        // The data thread reads the filter's ports under this lock.
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        // From here process() returns early. The destruction itself stays outside this lock, since
        // the data thread may be waiting for it in process().
        std::swap(filter, mFilter);
    }
    if (filter != nullptr) {
        PipeWireSystem& sys = PipeWireSystem::instance();
        const PwApi& pw = sys.fns();
        // The id has to be read before the disconnection, after which the filter no longer has
        // one.
        sys.retireNode(pw.filter_get_node_id(filter),
                       [&pw, filter] { return pw.filter_get_node_id(filter) == kPwInvalidId; });
        pw.filter_disconnect(filter);
        pw.filter_destroy(filter);
    }
    // Cleared only after the filter is gone, as its listener list points into this hook until
    // then.
    mFilterHook = {};
    mNodeId = kPwInvalidId;
}
