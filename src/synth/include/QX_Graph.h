#pragma once

#include "QX_Node.h"
#include "QX_Types.h"

struct Rate;
struct Wire;
struct Unit;
struct RGen;
struct SndBuf;
struct QueuedCmd;

// Graph flags.
enum {
    kGraph_Reblock = 1, // own block size, smaller than the world's
    kGraph_Resample = 2 // upsampled by a power of two
};

// A synth instance; begins with its node so a synth is a node. Units read
// these fields directly.
struct Graph {
    Node mNode;
    int32 mRefCount;      // the tree's hold plus one per staged unit command
    uint16 mNumTicks;     // calculations per world block
    uint16 mTickCounter;  // current calculation, 0-based
    uint32 mFlags;
    Rate* mFullRate;
    Rate* mBufRate;
    uint32 mNumWires;
    uint32 mNumControls;
    Wire* mWire;            // constants first, then every unit output
    float* mControls;       // each control's own value
    float** mMapControls;   // where units read each control: own slot, control bus or audio bus
    int32* mAudioBusOffsets;// audio bus of each audio-mapped control; -1 until first mapped
    int32* mControlRates;   // 0 own value, 1 control bus, 2 audio bus
    uint32 mNumUnits;
    uint32 mNumCalcUnits;
    Unit** mUnits;
    Unit** mCalcUnits;
    int32 mSampleOffset;
    float mSubsampleOffset;
    RGen* mRGen;
    Unit* mLocalAudioBusUnit;
    Unit* mLocalControlBusUnit;
    SndBuf* mLocalSndBufs;
    int32 localBufNum;
    int32 localMaxBufNum;
    QueuedCmd* mPrivate; // unit commands waiting for the units to exist
    // For the render: the cache lines of the synth's block that its calc
    // units touch (bit n: the line n lines after the one the block starts
    // in; the top bit says they are worked out, 0 until then), and the calc
    // units it leaves out (bit k: mCalcUnits[k]).
    uint64 mCalcLines;
    uint64 mCalcSkips;
};
