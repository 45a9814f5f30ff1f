/*
 * Builds the definition of a sine test tone and measures recordings of one. Both measurements take
 * the same path: addCycles turns a span of samples into one period and one level per cycle, and
 * figuresOf reduces the collected lists to medians. measureTone treats its whole input as one
 * span, while measureCleanTone cuts the takes at their near-silent runs and pools the cycles of
 * the stretches between.
 */
#include "ToneProbe.h"

#include <algorithm>
#include <cmath>

#include "QXgfWriter.h"

namespace e2e {

std::string stereoToneDefinition() {
    qxgf::Def def("device-tone");
    def.control(220.f, "freq");
    def.control(0.f, "amp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(ctl, 1)}, {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return qxgf::file({def});
}

namespace {

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: {1, 2,
// 3, 4} picks index 2, which is 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Appends the period and level of each cycle of x[begin, end) between rising
// zero crossings.
void addCycles(const std::vector<float>& x, size_t begin, size_t end, std::vector<double>& periods,
               std::vector<double>& levels) {
    std::vector<double> at;
    // Crossings -0.25 to 0.75 at samples 10 and 11 give 10.25. The strict test on the left sample
    // keeps the divisor above zero.
    for (size_t i = begin + 1; i < end; ++i)
        if (x[i - 1] < 0.f && x[i] >= 0.f) at.push_back(double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]));
    // Fewer than two whole cycles add nothing.
    if (at.size() < 3) return;
    for (size_t k = 1; k < at.size(); ++k) {
        periods.push_back(at[k] - at[k - 1]);
        double sum = 0;
        // Whole samples inside the cycle: crossings at 10.25 and 14.25 cover 11 to 14, four
        // samples.
        const size_t a = size_t(std::ceil(at[k - 1])), b = size_t(at[k]);
        for (size_t i = a; i <= b; ++i) sum += double(x[i]) * x[i];
        levels.push_back(std::sqrt(sum / double(b - a + 1)));
    }
}

ToneFigures figuresOf(const std::vector<double>& periods, const std::vector<double>& levels, double rate) {
    ToneFigures f;
    if (periods.empty()) return f;
    f.periods = periods.size();
    // Periods are in samples, so a median of 200 at 48000 gives 240 Hz.
    f.frequency = rate / median(periods);
    f.rms = median(levels);
    return f;
}

}  // namespace

ToneFigures measureTone(const std::vector<float>& x, double rate) {
    std::vector<double> periods, levels;
    addCycles(x, 0, x.size(), periods, levels);
    return figuresOf(periods, levels, rate);
}

CleanTone measureCleanTone(const std::vector<std::vector<float>>& takes, double rate, size_t dropout, size_t shortest) {
    CleanTone t;
    std::vector<double> periods, levels;
    for (const std::vector<float>& x : takes) {
        size_t stretch = 0;
        const auto judge = [&](size_t end) {
            if (end - stretch < shortest) return;
            addCycles(x, stretch, end, periods, levels);
            t.frames += end - stretch;
        };
        for (size_t i = 0; i < x.size();) {
            size_t j = i;
            while (j < x.size() && std::fabs(x[j]) < 1e-6f) ++j;
            // A shorter quiet run, such as a sample at a zero crossing, stays part of the stretch.
            if (j - i >= dropout) {
                judge(i);
                ++t.dropouts;
                t.longestDropout = std::max(t.longestDropout, j - i);
                stretch = j;
            }
            i = j + 1;
        }
        if (stretch < x.size()) judge(x.size());
    }
    t.figures = figuresOf(periods, levels, rate);
    return t;
}

}  // namespace e2e
