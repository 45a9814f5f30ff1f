// Set-up of the process-wide registries and registration of every built-in
// unit family, in a fixed order.

#include "synth/server/QX_Library.h"

#include "synth/common/QX_HashTable.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_UnitDef.h"

// What each family registers, from its own description: a family that
// registers other figures fails the library's test.
const UnitFamily kUnitFamilies[kNumUnitFamilies] = {
    {"IO", &IO_Load, 16, 0, 0},
    {"Osc", &Osc_Load, 25, 8, 0},
    {"Delay", &Delay_Load, 56, 0, 0},
    {"BinaryOp", &BinaryOp_Load, 1, 0, 0},
    {"Filter", &Filter_Load, 57, 0, 0},
    {"Gendyn", &Gendyn_Load, 3, 0, 0},
    {"LF", &LF_Load, 30, 1, 0},
    {"Noise", &Noise_Load, 26, 0, 0},
    {"MulAdd", &MulAdd_Load, 3, 0, 0},
    {"Grain", &Grain_Load, 5, 0, 0},
    {"Pan", &Pan_Load, 12, 0, 0},
    {"Reverb", &Reverb_Load, 3, 0, 0},
    {"Trigger", &Trigger_Load, 33, 0, 0},
    {"UnaryOp", &UnaryOp_Load, 1, 0, 0},
    {"DiskIO", &DiskIO_Load, 0, 0, 0},
    {"PhysicalModeling", &PhysicalModeling_Load, 3, 0, 0},
    {"Test", &Test_Load, 2, 0, 0},
    {"Demand", &Demand_Load, 25, 0, 0},
    {"DynNoise", &DynNoise_Load, 4, 0, 0},
    {"FFT_UGens", &FFT_UGens_Load, 35, 1, 0},
    {"Distortion", &Distortion_Load, 5, 0, 0},
    {"Mda", &Mda_Load, 1, 0, 0},
    {"DemoUGens", &DemoUGens_Load, 1, 0, 1},
    {"LinkUGen", &LinkUGen_Load, 3, 0, 1},
    {"TVLimiterUGen", &TVLimiterUGen_Load, 2, 0, 0},
};

UnitFamilyLoad gUnitFamilyLoads[kNumUnitFamilies];
int32 gNumUnitFamilyLoads = 0;

LibraryCommandHooks gLibraryCommandHooks = {nullptr, nullptr};

namespace qx_library_file {
namespace {

bool gFamiliesLoaded = false;
// The load LoadUnitFamily is running, which NoteUnitOrderFault adds to.
UnitFamilyLoad* gLoading = nullptr;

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
    for (const UnitFamily& family : kUnitFamilies)
        gUnitFamilyLoads[gNumUnitFamilyLoads++] = LoadUnitFamily(family);
}

UnitFamilyLoad LoadUnitFamily(const UnitFamily& inFamily)
{
    using namespace qx_library_file;
    UnitFamilyLoad load{};
    load.mFamily = &inFamily;
    const int32 units = itemsOf(gUnitDefLib);
    const int32 gens = itemsOf(gBufGenLib);
    const int32 cmds = itemsOf(gPlugInCmds);
    gLoading = &load;
    inFamily.mLoad(&gInterfaceTable);
    gLoading = nullptr;
    load.mUnitKinds = itemsOf(gUnitDefLib) - units;
    load.mBufGens = itemsOf(gBufGenLib) - gens;
    load.mPlugInCmds = itemsOf(gPlugInCmds) - cmds;
    return load;
}

void NoteUnitOrderFault(UnitOrderFaultKind inKind, const char* inName)
{
    UnitFamilyLoad* load = qx_library_file::gLoading;
    if (!load)
        return;
    if (load->mNumOrderFaults < kMaxUnitOrderFaults)
        load->mOrderFaults[load->mNumOrderFaults] = {inKind, inName};
    ++load->mNumOrderFaults;
}

void deinitialize_library()
{
    DiskIO_Unload();
    UIUGens_Unload();
}
