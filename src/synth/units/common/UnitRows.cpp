// Registration of a family's rows in the order of its list, and the check
// that the list reaches every row exactly once.

#include "synth/units/common/UnitRows.h"

#include "QX_InterfaceTable.h"
#include "synth/server/QX_Library.h"

#include <cstring>

namespace unit_rows_file {
namespace {

bool sameName(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Rows, across all tables, that carry the name; the first of them in *outFirst.
int rowsCarrying(std::span<const std::span<const UnitRow>> inTables, const char* inName, const UnitRow** outFirst)
{
    int carriers = 0;
    for (const auto& table : inTables)
        for (const UnitRow& row : table)
            if (sameName(row.name, inName) && carriers++ == 0)
                *outFirst = &row;
    return carriers;
}

bool listedBefore(std::span<const char* const> inOrder, size_t inIndex)
{
    for (size_t i = 0; i < inIndex; ++i)
        if (sameName(inOrder[i], inOrder[inIndex]))
            return true;
    return false;
}

bool listed(std::span<const char* const> inOrder, const char* inName)
{
    for (const char* name : inOrder)
        if (sameName(name, inName))
            return true;
    return false;
}

} // namespace
} // namespace unit_rows_file

void DefineUnitRowsInOrder(InterfaceTable* inTable, std::span<const char* const> inOrder,
                           std::span<const std::span<const UnitRow>> inTables)
{
    using namespace unit_rows_file;
    for (size_t i = 0; i < inOrder.size(); ++i) {
        const char* name = inOrder[i];
        if (listedBefore(inOrder, i)) {
            NoteUnitOrderFault(kUnitOrder_NameTwice, name);
            continue;
        }
        const UnitRow* row = nullptr;
        const int carriers = rowsCarrying(inTables, name, &row);
        if (carriers == 0) {
            NoteUnitOrderFault(kUnitOrder_NameWithoutRow, name);
            continue;
        }
        // The registry keeps the first record of a name: a second row would
        // never be registered.
        if (carriers > 1)
            NoteUnitOrderFault(kUnitOrder_NameTwice, name);
        inTable->fDefineUnit(row->name, row->size, row->ctor, row->dtor, row->flags);
    }
    for (const auto& table : inTables)
        for (const UnitRow& row : table)
            if (!listed(inOrder, row.name))
                NoteUnitOrderFault(kUnitOrder_RowUnreached, row.name);
}
