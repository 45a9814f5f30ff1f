#pragma once

// A unit family whose kinds are written in several files: each file hands
// over a table of rows, and the family's order list, one name per kind,
// decides what is registered and in which order. A row the list never
// names would be a kind that is silently never registered; the registration
// notes it, and every other way the list and the tables fail to meet one to
// one, to the library, whose test of every family fails on it.

#include "QX_Types.h"
#include "QX_Unit.h"

#include <cstddef>
#include <span>

struct InterfaceTable;

// One unit kind as its file lists it.
struct UnitRow {
    const char* name;
    size_t size;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;
    uint32 flags = 0; // kUnitDef_CantAliasInputsToOutputs
};

// Registers, name by name of the order list, the row that carries the name.
// What the list and the rows leave unmatched is registered as before (not at
// all, or the first of two) and noted as a fault of the family being loaded.
void DefineUnitRowsInOrder(InterfaceTable* inTable, std::span<const char* const> inOrder,
                           std::span<const std::span<const UnitRow>> inTables);
