// Name words: every name the synthesis core looks up at run time is kept as a
// zero-padded array of 4-byte words with a precomputed hash, so lookups
// compare whole words instead of characters and never re-hash a stored name.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// int32/uint32 and the name lengths (kQXNameLen, kQXNameByteLen,
// kQXNodeDefNameLen, kQXNodeDefNameByteLen) belong to the unit interface.
#include "QX_Types.h"
#include "QX_Hash.h"

// The end-of-name test looks at a word's most significant byte, which holds
// the 4th character only when words are read little-endian.
static_assert(std::endian::native == std::endian::little,
              "name words assume a little-endian host");

// A word whose most significant byte is zero ends the name.
constexpr uint32 kLASTCHAR = 0xFF000000u;

inline bool str4IsLastWord(int32 inWord) {
    return (static_cast<uint32>(inWord) & kLASTCHAR) == 0;
}

// Words str4cpy writes for a text: a length that is a multiple of 4 still
// needs a whole zero word to mark the end.
inline size_t str4len(const char* inText) {
    return (std::strlen(inText) >> 2) + 1;
}

// One name word. Names inside packets may sit at any byte offset (a bundle
// element of odd size moves every name after it), so words are copied out
// rather than loaded through a possibly misaligned pointer.
inline int32 str4word(const int32* inWords) {
    int32 w;
    std::memcpy(&w, inWords, sizeof w);
    return w;
}

// Words of a stored name, up to and including its end word.
inline size_t str4len(const int32* inWords) {
    size_t n = 1;
    while (!str4IsLastWord(str4word(inWords++)))
        ++n;
    return n;
}

// Writes the characters of inText, then zero bytes up to the end of the
// current word (a whole zero word when the length is a multiple of 4). The
// caller guarantees room for str4len(inText) words; nothing after the end
// word is touched.
inline void str4cpy(int32* outWords, const char* inText) {
    size_t len = std::strlen(inText);
    size_t words = (len >> 2) + 1;
    outWords[words - 1] = 0;
    std::memcpy(outWords, inText, len);
}

// Two names are equal when they agree word by word up to and including the
// first word that ends one of them; words beyond the end are never read.
inline bool str4eq(const int32* a, const int32* b) {
    for (;;) {
        int32 w = str4word(a++);
        if (w != str4word(b++))
            return false;
        if (str4IsLastWord(w))
            return true;
    }
}

// Name hash: each word, the end word included, is folded in through the
// integer hash.
inline int32 Hash(const int32* inWords) {
    int32 h = 0;
    for (;;) {
        int32 w = str4word(inWords++);
        h = Hash(static_cast<int32>(static_cast<uint32>(h) + static_cast<uint32>(w)));
        if (str4IsLastWord(w))
            return h;
    }
}

// Splits a text such as a path list at a separator character. Tokens are
// copied into the splitter's own buffer, so each returned token is valid only
// until the next call.
struct QX_StringParser {
    enum { kMaxTokenLen = 255 };

    const char* mSpec;  // null once there is nothing left to split
    const char* mStart;
    const char* mEnd;
    char mSep;
    char mBuf[kMaxTokenLen + 1];

    QX_StringParser(const char* inText, char inSep);

    bool AtEnd() const { return mSpec == nullptr; }
    const char* NextToken();
};
