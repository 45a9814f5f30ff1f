// Reply and polling units of the trigger family: they hand triggers, node
// replies and log lines to the server, which sends them at the end of the
// block; none writes an output signal.
//
// Texts (reply addresses, labels) are spelled by inputs: a count, then one
// input per character. Declared counts are checked against the unit's real
// inputs before anything is read, and a reply that could never fit one
// reply packet is refused at construction rather than dropped every time.

#include "synth/units/trigger/TriggerFamily.h"
#include "synth/common/LogText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace trigger_ugens {

namespace trigger_reply_file {
namespace {

// The server builds each node reply in a buffer of this size.
constexpr int64 kReplyPacketBytes = 8192;

// The last trigger sample outlives the call, so the first sample of the next block is compared
// with its real predecessor.
struct SendTrig : public Unit {
    float m_prevtrig;
};

// Address and values share one allocation: m_cmdName is its start and the pointer to free,
// m_values points further into it.
struct SendReply : public Unit {
    float m_prevtrig;
    int m_valueSize;
    int m_valueOffset;
    float* m_values;
    int m_cmdNameSize;
    char* m_cmdName;
};

struct Poll : public Unit {
    float m_trig;
    char* m_id_string;
    bool m_mayprint;
};

// mPhaseRemain counts down to the next reply, in samples when the unit runs at audio rate and in
// blocks otherwise.
struct SendPeakRMS : public Unit {
    uint32 mChannelCount;
    float* mChannelData;
    float mB1;
    int mAudioSamplesPerTick;
    int mControlSamplesPerTick;
    int mPhaseRemain;
};

inline int32 idOf(const Unit* u, int i) { return qx_float_to_int32(in0(u, i)); }

// A declared count read from a block value; -1 when it is negative or no
// number, so the caller's range check refuses it.
inline int64 declaredCount(float inValue)
{
    const int32 v = qx_float_to_int32(inValue);
    return v < 0 ? -1 : v;
}

// Bytes of the reply message: padded address, tag string, two ids, values.
inline int64 replyBytes(int64 inNameSize, int64 inNumValues)
{
    // Both texts keep at least one zero byte after rounding to four. A 6-character address with 3
    // values takes 8 + 8 + 8 + 12 = 36 bytes. The 64-bit arithmetic keeps a huge declared count
    // from wrapping below the limit.
    return (inNameSize / 4 + 1) * 4 + ((inNumValues + 3 + 4) / 4) * 4 + 8 + 4 * inNumValues;
}

// Characters from inputs [inFirst, inFirst + inLength), zero-terminated.
void readText(const Unit* u, uint32 inFirst, int inLength, char* outText)
{
    // The caller must have checked that these inputs exist and must supply inLength + 1 bytes.
    // Only the low eight bits of a character survive, so 321 is stored as 65.
    for (int i = 0; i < inLength; ++i)
        outText[i] = static_cast<char>(static_cast<int16>(qx_float_to_int32(in0(u, static_cast<int>(inFirst) + i))) & 0xFF);
    outText[inLength] = '\0';
}

bool refuseTooLarge(Unit* u, const char* inKind, int64 inValues)
{
    ft->fPrint("%s: a reply of %lld values does not fit a reply packet\n", inKind, static_cast<long long>(inValues));
    failUnit(u);
    return false;
}

void allocFailed(Unit* u, const char* inName)
{
    ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", inName);
    failUnit(u);
}

// The senders give their one output nothing to carry, but it is a wire
// another unit may read: it holds 0, written after the inputs are read.
inline void clearOutput(Unit* u, int n)
{
    // A unit wired without outputs has no buffer to fill.
    if (u->mNumOutputs > 0)
        std::fill_n(out(u, 0), n, 0.f);
}

// ---------------------------------------------------------------- SendTrig

template <bool TrigAudio, bool ValueAudio>
void SendTrig_next_t(SendTrig* unit, int n)
{
    const float* trig = in(unit, 0);
    const float* value = in(unit, 2);
    float prev = unit->m_prevtrig;
    if constexpr (TrigAudio) {
        for (int i = 0; i < n; ++i) {
            const float cur = trig[i];
            // Each trigger in the block sends its own message, with the value taken at that sample
            // if the value input is audio.
            if (triggers(prev, cur))
                ft->fSendTrigger(selfNode(unit), idOf(unit, 1), at<ValueAudio>(value, i));
            prev = cur;
        }
    } else {
        const float cur = trig[0];
        if (triggers(prev, cur))
            ft->fSendTrigger(selfNode(unit), idOf(unit, 1), value[0]);
        prev = cur;
    }
    unit->m_prevtrig = prev;
    // Clearing stays after the loop: if the output shared a buffer with an input, earlier zeros
    // would erase samples still to be read.
    clearOutput(unit, n);
}
void SendTrig_next(SendTrig* unit, int n) { SendTrig_next_t<true, false>(unit, n); }
void SendTrig_next_aka(SendTrig* unit, int n) { SendTrig_next_t<true, true>(unit, n); }
void SendTrig_next_k(SendTrig* unit, int n) { SendTrig_next_t<false, false>(unit, n); }

void SendTrig_Ctor(SendTrig* unit)
{
    if (!checkWiring(unit, 3, 0))
        return;
    // A full-rate unit without an audio trigger has one trigger value per block and needs no loop.
    // The last branch takes an audio trigger with a slower value, and also units that do not run
    // at full rate, for which the loop covers n samples.
    if (unit->mCalcRate == calc_FullRate && !isAudio(unit, 0))
        unit->mCalcFunc = calcOf<SendTrig_next_k>;
    else if (unit->mCalcRate == calc_FullRate && isAudio(unit, 2))
        unit->mCalcFunc = calcOf<SendTrig_next_aka>;
    else
        unit->mCalcFunc = calcOf<SendTrig_next>;
    unit->m_prevtrig = 0.f;
}

// ---------------------------------------------------------------- SendReply

inline void sendReplyAt(SendReply* unit, int inSample, bool inPerSample)
{
    // Values are gathered at the moment of the trigger, so m_values is scratch space that each
    // reply overwrites.
    float* values = unit->m_values;
    const int offset = unit->m_valueOffset;
    for (int j = 0; j < unit->m_valueSize; ++j) {
        const float* v = in(unit, offset + j);
        // Only an audio input has a sample at inSample; the others are read at their first element
        // whatever the trigger's position.
        values[j] = inPerSample && isAudio(unit, offset + j) ? v[inSample] : v[0];
    }
    ft->fSendNodeReply(selfNode(unit), idOf(unit, 1), unit->m_cmdName, unit->m_valueSize, values);
}

void SendReply_next_aka(SendReply* unit, int n)
{
    const float* trig = in(unit, 0);
    float prev = unit->m_prevtrig;
    for (int i = 0; i < n; ++i) {
        const float cur = trig[i];
        if (triggers(prev, cur))
            sendReplyAt(unit, i, true);
        prev = cur;
    }
    unit->m_prevtrig = prev;
    clearOutput(unit, n);
}

// The trigger is tested once per block, so every value, audio inputs included, comes from the
// first sample.
void SendReply_next(SendReply* unit, int n)
{
    const float cur = in0(unit, 0);
    if (triggers(unit->m_prevtrig, cur))
        sendReplyAt(unit, 0, false);
    unit->m_prevtrig = cur;
    clearOutput(unit, n);
}

void SendReply_Ctor(SendReply* unit)
{
    // Both pointers are cleared before the first return, so SendReply_Dtor can tell that a refused
    // unit owns no block.
    unit->m_values = nullptr;
    unit->m_cmdName = nullptr;
    if (!checkWiring(unit, 3, 0))
        return;
    const int64 length = declaredCount(in0(unit, 2));
    // Inputs are trigger, id, character count, characters, then values. With 10 inputs and a count
    // of 4, the characters are inputs 3 to 6 and the three values start at 7. This check also
    // keeps numValues from going negative; zero values are accepted.
    if (length < 0 || 3 + length > static_cast<int64>(unit->mNumInputs)) {
        failUnit(unit);
        return;
    }
    const int64 numValues = static_cast<int64>(unit->mNumInputs) - length - 3;
    // The limit itself is allowed: a 4-character address with 1634 values takes exactly 8192
    // bytes, and one more value is refused.
    if (replyBytes(length, numValues) > kReplyPacketBytes) {
        refuseTooLarge(unit, "SendReply", numValues);
        return;
    }
    unit->m_prevtrig = 0.f;
    unit->m_cmdNameSize = static_cast<int>(length);
    unit->m_valueOffset = static_cast<int>(length) + 3;
    unit->m_valueSize = static_cast<int>(numValues);
    // Rounding up to a multiple of four leaves room for the terminator and keeps the floats behind
    // the address aligned: 4 characters take 8 bytes, and so do 6.
    const size_t nameBytes = (static_cast<size_t>(length) / 4 + 1) * 4;
    char* block = static_cast<char*>(
        ft->fRTAlloc(unit->mWorld, nameBytes + static_cast<size_t>(numValues) * sizeof(float)));
    if (!block) {
        allocFailed(unit, "SendReply_Ctor");
        return;
    }
    unit->m_cmdName = block;
    unit->m_values = reinterpret_cast<float*>(block + nameBytes);
    // readText writes a single terminator, so the remaining padding has to be zeroed here.
    std::memset(block, 0, nameBytes);
    readText(unit, 3, static_cast<int>(length), block);
    unit->mCalcFunc = isAudio(unit, 0) ? calcOf<SendReply_next_aka> : calcOf<SendReply_next>;
}

void SendReply_Dtor(SendReply* unit)
{
    // This releases the values too, which must not be freed separately.
    if (unit->m_cmdName)
        ft->fRTFree(unit->mWorld, unit->m_cmdName);
}

// ---------------------------------------------------------------- Poll

inline void pollAt(Poll* unit, float inValue)
{
    // Printing and sending are independent: a server too quiet to print still gets the trigger
    // message.
    if (unit->m_mayprint)
        ft->fPrint("%s: %g\n", LogShown(unit->m_id_string).c_str(), static_cast<double>(inValue));
    // Input 2 is both switch and id, read anew at each trigger: -1 sends nothing, while 0 and
    // above are sent as the id.
    if (in0(unit, 2) >= 0.f)
        ft->fSendTrigger(selfNode(unit), idOf(unit, 2), inValue);
}

template <bool ValueAudio>
void Poll_next_a_t(Poll* unit, int n)
{
    const float* trig = in(unit, 0);
    const float* value = in(unit, 1);
    float prev = unit->m_trig;
    for (int i = 0; i < n; ++i) {
        const float cur = trig[i];
        if (triggers(prev, cur))
            pollAt(unit, at<ValueAudio>(value, i));
        prev = cur;
    }
    unit->m_trig = prev;
}
void Poll_next_aa(Poll* unit, int n) { Poll_next_a_t<true>(unit, n); }
void Poll_next_ak(Poll* unit, int n) { Poll_next_a_t<false>(unit, n); }

void Poll_next_kk(Poll* unit, int)
{
    const float cur = in0(unit, 0);
    if (triggers(unit->m_trig, cur))
        pollAt(unit, in0(unit, 1));
    unit->m_trig = cur;
}

void Poll_Ctor(Poll* unit)
{
    unit->m_id_string = nullptr;
    if (!checkWiring(unit, 4, 0))
        return;
    const int64 length = declaredCount(in0(unit, 3));
    // The label starts at input 4, after its count at input 3; an empty label is accepted and
    // still gets one byte for its terminator.
    if (length < 0 || 4 + length > static_cast<int64>(unit->mNumInputs)) {
        failUnit(unit);
        return;
    }
    char* label = static_cast<char*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(length) + 1));
    if (!label) {
        allocFailed(unit, "Poll_Ctor");
        return;
    }
    readText(unit, 4, static_cast<int>(length), label);
    unit->m_id_string = label;
    unit->m_trig = 0.f;
    // Verbosity is sampled once, so changing it later does not affect a Poll that already exists.
    unit->m_mayprint = unit->mWorld->mVerbosity >= -1;
    const bool trigAudio = isAudio(unit, 0);
    // With a slower trigger, even an audio value is read only at its first sample, so that case
    // needs no version of its own.
    if (trigAudio && isAudio(unit, 1))
        unit->mCalcFunc = calcOf<Poll_next_aa>;
    else if (trigAudio)
        unit->mCalcFunc = calcOf<Poll_next_ak>;
    else
        unit->mCalcFunc = calcOf<Poll_next_kk>;
}

