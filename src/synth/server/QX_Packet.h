#pragma once

// Fixed-capacity OSC message builder for replies and notifications. Every
// add checks that the whole item fits first, so a refused item leaves the
// message as it was.

#include "QX_Types.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

template <int N>
struct qxpacket {
    static_assert(N > 0 && N % 4 == 0, "capacity is a whole number of words");

    int32* wrpos;     // next word to write
    int32* endpos;    // end of buf
    int32* msgsizepos;// size word of an open bundle element (unused: no reply is a bundle)
    char* tagwrpos;   // next type tag to write
    char* tagendpos;  // past the last type tag maketags reserved
    int tagcount;     // what maketags was given: the tags with the comma
    int inbundle;
    int32 buf[N / 4];

    qxpacket() { reset(); }
    qxpacket(const qxpacket&) = delete;
    qxpacket& operator=(const qxpacket&) = delete;

    void reset()
    {
        wrpos = buf;
        endpos = buf + N / 4;
        msgsizepos = nullptr;
        tagwrpos = nullptr;
        tagendpos = nullptr;
        tagcount = 0;
        inbundle = 0;
    }

    // Text plus 1 to 4 zero bytes up to the next word.
    void adds(const char* inText) { adds(inText, std::strlen(inText)); }
    void adds(const char* inText, size_t inLength)
    {
        const size_t words = (inLength >> 2) + 1;
        need(words);
        wrpos[words - 1] = 0;
        std::memcpy(wrpos, inText, inLength);
        wrpos += words;
    }

    // Reserves the type-tag string for n - 1 arguments and writes its comma.
    void maketags(int inNumTags)
    {
        const size_t words = static_cast<size_t>(inNumTags + 4) >> 2;
        need(words);
        // Zeroed whole: fewer tags than reserved leave zeros, not stack bytes.
        std::memset(wrpos, 0, words * 4);
        tagwrpos = reinterpret_cast<char*>(wrpos);
        tagendpos = tagwrpos + inNumTags;
        tagcount = inNumTags;
        *tagwrpos++ = ',';
        wrpos += words;
    }

    // Writes one type tag into the string reserved by maketags. A tag past
    // the count would overwrite the string's terminator, or the padding
    // that keeps the arguments word-aligned: the reply would not be OSC. So
    // a count not raised with a new argument fails here, in every test
    // that sends the reply.
    void addtag(char inTag)
    {
        if (tagwrpos == nullptr)
            throw std::logic_error("addtag before maketags");
        if (tagwrpos >= tagendpos)
            throw std::logic_error("addtag: more type tags than maketags(" + std::to_string(tagcount)
                                   + ") reserved, the comma included");
        *tagwrpos++ = inTag;
    }

    void addi(int32 inValue)
    {
        need(1);
        *wrpos++ = bigEndian(static_cast<uint32>(inValue));
    }

    void addf(float inValue)
    {
        need(1);
        *wrpos++ = bigEndian(std::bit_cast<uint32>(inValue));
    }

    void addii(int64 inValue)
    {
        need(2);
        const uint64 v = static_cast<uint64>(inValue);
        *wrpos++ = bigEndian(static_cast<uint32>(v >> 32));
        *wrpos++ = bigEndian(static_cast<uint32>(v));
    }

    void addd(double inValue) { addii(std::bit_cast<int64>(inValue)); }

    // Big-endian length, the bytes, zero fill up to a word.
    void addb(const uint8* inData, size_t inLength)
    {
        const size_t dataWords = (inLength + 3) >> 2;
        need(1 + dataWords);
        *wrpos++ = bigEndian(static_cast<uint32>(inLength));
        if (dataWords)
            wrpos[dataWords - 1] = 0;
        std::memcpy(wrpos, inData, inLength);
        wrpos += dataWords;
    }

    size_t size() const { return static_cast<size_t>(reinterpret_cast<const char*>(wrpos) - reinterpret_cast<const char*>(buf)); }
    char* data() { return reinterpret_cast<char*>(buf); }

private:
    void need(size_t inWords) const
    {
        if (inWords > static_cast<size_t>(endpos - wrpos))
            throw std::runtime_error("buffer overflow");
    }

    static int32 bigEndian(uint32 inValue)
    {
        if constexpr (std::endian::native == std::endian::little)
            inValue = __builtin_bswap32(inValue);
        return static_cast<int32>(inValue);
    }
};

typedef qxpacket<8192> small_qxpacket;
typedef qxpacket<65516> big_qxpacket;
