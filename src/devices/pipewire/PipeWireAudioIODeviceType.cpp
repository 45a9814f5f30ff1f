/*
 * Turns a snapshot of the PipeWire graph into the JUCE device lists and builds devices from the
 * names chosen in them. A graph change is posted as an async update; the rescan it causes rebuilds
 * the lists before the listeners are told. Both name lists run parallel to a vector of node infos,
 * so an index found by name also picks the node. Creating a stream device therefore needs a scan
 * first, while the patchbay name is matched before the lists are consulted.
 */
#include "devices/pipewire/PipeWireAudioIODeviceType.h"

#include <algorithm>

#include "devices/pipewire/PatchbayAudioIODevice.h"
#include "devices/pipewire/PipeWireAudioIODevice.h"

namespace pipe_wire_audio_io_device_type_file {
namespace {

// The serial and channel labels stay empty because the entry stands for no particular node;
// createDevice fills in labels when a stream uses it.
PwNodeInfo syntheticEntry(const char* name, bool isSink) {
    PwNodeInfo n;
    n.description = name;
    n.isSink = isSink;
    return n;
}

// Appends the node under its description, made unique on its side with a
// counter in parentheses.
void addUnique(juce::StringArray& names, std::vector<PwNodeInfo>& infos, PwNodeInfo node) {
    juce::String name(node.description);
    // The counter is appended to the original description, not to the last attempt: three nodes
    // called "USB Audio" are listed as "USB Audio", "USB Audio (2)" and "USB Audio (3)".
    for (int counter = 2; names.contains(name); ++counter)
        name = juce::String(node.description) + " (" + juce::String(counter) + ")";
    node.description = name.toStdString();
    // Name and node are added together, which keeps both containers at the same index.
    names.add(name);
    infos.push_back(std::move(node));
}

// Case-sensitive, like the uniqueness test in addUnique; -1 when the name is not listed.
int indexOf(const juce::StringArray& names, const std::string& name) {
    return names.indexOf(juce::String(name), false);
}

}  // namespace
}  // namespace pipe_wire_audio_io_device_type_file

const char* pipeWireDefaultDeviceName() { return "System Default"; }
const char* pipeWirePatchbayDeviceName() { return "Patchbay (16 ch)"; }

// More than a query: with the library loaded it starts the loop thread and connects if that has
// not happened yet.
bool pipeWireDaemonAnswers() {
    PipeWireSystem& sys = PipeWireSystem::instance();
    return sys.libLoaded() && sys.ensureConnected();
}

// A null result means the library could not be loaded. The daemon is not contacted here, so the
// type also exists while the daemon is down.
std::unique_ptr<juce::AudioIODeviceType> createPipeWireAudioIODeviceType() {
    if (!PipeWireSystem::instance().libLoaded()) return nullptr;
    return std::make_unique<PipeWireAudioIODeviceType>();
}

PipeWireAudioIODeviceType::PipeWireAudioIODeviceType() : juce::AudioIODeviceType("PipeWire") {
    // The sink runs on the thread that changed the graph, with the sink mutex held, and possibly
    // inside ensureConnected. Scanning right there would take the connect mutex a second time, so
    // it only posts an update.
    PipeWireSystem::instance().addChangeSink(this, [this] { triggerAsyncUpdate(); });
}

PipeWireAudioIODeviceType::~PipeWireAudioIODeviceType() {
    // Removal comes first: it waits for a running notification, after which no new update can be
    // triggered. Cancelling first would leave room for one more update on a destroyed object.
    PipeWireSystem::instance().removeChangeSink(this);
    cancelPendingUpdate();
}

void PipeWireAudioIODeviceType::scanForDevices() {
    // Cleared before connecting, so a failed connection leaves empty lists instead of stale
    // devices.
    outputNames.clear();
    inputNames.clear();
    mOutputs.clear();
    mInputs.clear();
    PipeWireSystem& sys = PipeWireSystem::instance();
    if (!sys.ensureConnected()) return;
    // Gives the registry events of a fresh connection time to arrive before the picture is copied.
    sys.roundtrip();
    fillFrom(sys.snapshotNodes());
}