void Poll_Dtor(Poll* unit)
{
    if (unit->m_id_string)
        ft->fRTFree(unit->mWorld, unit->m_id_string);
}

// ---------------------------------------------------------------- SendPeakRMS

// Channel block layout: per channel peak and sum of squares, interleaved;
// then the held peaks; then the address.
inline float* heldPeaks(SendPeakRMS* unit) { return unit->mChannelData + 2 * unit->mChannelCount; }
// With two channels the running values are floats 0 to 3, the held peaks 4 and 5, and the address
// starts at float 6.
inline const char* peakAddress(SendPeakRMS* unit)
{
    return reinterpret_cast<const char*>(unit->mChannelData + 3 * unit->mChannelCount);
}

// The reply's values (held peak, RMS per channel) take the places of the
// running values, which restart at zero once it is sent.
void sendPeakReply(SendPeakRMS* unit)
{
    const uint32 channels = unit->mChannelCount;
    float* running = unit->mChannelData;
    float* held = heldPeaks(unit);
    const float b1 = unit->mB1;
    for (uint32 j = 0; j < channels; ++j) {
        const float peak = running[2 * j];
        float h = held[j];
        // A higher peak is taken at once; a lower one is approached by keeping the fraction b1 of
        // the distance. Held 1.0, peak 0.2 and b1 0.5 give 0.6.
        h = peak >= h ? peak : peak + b1 * (h - peak);
        held[j] = h;
        const int samples = isAudio(unit, 4 + static_cast<int>(j)) ? unit->mAudioSamplesPerTick
                                                                    : unit->mControlSamplesPerTick;
        running[2 * j] = h;
        // The divisor follows the rate at which this channel is summed: squares adding up to 50
        // over 200 samples give an RMS of 0.5.
        running[2 * j + 1] = std::sqrt(running[2 * j + 1] / static_cast<float>(samples));
    }
    ft->fSendNodeReply(selfNode(unit), idOf(unit, 2), peakAddress(unit), static_cast<int>(2 * channels), running);
    // Only the running part is cleared; the held peaks must survive for the next decay, and the
    // address lies behind them.
    std::memset(running, 0, 2 * channels * sizeof(float));
}

