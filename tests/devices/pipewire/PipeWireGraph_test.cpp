// The PipeWire graph picture and the "PipeWire" device type's lists, fed
// with registry and metadata events as the daemon sends them, without a
// daemon: which nodes are tracked, how their channels are found, which node
// the patchbay links to, and what the type lists and creates.

#include <gtest/gtest.h>

#include <spa/param/audio/raw.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/pipewire/PipeWireAudioIODeviceType.h"
#include "devices/pipewire/PatchbayAudioIODevice.h"
#include "devices/pipewire/PipeWireAudioIODevice.h"
#include "devices/pipewire/PipeWireSystem.h"

namespace pipe_wire_graph_test {

namespace {

using Props = std::map<std::string, std::string>;

// Every global announced, removed again after each test: the picture is one
// per process.
std::vector<uint32_t> gAnnounced;

class PipeWireGraph : public ::testing::Test {
protected:
    // PipeWireSystem is one object for the process, so what a test leaves in it reaches the next
    // one: nodes would show up in its snapshots and a default sink would steer defaultTarget.
    // Change sinks aren't cleared here; a test that adds one removes it itself.
    void TearDown() override {
        for (uint32_t id : gAnnounced) PipeWireSystem::instance().onGlobalRemove(id);
        gAnnounced.clear();
        PipeWireSystem::instance().onMetadataProperty("default.audio.sink", nullptr);
    }
};

// Sends one registry global with these properties.
void announce(uint32_t id, const char* type, const Props& p) {
    // The dict only points at p's strings and at the storage of items, so p must outlive the call
    // and the dict can be built only once items has stopped growing. Binding k and v by reference
    // keeps c_str() from pointing into short-lived copies.
    gAnnounced.push_back(id);
    std::vector<spa_dict_item> items;
    for (const auto& [k, v] : p) items.push_back(SPA_DICT_ITEM_INIT(k.c_str(), v.c_str()));
    const spa_dict dict = SPA_DICT_INIT(items.data(), uint32_t(items.size()));
    PipeWireSystem::instance().onGlobal(id, type, &dict);
}

void node(uint32_t id, const char* cls, Props p) {
    p["media.class"] = cls;
    announce(id, PW_TYPE_INTERFACE_Node, p);
}

// id is the port's global id, index its place among the node's ports, sent as port.id. A null
// channel leaves audio.channel out altogether.
void port(uint32_t id, uint32_t nodeId, const char* dir, int index, const char* channel, bool monitor = false) {
    Props p{{"node.id", std::to_string(nodeId)}, {"port.direction", dir}, {"port.id", std::to_string(index)}};
    if (channel) p["audio.channel"] = channel;
    if (monitor) p["port.monitor"] = "true";
    announce(id, PW_TYPE_INTERFACE_Port, p);
}

Props named(const std::string& serial, const std::string& name, const std::string& desc) {
    Props p{{"object.serial", serial}, {"node.name", name}};
    if (!desc.empty()) p["node.description"] = desc;
    return p;
}

std::vector<std::string> descriptions(const std::vector<PwNodeInfo>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.description);
    return out;
}

std::vector<std::string> list(const juce::StringArray& a) {
    std::vector<std::string> out;
    for (const auto& s : a) out.push_back(s.toStdString());
    return out;
}

TEST_F(PipeWireGraph, TracksAudioNodesWithSerialAndSomeName) {
    auto& sys = PipeWireSystem::instance();
    int notices = 0;
    // The address of notices is also the key that removeChangeSink takes. The lambda writes to
    // this local, so the sink has to be gone before the test returns and TearDown starts removing
    // globals.
    sys.addChangeSink(&notices, [&notices] { ++notices; });
    node(10, "Audio/Sink", named("100", "sink.a", "Speakers"));
    node(11, "Audio/Sink", {{"node.name", "no.serial"}, {"node.description", "No serial"}});
    // With no description the nick is listed, and with neither the node name.
    node(12, "Audio/Source", {{"object.serial", "120"}, {"node.name", "mic.nick"}, {"node.nick", "Nick"}});
    node(13, "Audio/Source", {{"object.serial", "130"}, {"node.name", "only.name"}});
    node(14, "Audio/Sink", {{"object.serial", "140"}});
    node(15, "Video/Source", named("150", "cam", "Camera"));
    // Without a serial a node is never listed, though its ports are recorded.
    port(50, 11, "in", 0, "FL");
    EXPECT_EQ(descriptions(sys.snapshotNodes()), (std::vector<std::string>{"Speakers", "Nick", "only.name"}));
    // One notice each for 10, 12 and 13. The nodes left out and the port of node 11 give none.
    EXPECT_EQ(notices, 3);

    // A port of a tracked node notifies; the removal of the node does too.
    port(51, 10, "in", 0, "FL");
    EXPECT_EQ(notices, 4);
    sys.onGlobalRemove(12);
    EXPECT_EQ(descriptions(sys.snapshotNodes()), (std::vector<std::string>{"Speakers", "only.name"}));
    EXPECT_EQ(notices, 5);
    sys.onGlobalRemove(999);
    EXPECT_EQ(notices, 5);
    sys.removeChangeSink(&notices);
    node(16, "Audio/Sink", named("160", "late", "Late"));
    EXPECT_EQ(notices, 5);
}

TEST_F(PipeWireGraph, ChannelsComeFromTheNodesOwnPortsInPortOrder) {
    auto& sys = PipeWireSystem::instance();
    // Announced before their node, out of order, with a monitor and a port of
    // the other direction mixed in.
    port(60, 10, "in", 1, "FR");
    // A sink's monitor port has the out direction and may repeat a channel name; taking it in
    // would give the speakers a second FL.
    port(61, 10, "out", 0, "FL", true);
    port(62, 10, "in", 0, "FL");
    port(63, 10, "out", 5, "AUX5");
    port(64, 10, "in", 2, nullptr);
    node(10, "Audio/Sink", named("100", "sink.a", "Speakers"));
    node(11, "Audio/Source", named("110", "mic", "Mic"));
    port(65, 11, "out", 0, "MONO");
    const auto nodes = sys.snapshotNodes();
    ASSERT_EQ(nodes.size(), 2u);
    // The order is that of port.id, not of arrival or global id: 62 at 0, 60 at 1, 64 at 2. The
    // port without a channel keeps its place with an empty label, so a label's index stays the
    // channel's index.
    EXPECT_EQ(nodes[0].channelLabels, (std::vector<std::string>{"FL", "FR", ""}));
    EXPECT_EQ(nodes[1].channelLabels, (std::vector<std::string>{"MONO"}));
}

TEST_F(PipeWireGraph, DefaultTargetFollowsTheMetadataAndFallsBackToTheFirstNode) {
    auto& sys = PipeWireSystem::instance();
    EXPECT_EQ(sys.defaultTarget(true).nodeId, kPwInvalidId);
    EXPECT_TRUE(sys.defaultTarget(true).portIds.empty());

    node(20, "Audio/Sink", named("200", "first", "First"));
    node(21, "Audio/Sink", named("210", "second", "Second"));
    // Announced from the last index to the first, with global id 70 + i for index i, so the
    // portIds expected below are not in order of arrival.
    for (int i = 3; i >= 0; --i) port(uint32_t(70 + i), 21, "in", i, "AUX");
    port(74, 21, "out", 0, "FL", true);
    EXPECT_EQ(sys.defaultTarget(true).nodeId, 20u);

    int notices = 0;
    sys.addChangeSink(&notices, [&notices] { ++notices; });
    // The value is matched against node.name, so it picks node 21, whose description differs in
    // case. Until now the first sink, 20, stood in.
    sys.onMetadataProperty("default.audio.sink", "{ \"name\": \"second\" }");
    EXPECT_EQ(notices, 1);
    const auto t = sys.defaultTarget(true);
    EXPECT_EQ(t.nodeId, 21u);
    EXPECT_EQ(t.portIds, (std::vector<uint32_t>{70, 71, 72, 73}));
    EXPECT_EQ(sys.portGlobalId(21, true, 2), 72u);
    EXPECT_EQ(sys.portGlobalId(21, false, 0), kPwInvalidId);  // only a monitor

    // The same default again does not notify; a value without the key
    // clears it; configured defaults never notify.
    sys.onMetadataProperty("default.audio.sink", "{\"name\":\"second\"}");
    EXPECT_EQ(notices, 1);
    sys.onMetadataProperty("default.configured.audio.sink", "{\"name\":\"gone\"}");
    sys.onMetadataProperty(nullptr, "x");
    EXPECT_EQ(notices, 1);
    // Clearing a default that was set is a change and notifies, unlike the repeat above.
    sys.onMetadataProperty("default.audio.sink", nullptr);
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(sys.defaultTarget(true).nodeId, 20u);
    // The graph has only sinks here, so the input side has no first node to fall back to.
    EXPECT_EQ(sys.defaultTarget(false).nodeId, kPwInvalidId);
    sys.removeChangeSink(&notices);
}

// Spaces around the key and its value are accepted, and other keys may come first. A missing key,
// a number in place of a string, an unclosed string and null give an empty name.
TEST_F(PipeWireGraph, NamesAreReadFromJsonValues) {
    struct Case {
        const char* value;
        const char* name;
    } cases[] = {
        {"{\"name\":\"alsa_output.pci\"}", "alsa_output.pci"},
        {"{ \"name\" : \"with space\" }", "with space"},
        {"{\"other\":\"x\",\"name\":\"b\"}", "b"},
        {"{\"nombre\":\"x\"}", ""},
        {"{\"name\":\"unterminated", ""},
        {"{\"name\": 3}", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PipeWireSystem::parseNameFromJson(c.value), c.name) << (c.value ? c.value : "null");
}

TEST_F(PipeWireGraph, ChannelNamesAndPositionsComeFromTheLabels) {
    PwNodeInfo n;
    // An empty label and UNK get a name made of the prefix and the zero-based channel index, so
    // the second channel is Out 1. Weird is kept as a name, but as a position it counts as unknown
    // and becomes AUX0 + 3.
    n.channelLabels = {"FL", "", "UNK", "Weird", "FR"};
    EXPECT_EQ(list(PipeWireAudioIODevice::channelNames(n, "Out")),
              (std::vector<std::string>{"FL", "Out 1", "Out 2", "Weird", "FR"}));
    uint32_t pos[SPA_AUDIO_MAX_CHANNELS] = {};
    // Six channels are asked for with five labels. A channel without a usable label takes AUX0
    // plus its own index, so no two of them get the same position.
    PipeWireAudioIODevice::fillPositions(n, 6, pos);
    EXPECT_EQ(pos[0], uint32_t(SPA_AUDIO_CHANNEL_FL));
    EXPECT_EQ(pos[1], uint32_t(SPA_AUDIO_CHANNEL_AUX0 + 1));
    EXPECT_EQ(pos[2], uint32_t(SPA_AUDIO_CHANNEL_AUX0 + 2));
    EXPECT_EQ(pos[3], uint32_t(SPA_AUDIO_CHANNEL_AUX0 + 3));
    EXPECT_EQ(pos[4], uint32_t(SPA_AUDIO_CHANNEL_FR));
    EXPECT_EQ(pos[5], uint32_t(SPA_AUDIO_CHANNEL_AUX0 + 5));  // beyond the labels
}

PwNodeInfo info(uint32_t id, const std::string& desc, bool sink, std::vector<std::string> labels = {}) {
    PwNodeInfo n;
    n.id = id;
    n.serial = std::to_string(id + 1000);
    n.nodeName = "node." + std::to_string(id);
    n.description = desc;
    n.isSink = sink;
    n.channelLabels = std::move(labels);
    return n;
}

TEST(PipeWireDeviceTypeLists, SyntheticEntriesAndUniqueNames) {
    const std::string pb = pipeWirePatchbayDeviceName(), sd = pipeWireDefaultDeviceName();
    // The default entry is there only on a side that has a node, while the patchbay comes last on
    // both. Duplicates are counted for outputs and inputs apart: sinks 1, 3 and 4 become D, D (2)
    // and D (3), and source 5, really called D (2), keeps its name beside source 2.
    struct Case {
        const char* name;
        std::vector<PwNodeInfo> nodes;
        std::vector<std::string> outputs, inputs;
    } cases[] = {
        {"empty graph", {}, {pb}, {pb}},
        {"one sink", {info(1, "Speakers", true)}, {sd, "Speakers", pb}, {pb}},
        {"duplicates per side",
         {info(1, "D", true), info(2, "D", false), info(3, "D", true), info(4, "D", true), info(5, "D (2)", false)},
         {sd, "D", "D (2)", "D (3)", pb},
         {sd, "D", "D (2)", pb}},
    };
    for (auto& c : cases) {
        PipeWireAudioIODeviceType type;
        type.fillFrom(c.nodes);
        EXPECT_EQ(list(type.getDeviceNames(false)), c.outputs) << c.name;
        EXPECT_EQ(list(type.getDeviceNames(true)), c.inputs) << c.name;
        EXPECT_EQ(type.getDefaultDeviceIndex(false), 0);
    }
}

TEST(PipeWireDeviceTypeLists, CreatesTheDeviceTheNamesAskFor) {
    PipeWireAudioIODeviceType type;
    type.fillFrom({info(1, "Speakers", true, {"FL", "FR", "RL", "RR"}), info(2, "Mic", false)});
    const juce::String sd = pipeWireDefaultDeviceName(), pb = pipeWirePatchbayDeviceName();

    // createDevice hands over a raw pointer that the caller must delete, so unique_ptr takes it; a
    // later reset deletes the device before it.
    std::unique_ptr<juce::AudioIODevice> d(type.createDevice(sd, sd));
    ASSERT_NE(dynamic_cast<PipeWireAudioIODevice*>(d.get()), nullptr);
    EXPECT_EQ(d->getName(), sd);
    EXPECT_EQ(d->getTypeName(), "PipeWire");
    // The default device shows FL and FR on both sides whatever the nodes carry: Speakers has four
    // labels and Mic none.
    EXPECT_EQ(list(d->getOutputChannelNames()), (std::vector<std::string>{"FL", "FR"}));
    EXPECT_EQ(list(d->getInputChannelNames()), (std::vector<std::string>{"FL", "FR"}));
    EXPECT_EQ(d->getCurrentSampleRate(), 48000);
    EXPECT_EQ(d->getCurrentBufferSizeSamples(), 256);
    EXPECT_EQ(type.getIndexOfDevice(d.get(), false), 0);

    d.reset(type.createDevice("Speakers", "Mic"));
    EXPECT_EQ(d->getOutputChannelNames().size(), 4);
    EXPECT_EQ(type.getIndexOfDevice(d.get(), false), 1);
    EXPECT_EQ(type.getIndexOfDevice(d.get(), true), 1);

    // An unknown output name is dropped as long as the input is found. The device is then named
    // after the input and has no index among the outputs.
    d.reset(type.createDevice("No such sink", "Mic"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getName(), "Mic");
    EXPECT_TRUE(d->getOutputChannelNames().isEmpty());
    EXPECT_EQ(type.getIndexOfDevice(d.get(), false), -1);

    // The patchbay named as the input beside a sink is the framework's
    // default pairing: the sink opens, without an input.
    d.reset(type.createDevice("Speakers", pb));
    ASSERT_EQ(dynamic_cast<PatchbayAudioIODevice*>(d.get()), nullptr);
    EXPECT_EQ(d->getName(), "Speakers");
    EXPECT_TRUE(d->getInputChannelNames().isEmpty());

    // With no output named, the patchbay itself is what is asked for. Its channel names count from
    // 1, so index 15 is in_16.
    d.reset(type.createDevice("", pb));
    ASSERT_NE(dynamic_cast<PatchbayAudioIODevice*>(d.get()), nullptr);
    EXPECT_EQ(d->getOutputChannelNames().size(), 16);
    EXPECT_EQ(d->getInputChannelNames()[15], "in_16");
    EXPECT_EQ(type.getIndexOfDevice(d.get(), true), 2);

    EXPECT_EQ(type.createDevice("nothing", ""), nullptr);
    EXPECT_EQ(type.createDevice("speakers", ""), nullptr);  // case matters
    EXPECT_EQ(type.getIndexOfDevice(nullptr, false), -1);

    // A rescan that drops the counter of the device's entry no longer finds it.
    type.fillFrom({info(0, "Speakers", true), info(1, "Speakers", true)});
    // The output list now reads default, Speakers, Speakers (2), patchbay, and this device is node
    // 1. After the next fillFrom that node is still there, but as plain Speakers, so the device
    // matches no entry.
    d.reset(type.createDevice("Speakers (2)", ""));
    EXPECT_EQ(type.getIndexOfDevice(d.get(), false), 2);
    type.fillFrom({info(1, "Speakers", true)});
    EXPECT_EQ(type.getIndexOfDevice(d.get(), false), -1);
}

}  // namespace

}  // namespace pipe_wire_graph_test
