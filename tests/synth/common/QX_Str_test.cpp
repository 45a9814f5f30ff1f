/*
 * Checks how names are packed into 32-bit words, how words and integers are hashed, and how a
 * separated string is split into tokens. Packing comes first, because hashing and comparing names
 * both depend on the zero byte that marks the end word. Hash results are held against fixed
 * numbers and also against a second implementation built from single characters. The parser is
 * driven from a table of texts with their expected tokens, then with empty and null text.
 */
#include "synth/common/QX_Str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qx_str_test {

namespace {

// Reference hashes written out independently of the code under test.
uint32_t RefIntHash(uint32_t h) {
    // Unsigned arithmetic wraps modulo 2^32, which the mixing needs. A key of 0 becomes 0xFFFFFFFF
    // on this line and ends as 0x4636B9C9, or 1177991625.
    h = h + ~(h << 15);
    h = h ^ (h >> 10);
    h = h + (h << 3);
    h = h ^ (h >> 6);
    h = h + ~(h << 11);
    h = h ^ (h >> 16);
    return h;
}

// Builds the words from the characters explicitly (little-endian, zero pad,
// whole zero word after a multiple of 4) and folds them in.
uint32_t RefNameHash(const std::string& s) {
    size_t words = s.size() / 4 + 1;
    uint32_t h = 0;
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4; ++b) {
            size_t i = w * 4 + b;
            // The cast keeps a character above 127 from being sign-extended into the other bytes
            // of the word.
            uint32_t c = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
            word |= c << (8 * b);
        }
        // The running hash is added to the word before mixing, so word order matters. An empty
        // name has one zero word and thus hashes like the integer 0.
        h = RefIntHash(h + word);
    }
    return h;
}

TEST(NameWords, ByteLayoutPadsToWordEndAndTouchesNothingAfter) {
    const std::string name31(31, 'q');
    const std::vector<std::string> cases = {"", "abc", "abcd", "abcdefg", name31};
    for (const std::string& s : cases) {
        SCOPED_TRACE("length " + std::to_string(s.size()));
        int32 words[kQXNameLen + 2];
        // The fill is neither zero nor text, so a missing pad byte and a write past the end word
        // both show. The two extra words leave room to see an overrun even after the 31-character
        // name.
        std::memset(words, 0xAA, sizeof words);
        str4cpy(words, s.c_str());

        const size_t used = s.size() / 4 + 1;
        EXPECT_EQ(str4len(s.c_str()), used);
        EXPECT_EQ(str4len(words), used);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(words);
        EXPECT_EQ(std::memcmp(bytes, s.data(), s.size()), 0);
        for (size_t i = s.size(); i < used * 4; ++i)
            EXPECT_EQ(bytes[i], 0) << "pad byte " << i;
        for (size_t i = used * 4; i < sizeof words; ++i)
            ASSERT_EQ(bytes[i], 0xAA) << "byte " << i << " after the end word was written";
        // Only the last word used ends the name.
        for (size_t w = 0; w + 1 < used; ++w)
            EXPECT_FALSE(str4IsLastWord(words[w]));
        EXPECT_TRUE(str4IsLastWord(words[used - 1]));
    }
    // A multiple of 4 ends in a whole zero word.
    int32 w[2];
    str4cpy(w, "abcd");
    EXPECT_EQ(w[1], 0);
}

TEST(NameWords, IntegerHashMatchesReference) {
    struct Case {
        int32 key;
        int32 expected;
    };
    const Case cases[] = {
        {0, 1177991625},           {1, 1656419744},          {-1, -594869350},
        {1000, 1723783296},        {-8, -463588150},         {2147483647, 2074617017},
        {-2147483647 - 1, -1558455068},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hash(c.key), c.expected) << c.key;
        EXPECT_EQ(static_cast<uint32_t>(Hash(c.key)), RefIntHash(static_cast<uint32_t>(c.key))) << c.key;
    }
}

