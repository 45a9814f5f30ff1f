/*
 * Plays to and captures from chosen PipeWire nodes through up to two streams, presented as one
 * JUCE device. open() fixes the channel counts, prepares the buffers, creates the streams under
 * the loop lock and waits for them to settle. With an output open, processPlayback() drives the
 * JUCE callback and takes its input from mRing, which processCapture() fills; with inputs alone,
 * processCapture() calls the callback itself. The process methods and the teardown share
 * mCallbackLock, and a null stream pointer tells a late cycle to leave.
 */
#include "devices/pipewire/PipeWireAudioIODevice.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <cstring>

#include "log/EngineLog.h"
#include "config/CorvantineEngineConfig.h"

namespace pipe_wire_audio_io_device_file {
namespace {

PipeWireAudioIODevice& dev(void* data) { return *static_cast<PipeWireAudioIODevice*>(data); }

void onStreamState(void*, pw_stream_state, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) cv_log("PipeWire stream error: %s", error ? error : "unknown");
    // Wakes the timedWait() in waitForStreams(), which then looks at the states again.
    PipeWireSystem::instance().signal();
}

pw_stream_events makeStreamEvents(bool playback) {
    pw_stream_events e{};
    e.version = 2;
    e.state_changed = onStreamState;
    e.process = playback ? [](void* d) { dev(d).processPlayback(); } : [](void* d) { dev(d).processCapture(); };
    return e;
}

// The streams keep pointers to these tables, so they have to outlive them.
const pw_stream_events outEvents = makeStreamEvents(true);
const pw_stream_events inEvents = makeStreamEvents(false);

}  // namespace
}  // namespace pipe_wire_audio_io_device_file

PipeWireAudioIODevice::PipeWireAudioIODevice(const std::string& name, std::string outName, std::string inName,
                                             PwNodeInfo outInfo, PwNodeInfo inInfo)
    : PipeWireDeviceBase(name),
      outputName(std::move(outName)),
      inputName(std::move(inName)),
      mOutInfo(std::move(outInfo)),
      mInInfo(std::move(inInfo)) {
    // Never empty, so that data() is a real pointer even before the first open().
    mOutPtrs.assign(1, nullptr);
}

PipeWireAudioIODevice::~PipeWireAudioIODevice() { close(); }

// Keeps the node's own labels and numbers only the rest. Labels FL, UNK and an empty one, with the
// prefix "Output", give FL, Output 1 and Output 2.
juce::StringArray PipeWireAudioIODevice::channelNames(const PwNodeInfo& node, const char* prefix) {
    juce::StringArray names;
    int unnamed = 0;
    for (const std::string& label : node.channelLabels) {
        if (!label.empty() && label != "UNK")
            names.add(juce::String(label));
        else
            names.add(juce::String(prefix) + " " + juce::String(++unnamed));
    }
    return names;
}