inline void accumulate(float* ioPeakSum, const float* in, int n)
{
    // Starting from the stored pair lets one period be summed in several pieces. A NaN sample
    // never becomes the peak, but it spoils the sum until the next reply resets it.
    float peak = ioPeakSum[0];
    float sum = ioPeakSum[1];
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        const float ax = std::fabs(x);
        peak = ax > peak ? ax : peak;
        sum += x * x;
    }
    ioPeakSum[0] = peak;
    ioPeakSum[1] = sum;
}

void SendPeakRMS_next_a(SendPeakRMS* unit, int n)
{
    const uint32 channels = unit->mChannelCount;
    float* running = unit->mChannelData;
    int offset = 0;
    // A slower input has one value per block, so it is counted in the first segment only, however
    // many replies split the block.
    bool firstSegment = true;
    while (offset < n) {
        const int remain = unit->mPhaseRemain;
        // The block is cut where replies fall due. With a period of 24 and 64 samples the segments
        // are 24, 24 and 16, leaving 8 for the next call.
        const int segment = remain < n - offset ? remain : n - offset;
        for (uint32 j = 0; j < channels; ++j) {
            const int input = 4 + static_cast<int>(j);
            if (isAudio(unit, input))
                accumulate(running + 2 * j, in(unit, input) + offset, segment);
            else if (firstSegment)
                accumulate(running + 2 * j, in(unit, input), 1);
        }
        firstSegment = false;
        offset += segment;
        unit->mPhaseRemain = remain - segment;
        if (unit->mPhaseRemain == 0) {
            sendPeakReply(unit);
            // ticksPer gives at least one, so every segment advances the loop; a period of zero
            // would never end it.
            unit->mPhaseRemain = unit->mAudioSamplesPerTick;
        }
    }
}

