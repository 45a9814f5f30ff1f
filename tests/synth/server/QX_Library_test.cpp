// Unity: alone — installs the library hooks before any world exists and checks they ran once, and counts every family load of the process
// Library set-up: the registries it makes, the order of the family loads,
// what each family registers (every row of its tables, and its figures), and
// that later worlds register nothing again.

#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/common/UnitRows.h"
#include "QX_World.h"

#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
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

// Everything in which a family's load differs from what the library
// expects, each naming the family: rows its order list leaves unregistered
// and figures other than its own.
std::vector<std::string> familyFaults(const UnitFamilyLoad& inLoad)
{
    const UnitFamily& family = *inLoad.mFamily;
    const std::string name = family.mName;
    std::vector<std::string> faults;
    for (int i = 0; i < inLoad.mNumOrderFaults && i < kMaxUnitOrderFaults; ++i) {
        const UnitOrderFault& f = inLoad.mOrderFaults[i];
        const std::string what = f.mName;
        switch (f.mKind) {
        case kUnitOrder_RowUnreached:
            faults.push_back(name + ": row " + what + " is never reached by the order list");
            break;
        case kUnitOrder_NameWithoutRow:
            faults.push_back(name + ": the order list names " + what + ", which no row carries");
            break;
        case kUnitOrder_NameTwice:
            faults.push_back(name + ": " + what + " is listed or carried twice");
            break;
        }
    }
    if (inLoad.mNumOrderFaults > kMaxUnitOrderFaults)
        faults.push_back(name + ": " + std::to_string(inLoad.mNumOrderFaults - kMaxUnitOrderFaults)
                         + " more order faults");
    char counts[160];
    std::snprintf(counts, sizeof counts, "%d/%d unit kinds, %d/%d buffer generators, %d/%d plug-in commands",
                  inLoad.mUnitKinds, family.mUnitKinds, inLoad.mBufGens, family.mBufGens, inLoad.mPlugInCmds,
                  family.mPlugInCmds);
    if (inLoad.mUnitKinds != family.mUnitKinds || inLoad.mBufGens != family.mBufGens
        || inLoad.mPlugInCmds != family.mPlugInCmds)
        faults.push_back(name + " registers " + counts);
    return faults;
}

TEST(Library, FamiliesRegisterWhatTheyPromise)
{
    unit_harness::harnessWorld();
    ASSERT_EQ(gNumUnitFamilyLoads, kNumUnitFamilies);
    for (int i = 0; i < gNumUnitFamilyLoads; ++i)
        EXPECT_EQ(familyFaults(gUnitFamilyLoads[i]), std::vector<std::string>{});
}

// A family of two files' tables, loaded as the library loads every family.
// Each case's kinds have names of their own: the registry keeps the first
// record of a name, so a later case could not register them again.
struct OrderFixture {
    const char* what;
    std::vector<UnitRow> first, second;
    std::vector<const char*> order;
    int32_t expectedKinds;
    std::vector<std::string> faults;
};
const OrderFixture* gOrderFixture = nullptr;

void orderFixtureCtor(Unit*) {}
UnitRow orderFixtureRow(const char* inName) { return {inName, sizeof(Unit), &orderFixtureCtor, nullptr}; }

void orderFixtureLoad(InterfaceTable* inTable)
{
    const std::span<const UnitRow> tables[] = {gOrderFixture->first, gOrderFixture->second};
    DefineUnitRowsInOrder(inTable, gOrderFixture->order, tables);
}

TEST(Library, AFamilyFailsOnARowItsOrderListDoesNotRegister)
{
    unit_harness::harnessWorld();
    const auto row = orderFixtureRow;
    const OrderFixture cases[] = {
        {"every row listed once", {row("OrdFixA1"), row("OrdFixB1")}, {row("OrdFixC1")},
         {"OrdFixC1", "OrdFixA1", "OrdFixB1"}, 3, {}},
        // The figure counts the row, as it would once the row is written.
        {"a row left out of the list", {row("OrdFixA2"), row("OrdFixB2")}, {row("OrdFixC2")},
         {"OrdFixA2", "OrdFixC2"}, 3,
         {"Fixture: row OrdFixB2 is never reached by the order list", "Fixture registers 2/3 unit kinds, "
                                                                      "0/0 buffer generators, 0/0 plug-in commands"}},
        // The figure written from what registers: the list alone shows it.
        {"a row left out, the figure matching", {row("OrdFixA3")}, {row("OrdFixB3")}, {"OrdFixA3"}, 1,
         {"Fixture: row OrdFixB3 is never reached by the order list"}},
        {"a listed name without its row", {row("OrdFixA4")}, {}, {"OrdFixA4", "OrdFixB4"}, 1,
         {"Fixture: the order list names OrdFixB4, which no row carries"}},
        {"a name in two files", {row("OrdFixA5")}, {row("OrdFixA5")}, {"OrdFixA5"}, 1,
         {"Fixture: OrdFixA5 is listed or carried twice"}},
        {"a name listed twice", {row("OrdFixA6")}, {}, {"OrdFixA6", "OrdFixA6"}, 1,
         {"Fixture: OrdFixA6 is listed or carried twice"}},
        {"a figure other than what registers", {row("OrdFixA7")}, {}, {"OrdFixA7"}, 2,
         {"Fixture registers 1/2 unit kinds, 0/0 buffer generators, 0/0 plug-in commands"}},
    };
    for (const OrderFixture& c : cases) {
        SCOPED_TRACE(c.what);
        gOrderFixture = &c;
        const UnitFamily family = {"Fixture", &orderFixtureLoad, c.expectedKinds, 0, 0};
        EXPECT_EQ(familyFaults(LoadUnitFamily(family)), c.faults);
    }
    gOrderFixture = nullptr;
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
