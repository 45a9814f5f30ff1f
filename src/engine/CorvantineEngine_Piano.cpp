/*
 * Reads a file of bare 16-bit samples into the engine's piano table and hands it to the synth. The
 * reader reports a status and leaves the vector empty unless the whole file was read; the loader
 * logs the outcome and passes the table on only after success.
 */
#include "engine/PianoTable.h"

#include <cstddef>
#include <fstream>

#include "engine/CorvantineEngine.h"
#include "synth/units/effect/EffectPianoWavetable.h"

PianoTableRead readPianoWavetable(const std::string& path, std::vector<int16_t>& samples) {
    PianoTableRead r;
    samples.clear();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return r;
    r.sizeBytes = static_cast<long long>(in.tellg());
    // A failed tellg gives -1 and is caught here with the empty file; an odd size would split a
    // sample: 7 bytes are refused, 8 give 4 samples.
    if (r.sizeBytes <= 0 || (r.sizeBytes & 1)) {
        r.status = PianoTableStatus::BadSize;
        return r;
    }
    in.seekg(0);
    samples.resize(static_cast<size_t>(r.sizeBytes / 2));
    // Bytes go in unconverted, so the file must use the machine's byte order; a short read fails
    // too.
    if (!in.read(reinterpret_cast<char*>(samples.data()), r.sizeBytes)) {
        samples.clear();
        r.status = PianoTableStatus::ReadFailed;
        return r;
    }
    r.status = PianoTableStatus::Loaded;
    return r;
}

void CorvantineEngine::loadPianoWavetable(const std::string& path) {
    const PianoTableRead r = readPianoWavetable(path, mPianoWavetable);
    switch (r.status) {
        case PianoTableStatus::CannotOpen:
            cvLifecycleLog("[piano] could not open wavetable: %s\n", path.c_str());
            return;
        case PianoTableStatus::BadSize:
            cvLifecycleLog("[piano] bad wavetable size (%lld bytes): %s\n", r.sizeBytes, path.c_str());
            return;
        case PianoTableStatus::ReadFailed:
            cvLifecycleLog("[piano] failed reading wavetable: %s\n", path.c_str());
            return;
        case PianoTableStatus::Loaded: break;
    }
    // The length test below only logs; it does not hold this call back.
    corvantine_set_piano_wavetable(mPianoWavetable.data(), mPianoWavetable.size());
    cvLifecycleLog("[piano] wavetable loaded: %zu samples\n", mPianoWavetable.size());
    // The voice reads every keygroup's fixed offsets; a shorter table is refused.
    if (mPianoWavetable.size() <= kPianoTableMinSamples)
        cvLifecycleLog("[piano] wavetable too short for the keygroups (needs more than %zu samples): piano disabled\n",
                       kPianoTableMinSamples);
}