// Looks a short label up in SPA's channel table, whose names are qualified by colons: the part
// after the last colon is compared, so FL matches an entry ending in ":FL". The table ends at a
// null name.
uint32_t PipeWireAudioIODevice::channelIdFromLabel(const std::string& label) {
    for (const spa_type_info* t = spa_type_audio_channel; t->name != nullptr; ++t) {
        const char* colon = std::strrchr(t->name, ':');
        const char* shortName = colon ? colon + 1 : t->name;
        if (label == shortName) return t->type;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// Gives each channel a position, taken from its label if SPA knows it. Otherwise the channel's own
// index picks an auxiliary position, so an unlabelled third channel becomes AUX2.
void PipeWireAudioIODevice::fillPositions(const PwNodeInfo& node, int channels, uint32_t* positions) {
    for (int i = 0; i < channels && i < kMaxChannels; ++i) {
        uint32_t pos = SPA_AUDIO_CHANNEL_UNKNOWN;
        if (i < node.channels() && !node.channelLabels[size_t(i)].empty())
            pos = channelIdFromLabel(node.channelLabels[size_t(i)]);
        positions[i] = pos != SPA_AUDIO_CHANNEL_UNKNOWN ? pos : uint32_t(SPA_AUDIO_CHANNEL_AUX0 + i);
    }
}

juce::String PipeWireAudioIODevice::open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                         double sampleRate, int bufferSizeSamples) {
    close();
    PipeWireSystem& sys = PipeWireSystem::instance();
    if (!sys.ensureConnected()) return mLastError = "PipeWire daemon is not reachable";
    takeRequestedFormat(sampleRate, bufferSizeSamples);

    // The smallest of what was asked for, what the node has and what this class can carry: eight
    // requested channels on a stereo node give 2. An empty name means the side is not used.
    auto count = [](const std::string& name, const juce::BigInteger& mask, const PwNodeInfo& node) {
        if (name.empty()) return 0;
        return std::min({channelsFromMask(mask), node.channels(), kMaxChannels});
    };
    {
        // The data threads of a stream this device had open read these under
        // the same lock.
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        mNumOut = count(outputName, outputChannels, mOutInfo);
        mNumIn = count(inputName, inputChannels, mInInfo);
        if (mNumOut == 0 && mNumIn == 0) return mLastError = "no channels requested";
        mOutPtrs.assign(size_t(std::max(mNumOut, 1)), nullptr);
        mInScratch.clear();
        mInScratchPtrs.clear();
        if (mNumIn > 0) {
            // The ring may only be reset while nobody uses it: close() has ended the old streams,
            // and the new ones do not exist yet.
            mRing.init(mNumIn);
            mInScratch.assign(size_t(mNumIn) * kMaxFrames, 0.0f);
            // One block holds the planes end to end, channel i starting at i * kMaxFrames. The
            // pointers stay good until mInScratch is assigned again.
            for (int i = 0; i < mNumIn; ++i) mInScratchPtrs.push_back(mInScratch.data() + size_t(i) * kMaxFrames);
        }
    }

    std::string error;
    sys.lock();
    // The daemon's end stops the device at once; a new connection under it
    // first takes its streams, which belong to the old one.
    sys.addOwner(this, {.daemonGone =
                            [this] {
                                mIsOpen.store(false);
                                detachCallback();
                            },
                        .dropObjects = [this] { destroyStreams(); }});
    if (mNumOut > 0) makeStream(true, mOutInfo, mNumOut, mOutStream, mOutHook, error);
    // Skipped if the playback stream failed, so that error holds the first cause.
    if (error.empty() && mNumIn > 0) makeStream(false, mInInfo, mNumIn, mInStream, mInHook, error);
    sys.unlock();
    if (error.empty()) error = waitForStreams();
    if (!error.empty()) return failWith(error);

    markOpen(mNumIn, mNumOut);
    return {};
}

// Creates one stream and connects it to the given node. On failure error is set; a stream that was
// created but not connected stays in slot, where destroyStreams() finds it.
void PipeWireAudioIODevice::makeStream(bool playback, const PwNodeInfo& node, int channels, pw_stream*& slot,
                                       spa_hook& hook, std::string& error) {
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PwApi& pw = sys.fns();
    const std::string app = cv_app_name();
    const std::string nodeName = playback ? app : app + " Input";
    pw_properties* props = nodeProperties(playback ? "Playback" : "Capture", "Production", nodeName.c_str());
    if (props != nullptr) {
        // Asks for the device's rate as a fraction, such as 1/48000.
        pw.properties_set(props, "node.rate", ("1/" + std::to_string(mRate)).c_str());
        // Names the wanted node by its serial. Without this property the session manager chooses
        // the target, normally the default device.
        if (!node.serial.empty()) pw.properties_set(props, "target.object", node.serial.c_str());
    }
    pw_stream* stream = pw.stream_new(sys.core(), (app + (playback ? " Out" : " In")).c_str(), props);
    if (stream == nullptr) {
        error = "pw_stream_new failed";
        return;
    }
    {
        // Before the connection: the stream's first cycle may come at once.
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        slot = stream;
    }
    pw.stream_add_listener(stream, &hook, playback ? &pipe_wire_audio_io_device_file::outEvents : &pipe_wire_audio_io_device_file::inEvents, this);

    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    // Planar float: each channel has its own data block, which lets the process methods pass the
    // blocks on as JUCE channel pointers without interleaving.
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = uint32_t(mRate);
    info.channels = uint32_t(channels);
    fillPositions(node, channels, info.position);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};

    // RT_PROCESS makes the process events run on the data thread, and MAP_BUFFERS makes the sample
    // memory readable and writable through the data pointers.
    const auto flags =
        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const int r = pw.stream_connect(stream, playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags,
                                    params, 1);
    if (r < 0) error = std::string("pw_stream_connect failed: ") + std::strerror(-r);
}

