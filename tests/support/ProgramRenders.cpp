#include "ProgramRenders.h"

#include "QX_RGen.h"
#include "QX_RenderForms.h"
#include "QX_World.h"
#include "block/CoreEntry.h"
#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "lanes/CoreRings.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_HiddenWorld.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace program_renders {

namespace program_renders_file {
namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 64;
// An NTP time of the present era, as the engine's clock would give.
constexpr double kT0 = 3900000000.0;
constexpr uint32_t kClient = 1;

CvWorldOptions optionsFor(const command_programs::Limits& inLimits)
{
    CvWorldOptions o{};
    o.num_buffers = uint32_t(inLimits.buffers);
    o.max_nodes = 256;
    o.max_graph_defs = 64;
    o.max_wire_bufs = 128;
    o.num_audio_bus_channels = uint32_t(inLimits.audioBuses);
    o.num_input_bus_channels = 2;
    o.num_output_bus_channels = 2;
    o.num_control_bus_channels = uint32_t(inLimits.controlBuses);
    o.buf_length = kBlock;
    o.real_time_memory_size = 8192;
    o.num_rgens = 4;
    return o;
}

// The engine tells its host where the memory of a freed buffer was, for the
// host to free it; no client sees that address, which differs from render
// to render.
constexpr char kBufferFreed[] = "/corvantine/buffer/freed";

void keep(void* ctx, uint32_t, uint32_t route, const uint8_t* osc, uint32_t len, int32_t)
{
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    std::string record(reinterpret_cast<const char*>(&route), sizeof route);
    record.append(reinterpret_cast<const char*>(osc), len);
    if (len >= sizeof kBufferFreed + 8 && std::memcmp(osc, kBufferFreed, sizeof kBufferFreed) == 0)
        record.resize(record.size() - 8);
    out->push_back(std::move(record));
}

} // namespace
} // namespace program_renders_file

Render render(const command_programs::Program& inProgram, uint32_t inFastForms, const command_programs::Limits& inLimits)
{
    using namespace program_renders_file;
    Render out;
    const uint32_t before = QX_FastForms();
    QX_SetFastForms(inFastForms);
    engine_core_install_hooks();
    const CvWorldOptions options = optionsFor(inLimits);
    cv_init(&options, kRate);
    OscIngress ingress;
    ingress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&ingress);
    World* world = g_world;
    if (world) {
        // Staged commands run their stages at once, as they do where a
        // world has no worker, so that each is installed in the same block
        // in every render, whatever the worker's thread would have taken.
        BackgroundStages_Stop(world);
        // The same start in every render: random generators from fixed
        // seeds, and wire buffers no unit wrote reading as NaN.
        for (uint32 i = 0; i < world->mNumRGens; ++i)
            world->mRGen[i].init(static_cast<int32>(0x5eed + i));
        if (world->hw->mWireBufSpace)
            std::fill_n(world->hw->mWireBufSpace, size_t(world->hw->mMaxWireBufs) * world->mBufLength,
                        std::numeric_limits<float>::quiet_NaN());
    }
    cv_egress_rt_drain([](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}, nullptr, 0);
    cv_egress_nrt_drain([](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}, nullptr, 0);

    double now = kT0;
    const auto block = [&] {
        cv_tick(now, 2, 2);
        now += double(kBlock) / kRate;
        ++out.blocks;
        if (World* w = g_world) {
            out.audio.insert(out.audio.end(), w->mAudioBus, w->mAudioBus + size_t(w->mNumAudioBusChannels) * kBlock);
            out.control.insert(out.control.end(), w->mControlBus, w->mControlBus + w->mNumControlBusChannels);
        }
        cv_egress_rt_drain(keep, &out.replies, 0);
        cv_egress_nrt_drain(keep, &out.laterReplies, 0);
    };
    if (world) {
        for (const command_programs::Step& step : inProgram.steps) {
            cv_ingress_write(step.packet.data(), step.packet.size(), kClient);
            for (int b = 0; b < step.blocks; ++b)
                block();
        }
    }
    g_active_ingress.store(nullptr);
    teardown_memory();
    QX_SetFastForms(before);
    return out;
}

uint32_t plainFormsFor(const command_programs::Program& inProgram)
{
    return inProgram.confined ? 0u : uint32_t(kQXFast_GroupedRecursions);
}