void PipeWireAudioIODeviceType::fillFrom(const std::vector<PwNodeInfo>& nodes) {
    using namespace pipe_wire_audio_io_device_type_file;
    outputNames.clear();
    inputNames.clear();
    mOutputs.clear();
    mInputs.clear();
    // The default entry is offered only on a side that has a real node for the session manager to
    // pick.
    const bool anySink = std::any_of(nodes.begin(), nodes.end(), [](const PwNodeInfo& n) { return n.isSink; });
    const bool anySource = std::any_of(nodes.begin(), nodes.end(), [](const PwNodeInfo& n) { return !n.isSink; });
    if (anySink) addUnique(outputNames, mOutputs, syntheticEntry(pipeWireDefaultDeviceName(), true));
    if (anySource) addUnique(inputNames, mInputs, syntheticEntry(pipeWireDefaultDeviceName(), false));
    for (const PwNodeInfo& n : nodes) {
        if (n.isSink)
            addUnique(outputNames, mOutputs, n);
        else
            addUnique(inputNames, mInputs, n);
    }
    // Added without looking at the nodes, so an empty graph still gives one entry on both sides.
    outputNames.add(pipeWirePatchbayDeviceName());
    mOutputs.push_back(syntheticEntry(pipeWirePatchbayDeviceName(), false));
    inputNames.add(pipeWirePatchbayDeviceName());
    mInputs.push_back(syntheticEntry(pipeWirePatchbayDeviceName(), false));
}

juce::StringArray PipeWireAudioIODeviceType::getDeviceNames(bool wantInputNames) const {
    return wantInputNames ? inputNames : outputNames;
}

// Index 0 is "System Default" when that side has nodes, and the patchbay otherwise.
int PipeWireAudioIODeviceType::getDefaultDeviceIndex(bool) const { return 0; }

int PipeWireAudioIODeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const {
    using namespace pipe_wire_audio_io_device_type_file;
    if (device == nullptr) return -1;
    const juce::StringArray& names = asInput ? inputNames : outputNames;
    if (dynamic_cast<PatchbayAudioIODevice*>(device) != nullptr) return indexOf(names, pipeWirePatchbayDeviceName());
    if (auto* s = dynamic_cast<PipeWireAudioIODevice*>(device))
        return indexOf(names, asInput ? s->inputNameListed() : s->outputNameListed());
    return -1;
}

juce::AudioIODevice* PipeWireAudioIODeviceType::createDevice(const juce::String& outputDeviceName,
                                                             const juce::String& inputDeviceName) {
    const juce::String patchbay(pipeWirePatchbayDeviceName());
    // The patchbay is one node both ways: it is the device when the output
    // names it, or when it is the only side named. Named as the input beside
    // a stream device it is only the framework's pairing of the default sink
    // with the first input it lists, which without a source is the
    // patchbay: the stream device opens then, without an input.
    const bool inputIsPatchbay = inputDeviceName == patchbay;
    if (outputDeviceName == patchbay || (inputIsPatchbay && outputDeviceName.isEmpty()))
        return new PatchbayAudioIODevice();
    const juce::String input = inputIsPatchbay ? juce::String() : inputDeviceName;
    const int outIndex = outputNames.indexOf(outputDeviceName, false);
    const int inIndex = input.isEmpty() ? -1 : inputNames.indexOf(input, false);
    // A name that has left the list just drops its side; creation fails only when neither side is
    // found.
    if (outIndex < 0 && inIndex < 0) return nullptr;

    std::string outName, inName;
    PwNodeInfo outInfo, inInfo;
    if (outIndex >= 0) {
        outName = outputDeviceName.toStdString();
        outInfo = mOutputs[size_t(outIndex)];
    }
    if (inIndex >= 0) {
        inName = input.toStdString();
        inInfo = mInputs[size_t(inIndex)];
    }
    // Covers the default entry and nodes whose ports are not known yet: both are opened as stereo.
    if (!outName.empty() && outInfo.channelLabels.empty()) outInfo.channelLabels = {"FL", "FR"};
    if (!inName.empty() && inInfo.channelLabels.empty()) inInfo.channelLabels = {"FL", "FR"};
    return new PipeWireAudioIODevice(outIndex >= 0 ? outName : inName, outName, inName, std::move(outInfo),
                                     std::move(inInfo));
}

void PipeWireAudioIODeviceType::handleAsyncUpdate() {
    scanForDevices();
    callDeviceChangeListeners();
}
