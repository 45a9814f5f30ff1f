// Unity: alone — installs the library hooks before any world exists and checks they ran once, and counts every family load of the process
// Library set-up: the registries it makes, the order of the family loads,
// what each family registers, and that later worlds register nothing again.

#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace library_test {

namespace {

std::vector<std::string> gHookCalls;

// Installed by the first test, before any world exists, so the first world's
// set-up sees them. Not at static initialisation: the command table installs
// its own hooks then, in an order between files that nothing fixes.
bool installHooks()
{
    static const bool installed = [] {
    gLibraryCommandHooks.mCreateTable = [] {
        gHookCalls.push_back(gUnitDefLib ? "create after unit table" : "create");
    };
    gLibraryCommandHooks.mRegisterCommands = [] {
        gHookCalls.push_back(gPlugInCmds ? "register" : "register before tables");
    };
    return true;
    }();
    return installed;
}

TEST(Library, MakesGrowableRegistriesWithTheirInitialRoom)
{
    ASSERT_TRUE(installHooks());
    unit_harness::harnessWorld();
    ASSERT_NE(gUnitDefLib, nullptr);
    ASSERT_NE(gBufGenLib, nullptr);
    ASSERT_NE(gPlugInCmds, nullptr);
    struct Row {
        const char* name;
        int32_t slots;
        int32_t items;
        bool growable;
    } rows[] = {
        {"units", gUnitDefLib->mTableSize, gUnitDefLib->mNumItems, gUnitDefLib->mCanResize},
        {"buffer generators", gBufGenLib->mTableSize, gBufGenLib->mNumItems, gBufGenLib->mCanResize},
        {"plug-in commands", gPlugInCmds->mTableSize, gPlugInCmds->mNumItems, gPlugInCmds->mCanResize},
    };
    const int32_t expectedSlots[] = {1024, 1024, 128};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_TRUE(rows[i].growable);
        if (rows[i].items * 2 <= expectedSlots[i]) {
            EXPECT_EQ(rows[i].slots, expectedSlots[i]);
        }
    }
    EXPECT_EQ(gHookCalls, (std::vector<std::string>{"create", "register"}));
}

TEST(Library, CallsEveryFamilyOnceInItsFixedOrder)
{
    unit_harness::harnessWorld();
    const std::vector<std::string> expected = {
        "IO", "Osc", "Delay", "BinaryOp", "Filter", "Gendyn", "LF", "Noise", "MulAdd",
        "Grain", "Pan", "Reverb", "Trigger", "UnaryOp", "DiskIO", "PhysicalModeling", "Test",
        "Demand", "DynNoise", "FFT_UGens", "Distortion", "Mda", "DemoUGens", "LinkUGen", "TVLimiterUGen"};
    std::vector<std::string> called;
    for (int i = 0; i < gNumUnitFamilyLoads; ++i)
        called.emplace_back(gUnitFamilyLoads[i].mFamily->mName);
    EXPECT_EQ(called, expected);
}

// Complete families must register exactly their figures; the others are
// listed so the state of the library is visible in every run.
TEST(Library, FamiliesRegisterWhatTheyPromise)
{
    unit_harness::harnessWorld();
    ASSERT_EQ(gNumUnitFamilyLoads, kNumUnitFamilies);
    int incomplete = 0;
    for (int i = 0; i < gNumUnitFamilyLoads; ++i) {
        const UnitFamilyLoad& load = gUnitFamilyLoads[i];
        const UnitFamily& family = *load.mFamily;
        const bool matches = load.mUnitKinds == family.mUnitKinds && load.mBufGens == family.mBufGens
            && load.mPlugInCmds == family.mPlugInCmds;
        if (family.mComplete) {
            EXPECT_TRUE(matches) << family.mName << ": " << load.mUnitKinds << "/" << family.mUnitKinds
                                 << " unit kinds, " << load.mBufGens << "/" << family.mBufGens
                                 << " buffer generators, " << load.mPlugInCmds << "/" << family.mPlugInCmds
                                 << " plug-in commands";
        } else if (!matches) {
            ++incomplete;
            std::printf("incomplete family %s: %d of %d unit kinds, %d of %d buffer generators, %d of %d plug-in "
                        "commands\n",
                        family.mName, load.mUnitKinds, family.mUnitKinds, load.mBufGens, family.mBufGens,
                        load.mPlugInCmds, family.mPlugInCmds);
        }
    }
    std::printf("%d of %d unit families incomplete\n", incomplete, kNumUnitFamilies);
}

TEST(Library, LaterWorldsRegisterNothingAgain)
{
    ASSERT_TRUE(installHooks());
    unit_harness::harnessWorld();
    const int32_t units = gUnitDefLib->mNumItems;
    const auto* table = gUnitDefLib;
    unit_harness::harnessWorld(32, 44100.0);
    initialize_library(nullptr);
    EXPECT_EQ(gUnitDefLib, table);
    EXPECT_EQ(gUnitDefLib->mNumItems, units);
    EXPECT_EQ(gNumUnitFamilyLoads, kNumUnitFamilies);
    EXPECT_EQ(gHookCalls, (std::vector<std::string>{"create", "register"}));
}

} // namespace

} // namespace library_test
