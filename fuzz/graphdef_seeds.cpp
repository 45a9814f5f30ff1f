// Writes a small seed corpus for the definition-reader fuzzer: one
// well-formed blob per version, using the kinds the fuzz driver registers.

#include "QXgfWriter.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
        return 2;
    }
    qxgf::Def d("seed");
    d.constant(0.f);
    d.constant(1.f);
    d.control(440.f, "freq");
    d.control(0.5f, "amp");
    const int ctl = d.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int a = d.unit("A", qxgf::kAudio, {qxgf::U(ctl, 0), qxgf::K(0)}, {qxgf::kAudio});
    const int b = d.unit("NoAlias", qxgf::kAudio, {qxgf::U(a), qxgf::U(ctl, 1)}, {qxgf::kAudio, qxgf::kAudio});
    const int c = d.unit("B", qxgf::kAudio, {qxgf::U(b, 0), qxgf::U(b, 1)}, {qxgf::kAudio});
    d.unit("A", qxgf::kDemand, {qxgf::U(c), qxgf::K(1)}, {qxgf::kDemand});
    d.variant("low", {110.f, 0.25f});
    d.block(-1, 0).resample(2.f, 1);

    for (int version = 0; version <= 3; ++version) {
        const std::string path = std::string(argv[1]) + "/seed-v" + std::to_string(version);
        if (!qxgf::writeFile(path, qxgf::file({d, qxgf::Def("empty")}, version)))
            return 1;
    }
    return 0;
}
