/*
 * Walks one allocator through a fixed sequence of alloc and release calls, checking the index each
 * alloc returns, the buffer total and the exceptions for releases that have no hold to give up.
 */
#include "synth/server/QX_GraphDef.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace buf_color_allocator_test {

namespace {

TEST(BufColorAllocator, ReusesTheLastFreedBufferAndRefusesAnUnheldRelease)
{
    BufColorAllocator a;
    EXPECT_EQ(a.alloc(1), 0u);
    EXPECT_EQ(a.alloc(2), 1u);
    EXPECT_EQ(a.alloc(1), 2u);

    a.release(0); // buffer 0 free
    // alloc(2) gave buffer 1 two holds, so one is left and index 1 stays out of reuse.
    a.release(1); // buffer 1 still held once
    a.release(2); // buffer 2 free, freed last
    EXPECT_EQ(a.alloc(1), 2u) << "last freed first";
    EXPECT_EQ(a.alloc(1), 0u);
    EXPECT_EQ(a.alloc(0), 3u) << "nothing free: a new buffer";
    EXPECT_EQ(a.numBufs(), 4u);

    a.release(1);
    try {
        a.release(1);
        ADD_FAILURE() << "a buffer nobody holds was released";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "buffer coloring error.");
    }
    EXPECT_THROW(a.release(3), std::runtime_error) << "a buffer allocated with no consumers is never released";
    EXPECT_THROW(a.release(99), std::runtime_error);
}

} // namespace

} // namespace buf_color_allocator_test
