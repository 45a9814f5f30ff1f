#pragma once

// The reverb family: FreeVerb units keep their delay lines inside their
// records; GVerb takes its lines from the real-time pool.

#include "QX_PlugIn.h"

namespace reverb_ugens {

extern InterfaceTable* ft;

// GVerb's building blocks and instance record; their blocks come from the
// real-time pool and belong to the record.
struct g_damper {
    float damping;
    float delay;
};

struct g_diffuser {
    int32 size;
    float coef;
    int32 idx;
    float* buf;
};

struct g_fixeddelay {
    int32 size;
    int32 idx;
    float* buf;
};

struct GVerb : public Unit {
    float roomsize, revtime, damping, spread, inputbandwidth, drylevel, earlylevel, taillevel;
    float maxroomsize, maxdelay, largestdelay;
    g_damper* inputdamper;
    g_fixeddelay* fdndels[4];
    float fdngains[4];
    int32 fdnlens[4];
    g_damper* fdndamps[4];
    double alpha;
    float u[4], f[4], d[4];
    g_diffuser* ldifs[4];
    g_diffuser* rdifs[3];
    g_fixeddelay* tapdelay;
    int32 taps[4];
    float tapgains[4];
    float earlylevelslope, taillevelslope, drylevelslope;
    float fdngainslopes[4], tapgainslopes[4];
};

// Instance size, constructor and destructor of GVerb, for the family's
// registration.
size_t gverbSize();
void GVerb_Ctor(Unit* inUnit);
void GVerb_Dtor(Unit* inUnit);

// Prime choice of GVerb's longest feedback line: n when prime, else the
// nearest prime within n * rerror (upward first), else -1.
int isprime(int32 n);
int32 nearestprime(int32 n, float rerror);

} // namespace reverb_ugens
