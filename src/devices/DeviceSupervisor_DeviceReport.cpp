// What audio hardware can be chosen and what is in use: four broadcast
// messages for notification subscribers, and the machine-readable device
// block on standard error that precedes them after every device change.
#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "devices/DeviceSupervisor.h"
#include "layout/CorvSegment.h"
#include "log/EngineLog.h"

namespace td = tavomir::device;

namespace device_supervisor_device_report_file {
namespace {

constexpr const char* kNativeFollowDriver = "PipeWire";
constexpr const char* kFollowDefaultName = "System Default";
// Buffer sizes preferred for the report. Others are left out when at least one of these is
// available, except the size in use.
constexpr int kCanonicalSingle[] = {16, 32, 64, 128, 256, 512, 1024, 2048};

// One driver's devices. Each flag list belongs to the name list of the same direction by index and
// may be shorter, which is why flags are read through flagAt.
struct DriverGroup {
    std::string driver;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    std::vector<std::string> outputFlags;
    std::vector<std::string> inputFlags;
};

// Finds the driver's group or appends one, so groups keep the order in which drivers first appear.
// The reference is good only until the next append, which may move the table; use it at once.
DriverGroup& groupFor(std::vector<DriverGroup>& table, const std::string& driver) {
    for (auto& g : table)
        if (g.driver == driver) return g;
    table.push_back({driver, {}, {}, {}, {}});
    return table.back();
}

// A name without a flag yields an empty string, so names and flags still go out in strict pairs.
const char* flagAt(const std::vector<std::string>& flags, size_t i) { return i < flags.size() ? flags[i].c_str() : ""; }

// Builds one message in a buffer of N bytes; false (and one log line) when
// it does not fit, so a long listing never goes out cut short.
template <size_t N>
bool build(std::vector<char>& out, const char* address, const std::function<void(osc::OutboundPacketStream&)>& body) {
    // The stream writes into this fixed buffer and throws when it runs out of room. On success the
    // buffer shrinks to the bytes written; on failure it is emptied, and that emptiness is how the
    // sender knows to skip it.
    out.assign(N, 0);
    try {
        osc::OutboundPacketStream p(out.data(), N);
        p << osc::BeginMessage(address);
        body(p);
        p << osc::EndMessage;
        out.resize(p.Size());
        return true;
    } catch (const osc::Exception&) {
        // Skips the 12 characters of "/corvantine/", so "/corvantine/info" is logged as "info".
        // Every address passed in must begin with that prefix.
        cv_log("%s dropped: exceeds %d bytes", address + 12, int(N));
        out.clear();
        return false;
    }
}

}  // namespace
}  // namespace device_supervisor_device_report_file

