/*
 * Turns one or two channels of samples into delayed, gain-reduced output, using memory that the
 * caller supplies. The caller picks n with lookaheadSamples, allocates memoryBytes, then calls
 * configure and reset before the first process. Each process call derives its coefficients once
 * and hands them to run, which feeds magnitudes to nextGain and applies the result to the oldest
 * sample in the delay line. Deque, envelope, sustain and box states carry over between calls, so a
 * signal may be cut into blocks without a seam.
 */
#pragma once

// Brick-wall lookahead limiter arithmetic, free of any server type. The
// signal is delayed by n samples; for every incoming sample the gain that
// keeps it at or below the level is pushed into a sliding minimum over the
// n + 1 most recent samples, so the gain has fallen before the peak leaves
// the delay line. The envelope attacks at once and releases with a
// coefficient that slows while the limiter works hard; three box filters
// of about n / 3 samples each smooth it into the applied gain.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tavomir::dsp {

// Holds pointers into the caller's block without owning it, so the block must outlive the
// processing, and a copied object would share the same arrays.
class TVLimiterCore {
public:
    static constexpr int kMinLookahead = 4;
    static constexpr int kMaxLookahead = 65536;
    static constexpr int kMaxChannels = 2;
    static constexpr double kSlowReleaseRatio = 8.0;
    static constexpr double kSustainTimeConstant = 0.15;
    static constexpr double kFullSustainDepth = 0.25;

    struct Coefs {
        float level;
        float fast;
        float slow;
        float sustainAlpha;
    };

    static int clampLookahead(int inSamples)
    {
        return inSamples < kMinLookahead ? kMinLookahead : (inSamples > kMaxLookahead ? kMaxLookahead : inSamples);
    }

    // The negated tests also catch NaN, which compares false. Rounding matters because 0.01f lies
    // slightly under 0.01: at 48000 Hz the product falls just short of 480, and adding 0.5 before
    // floor still gives 480.
    static int lookaheadSamples(float inSeconds, double inSampleRate)
    {
        if (!(inSeconds > 0.f) || !(inSampleRate > 0.0))
            return kMinLookahead;
        const double samples = std::floor(inSampleRate * static_cast<double>(inSeconds) + 0.5);
        if (samples > kMaxLookahead)
            return kMaxLookahead;
        return clampLookahead(static_cast<int>(samples));
    }

    // At most n + 1 entries survive a call to nextGain and one more is pushed before expiry, so up
    // to n + 2 are present and the ring never fills.
    static int dequeCapacity(int n) { return n + 3; }
    // Three boxes of length b reach back 3(b - 1) samples. That must not exceed n, or gains from
    // before a peak would still be averaged in as it leaves the delay. For n = 6, b is 3 and the
    // reach is exactly 6.
    static int boxLength(int n) { return (n + 3) / 3; }
    static int clampChannels(int inChannels)
    {
        return inChannels < 1 ? 1 : (inChannels > kMaxChannels ? kMaxChannels : inChannels);
    }
    // Must count what configure carves, including its channel clamp. For n = 4 and one channel, b
    // is 2: 4 * (4 + 7 + 6) + 4 * 7 = 96 bytes.
    static size_t memoryBytes(int n, int inChannels)
    {
        const size_t ln = static_cast<size_t>(n);
        const size_t b = static_cast<size_t>(boxLength(n));
        return 4 * (static_cast<size_t>(clampChannels(inChannels)) * ln + (ln + 3) + 3 * b) + 4 * (ln + 3);
    }

    // Carves the memory block (memoryBytes(n, channels) bytes) into the
    // arrays: delay lines, deque values, box buffers, deque indices.
    void configure(int n, int inChannels, double inSampleRate, void* inMemory)
    {
        // n is taken as given, so it must be the value passed to memoryBytes. The arrays hold
        // leftover bytes until reset fills them.
        mLookahead = n;
        mChannels = clampChannels(inChannels);
        mDequeCap = dequeCapacity(n);
        mBoxLen = boxLength(n);
        mSampleRate = inSampleRate > 0.0 ? inSampleRate : 44100.0;
        float* p = static_cast<float*>(inMemory);
        mDelay[0] = p;
        p += n;
        mDelay[1] = nullptr;
        if (mChannels == 2) {
            mDelay[1] = p;
            p += n;
        }
        mDequeVals = p;
        p += mDequeCap;
        for (float*& box : mBox) {
            box = p;
            p += mBoxLen;
        }
        mDequeIdx = reinterpret_cast<uint32_t*>(p);
    }

