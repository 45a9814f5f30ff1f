/*
 * Tests GraphDefLib_Read, which turns a binary blob of graph definitions into a linked list of
 * GraphDef. Definitions are described with qxgf::Def, written to bytes by qxgf::file for a chosen
 * format version, and read back inside a TestWorld. Successful reads are checked field by field
 * and released with FreeList. Failing reads go through ReadError, which turns the thrown exception
 * into text for comparison. Two suites are parameterized, one over format versions and one over a
 * table of bad blobs, while the other tests cover list order, truncation, name lengths, parameters
 * and variants.
 */
#include "GraphDefTestWorld.h"
#include "QXgfWriter.h"

#include "QX_Graph.h"
#include "QX_Wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace graph_def_reader_test {

using namespace defs_test;
using qxgf::K;
using qxgf::U;
using ::testing::HasSubstr;

namespace {

// A definition that touches every field: constants, controls, two
// parameters, units of several rates with constant and unit inputs, and a variant.
qxgf::Def RichDef(const std::string& inName = "rich")
{
    // The expected numbers in ReadsEveryFieldOfADefinition are worked out from this definition, so
    // a change here needs matching changes there. EveryTruncationOfAValidBlobFailsCleanly uses it
    // only as a blob that has all kinds of content.
    qxgf::Def d(inName);
    d.constant(0.5f);
    d.constant(2.f);
    d.control(440.f, "freq");
    d.control(0.1f, "amp");
    d.control(0.2f); // "amp" covers controls 1 and 2
    const int ctl = d.unit("Ctl", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl, qxgf::kControl});
    // U names an output of an earlier unit and K an index into the constants. The trailing 7 is
    // the special index that the version test reads back.
    const int osc = d.unit("Fake", qxgf::kAudio, {U(ctl, 0), K(0)}, {qxgf::kAudio}, 7);
    const int mul = d.unit("Fake", qxgf::kAudio, {U(osc), U(ctl, 1)}, {qxgf::kAudio});
    // A unit without outputs adds no wire, and at scalar rate it stays out of the calc count.
    d.unit("Fake", qxgf::kScalar, {U(mul), K(1)}, {});
    d.variant("loud", {220.f, 0.9f, 0.8f});
    return d;
}

// Puts the definitions from the blob in front of inList and returns the new head, which the caller
// releases. The size is passed along with the data because blobs contain zero bytes.
GraphDef* Read(TestWorld& w, const std::string& inBlob, GraphDef* inList = nullptr)
{
    return GraphDefLib_Read(w.get(), inBlob.data(), inBlob.size(), inList);
}

