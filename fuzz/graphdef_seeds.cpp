// Writes the seed corpus of the definition fuzzer: a definition of every
// reader version, and one small synth per unit family with units of real
// kinds, so that mutations start from definitions the fuzzer can make into
// synths. The look-ahead units come with a sine and with a constant for a
// signal, and the spectral ones with a chain and one input short.

#include "QXgfWriter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Kind {
    const char* name;
    int8_t rate;
    int inputs; // the sine first, then constants
    int outputs = 1;
};

// One or more kinds of every family.
const Kind kKinds[] = {
    {"Out", qxgf::kAudio, 2, 0},         {"XOut", qxgf::kAudio, 3, 0},
    {"LocalOut", qxgf::kAudio, 1, 0},    {"SinOsc", qxgf::kAudio, 2},
    {"Klank", qxgf::kAudio, 7},          {"Select", qxgf::kAudio, 3},
    {"DelayN", qxgf::kAudio, 3},         {"CombC", qxgf::kAudio, 4},
    {"PlayBuf", qxgf::kAudio, 6},        {"Pitch", qxgf::kControl, 11, 2},
    {"BinaryOpUGen", qxgf::kAudio, 2},   {"UnaryOpUGen", qxgf::kAudio, 1},
    {"MulAdd", qxgf::kAudio, 3},         {"Normalizer", qxgf::kAudio, 3},
    {"Limiter", qxgf::kAudio, 3},        {"Compander", qxgf::kAudio, 7},
    {"RLPF", qxgf::kAudio, 3},           {"BLowPass", qxgf::kAudio, 3},
    {"Gendy1", qxgf::kAudio, 10},        {"LFPulse", qxgf::kAudio, 3},
    {"Line", qxgf::kControl, 4},         {"EnvGen", qxgf::kAudio, 13},
    {"TRand", qxgf::kControl, 3},        {"LFDNoise3", qxgf::kAudio, 1},
    {"GrainSin", qxgf::kAudio, 6, 2},    {"Pan2", qxgf::kAudio, 3, 2},
    {"PanAz", qxgf::kAudio, 5, 4},       {"GVerb", qxgf::kAudio, 10, 2},
    {"FreeVerb", qxgf::kAudio, 4},       {"Stepper", qxgf::kControl, 6},
    {"SendReply", qxgf::kControl, 6, 0}, {"Ball", qxgf::kAudio, 4},
    {"CheckBadValues", qxgf::kControl, 3}, {"Duty", qxgf::kAudio, 4},
    {"Decimator", qxgf::kAudio, 3},      {"MdaPiano", qxgf::kAudio, 15, 2},
    {"TVLimiter", qxgf::kAudio, 4},      {"LinkTempo", qxgf::kControl, 0},
    {"FFT", qxgf::kControl, 6},          {"LocalBuf", qxgf::kScalar, 2},
};

qxgf::Def oneKind(const Kind& k, bool constantSignal, int inputs)
{
    qxgf::Def d(std::string("seed-") + k.name + (constantSignal ? "-k" : ""));
    std::vector<qxgf::Input> in;
    if (inputs > 0)
        in.push_back(constantSignal ? d.k(0.5f)
                                    : qxgf::U(d.unit("SinOsc", qxgf::kAudio, {d.k(440.f), d.k(0.f)}, {qxgf::kAudio})));
    const float fill[] = {1.f, 0.01f, 0.f, 2.f};
    while (int(in.size()) < inputs)
        in.push_back(d.k(fill[in.size() % 4]));
    const int u = d.unit(k.name, k.rate, in, std::vector<int8_t>(size_t(k.outputs), k.rate));
    if (k.outputs > 0 && k.rate == qxgf::kAudio)
        d.unit("Out", qxgf::kAudio, {d.k(0.f), qxgf::U(u)}, {});
    return d;
}

// FFT into a phase-vocoder unit into IFFT; `drop` inputs fewer on the unit.
qxgf::Def spectral(const char* inKind, int inInputs, int drop)
{
    qxgf::Def d(std::string("seed-") + inKind + (drop ? "-short" : ""));
    const int osc = d.unit("SinOsc", qxgf::kAudio, {d.k(440.f), d.k(0.f)}, {qxgf::kAudio});
    const int fft = d.unit("FFT", qxgf::kControl,
                           {d.k(0.f), qxgf::U(osc), d.k(0.5f), d.k(0.f), d.k(1.f), d.k(0.f)}, {qxgf::kControl});
    std::vector<qxgf::Input> in = {qxgf::U(fft)};
    while (int(in.size()) < inInputs - drop)
        in.push_back(d.k(0.5f));
    const int pv = d.unit(inKind, qxgf::kControl, in, {qxgf::kControl});
    const int ifft = d.unit("IFFT", qxgf::kAudio, {qxgf::U(pv), d.k(0.f), d.k(0.f)}, {qxgf::kAudio});
    d.unit("Out", qxgf::kAudio, {d.k(0.f), qxgf::U(ifft)}, {});
    return d;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    // Every version of the format: controls, parameters, a variant, and the
    // version-3 block and resample fields.
    qxgf::Def d("seed");
    d.control(440.f, "freq");
    d.control(0.5f, "amp");
    const int ctl = d.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int osc = d.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), d.k(0.f)}, {qxgf::kAudio});
    const int amp = d.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(ctl, 1)}, {qxgf::kAudio}, 2);
    d.unit("Out", qxgf::kAudio, {d.k(0.f), qxgf::U(amp)}, {});
    d.variant("low", {110.f, 0.25f});
    d.block(-1, 0).resample(2.f, 1);
    for (int version = 0; version <= 3; ++version) {
        if (!qxgf::writeFile(dir + "/seed-v" + std::to_string(version), qxgf::file({d, qxgf::Def("empty")}, version)))
            return 1;
    }

    for (const Kind& k : kKinds) {
        std::vector<qxgf::Def> defs = {oneKind(k, false, k.inputs), oneKind(k, true, k.inputs)};
        if (!qxgf::writeFile(dir + "/seed-" + k.name, qxgf::file(defs)))
            return 1;
        if (k.inputs > 0 && !qxgf::writeFile(dir + "/seed-" + k.name + "-short",
                                             qxgf::file({oneKind(k, false, k.inputs - 1)})))
            return 1;
    }
    const struct {
        const char* kind;
        int inputs;
    } pv[] = {{"PV_MagSmear", 2}, {"PV_MagShift", 3}, {"PV_BinScramble", 4}, {"PV_BrickWall", 2}, {"PV_MagFreeze", 2}};
    for (const auto& p : pv) {
        if (!qxgf::writeFile(dir + "/seed-" + p.kind, qxgf::file({spectral(p.kind, p.inputs, 0)}))
            || !qxgf::writeFile(dir + "/seed-" + p.kind + "-short", qxgf::file({spectral(p.kind, p.inputs, 1)})))
            return 1;
    }
    return 0;
}
