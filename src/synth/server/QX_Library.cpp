// Set-up of the process-wide registries and registration of every built-in
// unit family, in a fixed order.

#include "synth/server/QX_Library.h"

#include "synth/common/QX_HashTable.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_UnitDef.h"

// Expected figures come from each family's own description; a row turns
// complete when its family is built.
const UnitFamily kUnitFamilies[kNumUnitFamilies] = {
    {"IO", &IO_Load, 16, 0, 0, true},
    {"Osc", &Osc_Load, 25, 8, 0, true},
    {"Delay", &Delay_Load, 56, 0, 0, true},
    {"BinaryOp", &BinaryOp_Load, 1, 0, 0, true},
    {"Filter", &Filter_Load, 57, 0, 0, true},
    {"Gendyn", &Gendyn_Load, 3, 0, 0, true},
    {"LF", &LF_Load, 30, 1, 0, true},
    {"Noise", &Noise_Load, 26, 0, 0, true},
    {"MulAdd", &MulAdd_Load, 3, 0, 0, true},
    {"Grain", &Grain_Load, 5, 0, 0, true},
    {"Pan", &Pan_Load, 12, 0, 0, true},
    {"Reverb", &Reverb_Load, 3, 0, 0, true},
    {"Trigger", &Trigger_Load, 33, 0, 0, true},
    {"UnaryOp", &UnaryOp_Load, 1, 0, 0, true},
    {"DiskIO", &DiskIO_Load, 0, 0, 0, true},
    {"PhysicalModeling", &PhysicalModeling_Load, 3, 0, 0, true},
    {"Test", &Test_Load, 2, 0, 0, true},
    {"Demand", &Demand_Load, 25, 0, 0, true},
    {"DynNoise", &DynNoise_Load, 4, 0, 0, true},
    {"FFT_UGens", &FFT_UGens_Load, 35, 1, 0, true},
    {"Distortion", &Distortion_Load, 5, 0, 0, true},
    {"Mda", &Mda_Load, 1, 0, 0, true},
    {"DemoUGens", &DemoUGens_Load, 1, 0, 1, true},
    {"LinkUGen", &LinkUGen_Load, 3, 0, 1, true},
    {"TVLimiterUGen", &TVLimiterUGen_Load, 2, 0, 0, true},
};

UnitFamilyLoad gUnitFamilyLoads[kNumUnitFamilies];
int32 gNumUnitFamilyLoads = 0;

LibraryCommandHooks gLibraryCommandHooks = {nullptr, nullptr};

namespace qx_library_file {
namespace {

bool gFamiliesLoaded = false;

template <class T>
int32 itemsOf(const HashTable<T, Malloc>* inTable)
{
    return inTable ? inTable->mNumItems : 0;
}

} // namespace
} // namespace qx_library_file

void initialize_library(const char* /*inUGensPluginPath*/)
{
    // Each table is published as soon as it exists, so a failure part-way
    // leaves the earlier ones in place; a later call makes only what is missing.
    if (qx_library_file::gFamiliesLoaded)
        return;
    if (gLibraryCommandHooks.mCreateTable)
        gLibraryCommandHooks.mCreateTable();
    if (!gUnitDefLib)
        gUnitDefLib = new HashTable<UnitDef, Malloc>(&gMalloc, 512, true);
    if (!gBufGenLib)
        gBufGenLib = new HashTable<BufGen, Malloc>(&gMalloc, 512, true);
    if (!gPlugInCmds)
        gPlugInCmds = new HashTable<PlugInCmd, Malloc>(&gMalloc, 64, true);

    qx_library_file::gFamiliesLoaded = true;

    if (gLibraryCommandHooks.mRegisterCommands)
        gLibraryCommandHooks.mRegisterCommands();

    gNumUnitFamilyLoads = 0;
    for (const UnitFamily& family : kUnitFamilies) {
        const int32 units = qx_library_file::itemsOf(gUnitDefLib);
        const int32 gens = qx_library_file::itemsOf(gBufGenLib);
        const int32 cmds = qx_library_file::itemsOf(gPlugInCmds);
        family.mLoad(&gInterfaceTable);
        UnitFamilyLoad& load = gUnitFamilyLoads[gNumUnitFamilyLoads++];
        load.mFamily = &family;
        load.mUnitKinds = qx_library_file::itemsOf(gUnitDefLib) - units;
        load.mBufGens = qx_library_file::itemsOf(gBufGenLib) - gens;
        load.mPlugInCmds = qx_library_file::itemsOf(gPlugInCmds) - cmds;
    }
}

void deinitialize_library()
{
    DiskIO_Unload();
    UIUGens_Unload();
}
