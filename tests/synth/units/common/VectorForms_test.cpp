// The one chooser of vector forms: a widest-first table takes the first row
// that runs and fits, a plainest-first table runs the rows before the first
// one the processor lacks, whatever rows come after it.

#include "synth/units/common/VectorForms.h"

#include <gtest/gtest.h>

#include <vector>

namespace vector_forms_test {

namespace {

using vector_forms::CpuFlag;

struct Row {
    int id;
    CpuFlag cpu;
    bool fits;
};

int firstId(const std::vector<Row>& inRows)
{
    const Row* row = vector_forms::firstRunnable<Row>(inRows, [](const Row& inRow) { return inRow.fits; });
    return row ? row->id : -1;
}

} // namespace

TEST(VectorForms, FirstRunnableTakesTheFirstRowThatRunsAndFits)
{
    const bool avx2 = vector_forms::cpuHas(CpuFlag::avx2);
    const bool avx512 = vector_forms::cpuHas(CpuFlag::avx512);
    const struct {
        const char* what;
        std::vector<Row> rows;
        int expected;
    } cases[] = {
        {"widest that fits", {{1, CpuFlag::avx512, true}, {2, CpuFlag::avx2, true}, {3, CpuFlag::none, true}},
         avx512 ? 1 : avx2 ? 2 : 3},
        {"a row that does not fit is passed over", {{1, CpuFlag::none, false}, {2, CpuFlag::none, true}}, 2},
        {"nothing fits", {{1, CpuFlag::none, false}}, -1},
        {"empty table", {}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstId(c.rows), c.expected) << c.what;
}

TEST(VectorForms, RunnablePrefixStopsAtTheFirstRowTheProcessorLacks)
{
    EXPECT_TRUE(vector_forms::cpuHas(CpuFlag::none));
    // An AVX-512 processor has AVX2 as well: the sixteen-lane forms use both.
    if (vector_forms::cpuHas(CpuFlag::avx512)) {
        EXPECT_TRUE(vector_forms::cpuHas(CpuFlag::avx2));
    }

    const bool avx512 = vector_forms::cpuHas(CpuFlag::avx512);
    const std::vector<Row> rows = {{1, CpuFlag::none, true}, {2, CpuFlag::avx512, true}, {3, CpuFlag::none, true}};
    EXPECT_EQ(vector_forms::runnablePrefix<Row>(rows), avx512 ? 3 : 1);
    EXPECT_EQ(vector_forms::runnablePrefix<Row>(std::vector<Row>{}), 0);
}

} // namespace vector_forms_test