void SendPeakRMS_next_k(SendPeakRMS* unit, int)
{
    // The countdown runs before this block is summed, so a reply covers the blocks up to the
    // previous one.
    if (--unit->mPhaseRemain <= 0) {
        unit->mPhaseRemain += unit->mControlSamplesPerTick;
        sendPeakReply(unit);
    }
    const uint32 channels = unit->mChannelCount;
    // This unit runs once per block, yet an audio input still holds a whole block of samples to
    // measure.
    const int audioLength = unit->mParent->mFullRate->mBufLength;
    for (uint32 j = 0; j < channels; ++j) {
        const int input = 4 + static_cast<int>(j);
        accumulate(unit->mChannelData + 2 * j, in(unit, input), isAudio(unit, input) ? audioLength : 1);
    }
}

// Samples (or blocks) per reply: at least one, whatever the rate; a rate of
// zero, a negative one or NaN gives one.
inline int ticksPer(double inPerSecond, double inRepliesPerSecond)
{
    if (!(inRepliesPerSecond > 0.0))
        return 1;
    const double q = inPerSecond / inRepliesPerSecond;
    if (!(q >= 1.0))
        return 1;
    // The quotient is truncated, so 44100 over 13 gives 3392, and it is capped first because
    // converting a larger double to int is undefined.
    return q >= 2147483647.0 ? INT32_MAX : static_cast<int>(q);
}

