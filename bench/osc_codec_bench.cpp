// The I/O library's OSC codec on the messages its MIDI and gamepad services
// emit per event, and on what the cue server decodes and re-wraps.
#include <benchmark/benchmark.h>

#include "osc_codec.h"

using namespace corvantine_osc::osc;

namespace {

void BM_EncodeMidiEvent(benchmark::State& state) {
    const std::vector<OscArg> args = {OscArg::String("launchpad_mini__1_"), OscArg::Int(1),
                                      OscArg::Int(60), OscArg::Int(127)};
    for (auto _ : state) {
        auto bytes = encode("/midi/note_on", args);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_EncodeMidiEvent);

void BM_DecodeAndRewrapCue(benchmark::State& state) {
    const auto packet = encode("/fader/1", {OscArg::Float(0.5f), OscArg::Int(3), OscArg::String("x")});
    for (auto _ : state) {
        auto p = decode_packet_depth(packet.data(), packet.size(), 0);
        std::vector<OscArg> args = {OscArg::String("127.0.0.1"), OscArg::Int(9000),
                                    OscArg::String(p->message()->address)};
        args.insert(args.end(), p->message()->args.begin(), p->message()->args.end());
        auto out = encode("/external-osc-cue", args);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DecodeAndRewrapCue);

}  // namespace

BENCHMARK_MAIN();