    void reset()
    {
        for (int c = 0; c < mChannels; ++c)
            for (int i = 0; i < mLookahead; ++i)
                mDelay[c][i] = 0.f;
        for (int i = 0; i < mDequeCap; ++i) {
            mDequeVals[i] = 0.f;
            mDequeIdx[i] = 0;
        }
        // Boxes full of ones with matching sums start the gain at 1. A sum that disagreed with its
        // box would offset the gain until the next reset, since later updates only add
        // differences.
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < mBoxLen; ++i)
                mBox[k][i] = 1.f;
            mBoxSum[k] = static_cast<double>(mBoxLen);
            mBoxPos[k] = 0;
        }
        mDelayPos = mHead = mTail = mCount = 0;
        mSampleIndex = 0;
        mEnv = 1.f;
        mGain = 1.f;
        mSustain = 0.f;
    }

    float onePoleCoef(float inSeconds) const
    {
        const double m = static_cast<double>(inSeconds) * mSampleRate;
        return m < 1.0 ? 0.f : static_cast<float>(std::exp(-1.0 / m));
    }

    Coefs coefs(float inLevel, float inRelease) const
    {
        Coefs c;
        c.level = inLevel > 0.f ? inLevel : 1e-6f;
        const float release = inRelease > 0.f ? inRelease : 0.0001f;
        c.fast = onePoleCoef(release);
        c.slow = onePoleCoef(release * static_cast<float>(kSlowReleaseRatio));
        c.sustainAlpha = 1.f - onePoleCoef(static_cast<float>(kSustainTimeConstant));
        return c;
    }

    int next(int i) const { return i + 1 == mDequeCap ? 0 : i + 1; }
    int prev(int i) const { return i == 0 ? mDequeCap - 1 : i - 1; }

    // The gain for one incoming sample of this magnitude.
    float nextGain(float inMagnitude, const Coefs& c)
    {
        const float required = inMagnitude > c.level ? c.level / inMagnitude : 1.f;
        // Older entries at or above the new requirement expire sooner, so they can never be the
        // minimum again. Values thus rise strictly from head to tail: pushing 0.6 onto 0.5, 0.8
        // leaves 0.5, 0.6.
        while (mCount > 0) {
            const int back = prev(mTail);
            if (!(required <= mDequeVals[back]))
                break;
            mTail = back;
            --mCount;
        }
        mDequeVals[mTail] = required;
        mDequeIdx[mTail] = mSampleIndex;
        mTail = next(mTail);
        ++mCount;
        const uint32_t window = static_cast<uint32_t>(mLookahead) + 1u;
        // Unsigned subtraction gives the right age even after the index wraps. With n = 4, an
        // entry pushed at index 10 still counts at 14, when its sample leaves the delay, and
        // expires at 15. The newest entry has age 0, so the deque is never emptied here.
        while (mCount > 0 && mSampleIndex - mDequeIdx[mHead] >= window) {
            mHead = next(mHead);
            --mCount;
        }
        const float minimum = mDequeVals[mHead];

        // Sustain slowly follows the depth of reduction. A minimum held at 0.875 settles it at
        // 0.125, half of kFullSustainDepth, which puts the release coefficient midway between fast
        // and slow.
        mSustain = mSustain + c.sustainAlpha * ((1.f - minimum) - mSustain);
        if (minimum > mEnv) {
            float s = mSustain / static_cast<float>(kFullSustainDepth);
            s = s < 0.f ? 0.f : (s > 1.f ? 1.f : s);
            const float coef = c.fast + (c.slow - c.fast) * s;
            // With a coefficient below 1 the envelope nears the minimum from below without passing
            // it, so a release cannot lift the gain above what a peak still in the window needs.
            mEnv = minimum + coef * (mEnv - minimum);
        } else {
            mEnv = minimum;
        }

        float v = mEnv;
        const double length = static_cast<double>(mBoxLen);
        for (int k = 0; k < 3; ++k) {
            float* box = mBox[k];
            const int pos = mBoxPos[k];
            mBoxSum[k] = mBoxSum[k] + (static_cast<double>(v) - static_cast<double>(box[pos]));
            box[pos] = v;
            mBoxPos[k] = pos + 1 == mBoxLen ? 0 : pos + 1;
            v = static_cast<float>(mBoxSum[k] / length);
        }
        mGain = v;
        advance();
        return v;
    }

    void advance() { ++mSampleIndex; }

    void process(const float* in, float* out, int n, float inLevel, float inRelease, float* outGain)
    {
        const Coefs c = coefs(inLevel, inRelease);
        if (outGain)
            run<true>(in, out, n, c, outGain);
        else
            run<false>(in, out, n, c, nullptr);
    }

    // Needs an object configured with two channels; with one, mDelay[1] is null.
    void process(const float* inL, const float* inR, float* outL, float* outR, int n, float inLevel, float inRelease,
                 float* outGain)
    {
        const Coefs c = coefs(inLevel, inRelease);
        if (outGain)
            run<true>(inL, inR, outL, outR, n, c, outGain);
        else
            run<false>(inL, inR, outL, outR, n, c, nullptr);
    }

    float* mDelay[2] = {nullptr, nullptr};
    float* mDequeVals = nullptr;
    uint32_t* mDequeIdx = nullptr;
    float* mBox[3] = {nullptr, nullptr, nullptr};
    double mBoxSum[3] = {0.0, 0.0, 0.0};
    int mBoxPos[3] = {0, 0, 0};
    int mBoxLen = 1;
    double mSampleRate = 44100.0;
    int mLookahead = 1;
    int mChannels = 1;
    int mDequeCap = 4;
    int mDelayPos = 0;
    int mHead = 0;
    int mTail = 0;
    int mCount = 0;
    uint32_t mSampleIndex = 0;
    float mEnv = 1.f;
    float mGain = 1.f;
    float mSustain = 0.f;

