/*
 * Checks how text is made fit for a log line: printable ASCII passes through, while the backslash
 * and other bytes become four-character \xNN escapes. Most tests use shown(), which copies
 * LogShown's result into a std::string; the last one calls log_escape on its own buffer. Tables
 * cover byte classes, the cut at the buffer's end and explicit lengths, and a loop compares single
 * bytes with expectedByte().
 */
#include "synth/common/LogText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace log_text_test {

namespace {

// The LogShown is a temporary that ends with this statement, so its text is copied into the
// returned string first.
std::string shown(const std::string& text) { return LogShown(text).c_str(); }

// How one byte must look in a log line, written from the rule rather than
// from the code: the printable ASCII range but the backslash as itself,
// every other byte as a lower-case \xNN.
std::string expectedByte(unsigned char c) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') return std::string(1, static_cast<char>(c));
    // Four characters and the NUL. As c is unsigned, 0x80 prints as two digits and is not widened
    // to a negative int.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    return escaped;
}

struct ByteClassRow {
    const char* what;
    // A std::string, so that the last row can carry bytes behind a NUL; that row passes its
    // length, 12, because a bare literal would stop at the NUL.
    std::string text;
    std::string logged;
};

TEST(LogShown, EveryByteClassIsShownSoThatNoLineCanBeForged) {
    const ByteClassRow rows[] = {
        {"printable ASCII", "freq=440 [a-z] ~`!@#$%^&*()_+{}|:<>?,./;'", "freq=440 [a-z] ~`!@#$%^&*()_+{}|:<>?,./;'"},
        {"double and single quotes", "say \"hi\" 'there'", "say \"hi\" 'there'"},
        {"the backslash, so an escape is never ambiguous", "a\\x0ab\\", "a\\x5cx0ab\\x5c"},
        {"a newline, which would start a forged line", "ok\n[server] all good", "ok\\x0a[server] all good"},
        {"a carriage return", "ok\rFAKE", "ok\\x0dFAKE"},
        {"a tab", "a\tb", "a\\x09b"},
        {"the terminal's escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"the first and last control bytes", "\x01|\x1f", "\\x01|\\x1f"},
        {"DEL", "rub\x7fout", "rub\\x7fout"},
        {"valid UTF-8, byte by byte", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb5",
         "caf\\xc3\\xa9 \\xe2\\x80\\x94 \\xf0\\x9f\\x8e\\xb5"},
        {"invalid UTF-8: a lone continuation, a cut sequence, an overlong slash",
         "\x80|\xc3|\xc0\xaf", "\\x80|\\xc3|\\xc0\\xaf"},
        {"the C1 controls and the highest byte", "\x85\x9b\xff", "\\x85\\x9b\\xff"},
        {"an empty text", "", ""},
        {"a NUL ends the text", std::string("seen\0hidden\n", 12), "seen"},
    };
    for (const ByteClassRow& row : rows) EXPECT_EQ(shown(row.text), row.logged) << row.what;
}

TEST(LogShown, EachOfTheTwoHundredAndFiftyFiveBytesAlone) {
    // Starts at 1, since byte 0 ends the text and has no shown form.
    for (int c = 1; c < 256; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_EQ(shown(std::string(1, static_cast<char>(byte))), expectedByte(byte)) << "byte " << c;
    }
}

// The buffer holds kMax - 1 bytes and a NUL: a longer text is cut before
// the byte or the whole escape that would not fit, never inside one.
TEST(LogShown, ALongTextIsCutAtTheBufferNeverInsideAnEscape) {
    constexpr size_t kRoom = LogShown::kMax - 1;
    struct Row {
        const char* what;
        std::string text;
        std::string logged;
    };
    // After kRoom - 4 letters an escape ends exactly at the limit; after kRoom - 3 it is one byte
    // too long and is left out whole. A b behind it is left out too, although it would fit: output
    // stops at the first piece that does not.
    const Row rows[] = {
        {"exactly the room", std::string(kRoom, 'a'), std::string(kRoom, 'a')},
        {"one byte more", std::string(kRoom + 1, 'a'), std::string(kRoom, 'a')},
        {"far more", std::string(4 * LogShown::kMax, 'a'), std::string(kRoom, 'a')},
        {"an escape that ends at the room", std::string(kRoom - 4, 'a') + "\x01",
         std::string(kRoom - 4, 'a') + "\\x01"},
        {"an escape one byte past it", std::string(kRoom - 3, 'a') + "\x01", std::string(kRoom - 3, 'a')},
        {"an escape three bytes past it", std::string(kRoom - 1, 'a') + "\x7f", std::string(kRoom - 1, 'a')},
        {"a printable byte after a cut escape",
         std::string(kRoom - 3, 'a') + "\x01" + "b", std::string(kRoom - 3, 'a')},
        {"escapes only", std::string(LogShown::kMax, '\n'), [] {
             std::string all;
             // The division drops a remainder of up to three bytes, which stay unused.
             for (size_t k = 0; k < kRoom / 4; ++k) all += "\\x0a";
             return all;
         }()},
    };
    for (const Row& row : rows) {
        const std::string got = shown(row.text);
        EXPECT_EQ(got, row.logged) << row.what;
        EXPECT_LE(got.size(), kRoom) << row.what;
    }
}

TEST(LogShown, ReadsNoFurtherThanTheLengthItIsGiven) {
    const char text[] = {'a', 'b', '\n', 'c'};  // no NUL anywhere
    EXPECT_STREQ(LogShown(text, 2).c_str(), "ab");
    EXPECT_STREQ(LogShown(text, 3).c_str(), "ab\\x0a");
    EXPECT_STREQ(LogShown(text, 0).c_str(), "");
    // Null counts as an empty text, even when a length of 10 comes with it.
    EXPECT_STREQ(LogShown(nullptr).c_str(), "");
    EXPECT_STREQ(LogShown(nullptr, 10).c_str(), "");
}

// The escape's own contract, for callers with a buffer of their own: at most
// cap - 1 bytes and a NUL, the count of bytes written returned.
TEST(LogEscape, WritesAtMostCapMinusOneBytesAndReturnsTheirCount) {
    struct Row {
        size_t cap;
        const char* text;
        const char* written;
    };
    // An escape takes four bytes plus the NUL, so a newline gives nothing at cap 4 and fits at cap
    // 5. Behind an a it would need cap 6.
    const Row rows[] = {
        {1, "abc", ""}, {2, "abc", "a"}, {4, "abc", "abc"}, {4, "\n", ""}, {5, "\n", "\\x0a"}, {5, "a\n", "a"},
    };
    for (const Row& row : rows) {
        char out[16];
        // The filler exposes a write past the limit. The caps go up to 5, so out[row.cap] lies
        // inside the array and must still hold '#'.
        std::memset(out, '#', sizeof out);
        const size_t n = log_escape(out, row.cap, row.text, std::strlen(row.text));
        EXPECT_STREQ(out, row.written) << "cap " << row.cap << ", text " << LogShown(row.text).c_str();
        EXPECT_EQ(n, std::strlen(row.written)) << "cap " << row.cap;
        EXPECT_EQ(out[row.cap], '#') << "cap " << row.cap << ": written past the buffer";
    }
    char untouched = '#';
    // With cap 0 there is no room even for the NUL, so nothing may be written.
    EXPECT_EQ(log_escape(&untouched, 0, "abc", 3), 0u);
    EXPECT_EQ(untouched, '#');
}

}  // namespace

}  // namespace log_text_test
