// Reader over the argument bytes of one OSC message (the part after the
// address): the optional type-tag string, then big-endian arguments.
//
// It lives on its user's stack, reads in place and hands out pointers into
// the message, so it is safe to use on the audio thread. The message must
// outlive every pointer it returns; the reader itself never writes through
// them.
//
// Robustness contract, relied on by every "while arguments remain" loop of
// the command handlers and unit commands:
//  - no read ever looks at a byte outside [data, data + size);
//  - once the type tags are used up, a read returns its default and ends the
//    message, so nothing remains;
//  - a text without a terminating word, a blob or fixed-size argument that
//    runs past the end, or an unterminated tag string, ends the message;
//  - every read either consumes bytes, advances to the next tag or ends the
//    message, so a loop on remain() always terminates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "synth/common/QX_OSCUtil.h"

struct qx_msg_iter {
    const char* data = nullptr;    // start of the argument bytes
    const char* rdpos = nullptr;   // next byte to read; never beyond endpos
    const char* endpos = nullptr;  // one past the last byte
    const char* tags = nullptr;    // tags after the leading comma, or null
    int32_t size = 0;
    int32_t count = 0;             // index of the current type tag

    qx_msg_iter() = default;
    qx_msg_iter(int32_t inSize, const char* inData) { init(inSize, inData); }

    void init(int32_t inSize, const char* inData);

    size_t remain() const { return static_cast<size_t>(endpos - rdpos); }

    // '\0' once the tags are used up; the default only when the message has
    // no type-tag string at all.
    char nextTag(char defaultTag = 'f') const { return tags ? tags[count] : defaultTag; }

    int32_t geti(int32_t defaultValue = 0);
    float getf(float defaultValue = 0.f);
    double getd(double defaultValue = 0.);

    // Pointers into the message. On a tag other than 's' the default comes
    // back and no byte is consumed: callers that accept "text or number"
    // test nextTag() first and then read the number from the same bytes.
    char* gets(const char* defaultValue = nullptr);
    int32_t* gets4(const char* defaultValue = nullptr) {
        return reinterpret_cast<int32_t*>(gets(defaultValue));
    }

    size_t getbsize() const;
    void getb(char* outArray, size_t outSize);
    void skipb();

    // A C++ cast of an out-of-range or NaN float is undefined; this gives the
    // value the x86 truncating conversion produces for those instead.
    static int32_t truncToInt32(float f) {
        if (f >= -2147483648.f && f < 2147483648.f) return static_cast<int32_t>(f);
        return INT32_MIN;
    }

private:
    void endMessage() { rdpos = endpos; }
    size_t blobExtent() const;
    bool stepOver(char tag);
};

// Stands in for a tag string that has no terminator inside the message, so
// nextTag() and every read see "no tags left".
inline constexpr char kQXMsgIterNoTags[1] = {0};

inline void qx_msg_iter::init(int32_t inSize, const char* inData) {
    if (!inData || inSize < 0) inSize = 0;
    data = inData;
    size = inSize;
    count = 0;
    endpos = inData + inSize;
    if (inSize > 0 && inData[0] == ',') {
        const size_t tagLen = OSC_PaddedStrLen(inData, endpos);
        if (tagLen) {
            tags = inData + 1;
            rdpos = inData + tagLen;
        } else {
            tags = kQXMsgIterNoTags;
            rdpos = endpos;
        }
    } else {
        tags = nullptr;
        rdpos = inData;
    }
}

// Bytes a blob at rdpos occupies (length word, data, padding), or 0 when its
// length word or its data do not fit. Missing padding at the very end of the
// message is forgiven: the data itself is intact.
inline size_t qx_msg_iter::blobExtent() const {
    const size_t avail = remain();
    if (avail < 4) return 0;
    const size_t len = OSC_ReadUInt32(rdpos);
    if (len > avail - 4) return 0;
    const size_t ext = 4 + OSC_Align4(len);
    return ext < avail ? ext : avail;
}

// Passes over an argument that the current read does not convert. Unknown
// tags and the data-less ones (T, F, N, I, array brackets) consume nothing.
// Returns false when the argument ran past the end and the message was ended.
inline bool qx_msg_iter::stepOver(char tag) {
    size_t n = 0;
    switch (tag) {
        case 's':
            n = OSC_PaddedStrLen(rdpos, endpos);
            if (!n) { endMessage(); return false; }
            break;
        case 'b':
            n = blobExtent();
            if (!n) { endMessage(); return false; }
            break;
        case 'h': case 't': case 'd':
            n = 8;
            break;
        case 'i': case 'f': case 'c': case 'r': case 'm':
            n = 4;
            break;
        default:
            break;
    }
    if (n > remain()) { endMessage(); return false; }
    rdpos += n;
    return true;
}