TEST(NameWords, NameHashMatchesReference) {
    struct Case {
        const char* name;
        int32 expected;
    };
    const Case cases[] = {
        {"", 1177991625},      {"abc", 2056381852},       {"abcd", -1564361935},
        {"group", -1794832456}, {"SinOsc", -1197694857},  {"/s_new", 1252261868},
        {"s_new", 1789086439},
    };
    for (const Case& c : cases) {
        int32 words[kQXNameLen];
        str4cpy(words, c.name);
        EXPECT_EQ(Hash(words), c.expected) << c.name;
        EXPECT_EQ(static_cast<uint32_t>(Hash(words)), RefNameHash(c.name)) << c.name;
    }
    // 255 characters take 64 words, the last one holding three characters and the zero byte.
    const std::string longName(255, 'x');
    int32 big[kQXNodeDefNameLen];
    str4cpy(big, longName.c_str());
    EXPECT_EQ(static_cast<uint32_t>(Hash(big)), RefNameHash(longName));
}

TEST(NameWords, WordsAfterTheEndWordAreIgnored) {
    int32 a[kQXNameLen];
    int32 b[kQXNameLen];
    // One end word padded inside, one whole zero word.
    for (const char* name : {"abcdefg", "abcd"}) {
        std::memset(a, 0x11, sizeof a);
        std::memset(b, 0x7E, sizeof b);
        str4cpy(a, name);
        str4cpy(b, name);
        EXPECT_TRUE(str4eq(a, b)) << name;
        EXPECT_EQ(Hash(a), Hash(b)) << name;
    }

    // Same first word, different end: "abc" stops in word 0, "abcd" in word 1.
    int32 c[kQXNameLen];
    str4cpy(c, "abc");
    // The loop above ended with "abcd", so that is what a still holds here. Comparing in both
    // directions covers the shorter name on either side.
    EXPECT_FALSE(str4eq(a, c));
    EXPECT_FALSE(str4eq(c, a));

    int32 d[kQXNameLen];
    str4cpy(d, "abce");
    EXPECT_FALSE(str4eq(a, d));
}

struct SplitCase {
    const char* text;
    char sep;
    std::vector<std::string> tokens;
};

TEST(StringParser, SplitsIntoTokens) {
    const std::string longToken(300, 'L');
    const std::string longText = longToken + ":tail";
    // The texts are raw pointers, so longToken and longText must outlive this table.
    const SplitCase cases[] = {
        {"a:b:", ':', {"a", "b", ""}},
        {"one", ':', {"one"}},
        {"/usr/lib:/opt/x", ':', {"/usr/lib", "/opt/x"}},
        {"::", ':', {"", "", ""}},
        {":lead", ':', {"", "lead"}},
        // A cut token still lets splitting continue after its separator.
        {longText.c_str(), ':', {longToken.substr(0, 255), "tail"}},
        {longToken.c_str(), ':', {longToken.substr(0, 255)}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 20));
        QX_StringParser p(c.text, c.sep);
        for (const std::string& want : c.tokens) {
            // AtEnd has to be false even before an empty last token: "a:b:" still owes one after
            // its final separator.
            ASSERT_FALSE(p.AtEnd());
            const char* got = p.NextToken();
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), want);
        }
        EXPECT_TRUE(p.AtEnd());
        EXPECT_EQ(p.NextToken(), nullptr);
    }
}

TEST(StringParser, EmptyOrMissingTextHasNoTokens) {
    // Empty text yields no token at all, unlike a lone separator, which has an empty token on
    // either side.
    QX_StringParser empty("", ':');
    EXPECT_TRUE(empty.AtEnd());
    EXPECT_EQ(empty.NextToken(), nullptr);

    QX_StringParser none(nullptr, ':');
    EXPECT_TRUE(none.AtEnd());
    EXPECT_EQ(none.NextToken(), nullptr);
}

} // namespace

}  // namespace qx_str_test
