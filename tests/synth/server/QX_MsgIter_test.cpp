/*
 * Checks the reader of OSC arguments by running it over byte strings built by hand. A writer
 * collects type tags and argument bytes separately and joins them with or without the tag string.
 * The result is copied up against an inaccessible page, and an iterator is set on that copy. Most
 * cases are table rows: a message and a list of reads, each with the value it must return and the
 * number of bytes that must remain after it. The reads of one row share one iterator, so their
 * order is part of the case. Further tests cover loops over leftover arguments, blob copies and
 * re-initialisation.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth/server/QX_MsgIter.h"
#include "SynthFloats.h"

namespace msg_iter_test {

namespace {

// Builds OSC argument bytes on its own, so the tests do not lean on the
// reader's helpers to produce their input.
class OscWriter {
public:
    // The typed writers record a tag and append the matching bytes, then return the writer, so a
    // message is one chain. For example i(7).f(2.5f) gives the tags ",if" and eight argument
    // bytes. Floating-point values go in by their bit pattern, not by conversion.
    OscWriter& i(int32_t v) { return tag('i').put32(static_cast<uint32_t>(v)); }
    OscWriter& f(float v) { return tag('f').put32(std::bit_cast<uint32_t>(v)); }
    OscWriter& d(double v) { return tag('d').put64(std::bit_cast<uint64_t>(v)); }
    OscWriter& h(int64_t v) { return tag('h').put64(static_cast<uint64_t>(v)); }
    // A text takes one to four zeros, so a terminator is there even when the length is a multiple
    // of four: "abc" takes 4 bytes, "abcd" takes 8 and "" takes 4.
    OscWriter& s(std::string_view v) {
        tag('s');
        args_.append(v);
        args_.append(4 - v.size() % 4, '\0');
        return *this;
    }
    // A blob has a length word and needs no terminator, so its padding is zero to three bytes.
    // "hello" takes 4 + 5 + 3 = 12 bytes, and an empty blob is its length word alone. The length
    // written is the unpadded one.
    OscWriter& b(std::string_view v) {
        tag('b').put32(static_cast<uint32_t>(v.size()));
        args_.append(v);
        args_.append((4 - v.size() % 4) % 4, '\0');
        return *this;
    }
    // Any tag with the bytes given verbatim.
    OscWriter& arg(char t, std::string_view raw = {}) {
        // Neither padding nor length is added here, which is what lets a case cut a value short or
        // leave a text without its terminator.
        tag(t);
        args_.append(raw);
        return *this;
    }
    // Bytes with no tag of their own.
    OscWriter& raw(std::string_view bytes) {
        // Adds data that no tag announces, for messages holding more arguments than tags.
        args_.append(bytes);
        return *this;
    }
    OscWriter& put32(uint32_t v) {
        // The highest byte goes first, as OSC requires whatever the byte order of the machine: 7
        // becomes 00 00 00 07.
        for (int sh = 24; sh >= 0; sh -= 8) args_.push_back(static_cast<char>(v >> sh));
        return *this;
    }
    OscWriter& put64(uint64_t v) {
        // The high word goes first, so all eight bytes are in big-endian order.
        put32(static_cast<uint32_t>(v >> 32));
        return put32(static_cast<uint32_t>(v));
    }

    // The tag string starts with its comma and is padded like a text, with at least one zero. Thus
    // ",if" fills 4 bytes, while ",iii" needs 8. That prefix is not counted in the remaining sizes
    // of the cases, which cover the argument bytes alone.
    std::string tagged() const {
        std::string out = tags_;
        out.append(4 - tags_.size() % 4, '\0');
        return out + args_;
    }
    // Gives the argument bytes without the tags recorded for them, as in a message that has no
    // type-tag string. The reference lives only as long as the writer.
    const std::string& untagged() const { return args_; }

private:
    OscWriter& tag(char t) {
        tags_.push_back(t);
        return *this;
    }
    std::string tags_ = ",";
    std::string args_;
};

// Returning by value matters: untagged() refers into the temporary writer, and the copy is made
// before that writer is destroyed.
std::string be32(uint32_t v) { return OscWriter().put32(v).untagged(); }

// Places a message so that its last byte is the last readable byte before an
// inaccessible page: any read past the end of the message faults at once.
class GuardedMessage {
public:
    explicit GuardedMessage(const std::string& bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // The size is rounded up to whole pages, with one spare page in front and the guard page
        // behind. With 4096-byte pages a 20-byte message maps three pages, the guard starts at
        // 8192 and the data at 8172. An empty message maps two pages and its data pointer is the
        // guard itself, so even one byte read faults.
        span_ = page_ * (1 + (bytes.size() + page_ - 1) / page_ + 1);
        void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(p);
        char* guard = base_ + span_ - page_;
        if (mprotect(guard, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        // The end of the data is what gets aligned, not its start. A message whose size is no
        // multiple of four therefore starts at an unaligned address.
        data_ = guard - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        size_ = static_cast<int32_t>(bytes.size());
    }
    ~GuardedMessage() { munmap(base_, span_); }
    // The object owns its mapping, and a copy would unmap the same range a second time.
    GuardedMessage(const GuardedMessage&) = delete;
    GuardedMessage& operator=(const GuardedMessage&) = delete;

    const char* data() const { return data_; }
    int32_t size() const { return size_; }

private:
    size_t page_ = 0, span_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
    int32_t size_ = 0;
};

// Passed as the default of text reads and recognised by its address, so a returned default can't
// be confused with text found in the message.
const char* const kDflt = "<default>";

// One read on the shared iterator and what it must give. Which fields count depends on op: SkipB
// looks at remainAfter alone, and the text reads ignore def and want. Numbers are held as double,
// which represents every int32 and float value in the table exactly.
struct Step {
    enum Op { GetI, GetF, GetD, GetS, GetS4, BSize, SkipB, Tag } op;
    double def = 0;                    // default of a numeric read
    double want = 0;                   // numeric result, blob size or tag
    std::optional<std::string> text;   // text read; nullopt: the default pointer
    size_t remainAfter = 0;
};

// The default passed to a numeric read is -1 unless a case names another, so a step such as I(-1,
// 4) expects the default to come back with 4 bytes left.
Step I(double want, size_t rem, double def = -1) { return {Step::GetI, def, want, {}, rem}; }
Step F(double want, size_t rem, double def = -1) { return {Step::GetF, def, want, {}, rem}; }
Step D(double want, size_t rem, double def = -1) { return {Step::GetD, def, want, {}, rem}; }
// An absent value means the default pointer must come back, while "" means a pointer to an empty
// text inside the message.
Step S(std::optional<std::string> want, size_t rem) { return {Step::GetS, 0, 0, std::move(want), rem}; }
Step S4(std::string want, size_t rem) { return {Step::GetS4, 0, 0, std::move(want), rem}; }
Step BSize(size_t want, size_t rem) { return {Step::BSize, 0, double(want), {}, rem}; }
Step SkipB(size_t rem) { return {Step::SkipB, 0, 0, {}, rem}; }
// nextTag('z'): what it returns; remain must be unchanged at rem.
Step Tag(char want, size_t rem) { return {Step::Tag, 0, double(want), {}, rem}; }

const auto DEF = std::nullopt;

struct ReadCase {
    const char* name;
    std::string msg;
    std::vector<Step> steps;
};

// Lets gtest print a failing case by its name instead of dumping the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

class MsgIterReads : public ::testing::TestWithParam<ReadCase> {};

// Runs the steps of a case in order on one iterator. What a read consumes, both tag and bytes,
// decides what the next one sees, so a wrong step usually makes later ones fail too; the trace
// gives the index of each.
TEST_P(MsgIterReads, GivesValuesAndConsumesBytes) {
    const ReadCase& c = GetParam();
    GuardedMessage m(c.msg);
    qx_msg_iter it(m.size(), m.data());
    for (size_t k = 0; k < c.steps.size(); ++k) {
        const Step& st = c.steps[k];
        SCOPED_TRACE("step " + std::to_string(k));
        switch (st.op) {
            case Step::GetI:
                EXPECT_EQ(it.geti(static_cast<int32_t>(st.def)), static_cast<int32_t>(st.want));
                break;
            case Step::GetF:
                EXPECT_EQ(it.getf(static_cast<float>(st.def)), static_cast<float>(st.want));
                break;
            case Step::GetD:
                EXPECT_EQ(it.getd(st.def), st.want);
                break;
            case Step::GetS: {
                const char* got = it.gets(kDflt);
                if (!st.text) {
                    // With char pointers EXPECT_EQ compares addresses, which is the intent here.
                    // The text itself is compared below through std::string.
                    EXPECT_EQ(got, kDflt);
                } else {
                    ASSERT_NE(got, kDflt);
                    // The returned pointer must lie inside the message, since texts are read in
                    // place and not copied. They are valid only as long as the message bytes are.
                    EXPECT_GE(got, m.data());
                    EXPECT_LT(got, m.data() + m.size());
                    EXPECT_EQ(std::string(got), *st.text);
                }
                break;
            }
            case Step::GetS4: {
                const int32_t* got = it.gets4(kDflt);
                ASSERT_NE(reinterpret_cast<const char*>(got), kDflt);
                // The name words: the text, then zeros to the end of its word.
                std::string words = *st.text;
                // Compares whole words including their zero bytes, as a plain string comparison
                // would stop at the first zero: "abcd" is checked over 8 bytes and "abc" over 4.
                words.append(4 - words.size() % 4, '\0');
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), words.size()), words);
                break;
            }
            case Step::BSize:
                EXPECT_EQ(it.getbsize(), static_cast<size_t>(st.want));
                break;
            case Step::SkipB:
                it.skipb();
                break;
            case Step::Tag:
                // No message in the table carries the tag 'z', so getting it back means that the
                // default was used, as for untagged or empty messages. Once a tag string is used
                // up, the answer is a zero character instead.
                EXPECT_EQ(it.nextTag('z'), static_cast<char>(st.want));
                break;
        }
        // Checked after every step, so a read that returns the right value but moves too far, or
        // not at all, still fails.
        EXPECT_EQ(it.remain(), st.remainAfter);
    }
}

using synth_floats::kNaN;

// A read that can't use a tag still uses the tag up. With ",xi" and the words 7 and 9, the first
// read gives its default with 8 bytes left, the second takes the word 7 under 'i', and with no
// tags left the third gives its default and ends the message at 0. In the blob-then-text case the
// text read covers 00 00 00 03 and "abc" with its zero: it is empty, yet takes 8 bytes, because a
// text ends at a word whose last byte is zero. The case names become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MsgIterReads,
    ::testing::Values(
        // Conversions.
        ReadCase{"int_float_then_default", OscWriter().i(7).f(2.5f).tagged(),
                 {I(7, 4), F(2.5, 0), I(5, 0, 5)}},
        ReadCase{"float_to_int_truncates_toward_zero", OscWriter().f(-2.7f).f(2.7f).f(-0.5f).tagged(),
                 {I(-2, 8), I(2, 4), I(0, 0)}},
        ReadCase{"float_outside_int_range_or_nan", OscWriter().f(3e9f).f(-3e9f).f(kNaN).tagged(),
                 {I(INT32_MIN, 8), I(INT32_MIN, 4), I(INT32_MIN, 0)}},
        ReadCase{"int_to_float_rounds", OscWriter().i(3).i(16777217).tagged(),
                 {F(3, 4), F(16777216, 0)}},
        ReadCase{"double_narrowed_or_read_whole", OscWriter().d(0.1).d(0.1).tagged(),
                 {F(static_cast<float>(0.1), 8), D(0.1, 0)}},
        ReadCase{"int_read_passes_over_double", OscWriter().d(2.0).i(9).tagged(),
                 {I(-1, 4), I(9, 0)}},
        ReadCase{"eight_byte_types_passed_over", OscWriter().h(5).arg('t', std::string(8, '\x7f')).i(9).tagged(),
                 {I(-1, 12), F(-1, 4), I(9, 0)}},
        ReadCase{"four_byte_types_passed_over",
                 OscWriter().arg('c', be32(65)).arg('r', be32(1)).arg('m', be32(0x90403f00)).i(9).tagged(),
                 {I(-1, 12), F(-1, 8), I(-1, 4), I(9, 0)}},
        ReadCase{"dataless_tags_consume_nothing", OscWriter().arg('T').arg('N').arg('I').i(9).tagged(),
                 {I(-1, 4), F(-1, 4), I(-1, 4), I(9, 0)}},
        ReadCase{"unknown_tag_leaves_its_bytes_to_the_next_tag", OscWriter().arg('x', be32(7)).i(9).tagged(),
                 {I(-1, 8), I(7, 4), Tag('\0', 4), I(5, 0, 5)}},
        ReadCase{"getd_passes_over_what_it_does_not_read", OscWriter().h(1).s("ab").d(4.25).tagged(),
                 {D(-1, 12), D(-1, 8), D(4.25, 0)}},

        // Texts.
        ReadCase{"texts_at_word_boundaries",
                 OscWriter().s("").s("abc").s("abcd").s("abcdefg").s("abcdefgh").i(9).tagged(),
                 {S("", 36), S("abc", 32), S("abcd", 24), S("abcdefg", 16), S("abcdefgh", 4), I(9, 0)}},
        ReadCase{"text_read_on_int_consumes_nothing", OscWriter().i(3).i(4).tagged(),
                 {Tag('i', 8), S(DEF, 8), I(3, 4), I(-1, 0)}},
        ReadCase{"numbers_pass_over_texts", OscWriter().s("abcde").s("x").i(9).tagged(),
                 {I(-1, 8), F(-1, 4), I(9, 0)}},
        ReadCase{"name_words", OscWriter().s("abcd").s("abc").tagged(),
                 {Tag('s', 12), S4("abcd", 4), S4("abc", 0)}},

        // Blobs.
        ReadCase{"numbers_pass_over_blobs", OscWriter().b("hello").b("").i(9).tagged(),
                 {BSize(5, 20), I(-1, 8), F(-1, 4), I(9, 0)}},
        ReadCase{"blob_size_leaves_position", OscWriter().b(std::string(12, 'q')).i(1).tagged(),
                 {BSize(12, 20), BSize(12, 20), SkipB(4), BSize(0, 4), I(1, 0)}},
        ReadCase{"midi_counts_as_four_byte_blob", OscWriter().arg('m', be32(0x00903c40)).tagged(),
                 {BSize(4, 4), I(-1, 0)}},
        ReadCase{"text_read_on_blob_consumes_nothing", OscWriter().b("abc").s("t").tagged(),
                 {S(DEF, 12), S("", 4)}},

        // Messages without a type-tag string.
        ReadCase{"untagged_words", be32(1) + be32(2),
                 {Tag('z', 8), I(1, 4), I(2, 0), I(5, 0, 5)}},
        ReadCase{"untagged_float_and_text", be32(std::bit_cast<uint32_t>(2.5f)) + std::string("abcd\0\0\0\0", 8),
                 {F(2.5, 8), S("abcd", 0)}},
        ReadCase{"untagged_double", OscWriter().d(-0.375).untagged(), {D(-0.375, 0)}},
        ReadCase{"untagged_has_no_blobs", be32(4) + "abcd", {BSize(0, 8), I(4, 4)}},
        ReadCase{"untagged_partial_last_word", be32(1) + std::string("\0\x02", 2),
                 {I(1, 2), I(-1, 0)}},

        // Defaults.
        ReadCase{"empty_message", "",
                 {I(5, 0, 5), F(1.5, 0, 1.5), D(2.5, 0, 2.5), S(DEF, 0), BSize(0, 0), SkipB(0), Tag('z', 0)}},
        ReadCase{"comma_only", OscWriter().tagged(), {Tag('\0', 0), I(5, 0, 5), S(DEF, 0)}},

        // Malformed input ends the message instead of reading past it.
        ReadCase{"more_arguments_than_tags", OscWriter().i(1).raw(be32(2)).tagged(),
                 {I(1, 4), Tag('\0', 4), I(-1, 0)}},
        ReadCase{"more_arguments_than_tags_text", OscWriter().i(1).raw(be32(2)).tagged(),
                 {I(1, 4), S(DEF, 0)}},
        ReadCase{"unterminated_text", OscWriter().arg('s', "abcd").tagged(), {S(DEF, 0)}},
        ReadCase{"unterminated_text_passed_over", OscWriter().arg('s', "abcdabcd").i(9).tagged(),
                 {I(-1, 0)}},
        ReadCase{"untagged_unterminated_text", std::string("abcdefgh"), {S(DEF, 0)}},
        ReadCase{"blob_longer_than_message", OscWriter().arg('b', be32(100) + "12345678").i(9).tagged(),
                 {BSize(0, 16), I(-1, 0)}},
        ReadCase{"blob_longer_than_message_skipped", OscWriter().arg('b', be32(9) + "12345678").tagged(),
                 {BSize(0, 12), SkipB(0)}},
        ReadCase{"blob_length_sign_bit", OscWriter().arg('b', be32(0xFFFFFFFCu) + "1234").tagged(),
                 {BSize(0, 8), F(-1, 0)}},
        ReadCase{"blob_length_word_cut", OscWriter().arg('b', std::string(2, '\0')).tagged(), {BSize(0, 2), SkipB(0)}},
        ReadCase{"blob_padding_cut_at_end", OscWriter().arg('b', be32(5) + "hello").tagged(),
                 {BSize(5, 9), SkipB(0)}},
        ReadCase{"int_cut", OscWriter().arg('i', std::string("\0\x01", 2)).tagged(), {I(-1, 0)}},
        ReadCase{"double_cut", OscWriter().arg('d', be32(0x3ff00000)).tagged(), {F(-1, 0)}},
        ReadCase{"int64_cut_while_passed_over", OscWriter().arg('h', be32(0)).tagged(), {I(-1, 0)}},
        ReadCase{"tag_string_without_terminator", std::string(",iii") + be32(1),
                 {Tag('\0', 0), I(-1, 0)}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Every "while arguments remain" loop shape the handlers use must end, even
// on arguments the loop body cannot convert.
TEST(MsgIterLoops, EveryWhileRemainShapeEndsOnUnconvertedArguments) {
    using Body = std::function<bool(qx_msg_iter&)>;  // one pass; false: loop condition failed
    struct Shape {
        const char* name;
        Body pass;
    };
    // Each lambda folds a loop's condition and body into one call, so the test can count the
    // passes. The comma expressions drop the value read, as only progress matters here.
    const std::vector<Shape> shapes = {
        {"ints", [](qx_msg_iter& m) { return m.remain() ? (m.geti(), true) : false; }},
        {"floats", [](qx_msg_iter& m) { return m.remain() ? (m.getf(), true) : false; }},
        {"doubles", [](qx_msg_iter& m) { return m.remain() ? (m.getd(), true) : false; }},
        {"texts", [](qx_msg_iter& m) { return m.remain() ? (m.gets(), true) : false; }},
        {"name_words", [](qx_msg_iter& m) { return m.remain() ? (m.gets4(), true) : false; }},
        {"blobs", [](qx_msg_iter& m) { return m.remain() ? (m.skipb(), true) : false; }},
        {"ints_while_4", [](qx_msg_iter& m) { return m.remain() >= 4 ? (m.geti(), true) : false; }},
        {"index_value_pairs_while_8",
         [](qx_msg_iter& m) {
             // The condition asks for a whole pair, two words of 4 bytes. It must turn false even
             // when geti meets something it passes over, such as an int64 that takes all 8 bytes
             // and leaves getf nothing.
             if (m.remain() < 8) return false;
             m.geti();
             m.getf();
             return true;
         }},
        {"triples_while_12",
         [](qx_msg_iter& m) {
             if (m.remain() < 12) return false;
             m.geti();
             m.geti();
             m.getf();
             return true;
         }},
        {"node_references",
         [](qx_msg_iter& m) {
             if (!m.remain()) return false;
             // nextTag only looks at the tag and consumes nothing, so the read that follows has to
             // move on. Its argument 'i' is the answer for messages without tags, which makes them
             // read as plain ids.
             if (m.nextTag('i') == 's') {
                 m.gets();
                 m.geti();
             } else {
                 m.geti();
             }
             return true;
         }},
        {"control_name_or_index_then_value_or_map",
         [](qx_msg_iter& m) {
             if (m.remain() < 8) return false;
             // The two defaults differ because an untagged pair is an index followed by a float.
             if (m.nextTag('i') == 's') m.gets4(); else m.geti();
             if (m.nextTag('f') == 's') m.gets(); else m.getf();
             return true;
         }},
    };
    // Each message has tags that at least one of the shapes can't convert. With ",T" and 8 stray
    // bytes, a text read uses up the tag without consuming data, and the next read finds no tag
    // and ends the message, so that loop takes two passes.
    const std::vector<std::pair<const char*, std::string>> messages = {
        {",h", OscWriter().h(1).tagged()},
        {",hh", OscWriter().h(1).h(2).tagged()},
        {",hs", OscWriter().h(1).s("abc").tagged()},
        {",th", OscWriter().arg('t', std::string(8, '\1')).h(3).tagged()},
        {",hb", OscWriter().h(1).b("zz").tagged()},
        {",ci", OscWriter().arg('c', be32(66)).i(3).tagged()},
        {",x", OscWriter().arg('x', std::string(12, '\1')).tagged()},
        {",T", OscWriter().arg('T').raw(std::string(8, '\1')).tagged()},
    };
    constexpr int kBound = 64;  // far more passes than any of these messages has bytes
    for (const auto& [label, bytes] : messages) {
        GuardedMessage m(bytes);
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(label) + " / " + shape.name);
            // Every shape starts at the beginning with a fresh iterator over the same bytes.
            qx_msg_iter it(m.size(), m.data());
            int passes = 0;
            while (passes < kBound && shape.pass(it)) ++passes;
            // The count stops at the bound, so a loop that makes no progress shows up as a failure
            // and not as a test that hangs.
            EXPECT_LT(passes, kBound);
        }
    }
}

TEST(MsgIterBlobCopy, CopiesOnlyTheArgumentAndOnlyWhenItFits) {
    struct Case {
        const char* name;
        std::string msg;
        size_t bufSize;
        std::string copied;  // bytes expected at the start of the buffer
        size_t remainAfter;
    };
    // A buffer that is too small leaves the position alone: all 12 bytes of "hello" remain. A
    // length that runs past the message ends it, so 0 remain. An empty blob fits a buffer of size
    // 0 and is consumed, leaving the 4 bytes of the int.
    const std::vector<Case> cases = {
        {"blob_into_larger_buffer", OscWriter().b("hello").i(1).tagged(), 16, "hello", 4},
        {"blob_into_exact_buffer", OscWriter().b("hello").tagged(), 5, "hello", 0},
        {"buffer_too_small", OscWriter().b("hello").tagged(), 4, "", 12},
        {"midi_argument", OscWriter().arg('m', std::string("\x90\x3c\x40\x00", 4)).tagged(), 8, std::string("\x90\x3c\x40\x00", 4), 0},
        {"not_a_blob", OscWriter().i(7).tagged(), 16, "", 4},
        {"untagged", be32(5) + std::string("hello\0\0\0", 8), 16, "", 12},
        {"blob_longer_than_message", OscWriter().arg('b', be32(64) + "abcd").tagged(), 128, "", 0},
        {"empty_blob", OscWriter().b("").i(1).tagged(), 0, "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedMessage m(c.msg);
        qx_msg_iter it(m.size(), m.data());
        // The buffer is 8 bytes longer than the size given to getb and filled with a marker that
        // no expected copy contains. Any byte written beyond the blob, padding included, then
        // shows.
        std::vector<char> buf(c.bufSize + 8, '\xAA');
        it.getb(buf.data(), c.bufSize);
        EXPECT_EQ(std::string(buf.data(), c.copied.size()), c.copied);
        for (size_t k = c.copied.size(); k < buf.size(); ++k) ASSERT_EQ(buf[k], '\xAA') << "byte " << k;
        EXPECT_EQ(it.remain(), c.remainAfter);
    }
}

TEST(MsgIterInit, ReInitAndDegenerateInputs) {
    const std::string a = OscWriter().i(1).tagged();
    const std::string b = be32(2);
    qx_msg_iter it(static_cast<int32_t>(a.size()), a.data());
    EXPECT_EQ(it.geti(), 1);
    it.init(static_cast<int32_t>(b.size()), b.data());
    // The second message doesn't start with a comma, so init must drop the tags of the first. If
    // the used-up tag string stayed in force, the read below would give its default and not 2.
    EXPECT_EQ(it.tags, nullptr);
    EXPECT_EQ(it.count, 0);
    EXPECT_EQ(it.geti(), 2);

    qx_msg_iter none;
    EXPECT_EQ(none.remain(), 0u);
    EXPECT_EQ(none.geti(3), 3);
    EXPECT_EQ(none.gets(kDflt), kDflt);

    // The bytes are a valid message holding 1, but a negative size must count as empty, so the
    // default 3 comes back.
    qx_msg_iter negative(-8, a.data());
    EXPECT_EQ(negative.remain(), 0u);
    EXPECT_EQ(negative.geti(3), 3);

    // A null pointer makes the message empty whatever size comes with it, so nothing is read
    // through it.
    qx_msg_iter nullData(16, nullptr);
    EXPECT_EQ(nullData.remain(), 0u);
    EXPECT_EQ(nullData.getf(0.5f), 0.5f);
}

}  // namespace

} // namespace msg_iter_test