private:
    // Each sample's inputs are read before its outputs are written, so an
    // output may share its buffer with an input.
    template <bool WithGain>
    void run(const float* in, float* out, int n, const Coefs& c, float* outGain)
    {
        float* line = mDelay[0];
        int pos = mDelayPos;
        for (int k = 0; k < n; ++k) {
            const float x = in[k];
            const float gain = nextGain(std::fabs(x), c);
            // Read before it is overwritten, the slot yields the sample from exactly n steps ago.
            const float d = line[pos];
            line[pos] = x;
            pos = pos + 1 == mLookahead ? 0 : pos + 1;
            out[k] = gain * d;
            if constexpr (WithGain)
                outGain[k] = gain;
        }
        mDelayPos = pos;
    }

    template <bool WithGain>
    void run(const float* inL, const float* inR, float* outL, float* outR, int n, const Coefs& c, float* outGain)
    {
        float* lineL = mDelay[0];
        float* lineR = mDelay[1];
        int pos = mDelayPos;
        for (int k = 0; k < n; ++k) {
            const float l = inL[k];
            const float r = inR[k];
            const float al = std::fabs(l);
            const float ar = std::fabs(r);
            // The louder channel sets the gain for both, so the balance between them holds.
            const float gain = nextGain(al > ar ? al : ar, c);
            const float dl = lineL[pos];
            const float dr = lineR[pos];
            lineL[pos] = l;
            lineR[pos] = r;
            pos = pos + 1 == mLookahead ? 0 : pos + 1;
            outL[k] = gain * dl;
            outR[k] = gain * dr;
            if constexpr (WithGain)
                outGain[k] = gain;
        }
        mDelayPos = pos;
    }
};

} // namespace tavomir::dsp