// Waits up to five rounds until the streams that exist are paused or streaming. Only an error
// state produces a message: when the rounds run out, the result is still empty and open() goes on.
std::string PipeWireAudioIODevice::waitForStreams() {
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PwApi& pw = sys.fns();
    std::string error;
    sys.lock();
    for (int round = 0; round < 5 && error.empty(); ++round) {
        bool ready = true;
        for (pw_stream* s : {mOutStream, mInStream}) {
            // A side with no channels has no stream and does not hold up the other.
            if (s == nullptr) continue;
            const char* msg = nullptr;
            const pw_stream_state st = pw.stream_get_state(s, &msg);
            if (st == PW_STREAM_STATE_ERROR) {
                error = std::string("PipeWire stream failed: ") + (msg ? msg : "unknown");
                break;
            }
            if (st != PW_STREAM_STATE_PAUSED && st != PW_STREAM_STATE_STREAMING) ready = false;
        }
        if (!error.empty() || ready) break;
        sys.timedWait();
    }
    sys.unlock();
    return error;
}

// May be called repeatedly, and on a device that never opened. Without a loop there can be no
// streams to destroy.
void PipeWireAudioIODevice::close() {
    if (mIsOpen) detachCallback();
    PipeWireSystem& sys = PipeWireSystem::instance();
    if (sys.loop() != nullptr) {
        sys.lock();
        destroyStreams();
        sys.removeOwner(this);
        sys.unlock();
    }
    mIsOpen = false;
}

// Needs the loop lock, which close() takes around it. A second call finds both pointers null and
// does nothing to the streams.
void PipeWireAudioIODevice::destroyStreams() {
    PipeWireSystem& sys = PipeWireSystem::instance();
    const PwApi& pw = sys.fns();
    pw_stream* streams[2] = {nullptr, nullptr};
    {
        // The data threads read the streams under this lock.
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        // Taking the pointers waits for a running cycle to finish and makes later ones return
        // early. The destruction follows outside the lock, because the data thread may be waiting
        // for it.
        std::swap(streams[0], mOutStream);
        std::swap(streams[1], mInStream);
    }
    for (pw_stream* s : streams) {
        if (s == nullptr) continue;
        // The id is read before the disconnection, which takes it away from the stream.
        sys.retireNode(pw.stream_get_node_id(s), [&pw, s] { return pw.stream_get_node_id(s) == kPwInvalidId; });
        pw.stream_disconnect(s);
        pw.stream_destroy(s);
    }
    // The streams' listener lists point into these hooks, so they are cleared only after the
    // streams are gone.
    mOutHook = {};
    mInHook = {};
}

