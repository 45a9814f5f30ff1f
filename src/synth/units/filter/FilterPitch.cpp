// Pitch tracker: time-domain autocorrelation over an analysis buffer in the
// real-time pool, a bounded number of lags per octave, hill-climbing and
// parabolic refinement, and an optional running median.

#include "synth/units/delay/DelayFamily.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace delay_ugens {
namespace filter_pitch_file {
namespace {

constexpr int kMAXMEDIANSIZE = 32;

// Samples collect in m_buffer up to m_size, then analyse runs and slides the buffer by
// m_execPeriod. m_values is sorted, and m_ages holds the age of each value, 0 for the newest and
// m_medianSize - 1 for the oldest. m_readp is the offset of the next sample to take in
// Pitch_next_a, but a count of calls in Pitch_next_k.
struct Pitch : public Unit {
    float m_values[kMAXMEDIANSIZE];
    int m_ages[kMAXMEDIANSIZE];
    float* m_buffer;
    float m_freq;
    float m_minfreq;
    float m_maxfreq;
    float m_hasfreq;
    float m_srate;
    float m_ampthresh;
    float m_peakthresh;
    int m_minperiod;
    int m_maxperiod;
    int m_execPeriod;
    int m_index;
    int m_readp;
    int m_size;
    int m_downsamp;
    int m_maxlog2bins;
    int m_medianSize;
    bool m_getClarity;
};

// Replaces the oldest value and keeps the values sorted; returns the median
// (the upper middle for an even size).
float insertMedian(float* values, int* ages, int size, float value)
{
    // Finds the oldest slot, ages the rest, then slides the slot to where the new value belongs.
    // With values 100, 200, 300 and ages 2, 0, 1, inserting 250 gives 200, 250, 300 with ages 1,
    // 0, 2 and returns 250. The ages must stay a permutation of 0 to size - 1, or no slot is found
    // and the value returns unfiltered.
    int pos = -1;
    for (int i = 0; i < size; ++i) {
        if (ages[i] == size - 1)
            pos = i;
        else
            ages[i] += 1;
    }
    if (pos < 0)
        return value;
    while (pos > 0 && values[pos - 1] > value) {
        values[pos] = values[pos - 1];
        ages[pos] = ages[pos - 1];
        --pos;
    }
    while (pos < size - 1 && values[pos + 1] < value) {
        values[pos] = values[pos + 1];
        ages[pos] = ages[pos + 1];
        ++pos;
    }
    values[pos] = value;
    ages[pos] = 0;
    return values[size / 2];
}

// ceil(log2 l) for l >= 1.
inline int ceilLog2(int l) { return l <= 1 ? 0 : 32 - std::countl_zero(static_cast<uint32>(l - 1)); }

// Autocorrelation at lag l over the correlation window.
inline float lagSum(const float* b, int P, int l)
{
    // Reads up to b[P + l - 1], so l may not exceed P: the buffer is guaranteed to hold 2 * P
    // samples.
    float s = 0.f;
    const float* c = b + l;
    for (int j = 0; j < P; ++j)
        s += b[j] * c[j];
    return s;
}

// Looks for the first strong autocorrelation peak past lag 0, refines it and updates m_freq and
// m_hasfreq. With no accepted peak, m_freq keeps its last value and m_hasfreq drops to 0.
void analyse(Pitch* u)
{
    const float* b = u->m_buffer;
    const int P = u->m_maxperiod;
    const int bins = u->m_maxlog2bins;
    // Lags go up by 1 at first, then by steps that double with each octave. With bins = 4, lag 17
    // steps by 2 and lag 33 by 4, so higher octaves cost 8 lags each.
    auto nextLag = [bins](int l) {
        const int lg = ceilLog2(l);
        return lg <= bins ? l + 1 : l + (1 << std::min(lg - bins, 30));
    };
    bool found = false;
    float freq = 0.f, clarity = 0.f;

    bool ampok = false;
    for (int j = 0; j < P; ++j) {
        if (std::fabs(b[j]) >= u->m_ampthresh) {
            ampok = true;
            break;
        }
    }
    if (ampok) {
        float zerolagval = 0.f;
        for (int j = 0; j < P; ++j)
            zerolagval += b[j] * b[j];
        const float threshold = u->m_peakthresh * zerolagval;
        // The sum is high near lag 0 for almost any signal. Walking down to below the threshold
        // first keeps that slope from being taken for the peak.
        int l = 1;
        while (l <= P && lagSum(b, P, l) >= threshold)
            l = nextLag(l);
        if (l <= P) {
            float maxsum = threshold;
            int period = l;
            bool peak = false;
            // Takes the highest lag of the first run above the threshold and stops when the run
            // ends, so later peaks at multiples of the period do not compete.
            for (; l <= P; l = nextLag(l)) {
                if (l < u->m_minperiod)
                    continue;
                const float s = lagSum(b, P, l);
                if (s > threshold) {
                    if (s > maxsum) {
                        period = l;
                        maxsum = s;
                    }
                    peak = true;
                } else if (peak) {
                    break;
                }
            }
            if (peak) {
                // Lag 0 has no left neighbour inside the buffer.
                auto sumAt = [&](int lag) { return (lag >= 0 && lag <= P) ? lagSum(b, P, lag) : 0.f; };
                float prevampsum = sumAt(period - 1);
                float nextampsum = period < P ? sumAt(period + 1) : 0.f;
                // The scan may have stepped over the true maximum, so climb one lag at a time
                // towards the higher neighbour. The strict comparison ends the climb on a plateau.
                if (prevampsum > maxsum) {
                    while (period > 0 && sumAt(period - 1) > sumAt(period))
                        --period;
                } else if (nextampsum > maxsum) {
                    while (period < P && sumAt(period + 1) > sumAt(period))
                        ++period;
                }
                maxsum = sumAt(period);
                prevampsum = sumAt(period - 1);
                nextampsum = period < P ? sumAt(period + 1) : 0.f;
                // Vertex of the parabola through the three sums. With sums 6, 10, 8 at lags 99,
                // 100, 101, beta is 1 and gamma 6, so the period is about 100.167. Three equal
                // sums give 0 / 0, a NaN that fails the range test below and counts as no pitch.
                const float beta = 0.5f * (nextampsum - prevampsum);
                const float gamma = 2.f * maxsum - nextampsum - prevampsum;
                const float fperiod = static_cast<float>(period) + beta / gamma;
                const float tempfreq = u->m_srate / fperiod;
                if (tempfreq >= u->m_minfreq && tempfreq <= u->m_maxfreq) {
                    found = true;
                    freq = u->m_medianSize > 1 ? insertMedian(u->m_values, u->m_ages, u->m_medianSize, tempfreq)
                                               : tempfreq;
                    // Clarity is the peak's height relative to the energy at lag 0.
                    clarity = u->m_getClarity ? maxsum / zerolagval : 1.f;
                }
            }
        }
    }
    if (found) {
        u->m_freq = freq;
        u->m_hasfreq = clarity;
    } else {
        u->m_hasfreq = 0.f;
    }
    // Keeps the newest samples, so the next analysis follows after m_execPeriod more. At 44100 Hz
    // with a lowest frequency of 60 and 100 analyses a second, the size is 1470, the period 441
    // and 1029 samples stay. The ranges can overlap, hence memmove.
    const int keep = u->m_size - u->m_execPeriod;
    std::memmove(u->m_buffer, u->m_buffer + u->m_execPeriod, size_t(keep) * sizeof(float));
    u->m_index = keep;
}

inline void take(Pitch* u, float x)
{
    u->m_buffer[u->m_index++] = x;
    if (u->m_index >= u->m_size)
        analyse(u);
}

inline void writeOutputs(Pitch* u)
{
    out(u, 0)[0] = u->m_freq;
    out(u, 1)[0] = u->m_hasfreq;
}

void Pitch_next_a(Unit* inUnit, int)
{
    auto* u = static_cast<Pitch*>(inUnit);
    const float* x = in(u, 0);
    const int B = u->mParent->mFullRate->mBufLength;
    int offset = u->m_readp;
    for (; offset < B; offset += u->m_downsamp)
        take(u, x[offset]);
    // Carries the sampling grid across blocks: with 64 samples and a step of 5, the last one taken
    // is 60, the next would be 65, and the following block starts at 1.
    u->m_readp = offset - B;
    writeOutputs(u);
}

void Pitch_next_k(Unit* inUnit, int)
{
    auto* u = static_cast<Pitch*>(inUnit);
    if (++u->m_readp >= u->m_downsamp) {
        u->m_readp = 0;
        take(u, in0(u, 0));
    }
    writeOutputs(u);
}

// NaN fails the first comparison and infinity the second.
inline bool positiveFinite(float x) { return x > 0.f && x <= std::numeric_limits<float>::max(); }

void Pitch_Ctor(Unit* inUnit)
{
    auto* u = static_cast<Pitch*>(inUnit);
    // Set before any return, so Pitch_Dtor finds null or the allocated buffer, never an
    // indeterminate pointer.
    u->m_buffer = nullptr;
    if (!checkWiring(u, 11, 2))
        return;
    const double SR = u->mParent->mFullRate->mSampleRate;
    const int B = u->mParent->mFullRate->mBufLength;
    const float initFreq = in0(u, 1);
    u->m_freq = initFreq;
    u->m_minfreq = in0(u, 2);
    u->m_maxfreq = in0(u, 3);
    // std::clamp needs ordered bounds, and the two frequency inputs may arrive swapped.
    const float lo = std::min(u->m_minfreq, u->m_maxfreq);
    const float hi = std::max(u->m_minfreq, u->m_maxfreq);
    const float execfreq = std::clamp(in0(u, 4), lo, hi);
    const int32 bins = trunc32(in0(u, 5));
    // With 32, ceilLog2 of a lag never exceeds the limit, so every lag is visited.
    u->m_maxlog2bins = bins < 1 ? 32 : ceilLog2(bins);
    u->m_medianSize = std::clamp(trunc32(in0(u, 6)), 0, kMAXMEDIANSIZE);
    u->m_ampthresh = in0(u, 7);
    u->m_peakthresh = in0(u, 8);
    const int32 d = trunc32(in0(u, 9));
    const bool audio = isAudio(u, 0);
    if (audio) {
        u->m_downsamp = std::clamp(d, 1, std::max(B, 1));
        u->m_srate = static_cast<float>(SR / u->m_downsamp);
    } else {
        u->m_downsamp = std::max(d, 1);
        // A control-rate input delivers one value per block, so the block length divides the rate
        // as well.
        u->m_srate = static_cast<float>(SR / (double(B) * u->m_downsamp));
    }
    // Periods that no 32-bit count can hold, and frequency bounds that are
    // not positive numbers, fail like a refused allocation.
    bool ok = positiveFinite(u->m_minfreq) && positiveFinite(u->m_maxfreq) && positiveFinite(execfreq);
    if (ok) {
        u->m_minperiod = trunc32(u->m_srate / u->m_maxfreq);
        u->m_maxperiod = trunc32(u->m_srate / u->m_minfreq);
        // At least a block long, so a block can trigger no more than one analysis.
        u->m_execPeriod = std::max(trunc32(u->m_srate / execfreq), B);
        ok = u->m_minperiod >= 0 && u->m_maxperiod >= 0 && u->m_execPeriod >= 1;
    }
    // Room for a window of m_maxperiod samples at a lag of up to m_maxperiod, and at least
    // m_execPeriod so that the slide in analyse never goes negative. Doubling in 64 bits avoids
    // overflow.
    const int64_t size = ok ? std::max<int64_t>(2 * int64_t(u->m_maxperiod), u->m_execPeriod) : 0;
    if (ok && size * int64_t(sizeof(float)) <= int64_t(std::numeric_limits<uint32>::max()))
        u->m_buffer = static_cast<float*>(ft->fRTAlloc(u->mWorld, size_t(size) * sizeof(float)));
    // Rejected frequencies, an oversized buffer and a refused allocation all end here, since each
    // leaves the pointer null.
    if (!u->m_buffer) {
        allocFailed(u, "Pitch_Ctor");
        return;
    }
    u->m_size = static_cast<int>(size);
    u->mCalcFunc = audio ? Pitch_next_a : Pitch_next_k;
    u->m_index = 0;
    u->m_readp = 0;
    u->m_hasfreq = 0.f;
    // Equal values with distinct ages form a valid sorted window. The initial frequency thus
    // weighs on the median until enough pitches replace it: with size 3, the first pitch found
    // still yields the initial value.
    for (int j = 0; j < u->m_medianSize; ++j) {
        u->m_ages[j] = j;
        u->m_values[j] = initFreq;
    }
    u->m_getClarity = in0(u, 10) > 0.f;
    out(u, 0)[0] = 0.f;
    out(u, 1)[0] = 0.f;
}

void Pitch_Dtor(Unit* inUnit)
{
    auto* u = static_cast<Pitch*>(inUnit);
    ft->fRTFree(u->mWorld, u->m_buffer);
}

const UnitRow kKinds[] = {
    {"Pitch", sizeof(Pitch), Pitch_Ctor, Pitch_Dtor, 0},
};

} // namespace
} // namespace filter_pitch_file

std::span<const UnitRow> pitchKinds() { return filter_pitch_file::kKinds; }

} // namespace delay_ugens