// Returns the message of the exception that the read throws. A read that succeeds frees its list
// and gives "<no error>", so a blob that is wrongly accepted shows up as a text mismatch.
// Exceptions not derived from std::exception pass through and fail the test.
std::string ReadError(TestWorld& w, const std::string& inBlob)
{
    try {
        GraphDef* list = Read(w, inBlob);
        FreeList(list);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

// The parameter is the format version handed to the writer.
class GraphDefReaderVersions : public ::testing::TestWithParam<int> {};

TEST_P(GraphDefReaderVersions, ReadsEveryFieldOfADefinition)
{
    const int version = GetParam();
    TestWorld w;
    GraphDef* def = Read(w, qxgf::file({RichDef()}, version));
    // ASSERT leaves the test at once, which keeps the lines below from following a null pointer.
    // The count checks further down guard the array accesses after them in the same way.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mNext, nullptr);
    EXPECT_EQ(DefName(def), "rich");
    EXPECT_EQ(def->mNodeDef.mHash, Hash(def->mNodeDef.mName));
    EXPECT_EQ(def->mRefCount, 1);
    // A definition read from the file is its own original; a variant points to its parent instead.
    EXPECT_EQ(def->mOriginal, def);

    ASSERT_EQ(def->mNumConstants, 2u);
    EXPECT_EQ(def->mConstants[1], 2.f);
    ASSERT_EQ(def->mNumControls, 3u);
    EXPECT_EQ(def->mInitialControlValues[0], 440.f);
    EXPECT_EQ(def->mInitialControlValues[2], 0.2f);

    ASSERT_EQ(def->mNumUnitSpecs, 4u);
    // Constants take wires first, then unit outputs in unit order: 2 constants, 3 outputs of Ctl,
    // 1 of osc and 1 of mul make 7.
    EXPECT_EQ(def->mNumWires, 2u + 3 + 1 + 1);
    EXPECT_EQ(def->mNumCalcUnits, 3u); // the scalar unit does not run per block
    const UnitSpec& osc = def->mUnitSpecs[1];
    EXPECT_EQ(osc.mCalcRate, calc_FullRate);
    EXPECT_EQ(osc.mSpecialIndex, 7);
    EXPECT_EQ(osc.mRateInfo, &w->mFullRate);
    EXPECT_EQ(def->mUnitSpecs[0].mRateInfo, &w->mBufRate);
    // The scalar unit has no rate record of its own here: it shares the control-rate one with Ctl.
    EXPECT_EQ(def->mUnitSpecs[3].mRateInfo, &w->mBufRate);
    ASSERT_EQ(osc.mNumInputs, 2u);
    EXPECT_EQ(osc.mInputSpec[0].mFromUnitIndex, 0);
    EXPECT_EQ(osc.mInputSpec[1].mFromUnitIndex, -1);
    EXPECT_EQ(osc.mInputSpec[1].mWireIndex, 0); // constant 0 is wire 0
    EXPECT_EQ(osc.mInputSpec[0].mWireIndex, 2); // first output after the constants

    // One synth block: the record, each unit with its wire and buffer
    // pointers, and the per-wire, per-unit and per-control arrays.
    size_t expected = sizeof(Graph);
    for (uint32 u = 0; u < def->mNumUnitSpecs; ++u) {
        const UnitSpec& s = def->mUnitSpecs[u];
        // Each input and each output costs two pointers, one to a wire and one to a buffer. The
        // osc unit has 2 inputs and 1 output, so 6 pointers, or 48 bytes where a pointer takes 8.
        const size_t unitSize = kFakeUnitSize + (s.mNumInputs + s.mNumOutputs) * 2 * sizeof(void*);
        // Rounds up to a multiple of 4: a size of 101 would become 104, while 104 stays as it is.
        EXPECT_EQ(s.mAllocSize, (unitSize + 3) & ~size_t(3));
        expected += s.mAllocSize;
    }
    // The two pointer arrays hold all 4 units and the 3 that run per block. The factor 3 on the
    // next line is the number of controls, each with a value, a pointer and two integers. The
    // comparison is exact, so any change to the layout of the synth block must be repeated in this
    // sum.
    expected += def->mNumWires * sizeof(Wire) + 4 * sizeof(Unit*) + 3 * sizeof(Unit*)
        + 3 * (sizeof(float) + sizeof(float*) + sizeof(int) + sizeof(int32));
    EXPECT_EQ(def->mNodeDef.mAllocSize, expected);

    ASSERT_EQ(def->mNumParamSpecs, 2u);
    EXPECT_EQ(def->mParamSpecs[0].mNumChannels, 1);
    // A parameter reaches up to the index of the next one, or to the end of the controls: "freq"
    // gets 1 - 0 = 1 channel and "amp" gets 3 - 1 = 2.
    EXPECT_EQ(def->mParamSpecs[1].mNumChannels, 2);

    // RichDef always has a variant, but one is expected back only from version 1 on.
    if (version <= 0) {
        EXPECT_EQ(def->mNumVariants, 0u);
    } else {
        ASSERT_EQ(def->mNumVariants, 1u);
        EXPECT_EQ(DefName(def->mVariants), "loud");
    }
    // Versions before 3 get the defaults; the writer writes the same values for version 3.
    EXPECT_EQ(def->mBlockSize, 0);
    EXPECT_EQ(def->mResampleFactor, 1.f);
    EXPECT_EQ(def->mResampleIndex, 0u);
    FreeList(def);
}

INSTANTIATE_TEST_SUITE_P(AllVersions, GraphDefReaderVersions, ::testing::Values(-1, 0, 1, 2, 3));

TEST(GraphDefReader, DefinitionsComeBackNewestFirstInFrontOfTheList)
{
    TestWorld w;
    GraphDef* earlier = Read(w, qxgf::file({qxgf::Def("old")}));
    // The blob is read in file order and each definition goes to the front, so a, b, c in front of
    // earlier becomes c, b, a, earlier.
    GraphDef* list = Read(w, qxgf::file({qxgf::Def("a"), qxgf::Def("b"), qxgf::Def("c")}, 1), earlier);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(DefName(list), "c");
    EXPECT_EQ(DefName(list->mNext), "b");
    EXPECT_EQ(DefName(list->mNext->mNext), "a");
    EXPECT_EQ(list->mNext->mNext->mNext, earlier);
    // The list now ends in earlier, which is therefore not freed separately.
    FreeList(list);

    // A count of zero leaves the list as it was.
    GraphDef* sentinel = Read(w, qxgf::file({qxgf::Def("x")}));
    EXPECT_EQ(Read(w, qxgf::file({}, 2), sentinel), sentinel);
    EXPECT_EQ(Read(w, qxgf::file({}, 3), sentinel), sentinel);
    FreeList(sentinel);
}

// A file may give an audio-rate unit's output another rate; the unit still
// writes a block there, so the output gets a block buffer of its own rather
// than overlapping the first one.
TEST(GraphDefReader, AnAudioRateUnitsOutputsAreAudioRateWhateverTheFileSays)
{
    TestWorld w;
    qxgf::Def d("mixed");
    d.constant(0.f);
    const int a = d.unit("Fake", qxgf::kAudio, {K(0)}, {qxgf::kAudio});
    // The first output is declared at control rate although the unit runs at audio rate; that is
    // the mismatch under test.
    d.unit("Fake", qxgf::kAudio, {U(a)}, {qxgf::kControl, qxgf::kAudio});
    GraphDef* def = Read(w, qxgf::file({d}));
    ASSERT_NE(def, nullptr);
    const UnitSpec& second = def->mUnitSpecs[1];
    for (uint32 o = 0; o < second.mNumOutputs; ++o) {
        EXPECT_EQ(second.mOutputSpec[o].mCalcRate, calc_FullRate) << "output " << o;
        // Needed beside the remainder check below, because a negative multiple of the block length
        // also has remainder 0.
        EXPECT_GE(second.mOutputSpec[o].mBufferIndex, 0) << "output " << o;
        // Buffer indices count samples, so a buffer of its own starts at a whole multiple of the
        // block length. With a length of 64 that would be 0, 64, 128 and so on.
        EXPECT_EQ(second.mOutputSpec[o].mBufferIndex % w.world.mBufLength, 0) << "output " << o;
    }
    FreeList(def);
}

// One row of the error table: a blob that must be refused and the message it must give.
struct ErrorCase {
    const char* label;
    std::string blob;
    std::string text; // exact text, or with a trailing '*' a prefix
};

// GoogleTest uses this to print the parameter, so a failing row shows its label instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.label; }

class GraphDefReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(GraphDefReaderErrors, RefusesWithItsText)
{
    TestWorld w;
    const ErrorCase& c = GetParam();
    const std::string got = ReadError(w, c.blob);
    // The empty check has to come first, since back() on an empty string is undefined.
    if (!c.text.empty() && c.text.back() == '*')
        EXPECT_THAT(got, ::testing::StartsWith(c.text.substr(0, c.text.size() - 1)));
    else
        EXPECT_EQ(got, c.text);
}

namespace {

std::string Long(size_t n) { return std::string(n, 'n'); }

// Builds a definition "d" with a single unit and constants whose values equal their indices. By
// default only constant 0 exists, so K(0) is valid and K(1) is the first index out of range.
qxgf::Def OneUnit(qxgf::Unit inUnit, int inConstants = 1)
{
    qxgf::Def d("d");
    for (int i = 0; i < inConstants; ++i)
        d.constant(float(i));
    d.units.push_back(std::move(inUnit));
    return d;
}

std::vector<ErrorCase> ErrorCases()
{
    std::vector<ErrorCase> cases;
    cases.push_back({"empty", "", "too little data"});
    cases.push_back({"three bytes", "QXg", "too little data"});
    // Ten bytes are a full header of magic, 4-byte version and 2-byte count, so the blob is long
    // enough and only the magic can be at fault.
    cases.push_back({"bad magic", "QXgX" + std::string(6, '\0'), "not a synthdef"});
    // The explicit length keeps the zero bytes; without it the string would end after "QXgf". Two
    // of the four version bytes are present.
    cases.push_back({"no version", std::string("QXgf\0\0", 6), "too little data"});
    // Only one byte of the two-byte definition count follows the version.
    cases.push_back({"no count", qxgf::Bytes().raw("QXgf").i32(2).i8(0).out, "too little data"});
    cases.push_back({"version 4", qxgf::file({qxgf::Def("d")}, 4), "version 4 not supported"});
    cases.push_back({"version 1000", qxgf::file({}, 1000), "version 1000 not supported"});
    // The last argument overrides the count: the header announces two definitions but only one
    // follows.
    cases.push_back({"count beyond data", qxgf::file({qxgf::Def("d")}, 2, 2), "too little data"});
    cases.push_back({"v3 count beyond data", qxgf::file({qxgf::Def("d")}, 3, 2), "too little data"});

    // Version 3 stores a size with each definition. The cases below separate a size that cannot
    // fit the blob, which is "wrong synthdef size", from one that fits but is too small for the
    // fields, which is "too little data".
    qxgf::Def big("d");
    big.sizeOverride = 1000;
    cases.push_back({"v3 size beyond data", qxgf::file({big}, 3), "wrong synthdef size"});
    qxgf::Def negative("d");
    negative.sizeOverride = -8;
    cases.push_back({"v3 negative size", qxgf::file({negative}, 3), "wrong synthdef size"});
    qxgf::Def small("d");
    small.constant(1.f);
    small.sizeOverride = 12; // ends inside the constants
    cases.push_back({"v3 size smaller than fields", qxgf::file({small}, 3), "too little data"});
    qxgf::Def tiny("d");
    tiny.sizeOverride = 2;
    cases.push_back({"v3 size below its own field", qxgf::file({tiny}, 3), "too little data"});

    // The limit is 31 characters, so 32 is the shortest name refused. The message quotes the whole
    // name, even at 40 characters.
    cases.push_back({"32-byte unit name", qxgf::file({OneUnit({Long(32), qxgf::kAudio, {}, {}})}),
                     "name too long (> 31 chars): " + Long(32)});
    qxgf::Def longParam("d");
    longParam.control(0.f, Long(40));
    cases.push_back({"40-byte parameter name", qxgf::file({longParam}),
                     "name too long (> 31 chars): " + Long(40)});
    qxgf::Def longVariant("d");
    longVariant.variant(Long(32), {});
    cases.push_back({"32-byte variant name", qxgf::file({longVariant}, 1),
                     "name too long (> 31 chars): " + Long(32)});
    // A long name cut off by the end of the data quotes only what is there.
    std::string cut = qxgf::file({OneUnit({Long(32), qxgf::kAudio, {}, {}})});
    // Dropping 30 bytes removes the 13 that follow the name and 17 of its 32 letters, which leaves
    // the 15 quoted below.
    cut.resize(cut.size() - 30);
    cases.push_back({"long name past the end", cut, "name too long (> 31 chars): " + Long(15)});

    cases.push_back({"unknown unit kind", qxgf::file({OneUnit({"Nope", qxgf::kAudio, {}, {qxgf::kAudio}})}),
                     "UGen 'Nope' not installed."});
    // Put together by hand, because the writer takes its counts from the lists in the definition
    // and a list cannot have a negative length.
    cases.push_back({"negative constant count", qxgf::Bytes().raw("QXgf").i32(2).i16(1).str("d").i32(-1).out,
                     "negative constant count"});

    // Indices synth creation would follow.
    cases.push_back({"input from a later unit", qxgf::file({OneUnit({"Fake", qxgf::kAudio, {U(1)}, {qxgf::kAudio}})}),
                     "unit 0 ('Fake') input 0: source unit 1 is not an earlier unit"});
    cases.push_back({"input from itself", qxgf::file({OneUnit({"Fake", qxgf::kAudio, {U(0)}, {qxgf::kAudio}})}),
                     "unit 0 ('Fake') input 0: source unit 0 is not an earlier unit"});
    // A source unit of -1 marks a constant, so -2 is the nearest negative value that must be
    // refused as a unit.
    cases.push_back({"source unit -2", qxgf::file({OneUnit({"Fake", qxgf::kAudio, {U(-2)}, {}})}),
                     "unit 0 ('Fake') input 0: source unit -2 is not an earlier unit"});
    cases.push_back({"constant out of range", qxgf::file({OneUnit({"Fake", qxgf::kAudio, {K(0), K(1)}, {}})}),
                     "unit 0 ('Fake') input 1: constant 1 out of range"});
    cases.push_back({"negative constant", qxgf::file({OneUnit({"Fake", qxgf::kAudio, {K(-1)}, {}})}),
                     "unit 0 ('Fake') input 0: constant -1 out of range"});
    // Two units are needed here: the source must be a valid earlier unit so that only its output
    // index is wrong. Unit 0 has one output, index 0.
    qxgf::Def badOutput("d");
    badOutput.unit("Fake", qxgf::kAudio, {}, {qxgf::kAudio});
    badOutput.unit("Fake", qxgf::kAudio, {U(0, 1)}, {});
    cases.push_back({"output out of range", qxgf::file({badOutput}),
                     "unit 1 ('Fake') input 0: output 1 of unit 0 out of range"});
    cases.push_back({"calc rate 4", qxgf::file({OneUnit({"Fake", 4, {}, {}})}),
                     "unit 0 ('Fake'): calc rate 4 out of range"});
    cases.push_back({"calc rate -1", qxgf::file({OneUnit({"Fake", -1, {}, {}})}),
                     "unit 0 ('Fake'): calc rate -1 out of range"});
    // What a kind declares it reads and writes.
    cases.push_back({"fewer outputs than written", qxgf::file({OneUnit({"Writes2", qxgf::kAudio, {}, {qxgf::kAudio}})}),
                     "d: unit 0 Writes2 needs 2 outputs, has 1"});
    // The first input of Counted holds a number n, and the kind then needs 1 + 2n inputs.
    // Constants equal their indices in OneUnit, so K(1) asks for 3 and K(2) in the next case for
    // 5. Each case supplies one too few.
    cases.push_back({"a count of one without its inputs",
                     qxgf::file({OneUnit({"Counted", qxgf::kAudio, {K(1), K(0)}, {}}, 3)}),
                     "d: unit 0 Counted needs 3 inputs, has 2"});
    cases.push_back({"a count of two without its inputs",
                     qxgf::file({OneUnit({"Counted", qxgf::kAudio, {K(2), K(0), K(0), K(0)}, {}}, 3)}),
                     "d: unit 0 Counted needs 5 inputs, has 4"});
    qxgf::Def badParam("d");
    badParam.control(0.f);
    // The only control has index 0, so 1 is the first index past the end.
    badParam.param("p", 1);
    cases.push_back({"parameter past the controls", qxgf::file({badParam}), "parameter 'p': control index 1 out of range"});
    qxgf::Def badBlock("d");
    // A negative block size or resample factor means that the value comes from the control at the
    // given index. This definition has no controls, so even index 0 is out of range. With a
    // positive value the index is not held against the controls: the "padded" definition further
    // down has none and still reads.
    badBlock.block(-1, 0);
    cases.push_back({"block size from a missing control", qxgf::file({badBlock}, 3),
                     "block size control index 0 out of range"});
    qxgf::Def badResample("d");
    badResample.control(1.f);
    badResample.resample(-1.f, 1);
    cases.push_back({"resample from a missing control", qxgf::file({badResample}, 3),
                     "resample control index 1 out of range"});

    // A bad second definition fails the whole blob.
    cases.push_back({"second definition bad", qxgf::file({qxgf::Def("ok"), OneUnit({"Nope", 2, {}, {}})}),
                     "UGen 'Nope' not installed."});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Table, GraphDefReaderErrors, ::testing::ValuesIn(ErrorCases()));

// Tries every proper prefix of a two-definition blob, from no bytes to all but the last, so that
// each field is cut at each of its bytes.
TEST(GraphDefReader, EveryTruncationOfAValidBlobFailsCleanly)
{
    TestWorld w;
    for (int version : {0, 1, 2, 3}) {
        const std::string blob = qxgf::file({RichDef("one"), RichDef("two")}, version);
        for (size_t n = 0; n < blob.size(); ++n) {
            const std::string got = ReadError(w, blob.substr(0, n));
            // In version 3 the size field of a cut definition points past the end.
            if (version == 3 && got == "wrong synthdef size")
                continue;
            EXPECT_EQ(got, "too little data") << "version " << version << ", " << n << " of " << blob.size();
        }
        // The uncut blob must still read in the same world after all the failures; a throw here
        // fails the test.
        FreeList(Read(w, blob));
    }
}

TEST(GraphDefReader, MissingUnitKindIsLoggedAndRemembered)
{
    TestWorld w;
    LogCapture log;
    // This is a global that other tests also write, so it is cleared to make sure that the text
    // found below comes from this read.
    g_lastGraphDefError.clear();
    EXPECT_EQ(ReadError(w, qxgf::file({OneUnit({"Absent", 2, {}, {}})})), "UGen 'Absent' not installed.");
    EXPECT_EQ(g_lastGraphDefError, "UGen 'Absent' not installed.");
    EXPECT_TRUE(log.contains("ERROR: UGen 'Absent' not installed"));
}

TEST(GraphDefReader, NameLengthLimits)
{
    TestWorld w;
    // Definition names may have 255 characters, while parameter, variant and unit kind names stop
    // at 31.
    qxgf::Def d(std::string(255, 'd'));
    d.unit("Fake", qxgf::kAudio, {}, {qxgf::kAudio});
    d.control(0.f, std::string(31, 'p'));
    d.variant(std::string(31, 'v'), {1.f});
    GraphDef* def = Read(w, qxgf::file({d}, 2));
    EXPECT_EQ(DefName(def), std::string(255, 'd'));
    // Names are stored as zero-padded int32 words. Reading them as a C string works because 31
    // letters still leave room for the closing zero in 32 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(def->mParamSpecs[0].mName)), std::string(31, 'p'));
    EXPECT_EQ(DefName(def->mVariants), std::string(31, 'v'));
    FreeList(def);

    // A 31-byte unit kind name is looked up, not refused.
    EXPECT_EQ(ReadError(w, qxgf::file({OneUnit({std::string(31, 'u'), 2, {}, {}})})),
              "UGen '" + std::string(31, 'u') + "' not installed.");
}

TEST(GraphDefReader, Version3SizeLeavesSkippedBytesAndReadsTheNext)
{
    TestWorld w;
    qxgf::Def padded("padded");
    // Adds 13 bytes after the known fields. The reader has to go by the stored size to find
    // "next"; continuing where the fields end would land in the padding.
    padded.padding = 13;
    padded.block(32).resample(2.f, 0);
    GraphDef* list = Read(w, qxgf::file({padded, qxgf::Def("next")}, 3));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(DefName(list), "next");
    ASSERT_NE(list->mNext, nullptr);
    EXPECT_EQ(DefName(list->mNext), "padded");
    EXPECT_EQ(list->mNext->mBlockSize, 32);
    EXPECT_EQ(list->mNext->mResampleFactor, 2.f);
    FreeList(list);

    // Bytes after the last counted definition are not read.
    std::string trailing = qxgf::file({qxgf::Def("only")}, 3) + "junk";
    list = Read(w, trailing);
    EXPECT_EQ(DefName(list), "only");
    EXPECT_EQ(list->mNext, nullptr);
    FreeList(list);
}

TEST(GraphDefReader, ParameterChannelCountsInEitherFileOrder)
{
    TestWorld w;
    for (bool reversed : {false, true}) {
        qxgf::Def d("p");
        // Set directly rather than through control(), so that the parameters come only from the
        // param calls and their order can be swapped.
        d.controls = {0.f, 0.f, 0.f};
        if (reversed)
            d.param("b", 1).param("a", 0);
        else
            d.param("a", 0).param("b", 1);
        GraphDef* def = Read(w, qxgf::file({d}));
        int32 a[kQXNameLen], b[kQXNameLen];
        NameWords("a", a, kQXNameLen);
        NameWords("b", b, kQXNameLen);
        // Looked up by name because the position in mParamSpecs changes with the file order.
        // Channel counts must follow the control indices instead: with three controls, a at 0 has
        // 1 channel and b at 1 has 2 in both orders.
        ParamSpec* pa = def->mParamSpecTable->Get(a);
        ParamSpec* pb = def->mParamSpecTable->Get(b);
        ASSERT_NE(pa, nullptr);
        ASSERT_NE(pb, nullptr);
        EXPECT_EQ(pa->mNumChannels, 1) << reversed;
        EXPECT_EQ(pb->mNumChannels, 2) << reversed;
        FreeList(def);
    }
}

TEST(GraphDefReader, DuplicateParameterNameFindsTheFirst)
{
    TestWorld w;
    qxgf::Def d("dup");
    d.controls = {0.f, 0.f};
    // The first entry in the file has the higher control index, so the lookup below can tell
    // "first in the file" from "lowest index".
    d.param("x", 1).param("x", 0);
    GraphDef* def = Read(w, qxgf::file({d}));
    ASSERT_EQ(def->mNumParamSpecs, 2u);
    int32 x[kQXNameLen];
    NameWords("x", x, kQXNameLen);
    EXPECT_EQ(def->mParamSpecTable->Get(x), &def->mParamSpecs[0]);
    EXPECT_EQ(def->mParamSpecTable->Get(x)->mIndex, 1);
    // The second entry starts at control 0 and ends where the first begins, at control 1.
    EXPECT_EQ(def->mParamSpecs[1].mNumChannels, 1);
    FreeList(def);

    // Without parameters there is still a table to look names up in.
    def = Read(w, qxgf::file({qxgf::Def("none")}));
    ASSERT_NE(def->mParamSpecTable, nullptr);
    EXPECT_EQ(def->mParamSpecTable->Get(x), nullptr);
    EXPECT_EQ(def->mParamSpecs, nullptr);
    FreeList(def);
}

TEST(GraphDefReader, VariantIsACopyWithItsOwnNameAndValues)
{
    TestWorld w;
    qxgf::Def d("parent");
    d.constant(3.f);
    d.controls = {1.f, 2.f};
    d.unit("Fake", qxgf::kAudio, {K(0)}, {qxgf::kAudio});
    d.variant("soft", {0.25f, 0.5f}).variant("hard", {4.f, 8.f});
    d.block(64, 0).resample(2.f, 1);
    GraphDef* def = Read(w, qxgf::file({d}, 3));
    EXPECT_EQ(def->mBlockSize, 64);
    EXPECT_EQ(def->mResampleFactor, 2.f);
    EXPECT_EQ(def->mResampleIndex, 1u);
    ASSERT_EQ(def->mNumVariants, 2u);
    // Variants share the parent's constants and unit specs but own their control values. Block
    // size, resampling and nested variants are not taken over: the parent has a factor of 2 and
    // index 1, the variants 0 for both. Their reference count is 0, as they live and die with the
    // parent.
    for (uint32 i = 0; i < 2; ++i) {
        // The variants form one array held by the parent, so they are reached by index and not
        // through mNext.
        GraphDef* v = def->mVariants + i;
        EXPECT_EQ(v->mOriginal, def);
        EXPECT_EQ(v->mRefCount, 0);
        EXPECT_EQ(v->mBlockSize, 0);
        EXPECT_EQ(v->mResampleFactor, 0.f);
        EXPECT_EQ(v->mResampleIndex, 0u);
        EXPECT_EQ(v->mNumVariants, 0u);
        EXPECT_EQ(v->mConstants, def->mConstants);
        EXPECT_EQ(v->mUnitSpecs, def->mUnitSpecs);
        EXPECT_EQ(v->mNodeDef.mAllocSize, def->mNodeDef.mAllocSize);
        EXPECT_NE(v->mInitialControlValues, def->mInitialControlValues);
        EXPECT_EQ(v->mNodeDef.mHash, Hash(v->mNodeDef.mName));
    }
    EXPECT_EQ(DefName(def->mVariants + 1), "hard");
    EXPECT_EQ(def->mVariants[1].mInitialControlValues[1], 8.f);
    // The parent's longer name leaves nothing behind in the variant's words.
    for (int i = 8; i < kQXNodeDefNameLen; ++i)
        EXPECT_EQ(def->mVariants[0].mNodeDef.mName[i], 0);

    // Freeing a variant on its own frees nothing; the parent frees all.
    GraphDef_Free(def->mVariants);
    // The value must still be readable after the call above, and FreeList then releases the parent
    // together with its variants.
    EXPECT_EQ(def->mVariants[0].mInitialControlValues[0], 0.25f);
    FreeList(def);
}

} // namespace graph_def_reader_test