namespace program_renders_file {
namespace {

// The same bits, or two NaNs: which NaN an operation passes on (its sign,
// its payload) depends on the order of its operands, which a wider form may
// take the other way round, and no client can tell one NaN from another.
bool sameBits(float inA, float inB)
{
    return std::memcmp(&inA, &inB, sizeof inA) == 0 || (std::isnan(inA) && std::isnan(inB));
}

bool nanWord(const char* inWord)
{
    const uint32_t bits = (uint32_t(uint8_t(inWord[0])) << 24) | (uint32_t(uint8_t(inWord[1])) << 16) |
                          (uint32_t(uint8_t(inWord[2])) << 8) | uint8_t(inWord[3]);
    return (bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0;
}

// Two replies alike: the same bytes, but that a NaN may stand for a NaN.
bool sameReply(const std::string& inA, const std::string& inB)
{
    if (inA == inB)
        return true;
    if (inA.size() != inB.size() || inA.size() % 4 != 0)
        return false;
    for (size_t k = 0; k < inA.size(); k += 4)
        if (inA.compare(k, 4, inB, k, 4) != 0 && !(nanWord(inA.data() + k) && nanWord(inB.data() + k)))
            return false;
    return true;
}

// A grouped recursion's sample against the sample-by-sample one: within a
// millionth of its size (of 1 below it). Where a recursion has run away,
// the two forms overflow at different steps, since the grouped one weighs
// powers of the poles: past 1e30 (or at infinity, or NaN) both have left
// any signal behind, and they are alike there too.
bool near(float inFast, float inPlain)
{
    constexpr float kRunAway = 1e30f;
    const auto away = [](float v) { return !(std::fabs(v) < kRunAway); };
    if (sameBits(inFast, inPlain) || (away(inFast) && away(inPlain)))
        return true;
    if (away(inFast) || away(inPlain))
        return false;
    const double want = inPlain;
    return std::fabs(double(inFast) - want) <= 1e-6 * std::max(1.0, std::fabs(want));
}

std::string shown(const std::string& inRecord)
{
    if (inRecord.size() < sizeof(uint32_t))
        return inRecord;
    return command_programs::describePacket(inRecord.substr(sizeof(uint32_t)));
}

std::string replyDifference(const char* inKind, const std::vector<std::string>& inFast,
                            const std::vector<std::string>& inPlain)
{
    const size_t common = std::min(inFast.size(), inPlain.size());
    for (size_t k = 0; k < common; ++k) {
        if (!sameReply(inFast[k], inPlain[k]))
            return std::string(inKind) + " " + std::to_string(k) + " differs:\n  fast:  " + shown(inFast[k]) +
                   "\n  plain: " + shown(inPlain[k]);
    }
    if (inFast.size() == inPlain.size())
        return {};
    return std::string("the fast render sent ") + std::to_string(inFast.size()) + " packets (" + inKind +
           "), the plain one " + std::to_string(inPlain.size()) + "; the first unmatched: " +
           shown(inFast.size() > common ? inFast[common] : inPlain[common]);
}

// The first sample of two bus records (per block: inBuses buses of
// inSamples) that differs, as a line; empty when none does.
std::string busDifference(const char* inKind, const std::vector<float>& inFast, const std::vector<float>& inPlain,
                          int inBuses, int inSamples, int inFirstSink, bool inConfined)
{
    if (inFast.size() != inPlain.size())
        return std::string(inKind) + " records differ in length";
    const size_t perBlock = size_t(inBuses) * size_t(inSamples);
    if (std::memcmp(inFast.data(), inPlain.data(), inFast.size() * sizeof(float)) == 0)
        return {};
    for (size_t i = 0; i < inFast.size(); ++i) {
        const int bus = int((i % perBlock) / size_t(inSamples));
        const bool sink = inConfined && bus >= inFirstSink;
        if (sink ? near(inFast[i], inPlain[i]) : sameBits(inFast[i], inPlain[i]))
            continue;
        std::ostringstream line;
        line.precision(9);
        line << inKind << " bus " << bus << " differs at block " << i / perBlock << ", sample "
             << (i % perBlock) % size_t(inSamples) << ": fast " << inFast[i] << ", plain " << inPlain[i]
             << (sink ? " (a sink)" : "");
        return line.str();
    }
    return {};
}

} // namespace
} // namespace program_renders_file

std::string firstDifference(const command_programs::Program& inProgram, const Render& inFast, const Render& inPlain,
                            const command_programs::Limits& inLimits)
{
    using namespace program_renders_file;
    if (inFast.blocks != inPlain.blocks)
        return "the renders ran " + std::to_string(inFast.blocks) + " and " + std::to_string(inPlain.blocks) +
               " blocks";
    std::string diff = replyDifference("reply", inFast.replies, inPlain.replies);
    if (diff.empty())
        diff = replyDifference("non-real-time reply", inFast.laterReplies, inPlain.laterReplies);
    if (!diff.empty())
        return diff;
    diff = busDifference("audio", inFast.audio, inPlain.audio, inLimits.audioBuses, int(kBlock),
                                     inProgram.firstSinkAudioBus, inProgram.confined);
    if (diff.empty())
        diff = busDifference("control", inFast.control, inPlain.control, inLimits.controlBuses, 1,
                             inProgram.firstSinkControlBus, inProgram.confined);
    return diff;
}

} // namespace program_renders
