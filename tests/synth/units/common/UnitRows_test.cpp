// Registration of a family's rows from several tables: the order list, not
// the tables, decides the order, each row is registered as written, and a
// name is registered once however many rows carry it.

#include "synth/units/common/UnitRows.h"

#include "QX_InterfaceTable.h"

#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace unit_rows_test {

namespace {

struct DefinedRow {
    std::string name;
    size_t size;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;
    uint32 flags;
    bool operator==(const DefinedRow&) const = default;
    friend void PrintTo(const DefinedRow& r, std::ostream* os)
    {
        *os << r.name << " (size " << r.size << ", flags " << r.flags << (r.dtor ? ", destructor)" : ")");
    }
};
std::vector<DefinedRow> gUnitRowsDefined;

bool recordUnitRow(const char* inName, size_t inSize, UnitCtorFunc inCtor, UnitDtorFunc inDtor, uint32 inFlags)
{
    gUnitRowsDefined.push_back({inName, inSize, inCtor, inDtor, inFlags});
    return true;
}

void unitRowsCtorA(Unit*) {}
void unitRowsCtorB(Unit*) {}
void unitRowsDtor(Unit*) {}

TEST(UnitRows, RegistersInTheListsOrderEachRowAsWrittenAndANameOnce)
{
    InterfaceTable table{};
    table.fDefineUnit = &recordUnitRow;
    const UnitRow first[] = {{"RowsA", 16, &unitRowsCtorA, nullptr, 0},
                             {"RowsB", 24, &unitRowsCtorB, &unitRowsDtor, kUnitDef_CantAliasInputsToOutputs},
                             {"RowsLeftOut", 8, &unitRowsCtorA, nullptr, 0}};
    // RowsA again in a second file: the registry would keep the first record.
    const UnitRow second[] = {{"RowsC", 32, &unitRowsCtorB, nullptr, 0}, {"RowsA", 40, &unitRowsCtorB, nullptr, 0}};
    const std::span<const UnitRow> tables[] = {first, second};
    const char* const order[] = {"RowsC", "RowsB", "RowsNoRow", "RowsA", "RowsC"};
    // Outside a library load the faults are noted nowhere.
    gUnitRowsDefined.clear();
    DefineUnitRowsInOrder(&table, order, tables);
    const std::vector<DefinedRow> expected = {
        {"RowsC", 32, &unitRowsCtorB, nullptr, 0},
        {"RowsB", 24, &unitRowsCtorB, &unitRowsDtor, kUnitDef_CantAliasInputsToOutputs},
        {"RowsA", 16, &unitRowsCtorA, nullptr, 0},
    };
    EXPECT_EQ(gUnitRowsDefined, expected);
}

} // namespace

} // namespace unit_rows_test