void SendPeakRMS_Ctor(SendPeakRMS* unit)
{
    unit->mChannelData = nullptr;
    unit->mChannelCount = 0;
    if (!checkWiring(unit, 5, 0))
        return;
    const int64 inputs = unit->mNumInputs;
    const int64 channels = declaredCount(in0(unit, 3));
    // The address length sits behind the channels, so their count must be proven before that input
    // can be located. With 2 channels and 6 characters, the length is input 6, the text is inputs
    // 7 to 12, and 13 inputs are needed.
    if (channels < 0 || 5 + channels > inputs) {
        failUnit(unit);
        return;
    }
    const int64 length = declaredCount(in0(unit, 4 + static_cast<int>(channels)));
    if (length < 0 || 5 + channels + length > inputs) {
        failUnit(unit);
        return;
    }
    // Each channel contributes two values, its held peak and its RMS.
    if (replyBytes(length, 2 * channels) > kReplyPacketBytes) {
        refuseTooLarge(unit, "SendPeakRMS", 2 * channels);
        return;
    }
    const size_t floats = 3 * static_cast<size_t>(channels);
    auto* block = static_cast<float*>(ft->fRTAlloc(unit->mWorld, floats * sizeof(float) + static_cast<size_t>(length) + 1));
    if (!block) {
        allocFailed(unit, "SendPeakRMS");
        return;
    }
    std::memset(block, 0, floats * sizeof(float));
    unit->mChannelData = block;
    unit->mChannelCount = static_cast<uint32>(channels);
    readText(unit, static_cast<uint32>(5 + channels), static_cast<int>(length), reinterpret_cast<char*>(block + floats));

    const bool audio = unit->mCalcRate == calc_FullRate;
    unit->mCalcFunc = audio ? calcOf<SendPeakRMS_next_a> : calcOf<SendPeakRMS_next_k>;
    const double rate = in0(unit, 0);
    // Both periods are needed whatever the unit's own rate, since audio and slower channels may be
    // mixed and each kind has its own divisor.
    unit->mAudioSamplesPerTick = ticksPer(unit->mParent->mFullRate->mSampleRate, rate);
    unit->mControlSamplesPerTick = ticksPer(unit->mRate->mBufRate, rate);
    unit->mPhaseRemain = audio ? unit->mAudioSamplesPerTick : unit->mControlSamplesPerTick;
    const double lag = in0(unit, 1);
    // The decay is applied once per reply, so the lag is converted from seconds to replies: 3
    // seconds at 20 per second is 60. A coefficient of 0 makes the held peak follow each new peak
    // directly.
    unit->mB1 = lag == 0.0 || !(rate > 0.0) ? 0.f : static_cast<float>(qx_fall60(1.0, lag * rate));
}

void SendPeakRMS_Dtor(SendPeakRMS* unit)
{
    if (unit->mChannelData)
        ft->fRTFree(unit->mWorld, unit->mChannelData);
}

} // namespace
} // namespace trigger_reply_file

// SendTrig allocates nothing and so has no destructor; the other three each free their one block.
const UnitRow kReplyKinds[] = {
    {"SendTrig", sizeof(trigger_reply_file::SendTrig), ctorOf<trigger_reply_file::SendTrig_Ctor>, nullptr},
    {"SendReply", sizeof(trigger_reply_file::SendReply), ctorOf<trigger_reply_file::SendReply_Ctor>, ctorOf<trigger_reply_file::SendReply_Dtor>},
    {"Poll", sizeof(trigger_reply_file::Poll), ctorOf<trigger_reply_file::Poll_Ctor>, ctorOf<trigger_reply_file::Poll_Dtor>},
    {"SendPeakRMS", sizeof(trigger_reply_file::SendPeakRMS), ctorOf<trigger_reply_file::SendPeakRMS_Ctor>,
     ctorOf<trigger_reply_file::SendPeakRMS_Dtor>},
};
const int kNumReplyKinds = static_cast<int>(sizeof(kReplyKinds) / sizeof(kReplyKinds[0]));

} // namespace trigger_ugens
