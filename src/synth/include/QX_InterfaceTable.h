#pragma once

// The one table through which unit families reach the server, plus the
// function types of its entries. Entry order is part of the unit interface.

#include "QX_BufGen.h"
#include "QX_Types.h"
#include "QX_Unit.h"

struct World;
struct Node;
struct Graph;
struct Group;
struct Unit;
struct SndBuf;
struct qx_msg_iter;
struct qxfft;
struct QXFFT_Allocator;
struct SF_INFO;

inline constexpr uint32 kSineSize = 8192;

// Shared lookup tables, filled once per process before any family loads.
extern float gSine[kSineSize + 1];          // sin(i * 2 pi / 8192), one period plus the closing point
extern float gInvSine[kSineSize + 1];       // 1 / gSine; 1e20 at and next to the zero crossings
extern float gSineWavetable[2 * kSineSize]; // pairs (2 s[i] - s[i+1], s[i+1] - s[i]); value = first + (1 + f) * second

// Fills the sine tables unless a static initialiser already did.
void InitializeSynthTables();

// A message handed to the non-real-time side of the world's audio driver.
struct FifoMsg;
typedef void (*FifoMsgFunc)(FifoMsg* inMsg);
struct FifoMsg {
    FifoMsgFunc mPerformFunc;
    FifoMsgFunc mFreeFunc;
    void* mData;
    World* mWorld;
};

// What a scope unit holds while it owns a slot of the host's scope area.
struct ScopeBufferHnd {
    void* internalData; // the claimed slot, or null
    float* data;
    uint32 channels;
    uint32 maxFrames;
};

typedef void (*PlugInCmdFunc)(World* inWorld, void* inUserData, qx_msg_iter* inArgs, void* inReplyAddr);
typedef void (*UnitCmdFunc)(Unit* inUnit, qx_msg_iter* inArgs);
typedef void (*UnitCmdFuncEx)(Unit* inUnit, qx_msg_iter* inArgs, void* inReplyAddr);

// Stages of staged commands started by unit families.
typedef bool (*AsyncStageFn)(World* inWorld, void* inCmdData);
typedef bool (*AsyncStageFnEx)(World* inWorld, void* inCmdData, void* inReplyAddr);
typedef bool (*AsyncUnitStageFn)(Unit* inUnit, void* inCmdData, void* inReplyAddr);
typedef void (*AsyncFreeFn)(World* inWorld, void* inCmdData);

struct InterfaceTable {
    uint32 mSineSize;
    float* mSineWavetable;
    float* mSine;
    float* mCosecant;

    // Formats one line into the engine log; safe on the audio thread.
    int (*fPrint)(const char* inFmt, ...);

    int32 (*fRanSeed)();

    bool (*fDefineUnit)(const char* inUnitClassName, size_t inAllocSize, UnitCtorFunc inCtor,
                        UnitDtorFunc inDtor, uint32 inFlags);
    bool (*fDefinePlugInCmd)(const char* inCmdName, PlugInCmdFunc inFunc, void* inUserData);
    bool (*fDefineUnitCmd)(const char* inUnitClassName, const char* inCmdName, UnitCmdFunc inFunc);
    bool (*fDefineUnitCmdEx)(const char* inUnitClassName, const char* inCmdName, UnitCmdFuncEx inFunc);
    bool (*fDefineBufGen)(const char* inName, BufGenFunc inFunc);

    // Writes inNumSamples zeros into every output; also usable as a calc function.
    void (*fClearUnitOutputs)(Unit* inUnit, int inNumSamples);

    void* (*fNRTAlloc)(size_t inSize);
    void* (*fNRTRealloc)(void* inPtr, size_t inSize);
    void (*fNRTFree)(void* inPtr);

    void* (*fRTAlloc)(World* inWorld, size_t inSize);
    void* (*fRTRealloc)(World* inWorld, void* inPtr, size_t inSize);
    void (*fRTFree)(World* inWorld, void* inPtr);

    void (*fNodeRun)(Node* inNode, int inRun);
    void (*fNodeEnd)(Node* inNode);

    void (*fSendTrigger)(Node* inNode, int inTriggerID, float inValue);
    void (*fSendNodeReply)(Node* inNode, int inReplyID, const char* inCmdName, int inNumArgs,
                           const float* inValues);

    bool (*fSendMsgFromRT)(World* inWorld, FifoMsg& inMsg);
    bool (*fSendMsgToRT)(World* inWorld, FifoMsg& inMsg);

    int (*fSndFileFormatInfoFromStrings)(SF_INFO* info, const char* inHeaderFormatString,
                                         const char* inSampleFormatString);

    Node* (*fGetNode)(World* inWorld, int inID);
    Graph* (*fGetGraph)(World* inWorld, int inID);

    void (*fNRTLock)(World* inWorld);
    void (*fNRTUnlock)(World* inWorld);

    void (*fGroup_DeleteAll)(Group* inGroup);
    void (*fDoneAction)(int inDoneAction, Unit* inUnit);

    QXErr (*fDoAsynchronousCommand)(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                    AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                    AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
    QXErr (*fDoAsynchronousCommandEx)(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                      AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                      AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
    QXErr (*fDoAsyncUnitCommand)(Unit* inUnit, void* replyAddr, const char* cmdName, void* cmdData,
                                 AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                                 AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);

    QXErr (*fBufAlloc)(SndBuf* inBuf, int inChannels, int inFrames, double inSampleRate);

    qxfft* (*fQXfftCreate)(size_t inFullSize, size_t inWinSize, int inWinType, float* inData,
                           float* outData, int inDirection, QXFFT_Allocator& inAlloc);
    void (*fQXfftDoFFT)(qxfft* inPlan);
    void (*fQXfftDoIFFT)(qxfft* inPlan);
    void (*fQXfftDestroy)(qxfft* inPlan, QXFFT_Allocator& inAlloc);

    bool (*fGetScopeBuffer)(World* inWorld, int inIndex, int inChannels, int inMaxFrames,
                            ScopeBufferHnd& outHandle);
    void (*fPushScopeBuffer)(World* inWorld, ScopeBufferHnd& inHandle, int inFrames);
    void (*fReleaseScopeBuffer)(World* inWorld, ScopeBufferHnd& inHandle);

};

// The single instance handed to every unit family.
extern InterfaceTable gInterfaceTable;

// Stores every entry into gInterfaceTable.
void InterfaceTable_Init();
