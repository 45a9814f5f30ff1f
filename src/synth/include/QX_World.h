#pragma once

// The public world record. Units read these fields directly; everything
// else of the world lives in HiddenWorld behind hw.

#include "QX_Rate.h"
#include "QX_Types.h"

#include <mutex>

struct HiddenWorld;
struct InterfaceTable;
struct SndBuf;
struct SndBufUpdates;
struct Group;
struct RGen;
struct CarriedTail;

struct World {
    HiddenWorld* hw;
    InterfaceTable* ft;
    double mSampleRate;
    int32 mBufLength;
    int32 mBufCounter; // blocks begun since start; stamps the touched arrays

    uint32 mNumAudioBusChannels;
    uint32 mNumControlBusChannels;
    uint32 mNumInputs;  // hardware input buses
    uint32 mNumOutputs; // hardware output buses

    float* mAudioBus;          // bus i at i * mBufLength: outputs, inputs, private buses
    float* mControlBus;
    int32* mAudioBusTouched;   // per bus: mBufCounter of the last write, -1 never
    int32* mControlBusTouched;

    uint32 mNumSndBufs;
    SndBuf* mSndBufs;                   // the side units read
    SndBuf* mSndBufsNonRealTimeMirror;  // the copy kept by the buffer commands
    SndBufUpdates* mSndBufUpdates;

    Group* mTopGroup; // root group, node id 0

    Rate mFullRate; // audio rate
    Rate mBufRate;  // control rate: one value per block

    uint32 mNumRGens;
    RGen* mRGen;

    uint32 mNumUnits;
    uint32 mNumGraphs;
    uint32 mNumGroups;
    int32 mSampleOffset; // offset of the command being performed within the block

    std::mutex* mNRTLock; // units' non-real-time work

    int32 mNumSharedControls;
    float* mSharedControls;

    bool mRealTime;
    bool mRunning;
    int32 mDumpOSC;

    std::mutex* mDriverLock; // held during teardown

    float mSubsampleOffset;

    int32 mVerbosity;
    int32 mErrorNotification;      // 1: failures are reported to clients
    int32 mLocalErrorNotification;

    bool mRendezvous;
    const char* mRestrictedPath;

    CarriedTail* mCarriedTails; // owed to the next block, delivered as it begins
};