// Gathers one view of the devices, builds all four messages from it and only then broadcasts them.
// Without subscribers it returns before listing any device.
void DeviceSupervisor::sendDeviceReport() {
    using namespace device_supervisor_device_report_file;
    if (!mEngine.hasNoticeSubscribers()) return;
    // Held until the broadcast is over, so the device rows, the current device and the intended
    // driver are read with no other gate holder changing them in between.
    std::lock_guard<std::recursive_mutex> gate(mDevices.swapMutex());

    const std::vector<DeviceInfo> rows = mDevices.listDevices(false);
    CurrentDeviceInfo cur = mDevices.currentDevice();
    // Without a device the world renders on a timer at the rate and widths
    // it was built with: the report says so rather than 0 Hz and 0 channels.
    if (headless()) {
        cur.name = "headless";
        cur.typeName = "none";
        cur.activeSampleRate = double(mEngine.worldOption(tavomir::kSampleRate));
        cur.activeBufferSize = int(mEngine.worldOption(tavomir::kBufLength));
        cur.activeOutputChannels = int(mEngine.worldOption(tavomir::kNumOutputBusChannels));
        cur.activeInputChannels = int(mEngine.worldOption(tavomir::kNumInputBusChannels));
        cur.availableSampleRates = {cur.activeSampleRate};
    }
    const std::string mode = mDevices.deviceMode();
    const td::DeviceListSelection sel = td::selectReportedDevices(rows, cur.name, cur.inputDeviceName, cur.typeName);

    std::vector<DriverGroup> table;
    // Outputs are grouped first and inputs join the same table. A driver with inputs only still
    // gets its group, after those with outputs and with an empty output list.
    for (const auto& d : sel.outputsByDriver) groupFor(table, d.typeName).outputs.push_back(d.name);
    for (const auto& d : sel.inputsByDriver) groupFor(table, d.typeName).inputs.push_back(d.name);
    for (auto& g : table) {
        const td::DriverTableAnnotation outs =
            td::annotateDriverOutputs(g.driver, g.outputs, kNativeFollowDriver, kFollowDefaultName, td::kExclusiveDuplexName);
        // The flags describe the list without the synthetic entry, so they are stored first. The
        // entry's name and its flag then both go to the front, which keeps the two lists in step.
        g.outputFlags = outs.flags;
        if (outs.insertSyntheticDefault) {
            g.outputs.insert(g.outputs.begin(), outs.syntheticName);
            g.outputFlags.insert(g.outputFlags.begin(), outs.syntheticFlags);
        }
        // Only the flags are taken for inputs; a synthetic default is never added to them.
        g.inputFlags =
            td::annotateDriverOutputs(g.driver, g.inputs, kNativeFollowDriver, kFollowDefaultName, td::kExclusiveDuplexName)
                .flags;
    }

    std::fprintf(stderr, "[device-list] outputs=%zu inputs=%zu currentIn='%s' currentOut='%s'\n", sel.outputs.size(),
                 sel.inputs.size(), cur.inputDeviceName.c_str(), cur.name.c_str());
    std::fflush(stderr);
    // Nothing at all is sent in this case, so subscribers keep the last report they received.
    if (sel.suppressReport) {
        std::fputs("[device-list] skipping: currentIn set but inputDevices list empty (transient enumeration, "
                   "probably mid-swap)\n",
                   stderr);
        std::fflush(stderr);
        return;
    }

    const std::string driver = mDevices.currentDriver();
    const std::string intent = mIntendedDriver;
    std::vector<char> deviceTable, devices, inputDevices, info;
    // Layout: current driver, intended driver, group count, then for each group its name, output
    // count, name and flag pairs, input count and pairs again. A group with one output and no
    // input reads: driver, 1, name, flag, 0.
    build<8192>(deviceTable, "/corvantine/device-table", [&](osc::OutboundPacketStream& p) {
        p << driver.c_str() << intent.c_str() << osc::int32(table.size());
        for (const auto& g : table) {
            p << g.driver.c_str() << osc::int32(g.outputs.size());
            for (size_t i = 0; i < g.outputs.size(); ++i) p << g.outputs[i].c_str() << flagAt(g.outputFlags, i);
            p << osc::int32(g.inputs.size());
            for (size_t i = 0; i < g.inputs.size(); ++i) p << g.inputs[i].c_str() << flagAt(g.inputFlags, i);
        }
    });
    const int rate = int(cur.activeSampleRate);
    // No count is sent: the rate is the first integer, so it marks the end of the names. After it
    // come one flag per output, 1 if that output supports the current rate, and one driver name
    // per output. Two outputs make nine arguments: mode, current name, two names, rate, two flags,
    // two drivers.
    build<8192>(devices, "/corvantine/devices", [&](osc::OutboundPacketStream& p) {
        p << (mode.empty() ? "system" : mode.c_str()) << cur.name.c_str();
        for (const auto& d : sel.outputs) p << d.name.c_str();
        p << osc::int32(rate);
        for (const auto& d : sel.outputs) {
            const bool ok = std::any_of(d.availableSampleRates.begin(), d.availableSampleRates.end(),
                                        [rate](double r) { return int(r) == rate; });
            p << osc::int32(ok ? 1 : 0);
        }
        for (const auto& d : sel.outputs) p << d.typeName.c_str();
    });
    // Here the count comes before the lists, and all names precede all driver names, so entry i of
    // one list belongs to entry i of the other.
    build<2048>(inputDevices, "/corvantine/input-devices", [&](osc::OutboundPacketStream& p) {
        p << cur.inputDeviceName.c_str() << osc::int32(sel.inputs.size());
        for (const auto& d : sel.inputs) p << d.name.c_str();
        for (const auto& d : sel.inputs) p << d.typeName.c_str();
    });

    // Samples divided by rate, in milliseconds: 480 samples at 48000 Hz are 10.0 ms. A rate of
    // zero gives 0.0 instead of a division by zero.
    const double outMs = cur.activeSampleRate > 0 ? cur.outputLatencySamples / cur.activeSampleRate * 1000.0 : 0.0;
    const double inMs = cur.activeSampleRate > 0 ? cur.inputLatencySamples / cur.activeSampleRate * 1000.0 : 0.0;
    // Shows what the device can do, falling back to the active count when the maximum is unknown.
    const int outCh = cur.maxOutputChannels > 0 ? cur.maxOutputChannels : cur.activeOutputChannels;
    // An inactive input counts as 0 whatever the device offers. With a maximum of 8, 2 active
    // channels report 8 and none active report 0.
    const int inCh = cur.activeInputChannels == 0 ? 0
                     : cur.maxInputChannels > 0   ? cur.maxInputChannels
                                                  : cur.activeInputChannels;
    // Overlong names cut this text short, since snprintf stays within the array and always ends it
    // with a zero.
    char summary[1024];
    if (cur.activeInputChannels != 0 && inCh > 0 && !cur.inputDeviceName.empty())
        std::snprintf(summary, sizeof summary,
                      "Output:      %s (%d ch)\nInput:       %s (%d ch)\nDriver:      %s\nSample Rate: %.0f Hz\n"
                      "Buffer Size: %d samples\nLatency:     %.1f / %.1f ms (out/in)",
                      cur.name.c_str(), outCh, cur.inputDeviceName.c_str(), inCh, cur.typeName.c_str(),
                      cur.activeSampleRate, cur.activeBufferSize, outMs, inMs);
    else
        std::snprintf(summary, sizeof summary,
                      "Output:      %s (%d ch)\nDriver:      %s\nSample Rate: %.0f Hz\nBuffer Size: %d samples\n"
                      "Latency:     %.1f ms",
                      cur.name.c_str(), outCh, cur.typeName.c_str(), cur.activeSampleRate, cur.activeBufferSize,
                      outMs);

    const std::vector<std::string> drivers = mDevices.listDrivers();
    const std::string driverAgain = mDevices.currentDriver();
    // Points into rows, which is const and lives to the end of the function, so the pointer stays
    // good.
    const DeviceInfo* inputRow = nullptr;
    if (!cur.inputDeviceName.empty())
        for (const auto& r : rows)
            if (r.name == cur.inputDeviceName) {
                inputRow = &r;
                break;
            }
    std::vector<double> rates = cur.availableSampleRates;
    std::vector<int32_t> buffers = cur.availableBufferSizes;
    // Offers only what output and input share. Output rates 44100, 48000 and 96000 with input
    // rates 48000 and 96000 leave the last two. If nothing is shared, the output's own list stays,
    // so the choice is not emptied.
    if (inputRow != nullptr) {
        std::vector<double> both;
        for (double r : rates)
            for (double ir : inputRow->availableSampleRates)
                if (int(ir) == int(r)) both.push_back(r);
        if (!both.empty()) rates = both;
        std::vector<int32_t> shared;
        for (int32_t b : buffers)
            for (int32_t ib : inputRow->availableBufferSizes)
                if (ib == b) shared.push_back(b);
        if (!shared.empty()) buffers = shared;
    }
    // Sizes 48, 64, 128 and 480 become 64 and 128, while 48 and 480 alone are both kept because no
    // preferred size is among them.
    std::vector<int32_t> canonical;
    for (int32_t b : buffers)
        if (std::find(std::begin(kCanonicalSingle), std::end(kCanonicalSingle), b) != std::end(kCanonicalSingle))
            canonical.push_back(b);
    if (!canonical.empty()) buffers = canonical;
    // Comes after the filters, which could otherwise drop the size in use. An active 480 missing
    // from 64 and 128 gives 480, 64, 128.
    if (cur.activeBufferSize > 0 && std::find(buffers.begin(), buffers.end(), cur.activeBufferSize) == buffers.end())
        buffers.insert(buffers.begin(), cur.activeBufferSize);

    // Each of the three lists is preceded by its count, so a reader can step over rates, buffer
    // sizes and drivers to reach the fixed fields at the end.
    build<4096>(info, "/corvantine/info", [&](osc::OutboundPacketStream& p) {
        p << summary << osc::int32(rate) << osc::int32(cur.activeBufferSize) << osc::int32(rates.size());
        for (double r : rates) p << osc::int32(int(r));
        p << osc::int32(buffers.size());
        for (int32_t b : buffers) p << osc::int32(b);
        p << osc::int32(drivers.size());
        for (const auto& d : drivers) p << d.c_str();
        p << driverAgain.c_str() << osc::int32(outCh) << osc::int32(inCh) << osc::int32(cur.outputLatencySamples)
          << intent.c_str();
    });

    // Sent in this fixed order. A message that did not fit is empty and is skipped without holding
    // back the others.
    for (const auto* m : {&deviceTable, &devices, &inputDevices, &info})
        if (!m->empty()) mEngine.broadcastNotice(reinterpret_cast<const uint8_t*>(m->data()), uint32_t(m->size()));
}

