#pragma once

// A bare world for the definition tests: rates, wire-buffer limit, a
// definition table, a client set and a small real-time pool, without the
// unit libraries. A few fake unit kinds are registered by name.

#include "synth/common/AllocPool.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "QX_Rate.h"
#include "synth/server/QX_ReplyAddress.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace defs_test {

inline constexpr size_t kFakeUnitSize = 96;

// Fake unit kinds: "Fake" may alias, "NoAlias" may not; "Ctl" for control-rate sources;
// "Writes2" always writes two outputs; "Counted" reads one input and two more
// for each count its first input's constant names.
inline void RegisterFakeUnits()
{
    if (!gUnitDefLib)
        gUnitDefLib = new HashTable<UnitDef, Malloc>(&gMalloc, 64, true);
    for (const char* name : {"Fake", "NoAlias", "Ctl", "Writes2", "Counted"}) {
        int32 key[kQXNameLen] = {};
        std::strcpy(reinterpret_cast<char*>(key), name);
        if (GetUnitDef(key))
            continue;
        auto* def = static_cast<UnitDef*>(std::calloc(1, sizeof(UnitDef)));
        std::memcpy(def->mUnitDefName, key, sizeof key);
        def->mHash = Hash(def->mUnitDefName);
        def->mAllocSize = kFakeUnitSize;
        def->mFlags = std::strcmp(name, "NoAlias") == 0 ? kUnitDef_CantAliasInputsToOutputs : 0;
        if (std::strcmp(name, "Writes2") == 0)
            def->mNumOutputsWritten = 2;
        if (std::strcmp(name, "Counted") == 0) {
            def->mNumInputsRead = 1;
            def->mCountInput = 0;
            def->mPerCount = 2;
        }
        AddUnitDef(def);
    }
}

// Every log line of the core, captured while a LogCapture lives.
inline std::vector<std::string>& CapturedLog()
{
    static std::vector<std::string> lines;
    return lines;
}

struct LogCapture {
    LogCapture()
    {
        CapturedLog().clear();
        qx_log_set_sink(&sink);
    }
    ~LogCapture() { qx_log_set_sink(nullptr); }
    bool contains(const std::string& inText) const
    {
        for (const std::string& line : CapturedLog())
            if (line.find(inText) != std::string::npos)
                return true;
        return false;
    }
    static int sink(const char* inFmt, va_list inArgs)
    {
        char buf[2048];
        const int n = std::vsnprintf(buf, sizeof buf, inFmt, inArgs);
        CapturedLog().emplace_back(buf);
        return n;
    }
};

inline void NameWords(const std::string& inName, int32* outWords, size_t inWords)
{
    std::memset(outWords, 0, inWords * sizeof(int32));
    std::memcpy(outWords, inName.data(), std::min(inName.size(), inWords * 4 - 1));
}

inline std::string DefName(const GraphDef* inDef)
{
    return reinterpret_cast<const char*>(inDef->mNodeDef.mName);
}

struct TestWorld {
    World world{};
    HiddenWorld* hw;

    explicit TestWorld(uint32 inMaxWireBufs = 64, int32 inBufLength = 64, int32 inMaxDefs = 256,
                       size_t inPoolBytes = 256 * 1024)
    {
        RegisterFakeUnits();
        hw = new HiddenWorld{};
        world.hw = hw;
        world.mBufLength = inBufLength;
        world.mSampleRate = 48000.0;
        Rate_Init(&world.mFullRate, 48000.0, inBufLength);
        Rate_Init(&world.mBufRate, 48000.0 / inBufLength, 1);
        world.mRunning = true;
        hw->mMaxWireBufs = inMaxWireBufs;
        hw->mGraphDefLib = new GrafDefTable(&gMalloc, inMaxDefs, false);
        hw->mUsers = new std::set<ReplyAddress>;
        hw->mAllocPool = new AllocPool(&std::malloc, &std::free, inPoolBytes, 0);
    }

    ~TestWorld()
    {
        // Free what is still defined: each owning record once.
        std::set<GraphDef*> owners;
        GrafDefTable* table = hw->mGraphDefLib;
        for (int32 i = 0; i < table->mTableSize; ++i)
            if (GraphDef* def = table->mItems[i])
                owners.insert(def->mOriginal);
        for (GraphDef* def : owners)
            GraphDef_Free(def);
        delete table;
        delete hw->mUsers;
        delete hw->mAllocPool;
        delete hw;
    }

    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    World* operator->() { return &world; }
    World* get() { return &world; }

    GraphDef* find(const std::string& inName)
    {
        int32 key[kQXNodeDefNameLen];
        NameWords(inName, key, kQXNodeDefNameLen);
        return World_GetGraphDef(&world, key);
    }
};

// Frees every record of a load list.
inline void FreeList(GraphDef* inList)
{
    while (inList) {
        GraphDef* next = inList->mNext;
        GraphDef_Free(inList);
        inList = next;
    }
}

} // namespace defs_test
