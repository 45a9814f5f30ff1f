#pragma once

#include "QX_Types.h"

// The segment owner of the engine host's shared memory.
namespace detail_server_shm {
class server_shared_memory_creator;
}

// What the engine host asks of a new world. Several fields are kept for the
// host's sake and never read by the world; their notes say so.
struct WorldOptions {
    const char* mPassword = nullptr;
    uint32 mNumBuffers = 0;
    uint32 mMaxLogins = 64;
    uint32 mMaxNodes = 0;
    uint32 mMaxGraphDefs = 0;
    uint32 mMaxWireBufs = 0;
    uint32 mNumAudioBusChannels = 0; // outputs, then inputs, then private buses
    uint32 mNumInputBusChannels = 0;
    uint32 mNumOutputBusChannels = 0;
    uint32 mNumControlBusChannels = 0;
    uint32 mBufLength = 0;
    uint32 mRealTimeMemorySize = 0; // KiB
    int32 mNumSharedControls = 0;   // not read
    float* mSharedControls = nullptr;
    bool mRealTime = false;         // false: the world has no audio driver of its own
    bool mMemoryLocking = false;
    float mSafetyClipThreshold = 1.26f; // not read
    const char* mNonRealTimeCmdFilename = nullptr;        // not read
    const char* mNonRealTimeInputFilename = nullptr;      // not read
    const char* mNonRealTimeOutputFilename = nullptr;     // not read
    const char* mNonRealTimeOutputHeaderFormat = nullptr; // not read
    const char* mNonRealTimeOutputSampleFormat = nullptr; // not read
    uint32 mPreferredSampleRate = 0;
    uint32 mNumRGens = 0;
    uint32 mPreferredHardwareBufferFrameSize = 0;
    uint32 mLoadGraphDefs = 0;
    const char* mInputStreamsEnabled = nullptr;  // not read
    const char* mOutputStreamsEnabled = nullptr; // not read
    const char* mInDeviceName = nullptr;
    int32 mVerbosity = 0;
    bool mRendezvous = true;
    const char* mUGensPluginPath = nullptr;
    const char* mOutDeviceName = nullptr;
    const char* mRestrictedPath = nullptr;
    int32 mSharedMemoryID = 0; // non-zero: the world makes a segment of its own
    detail_server_shm::server_shared_memory_creator* mExternalSharedMemory = nullptr; // the host's segment, or null
    bool mBackgroundStages = false; // large staged commands prepare on a worker thread (QX_BackgroundStages.h)
};
