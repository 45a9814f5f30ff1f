/*
 * Walks the caller's text in place, one separator per call, so that text must stay alive and
 * unchanged until AtEnd is true.
 */
#include "synth/common/QX_Str.h"

QX_StringParser::QX_StringParser(const char* inText, char inSep)
    : mSpec(nullptr), mStart(nullptr), mEnd(nullptr), mSep(inSep) {
    mBuf[0] = 0;
    if (inText && *inText) {
        mSpec = inText;
        mStart = inText;
        mEnd = inText + std::strlen(inText);
    }
}

const char* QX_StringParser::NextToken() {
    if (!mSpec)
        return nullptr;

    // A zero separator would be "found" at the terminator; treat it as absent.
    const char* sep = mSep ? std::strchr(mStart, mSep) : nullptr;
    const char* stop = (sep && sep != mEnd) ? sep : mEnd;

    size_t len = static_cast<size_t>(stop - mStart);
    // The excess is dropped, since mStart resumes after stop.
    if (len > kMaxTokenLen)
        len = kMaxTokenLen;
    std::memcpy(mBuf, mStart, len);
    mBuf[len] = 0;

    // A trailing separator leaves one empty token: "a," gives "a", "", then null.
    if (stop == mEnd)
        mSpec = nullptr;
    else
        mStart = stop + 1;
    return mBuf;
}
