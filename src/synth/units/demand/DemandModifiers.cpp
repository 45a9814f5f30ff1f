// Demand units that work on another input's values: repeats (Dstutter, Ddup),
// a running total (Dconst), resets on a trigger (Dreset), polling (Dpoll),
// and one buffer sample per pull (Dbufrd, Dbufwr).

#include "synth/units/common/BufferAccess.h"
#include "synth/common/LogText.h"
#include "synth/units/demand/DemandFamily.h"

namespace demand_ugens {

namespace demand_modifiers_file {
namespace {

// ---------------------------------------------------------------- Dstutter, Ddup

void stutterRestart(Dstutter* unit)
{
    // With m_repeats at -1 and the count at 0, the test in Dstutter_next holds at once, so the
    // first pull after a reset reads a new value and count. m_value can stay, since it is replaced
    // before it is written again.
    unit->m_repeats = -1.;
    unit->m_repeatCount = 0.;
    resetInput(unit, 0);
    resetInput(unit, 1);
}

// Input 0 is the count and input 1 the value. With count 3 and value 7, the reading pull writes 7
// and sets m_repeatCount to 1, two more pulls write the held 7, and the fourth finds 3 >= 3 and
// reads both inputs again. A count of 0 still gives its value once, because the reading pull
// writes it.
void Dstutter_next(Unit* u, int n)
{
    auto* unit = static_cast<Dstutter*>(u);
    if (n == 0) {
        stutterRestart(unit);
        return;
    }
    if (unit->m_repeatCount >= unit->m_repeats) {
        const float value = readInput(u, 1, n);
        const float count = readInput(u, 0, n);
        // Both inputs have been pulled by now, so when one has ended the other has still moved on.
        // The unit's own state is unchanged, so the next pull asks both again.
        if (std::isnan(value) || std::isnan(count)) {
            writeEnd(u);
            return;
        }
        unit->m_value = value;
        unit->m_repeats = roundCount(count);
        unit->m_repeatCount = 1.;
        writeOut(u, value);
        return;
    }
    writeOut(u, unit->m_value);
    unit->m_repeatCount += 1.;
}

// ---------------------------------------------------------------- Dconst

void constRestart(Dconst* unit)
{
    // A negative m_total marks the total as unread. The tolerance is read in the same step, so it
    // needs no reset. Zeroing m_runningsum also lifts the NaN that marks a finished run.
    unit->m_total = -1.f;
    unit->m_runningsum = 0.f;
    resetInput(unit, 0);
    resetInput(unit, 1);
    resetInput(unit, 2);
}

// Passes on input 1 until its sum reaches the total. With total 10, tolerance 0 and values of 4,
// the pulls give 4, 4, then 2 (12 would overshoot), then NaN until a reset.
void Dconst_next(Unit* u, int n)
{
    auto* unit = static_cast<Dconst*>(u);
    if (n == 0) {
        constRestart(unit);
        return;
    }
    if (std::isnan(unit->m_runningsum)) {
        writeEnd(u);
        return;
    }
    if (unit->m_total < 0.f) {
        const float total = readInput(u, 0, n);
        const float tolerance = readInput(u, 2, n);
        if (std::isnan(total) || std::isnan(tolerance)) {
            writeEnd(u);
            return;
        }
        unit->m_total = total;
        unit->m_tolerance = tolerance;
    }
    const float d = readInput(u, 1, n);
    if (std::isnan(d)) {
        writeEnd(u);
        return;
    }
    const float total = unit->m_total;
    const float s = unit->m_runningsum + d;
    // The last value is what is left of the total, not d, so the values written add up to the
    // total. With total 10, tolerance 0.5, sum 8 and d 1.7, the new sum 9.7 is near enough and 2
    // is written.
    if (s > total || std::fabs(total - s) <= unit->m_tolerance) {
        writeOut(u, total - unit->m_runningsum);
        unit->m_runningsum = endValue();
    } else {
        unit->m_runningsum = s;
        writeOut(u, d);
    }
}

// ---------------------------------------------------------------- Dreset

void Dreset_next(Unit* u, int n)
{
    auto* unit = static_cast<Dreset*>(u);
    if (n == 0) {
        resetInput(u, 0);
        return;
    }
    const float value = readInput(u, 0, n);
    const float trig = readInput(u, 1, n);
    if (std::isnan(value)) {
        writeEnd(u);
        return;
    }
    // The value was read before this reset, so the current pull still writes it and the restart
    // shows from the next pull. Only a rise counts: a trigger going from 0 to 1 resets, one held
    // at 1 does not.
    if (trig > 0.f && unit->prev_reset <= 0.f)
        resetInput(u, 0);
    unit->prev_reset = trig;
    writeOut(u, value);
}

// ---------------------------------------------------------------- Dpoll

enum { dpoll_in = 0, dpoll_trigid = 1, dpoll_run = 2, dpoll_labelLength = 3, dpoll_label = 4 };

void Dpoll_next(Unit* u, int n)
{
    auto* unit = static_cast<Dpoll*>(u);
    if (n == 0) {
        resetInput(u, dpoll_in);
        return;
    }
    const float v = readInput(u, dpoll_in, n);
    const float run = readInput(u, dpoll_run, n);
    // The run input and m_mayprint gate the printing only; the trigger below is sent whatever they
    // say.
    if (run > 0.f && unit->m_mayprint)
        ft->fPrint("%s: %g block offset: %d\n", LogShown(unit->m_id_string).c_str(), static_cast<double>(v), n - 1);
    // The id is taken from the wire as it stands, without a pull. A negative id sends no trigger.
    const float id = u->mInBuf[dpoll_trigid][0];
    if (id >= 0.f)
        ft->fSendTrigger(&u->mParent->mNode, qx_float_to_int32(id), v);
    writeOut(u, v);
}

// ---------------------------------------------------------------- Dbufrd, Dbufwr

// The loop and buffer steps both units share. Returns the buffer, or null
// when the pull has ended (output written); outHi is the phase limit.
template <class T>
SndBuf* bufferStep(T* unit, int n, uint32 inLoopInput, bool& outLoop, double& outHi)
{
    Unit* u = unit;
    float loop, bufnum;
    // A reset reads the wires as they stand after resetting them, so it uses up no value of the
    // loop or buffer inputs.
    if (n == 0) {
        resetInput(u, inLoopInput);
        loop = u->mInBuf[inLoopInput][0];
        resetInput(u, 0);
        bufnum = u->mInBuf[0][0];
    } else {
        loop = readInput(u, inLoopInput, n);
        bufnum = readInput(u, 0, n);
    }
    outLoop = qx_float_to_int32(loop) != 0;
    if (std::isnan(bufnum)) {
        writeEnd(u);
        return nullptr;
    }
    SndBuf* buf = buffer_access::lookupBuffer(unit, bufnum);
    // A buffer without data marks the unit done and clears the output, unlike an ended buffer
    // number, which writes the end value.
    if (!buffer_access::hasData(buf)) {
        u->mDone = 1;
        ft->fClearUnitOutputs(u, 1);
        return nullptr;
    }
    // With 100 frames the limit is 100 when looping, so the phase wraps after the last frame, and
    // 99 otherwise, the last frame itself.
    outHi = outLoop ? static_cast<double>(buf->frames) : static_cast<double>(buf->frames - 1);
    return buf;
}

// Frame of the first channel at a phase; always inside the buffer.
inline float* frameAt(Unit* u, SndBuf* buf, float inPhase, double inHi, bool inLoop)
{
    // Samples are interleaved, so frame 5 of a two-channel buffer starts at sample 10.
    const int32 frame = buffer_access::phaseFrame(buffer_access::qx_loop(u, inPhase, inHi, inLoop ? 1 : 0), buf->frames);
    return buf->data + static_cast<size_t>(frame) * static_cast<uint32>(buf->channels);
}

// Positions common to both units. The loop input differs: it is input 2 for Dbufrd, but input 3
// for Dbufwr, whose input 2 is the value to write.
enum { dbuf_bufnum = 0, dbuf_phase = 1 };

void Dbufrd_next(Unit* u, int n)
{
    auto* unit = static_cast<Dbufrd*>(u);
    bool loop = false;
    double hi = 0.;
    SndBuf* buf = bufferStep(unit, n, 2, loop, hi);
    if (!buf)
        return;
    if (n == 0) {
        resetInput(u, dbuf_phase);
        return;
    }
    const float phase = readInput(u, dbuf_phase, n);
    if (std::isnan(phase)) {
        writeEnd(u);
        return;
    }
    writeOut(u, *frameAt(u, buf, phase, hi, loop));
}

// Phase and value are both checked before the store, so an ended input leaves the buffer
// untouched. An ended phase also returns before the value is pulled.
void Dbufwr_next(Unit* u, int n)
{
    auto* unit = static_cast<Dbufwr*>(u);
    bool loop = false;
    double hi = 0.;
    SndBuf* buf = bufferStep(unit, n, 3, loop, hi);
    if (!buf)
        return;
    if (n == 0) {
        resetInput(u, dbuf_phase);
        resetInput(u, 2);
        return;
    }
    const float phase = readInput(u, dbuf_phase, n);
    if (std::isnan(phase)) {
        writeEnd(u);
        return;
    }
    const float value = readInput(u, 2, n);
    if (std::isnan(value)) {
        writeEnd(u);
        return;
    }
    *frameAt(u, buf, phase, hi, loop) = value;
    writeOut(u, value);
}

} // namespace
} // namespace demand_modifiers_file

void Dstutter_Ctor(Dstutter* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->m_value = 0.f;
    unit->mCalcFunc = &demand_modifiers_file::Dstutter_next;
    demand_modifiers_file::stutterRestart(unit);
    writeOut(unit, 0.f);
}

// Shares all of Dstutter's setup and stepping, so both must keep the same fields and input order.
void Ddup_Ctor(Ddup* unit) { Dstutter_Ctor(unit); }

void Dconst_Ctor(Dconst* unit)
{
    if (!checkWiring(unit, 3))
        return;
    unit->m_tolerance = 0.f;
    unit->mCalcFunc = &demand_modifiers_file::Dconst_next;
    demand_modifiers_file::constRestart(unit);
    writeOut(unit, 0.f);
}

void Dreset_Ctor(Dreset* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->prev_reset = 0.f;
    unit->mCalcFunc = &demand_modifiers_file::Dreset_next;
    resetInput(unit, 0);
    // Defined before the first pull.
    writeOut(unit, 0.f);
}

// The label pointer is nulled before the first early return, because the destructor uses it to
// tell whether there is memory to free.
void Dpoll_Ctor(Dpoll* unit)
{
    unit->m_id_string = nullptr;
    if (!checkWiring(unit, demand_modifiers_file::dpoll_label))
        return;
    writeOut(unit, 0.f);
    // The label holds no more characters than the inputs carry.
    int32 length = qx_float_to_int32(unit->mInBuf[demand_modifiers_file::dpoll_labelLength][0]);
    // With 7 inputs 3 remain for the label, so a stated length of 10 is cut to 3 and 4 bytes are
    // allocated, the last for the terminator.
    const int32 available = static_cast<int32>(unit->mNumInputs) - demand_modifiers_file::dpoll_label;
    if (length < 0)
        length = 0;
    if (length > available)
        length = available;
    unit->m_id_string = static_cast<char*>(ft->fRTAlloc(unit->mWorld, static_cast<size_t>(length) + 1));
    if (!unit->m_id_string) {
        allocFailed(unit, "Dpoll_Ctor");
        return;
    }
    for (int32 j = 0; j < length; ++j) {
        // Each input carries one character code, of which the low byte is kept: 321 becomes 65,
        // 'A'.
        const int16 code = static_cast<int16>(qx_float_to_int32(unit->mInBuf[demand_modifiers_file::dpoll_label + j][0]));
        unit->m_id_string[j] = static_cast<char>(code & 0xFF);
    }
    unit->m_id_string[length] = '\0';
    unit->mCalcFunc = &demand_modifiers_file::Dpoll_next;
    unit->m_mayprint = unit->mWorld->mVerbosity >= -1;
    writeOut(unit, 0.f);
}

void Dpoll_Dtor(Dpoll* unit)
{
    if (unit->m_id_string)
        ft->fRTFree(unit->mWorld, unit->m_id_string);
}

void Dbufrd_Ctor(Dbufrd* unit)
{
    if (!checkWiring(unit, 3))
        return;
    // Both fields must hold a value before the reset call below, which passes the unit to the
    // buffer lookup.
    unit->m_fbufnum = -1e9f;
    unit->m_buf = nullptr;
    unit->mCalcFunc = &demand_modifiers_file::Dbufrd_next;
    demand_modifiers_file::Dbufrd_next(unit, 0);
    writeOut(unit, 0.f);
}

void Dbufwr_Ctor(Dbufwr* unit)
{
    if (!checkWiring(unit, 4))
        return;
    unit->m_fbufnum = -1e9f;
    unit->m_buf = nullptr;
    unit->mCalcFunc = &demand_modifiers_file::Dbufwr_next;
    demand_modifiers_file::Dbufwr_next(unit, 0);
    // Written after the reset call, which may have left the end value in the output.
    writeOut(unit, 0.f);
}

} // namespace demand_ugens
