#pragma once

// Set-up of the process-wide registries and registration of every unit
// family. All families are built in; none is loaded from a file.

#include "QX_Types.h"

struct InterfaceTable;

// One unit family: its load function and what it registers.
struct UnitFamily {
    const char* mName;
    void (*mLoad)(InterfaceTable* inTable);
    int32 mUnitKinds;
    int32 mBufGens;
    int32 mPlugInCmds;
};

inline constexpr int kNumUnitFamilies = 25;
// Every family, in the order initialize_library calls them.
extern const UnitFamily kUnitFamilies[kNumUnitFamilies];

// Where a family whose kinds are rows of several tables has an order list
// (synth/units/common/UnitRows.h) that does not meet them one to one.
enum UnitOrderFaultKind : int32 {
    kUnitOrder_RowUnreached,   // a row the list never names: never registered
    kUnitOrder_NameWithoutRow, // a name of the list that no row carries
    kUnitOrder_NameTwice,      // a name the list gives twice, or two rows carry
};
struct UnitOrderFault {
    UnitOrderFaultKind mKind;
    const char* mName; // the row's or the list's own text
};
inline constexpr int kMaxUnitOrderFaults = 8;

// What one family's load function added to the registries, and the faults
// its registration noted (the first kMaxUnitOrderFaults of them kept).
struct UnitFamilyLoad {
    const UnitFamily* mFamily;
    int32 mUnitKinds;
    int32 mBufGens;
    int32 mPlugInCmds;
    int32 mNumOrderFaults;
    UnitOrderFault mOrderFaults[kMaxUnitOrderFaults];
};
// Filled by initialize_library in call order.
extern UnitFamilyLoad gUnitFamilyLoads[kNumUnitFamilies];
extern int32 gNumUnitFamilyLoads;

// Calls one family's load function on the registries initialize_library
// made, and measures what it added.
UnitFamilyLoad LoadUnitFamily(const UnitFamily& inFamily);
// Notes a fault of the family LoadUnitFamily is loading; outside a load it
// does nothing. The server neither logs nor refuses it: the library's test
// of every family's load fails on it.
void NoteUnitOrderFault(UnitOrderFaultKind inKind, const char* inName);

// The server command table belongs to the command registry, which installs
// these: the first makes the table (unless it already exists: it runs again
// after a set-up that failed part-way), the second registers the numbered
// commands. Either may be null while no command registry is linked in.
struct LibraryCommandHooks {
    void (*mCreateTable)();
    void (*mRegisterCommands)();
};
extern LibraryCommandHooks gLibraryCommandHooks;

// Creates the registries, registers the numbered commands and calls every
// family's load function once, in a fixed order. The path is not used.
void initialize_library(const char* inUGensPluginPath);
void deinitialize_library();

// Family load functions, in the order initialize_library calls them. Each
// keeps the table pointer for its units and registers through its entries.
void IO_Load(InterfaceTable* inTable);
void Osc_Load(InterfaceTable* inTable);
void Delay_Load(InterfaceTable* inTable);
void BinaryOp_Load(InterfaceTable* inTable);
void Filter_Load(InterfaceTable* inTable);
void Gendyn_Load(InterfaceTable* inTable);
void LF_Load(InterfaceTable* inTable);
void Noise_Load(InterfaceTable* inTable);
void MulAdd_Load(InterfaceTable* inTable);
void Grain_Load(InterfaceTable* inTable);
void Pan_Load(InterfaceTable* inTable);
void Reverb_Load(InterfaceTable* inTable);
void Trigger_Load(InterfaceTable* inTable);
void UnaryOp_Load(InterfaceTable* inTable);
void DiskIO_Load(InterfaceTable* inTable);
void PhysicalModeling_Load(InterfaceTable* inTable);
void Test_Load(InterfaceTable* inTable);
void Demand_Load(InterfaceTable* inTable);
void DynNoise_Load(InterfaceTable* inTable);
void FFT_UGens_Load(InterfaceTable* inTable);
void Distortion_Load(InterfaceTable* inTable);
void Mda_Load(InterfaceTable* inTable);
void DemoUGens_Load(InterfaceTable* inTable);
void LinkUGen_Load(InterfaceTable* inTable);
void TVLimiterUGen_Load(InterfaceTable* inTable);

// Unload hooks called by deinitialize_library; both have no work.
void DiskIO_Unload();
void UIUGens_Unload();

// Builds the FFT layer's process-wide tables on the first call.
void InitializeFFTTables();