// Writes the block between its start and end markers, then sends the report. Without a device
// manager it does neither.
void DeviceSupervisor::printDeviceList() {
    if (mDevices.manager() == nullptr) return;
    const std::vector<DeviceInfo> rows = mDevices.listDevices(false);
    const CurrentDeviceInfo cur = mDevices.currentDevice();
    std::fputs("[audio-devices-start]\n", stderr);
    for (const auto& r : rows) {
        // The initialiser fills the rest of the array with zeros, so the text stays terminated
        // after four characters are written. Bytes are taken from the highest down: 0x75736220
        // becomes "usb" and a space. Zero leaves the question mark.
        char transport[5] = "?";
        if (r.transportType != 0)
            for (int i = 0; i < 4; ++i) transport[i] = char((r.transportType >> (24 - 8 * i)) & 0xFF);
        std::fprintf(stderr, "[audio-device-entry] %s|%s|%d|%d|%s\n", r.name.c_str(), r.typeName.c_str(),
                     r.maxOutputChannels, r.maxInputChannels, transport);
    }
    std::fprintf(stderr, "[audio-device-current] %s|%s|%.0f|%d|%d|%d\n", cur.name.c_str(), cur.typeName.c_str(),
                 cur.activeSampleRate, cur.activeBufferSize, cur.activeOutputChannels, cur.activeInputChannels);
    const std::string mode = mDevices.deviceMode();
    std::fprintf(stderr, "[audio-device-mode] %s\n", mode.empty() ? "system" : mode.c_str());
    std::fputs("[audio-devices-end]\n", stderr);
    std::fflush(stderr);
    // Comes after the flush, so the block on standard error is complete before any subscriber is
    // notified.
    sendDeviceReport();
}