inline int32_t qx_msg_iter::geti(int32_t defaultValue) {
    if (remain() == 0) return defaultValue;
    if (!tags) {
        if (remain() < 4) { endMessage(); return defaultValue; }
        const int32_t v = OSC_ReadInt32(rdpos);
        rdpos += 4;
        ++count;
        return v;
    }
    int32_t v = defaultValue;
    const char tag = tags[count];
    switch (tag) {
        case 0:
            endMessage();
            return defaultValue;
        case 'i':
            if (remain() < 4) { endMessage(); return defaultValue; }
            v = OSC_ReadInt32(rdpos);
            rdpos += 4;
            break;
        case 'f':
            if (remain() < 4) { endMessage(); return defaultValue; }
            v = truncToInt32(OSC_ReadFloat(rdpos));
            rdpos += 4;
            break;
        default:
            if (!stepOver(tag)) return defaultValue;
            break;
    }
    ++count;
    return v;
}

inline float qx_msg_iter::getf(float defaultValue) {
    if (remain() == 0) return defaultValue;
    if (!tags) {
        if (remain() < 4) { endMessage(); return defaultValue; }
        const float v = OSC_ReadFloat(rdpos);
        rdpos += 4;
        ++count;
        return v;
    }
    float v = defaultValue;
    const char tag = tags[count];
    switch (tag) {
        case 0:
            endMessage();
            return defaultValue;
        case 'f':
            if (remain() < 4) { endMessage(); return defaultValue; }
            v = OSC_ReadFloat(rdpos);
            rdpos += 4;
            break;
        case 'i':
            if (remain() < 4) { endMessage(); return defaultValue; }
            v = static_cast<float>(OSC_ReadInt32(rdpos));
            rdpos += 4;
            break;
        case 'd':
            if (remain() < 8) { endMessage(); return defaultValue; }
            v = static_cast<float>(OSC_ReadDouble(rdpos));
            rdpos += 8;
            break;
        default:
            if (!stepOver(tag)) return defaultValue;
            break;
    }
    ++count;
    return v;
}

inline double qx_msg_iter::getd(double defaultValue) {
    if (remain() == 0) return defaultValue;
    if (!tags) {
        if (remain() < 8) { endMessage(); return defaultValue; }
        const double v = OSC_ReadDouble(rdpos);
        rdpos += 8;
        ++count;
        return v;
    }
    double v = defaultValue;
    const char tag = tags[count];
    switch (tag) {
        case 0:
            endMessage();
            return defaultValue;
        case 'd':
            if (remain() < 8) { endMessage(); return defaultValue; }
            v = OSC_ReadDouble(rdpos);
            rdpos += 8;
            break;
        default:
            if (!stepOver(tag)) return defaultValue;
            break;
    }
    ++count;
    return v;
}

inline char* qx_msg_iter::gets(const char* defaultValue) {
    char* const dflt = const_cast<char*>(defaultValue);
    if (remain() == 0) return dflt;
    if (tags) {
        const char tag = tags[count];
        if (tag == 0) { endMessage(); return dflt; }
        if (tag != 's') { ++count; return dflt; }
    }
    const size_t n = OSC_PaddedStrLen(rdpos, endpos);
    if (!n) { endMessage(); return dflt; }
    char* const s = const_cast<char*>(rdpos);
    rdpos += n;
    ++count;
    return s;
}

inline size_t qx_msg_iter::getbsize() const {
    if (!tags || remain() == 0) return 0;
    switch (tags[count]) {
        case 'b':
            return blobExtent() ? static_cast<size_t>(OSC_ReadUInt32(rdpos)) : 0;
        case 'm':
            return remain() >= 4 ? 4 : 0;
        default:
            return 0;
    }
}

// Copies exactly the argument's own bytes (never outSize bytes, which could
// reach past the blob and the message) when they fit into the buffer.
inline void qx_msg_iter::getb(char* outArray, size_t outSize) {
    if (!tags || remain() == 0) return;
    const char tag = tags[count];
    if (tag == 0) { endMessage(); return; }
    if (tag == 'b') {
        const size_t ext = blobExtent();
        if (!ext) { endMessage(); return; }
        const size_t len = OSC_ReadUInt32(rdpos);
        if (outSize < len) return;
        if (len) std::memcpy(outArray, rdpos + 4, len);
        rdpos += ext;
        ++count;
    } else if (tag == 'm') {
        if (remain() < 4) { endMessage(); return; }
        if (outSize < 4) return;
        std::memcpy(outArray, rdpos, 4);
        rdpos += 4;
        ++count;
    }
}

inline void qx_msg_iter::skipb() {
    if (remain() == 0) return;
    if (tags && tags[count] == 0) { endMessage(); return; }
    const size_t ext = blobExtent();
    if (!ext) { endMessage(); return; }
    rdpos += ext;
    ++count;
}