// One playback cycle: takes a buffer, lets the callback fill it and queues it back.
void PipeWireAudioIODevice::processPlayback() {
    const std::lock_guard<std::mutex> sl(mCallbackLock);
    // A cycle that began as the streams were being destroyed.
    if (mOutStream == nullptr) return;
    const PwApi& pw = PipeWireSystem::instance().fns();
    pw_buffer* b = pw.stream_dequeue_buffer(mOutStream);
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    const int chans = std::min(mNumOut, int(buf->n_datas));
    // maxsize counts bytes and a sample has 4. A plane of 32768 bytes holds 8192 frames; if the
    // graph requests 1024, only 1024 are rendered.
    uint32_t frames = chans > 0 ? buf->datas[0].maxsize / 4 : 0;
    if (b->requested != 0) frames = uint32_t(std::min<uint64_t>(frames, b->requested));
    // The scratch planes hold kMaxFrames each, so the ring read below must not go beyond that.
    frames = std::min<uint32_t>(frames, kMaxFrames);
    for (int i = 0; i < chans && frames > 0; ++i)
        if (buf->datas[i].data == nullptr) frames = 0;
    if (chans == 0 || frames == 0) {
        // A dequeued buffer has to be queued again even if nothing was written, or the stream
        // would run out of buffers.
        pw.stream_queue_buffer(mOutStream, b);
        return;
    }
    for (int i = 0; i < chans; ++i) mOutPtrs[size_t(i)] = static_cast<float*>(buf->datas[i].data);

    const float* const* inputs = nullptr;
    int numIn = 0;
    if (mNumIn > 0) {
        // Read whether or not a callback is set, so the ring keeps draining. A shortage comes out
        // as silence, so the callback gets the full number of frames.
        mRing.read(mInScratchPtrs.data(), mNumIn, frames);
        inputs = mInScratchPtrs.data();
        numIn = mNumIn;
    }
    if (mCallback != nullptr) {
        const juce::AudioIODeviceCallbackContext context;
        mCallback->audioDeviceIOCallbackWithContext(inputs, numIn, mOutPtrs.data(), chans, int(frames), context);
    } else {
        // The buffer may still hold an earlier cycle's samples, so without a callback it is
        // cleared.
        for (int i = 0; i < chans; ++i) std::memset(mOutPtrs[size_t(i)], 0, frames * sizeof(float));
    }
    for (int i = 0; i < chans; ++i) {
        // Tells PipeWire how much of each plane is valid. Sizes are per plane, so 1024 frames are
        // 4096 bytes whatever the channel count.
        spa_chunk* c = buf->datas[i].chunk;
        c->offset = 0;
        c->stride = 4;
        c->size = frames * 4;
    }
    pw.stream_queue_buffer(mOutStream, b);
}

// One capture cycle. The samples are used in place, so the buffer is queued back only after the
// ring or the callback has finished with them.
void PipeWireAudioIODevice::processCapture() {
    const std::lock_guard<std::mutex> sl(mCallbackLock);
    if (mInStream == nullptr) return;
    const PwApi& pw = PipeWireSystem::instance().fns();
    pw_buffer* b = pw.stream_dequeue_buffer(mInStream);
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    const int chans = std::min(mNumIn, int(buf->n_datas));
    const float* planes[kMaxChannels];
    // Starts at the maximum so that the loop settles on the shortest plane: 1024 and 960 available
    // frames give 960. A plane without data gives 0, and the whole buffer is then skipped.
    uint32_t frames = chans > 0 ? UINT32_MAX : 0;
    for (int i = 0; i < chans; ++i) {
        const spa_data& d = buf->datas[i];
        const uint32_t stride = d.chunk->stride > 0 ? uint32_t(d.chunk->stride) : 4;
        const uint32_t available = d.data != nullptr ? std::min(d.maxsize, d.chunk->size) / stride : 0;
        planes[i] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + d.chunk->offset);
        frames = std::min(frames, available);
    }
    if (chans > 0 && frames > 0) {
        // With an output open, playback sets the pace and the callback must not run from here as
        // well. What does not fit in the ring is lost.
        if (mNumOut > 0) {
            mRing.write(planes, chans, frames);
        } else if (mCallback != nullptr) {
            const juce::AudioIODeviceCallbackContext context;
            mCallback->audioDeviceIOCallbackWithContext(planes, chans, nullptr, 0, int(frames), context);
        }
    }
    pw.stream_queue_buffer(mInStream, b);
}
