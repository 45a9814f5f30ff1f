// The plainest sounding definition: SinOsc at 440 Hz, its frequency a
// control named "freq", at full level into bus 0 (the left output).
#pragma once

#include <string>

#include "QXgfWriter.h"

namespace e2e {

inline std::string toneDefinition(const std::string& name = "e2e-tone") {
    qxgf::Def def(name);
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    def.control(440.f, "freq");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    return qxgf::file({def});
}

}  // namespace e2e
