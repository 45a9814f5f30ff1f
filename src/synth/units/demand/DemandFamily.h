#pragma once

// Shared pieces of the demand family: its state records, the pull / reset /
// read rule every consumer and every demand unit applies to its inputs, and
// the constructors that Demand_Load registers.
//
// A demand unit is never run by the synth's per-tick loop. Its consumer calls
// its calc function with the 1-based position of the sample being computed to
// pull one value (left in element 0 of its output), and with 0 to reset it.
// NaN ends a stream.

#include "QX_FloatToInt.h"
#include "synth/units/common/UnitAccess.h"
#include "QX_PlugIn.h"

#include <bit>
#include <cmath>

namespace demand_ugens {

// Set by Demand_Load.
extern InterfaceTable* ft;

// The end-of-stream value a demand unit writes.
inline constexpr uint32 kEndBits = 0x7FC00000u;
inline float endValue() { return std::bit_cast<float>(kEndBits); }

inline bool isDemandInput(const Unit* u, uint32 i)
{
    const Unit* src = u->mInput[i]->mFromUnit;
    return src && src->mCalcRate == calc_DemandRate;
}

// Calls the demand source of input i; the value is then element 0 of its buffer.
inline void pullSource(Unit* u, uint32 i, int n)
{
    Unit* src = u->mInput[i]->mFromUnit;
    if (src->mCalcFunc)
        (src->mCalcFunc)(src, n);
}

// Pulls input i at position n when it is a demand input; otherwise nothing.
inline float pullIfDemand(Unit* u, uint32 i, int n)
{
    if (isDemandInput(u, i))
        pullSource(u, i, n);
    return u->mInBuf[i][0];
}

// The input rule: a demand input is pulled at n, an audio-rate input gives
// the sample at the consumer's position, anything else its single value.
inline float readInput(Unit* u, uint32 i, int n)
{
    const Unit* src = u->mInput[i]->mFromUnit;
    if (src) {
        if (src->mCalcRate == calc_DemandRate) {
            pullSource(u, i, n);
            return u->mInBuf[i][0];
        }
        if (src->mCalcRate == calc_FullRate) {
            // Never past the producer's block, whatever position a consumer passes.
            int pos = n - 1;
            if (pos >= src->mBufLength)
                pos = src->mBufLength - 1;
            if (pos < 0)
                pos = 0;
            return u->mInBuf[i][pos];
        }
    }
    return u->mInBuf[i][0];
}

inline void resetInput(Unit* u, uint32 i)
{
    if (isDemandInput(u, i))
        pullSource(u, i, 0);
}

inline void writeOut(Unit* u, float inValue) { u->mOutBuf[0][0] = inValue; }
inline void writeEnd(Unit* u) { u->mOutBuf[0][0] = endValue(); }

// floor(x + 0.5) in single precision: the count rule of lengths and repeats.
inline float roundCount(float x) { return std::floor(x + 0.5f); }

// A definition that gives a unit fewer inputs or outputs than it reads gets
// a silent, done unit instead of reads past its wires.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
}

// The real-time allocation failure of a constructor.
inline void allocFailed(Unit* u, const char* inName) { unit_access::allocFailed(ft, u, inName); }

// ------------------------------------------------------------ state records

struct Demand : public Unit {
    float m_prevtrig;
    float m_prevreset;
    float* m_prevout;
    float** m_out;
};

struct Duty : public Unit {
    float m_count;
    float m_prevreset;
    float m_prevout;
};

struct TDuty : public Unit {
    float m_count;
    float m_prevreset;
};

struct DemandEnvGen : public Unit {
    float m_phase;
    float m_prevreset;
    double m_a2, m_b1, m_y1, m_y2, m_grow;
    double m_level;
    double m_endLevel;
    double m_curve;
    int32 m_shape;
    bool m_release;
    bool m_running;
};

struct Dseries : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    double m_value;
    double m_step;
};
struct Dgeom : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    double m_value;
    double m_grow;
};
struct Dwhite : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    float m_lo;
    float m_range;
};
struct Diwhite : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    int32 m_lo;
    int32 m_range;
};
struct Dbrown : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    float m_lo, m_hi, m_step, m_val;
};
struct Dibrown : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    int32 m_lo, m_hi, m_step, m_val;
};

struct Dseq : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    int32 m_index;
    bool m_needToResetChild;
    bool m_warned; // told of an empty sequence (once a synth)
};
struct Dser : public Dseq {};
struct Drand : public Dseq {};
struct Dxrand : public Dseq {};
struct Dwrand : public Dseq {
    int32 m_weights_size;
};
struct Dshuf : public Unit {
    double m_repeats;
    int32 m_repeatCount;
    int32 m_index;
    bool m_needToResetChild;
    int32* m_indices;
};
struct Dswitch1 : public Unit {};
struct Dswitch : public Unit {
    int m_index;
};

struct Dstutter : public Unit {
    double m_repeats;
    double m_repeatCount;
    float m_value;
};
struct Ddup : public Dstutter {};
struct Dconst : public Unit {
    float m_total;
    float m_runningsum;
    float m_tolerance;
};
struct Dreset : public Unit {
    float prev_reset;
};
struct Dpoll : public Unit {
    char* m_id_string;
    bool m_mayprint;
};
struct Dbufrd : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
};
struct Dbufwr : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
};

// ------------------------------------------------------------ constructors

void Demand_Ctor(Demand* unit);
void Demand_Dtor(Demand* unit);
void Duty_Ctor(Duty* unit);
void TDuty_Ctor(TDuty* unit);
void DemandEnvGen_Ctor(DemandEnvGen* unit);

void Dseries_Ctor(Dseries* unit);
void Dgeom_Ctor(Dgeom* unit);
void Dwhite_Ctor(Dwhite* unit);
void Dbrown_Ctor(Dbrown* unit);
void Diwhite_Ctor(Diwhite* unit);
void Dibrown_Ctor(Dibrown* unit);

void Dseq_Ctor(Dseq* unit);
void Dser_Ctor(Dser* unit);
void Drand_Ctor(Drand* unit);
void Dwrand_Ctor(Dwrand* unit);
void Dxrand_Ctor(Dxrand* unit);
void Dshuf_Ctor(Dshuf* unit);
void Dshuf_Dtor(Dshuf* unit);
void Dswitch1_Ctor(Dswitch1* unit);
void Dswitch_Ctor(Dswitch* unit);

void Dbufrd_Ctor(Dbufrd* unit);
void Dbufwr_Ctor(Dbufwr* unit);
void Dstutter_Ctor(Dstutter* unit);
void Ddup_Ctor(Ddup* unit);
void Dconst_Ctor(Dconst* unit);
void Dreset_Ctor(Dreset* unit);
void Dpoll_Ctor(Dpoll* unit);
void Dpoll_Dtor(Dpoll* unit);

} // namespace demand_ugens
