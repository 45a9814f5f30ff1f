#pragma once

// Test-side helpers for the envelope units: makes sure their kinds are in the
// registry of the harness world, and records what the units ask of the server
// (done actions, node ends, log lines, real-time memory) while a test runs.

#include "synth/units/env/EnvFamily.h"
#include "QX_InterfaceTable.h"
#include "synth/common/QX_Str.h"
#include "QX_Types.h"
#include "synth/server/QX_UnitDef.h"
#include "UnitHarness.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace env_test {

inline bool unitKindExists(const char* inName)
{
    int32 key[kQXNameLen] = {};
    str4cpy(key, inName);
    return GetUnitDef(key) != nullptr;
}

inline BufGen* findBufGen(const char* inName)
{
    int32 key[kQXNameLen] = {};
    str4cpy(key, inName);
    return GetBufGen(key);
}

// The family's load function registers these; a tree where it does not yet
// still gets them, through the same table the server hands out.
inline void ensureEnvKinds(int inBlockSize, double inSampleRate)
{
    unit_harness::harnessWorld(inBlockSize, inSampleRate);
    if (!unitKindExists("EnvGen"))
        EnvGen_Register(&gInterfaceTable);
    if (!unitKindExists("Linen"))
        Linen_Register(&gInterfaceTable);
    if (!findBufGen("env"))
        EnvFill_Register(&gInterfaceTable);
    if (!unitKindExists("IEnvGen"))
        IEnvGen_Register(&gInterfaceTable);
}

struct Requests {
    std::vector<int> doneActions;
    int nodeEnds = 0;
    std::vector<std::string> prints;
    bool failRTAlloc = false;
    int rtFrees = 0;
};

inline Requests*& currentRequests()
{
    static Requests* requests = nullptr;
    return requests;
}

// Swaps the server entries the envelope units call for recorders and puts the
// originals back when it goes out of scope. Make the worlds a test needs
// before: building a world refills the whole interface table.
class RequestRecorder {
public:
    RequestRecorder()
        : mDoneAction(gInterfaceTable.fDoneAction), mNodeEnd(gInterfaceTable.fNodeEnd),
          mPrint(gInterfaceTable.fPrint), mRTAlloc(gInterfaceTable.fRTAlloc), mRTFree(gInterfaceTable.fRTFree)
    {
        currentRequests() = &mRequests;
        gInterfaceTable.fDoneAction = [](int inAction, Unit*) { currentRequests()->doneActions.push_back(inAction); };
        gInterfaceTable.fNodeEnd = [](Node*) { ++currentRequests()->nodeEnds; };
        gInterfaceTable.fPrint = &recordPrint;
        gInterfaceTable.fRTAlloc = &recordAlloc;
        gInterfaceTable.fRTFree = &recordFree;
        sRTAlloc() = mRTAlloc;
        sRTFree() = mRTFree;
    }
    ~RequestRecorder()
    {
        gInterfaceTable.fDoneAction = mDoneAction;
        gInterfaceTable.fNodeEnd = mNodeEnd;
        gInterfaceTable.fPrint = mPrint;
        gInterfaceTable.fRTAlloc = mRTAlloc;
        gInterfaceTable.fRTFree = mRTFree;
        currentRequests() = nullptr;
    }
    RequestRecorder(const RequestRecorder&) = delete;
    RequestRecorder& operator=(const RequestRecorder&) = delete;

    Requests& operator*() { return mRequests; }
    Requests* operator->() { return &mRequests; }

private:
    using AllocFn = void* (*)(World*, size_t);
    using FreeFn = void (*)(World*, void*);
    static AllocFn& sRTAlloc()
    {
        static AllocFn fn = nullptr;
        return fn;
    }
    static FreeFn& sRTFree()
    {
        static FreeFn fn = nullptr;
        return fn;
    }
    static int recordPrint(const char* inFmt, ...)
    {
        char text[512];
        va_list args;
        va_start(args, inFmt);
        const int n = std::vsnprintf(text, sizeof(text), inFmt, args);
        va_end(args);
        currentRequests()->prints.emplace_back(text);
        return n;
    }
    static void* recordAlloc(World* inWorld, size_t inSize)
    {
        if (currentRequests()->failRTAlloc)
            return nullptr;
        return sRTAlloc()(inWorld, inSize);
    }
    static void recordFree(World* inWorld, void* inPtr)
    {
        ++currentRequests()->rtFrees;
        sRTFree()(inWorld, inPtr);
    }

    Requests mRequests;
    decltype(gInterfaceTable.fDoneAction) mDoneAction;
    decltype(gInterfaceTable.fNodeEnd) mNodeEnd;
    decltype(gInterfaceTable.fPrint) mPrint;
    AllocFn mRTAlloc;
    FreeFn mRTFree;
};

} // namespace env_test
