/*
 * Builds small graph definitions in memory, serialises them, reads them back through
 * GraphDefLib_Read and checks which wire and which buffer each unit output was given. Units are
 * handled in order: an output takes a buffer from a stack of free ones or, failing that, a new
 * one, and a buffer returns to the stack once its last reader is passed. The tests vary what
 * changes this: fan-out, kinds that cannot alias, and the rates of reader and output. The last two
 * check the limits at which reading throws.
 */
#include "GraphDefTestWorld.h"
#include "QXgfWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace wire_colouring_test {

using namespace defs_test;
using qxgf::K;
using qxgf::U;

namespace {

constexpr auto A = qxgf::kAudio;
constexpr auto C = qxgf::kControl;

// Reads one definition; buffer numbers are reported in blocks, not floats.
struct Coloured {
    TestWorld& world;
    GraphDef* def;

    // If the read throws, construction fails and the destructor does not run, so definitions that
    // should be refused go through ColouringError instead.
    Coloured(TestWorld& inWorld, const qxgf::Def& inDef) : world(inWorld)
    {
        const std::string blob = qxgf::file({inDef});
        def = GraphDefLib_Read(world.get(), blob.data(), blob.size(), nullptr);
    }
    ~Coloured() { FreeList(def); }

    const OutputSpec& out(int inUnit, int inOutput = 0) const { return def->mUnitSpecs[inUnit].mOutputSpec[inOutput]; }
    int64 buffer(int inUnit, int inOutput = 0) const
    {
        const int64 offset = out(inUnit, inOutput).mBufferIndex;
        // A negative offset means no buffer and is passed on unchanged, since integer division
        // would turn -1 / 64 into 0 and make it look like the first buffer. With a block of 64,
        // offset 128 gives buffer 2.
        return offset < 0 ? offset : offset / world->mBufLength;
    }
};

// Returns the exception text, or a marker that matches no expected message if the read succeeds;
// in that case the definition is freed at once.
std::string ColouringError(TestWorld& inWorld, const qxgf::Def& inDef)
{
    const std::string blob = qxgf::file({inDef});
    try {
        FreeList(GraphDefLib_Read(inWorld.get(), blob.data(), blob.size(), nullptr));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(WireColouring, WithoutUnitsTheWiresAreTheConstants)
{
    TestWorld w;
    qxgf::Def d("consts");
    d.constant(1.f);
    d.constant(2.f);
    Coloured c(w, d);
    EXPECT_EQ(c.def->mNumWireBufs, 0u);
    // Constants occupy the first wires and need no audio buffer.
    EXPECT_EQ(c.def->mNumWires, 2u);
}

TEST(WireColouring, AChainSharesOneBuffer)
{
    TestWorld w;
    qxgf::Def d("chain");
    d.constant(0.f);
    const int a = d.unit("Fake", A, {K(0)}, {A});
    const int b = d.unit("Fake", A, {U(a)}, {A});
    const int c2 = d.unit("Fake", A, {U(b)}, {A});
    d.unit("Fake", A, {U(c2)}, {});
    Coloured c(w, d);
    // Each unit releases its input before its output is allocated, so buffer 0 is handed down the
    // whole chain.
    EXPECT_EQ(c.def->mNumWireBufs, 1u);
    for (int u = 0; u < 3; ++u) {
        EXPECT_EQ(c.buffer(u), 0) << u;
        EXPECT_EQ(c.out(u).mWireIndex, 1 + u) << u; // numbered after the one constant
        EXPECT_EQ(c.out(u).mNumConsumers, 1u) << u;
    }
    EXPECT_EQ(c.def->mUnitSpecs[0].mInputSpec[0].mWireIndex, 0);
    EXPECT_EQ(c.def->mUnitSpecs[3].mInputSpec[0].mWireIndex, 3);
}

TEST(WireColouring, AKindThatCannotAliasGetsAFreshBuffer)
{
    TestWorld w;
    qxgf::Def d("noalias");
    const int a = d.unit("Fake", A, {}, {A});
    // The output is allocated while the input is still held, so it cannot land in the same buffer.
    // Only afterwards is the buffer of a freed.
    const int b = d.unit("NoAlias", A, {U(a)}, {A});
    const int c2 = d.unit("Fake", A, {U(b)}, {A});
    d.unit("Fake", A, {U(c2)}, {});
    Coloured c(w, d);
    EXPECT_EQ(c.def->mNumWireBufs, 2u);
    EXPECT_NE(c.buffer(b), c.buffer(a));
    EXPECT_EQ(c.buffer(c2), c.buffer(b)); // an aliasing reader takes over its input's buffer
}

TEST(WireColouring, ABufferStaysUntilItsLastReaderIsPassed)
{
    TestWorld w;
    qxgf::Def d("fanout");
    const int src = d.unit("Fake", A, {}, {A});
    d.unit("Fake", A, {U(src)}, {A});          // first reader; its own output is never read
    const int mid = d.unit("Fake", A, {}, {A}); // src is still held here
    const int last = d.unit("Fake", A, {U(src), U(mid)}, {A});
    Coloured c(w, d);
    EXPECT_EQ(c.out(src).mNumConsumers, 2u);
    EXPECT_NE(c.buffer(mid), c.buffer(src));
    EXPECT_NE(c.buffer(mid), c.buffer(1));
    // Inputs are released last to first, so the first input's buffer is on
    // top of the free stack when the output is allocated.
    EXPECT_EQ(c.buffer(last), c.buffer(src));
    // Traced: src takes buffer 0; the first reader leaves one read outstanding, so its output
    // takes 1; mid takes 2; the last unit frees 2, then 0, and reuses 0.
    EXPECT_EQ(c.def->mNumWireBufs, 3u);
}

TEST(WireColouring, TheFirstInputsBufferGoesToTheOutput)
{
    TestWorld w;
    qxgf::Def d("two");
    const int x = d.unit("Fake", A, {}, {A});
    const int y = d.unit("Fake", A, {}, {A});
    // Frees the buffer of y and then that of x, so the outputs pop x first and y second, and no
    // third buffer is needed.
    const int z = d.unit("Fake", A, {U(x), U(y)}, {A, A});
    Coloured c(w, d);
    EXPECT_EQ(c.buffer(z, 0), c.buffer(x));
    EXPECT_EQ(c.buffer(z, 1), c.buffer(y));
}

TEST(WireColouring, RatesOfReaderAndOutput)
{
    // The second argument is the block length, 32 here, which shows that offsets follow the world
    // and not a fixed 64.
    TestWorld w(64, 32);
    qxgf::Def d("rates");
    const int audio = d.unit("Fake", A, {}, {A});
    const int ctl = d.unit("Ctl", C, {U(audio)}, {C}); // releases the audio buffer
    const int again = d.unit("Fake", A, {U(ctl)}, {A});
    const int demandSrc = d.unit("Fake", A, {U(again)}, {A});
    // A demand-rate reader does not release its input, because it may be pulled at any point later
    // in the block. That is why the next audio unit needs a second buffer.
    d.unit("Fake", qxgf::kDemand, {U(demandSrc)}, {qxgf::kDemand}); // keeps it
    const int after = d.unit("Fake", A, {}, {A});
    Coloured c(w, d);

    // A control output gets a wire but no buffer. Its wire is 1 because the audio unit's output
    // took 0 and there are no constants.
    EXPECT_EQ(c.out(ctl).mBufferIndex, -1);
    EXPECT_EQ(c.out(ctl).mWireIndex, 1);
    EXPECT_EQ(c.buffer(again), c.buffer(audio));
    EXPECT_EQ(c.buffer(demandSrc), c.buffer(again));
    EXPECT_NE(c.buffer(after), c.buffer(demandSrc));
    // Offsets are in floats of the world's block.
    EXPECT_EQ(c.out(after).mBufferIndex, c.buffer(after) * 32);
    EXPECT_EQ(c.def->mNumWireBufs, 2u);
}

TEST(WireColouring, WireBufferLimit)
{
    // Values on both sides of the world's limit of 64: exactly 64 is accepted, with the last
    // buffer at 63 * 64 = 4032, and 65 throws.
    for (int needed : {63, 64, 65}) {
        TestWorld w(64);
        qxgf::Def d("wide");
        for (int i = 0; i < needed; ++i)
            d.unit("Fake", A, {}, {A}); // never read, so every output keeps its buffer
        if (needed <= 64) {
            Coloured c(w, d);
            EXPECT_EQ(c.def->mNumWireBufs, static_cast<uint32>(needed));
            EXPECT_EQ(c.out(needed - 1).mBufferIndex, int64(needed - 1) * 64);
        } else {
            EXPECT_EQ(ColouringError(w, d), "exceeded number of interconnect buffers.");
        }
    }
}

TEST(WireColouring, TooManyReadersOfOneOutputAreRefused)
{
    // 16-bit reference counts would wrap and free the buffer while read.
    TestWorld w;
    qxgf::Def d("many");
    const int src = d.unit("Fake", A, {}, {A});
    // 40000 exceeds 32767, the largest signed 16-bit count. All the reads come from one unit, so
    // readers are counted per input and not per unit.
    std::vector<qxgf::Input> inputs(40000, U(src));
    d.unit("Fake", A, std::move(inputs), {});
    EXPECT_EQ(ColouringError(w, d), "too many readers of one unit output");
}

} // namespace wire_colouring_test
