// The bus and control family: units that move signals between a synth and
// the world's audio and control buses, its own local bus and the shared
// control array. The control units live in IoControl.cpp; this file
// holds the bus units and the family's load function.
// The bus units live in one file per group, beside what they share
// (IoBus.h).

#include "synth/server/QX_UnitDef.h"
#include "synth/units/io/IoBus.h"

InterfaceTable* gIOUGensTable = nullptr;

// Defined in IoControl.cpp: registers one of the control kinds by name.
void IOUGens_DefineControl(InterfaceTable* inTable, const char* inName);

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kIOInputs[] = {
    {"OffsetOut", 1}, {"LocalIn", 1}, {"XOut", 2}, {"LagControl", 1}, {"AudioControl", 0}, {"Control", 0},
    {"TrigControl", 0}, {"ReplaceOut", 1}, {"Out", 1}, {"LocalOut", 0}, {"In", 1}, {"LagIn", 2},
    {"InFeedback", 1}, {"InTrig", 1}, {"SharedOut", 1}, {"SharedIn", 1}
};

void IO_Load(InterfaceTable* inTable)
{
    io_bus::ft = inTable;
    io_bus::defineOffsetOutUnits(inTable);
    io_bus::defineLocalInUnits(inTable);
    io_bus::defineXOutUnits(inTable);
    IOUGens_DefineControl(inTable, "LagControl");
    IOUGens_DefineControl(inTable, "AudioControl");
    IOUGens_DefineControl(inTable, "Control");
    IOUGens_DefineControl(inTable, "TrigControl");
    io_bus::defineOutUnits(inTable);
    io_bus::defineLocalOutUnits(inTable);
    io_bus::defineInUnits(inTable);
    io_bus::defineSharedControlUnits(inTable);
    DeclareUnitInputs(kIOInputs);
}
