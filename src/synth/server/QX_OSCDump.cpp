// Readable and hex dumps of one OSC message for the engine-core log. Every
// read is checked against the message's end, since dumps also describe
// messages that failed to dispatch.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Log.h"
#include "synth/common/QX_OSCUtil.h"
#include "synth/common/LogText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qx_osc_dump_file {
namespace {

// Turns one OSC message into a text line, a hex line or both, and hands each to the log in a
// single call. Both dumps fill a stack buffer through an appender that tracks the length and cuts
// what does not fit; nothing is kept between calls. The readable dump moves one cursor over the
// address, the type tags and the arguments, and stops at the first argument that is cut short.
constexpr size_t kReadableLineSize = 1024;
// The 64 bytes above this limit take what follows the last length check: at 959, ", -2147483648"
// brings the line to 972, and the closing bracket still fits.
constexpr size_t kReadableArgLimit = 960;
constexpr size_t kHexLineSize = 512;
constexpr size_t kHexPairLimit = 508;
constexpr int kHexBytes = 64;

// Appends to a fixed line; output beyond the line's room is cut.
struct Line {
    char* buf;
    size_t cap;
    size_t len = 0;

    void add(const char* inFmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len + 1 >= cap)
            return;
        va_list args;
        va_start(args, inFmt);
        const int n = std::vsnprintf(buf + len, cap - len, inFmt, args);
        va_end(args);
        // vsnprintf returns the length of the uncut text, so a cut result counts only the bytes
        // stored: with 10 bytes left and n of 25, len grows by 9 and stays on the terminator.
        if (n > 0)
            len += static_cast<size_t>(n) < cap - len ? static_cast<size_t>(n) : cap - len - 1;
    }
    // Client text between quotes, escaped, at most inMax bytes of the line.
    void text(const char* inText, size_t inTextLen, size_t inMax)
    {
        if (len + 2 >= cap)
            return;
        // The extra 1 taken off is the opening quote, not yet stored: with cap 1024 and len 10 the
        // limit is at most 1013, just what is left once len is 11.
        const size_t limit = inMax + 1 < cap - len - 1 ? inMax + 1 : cap - len - 1;
        buf[len++] = '"';
        len += log_escape(buf + len, limit, inText, inTextLen);
        add("\"");
    }
};

// Text arguments are cut so that the closing " ]" always fits.
int room(const Line& inLine)
{
    return inLine.len < kReadableArgLimit ? static_cast<int>(kReadableArgLimit - inLine.len) : 0;
}

void DumpReadable(int inSize, const char* inData, const char* inPrefix)
{
    char buf[kReadableLineSize];
    Line line{buf, sizeof buf};
    const char* const end = inData + inSize;
    const char* pos = inData;

    line.add("%s[ ", inPrefix);
    if (!OSC_IsNumberAddress(inData)) {
        const size_t n = OSC_PaddedStrLen(pos, end);
        line.text(pos, static_cast<size_t>(end - pos), static_cast<size_t>(room(line)));
        // A length of 0 means no complete padded string, so the cursor jumps to the end and
        // nothing after the address is read.
        pos = n ? pos + n : end;
    } else {
        if (inSize >= 4) {
            line.add("%d", OSC_ReadInt32(pos));
            pos += 4;
        } else {
            pos = end;
        }
    }

    const char* tags = nullptr;
    if (pos < end && *pos == ',') {
        const size_t n = OSC_PaddedStrLen(pos, end);
        if (n) {
            tags = pos + 1;
            pos += n;
        } else {
            pos = end;
        }
    }

    // Without type tags the rest is shown as int32 words; of 10 bytes left, the last 2 are not
    // shown.
    if (!tags) {
        while (end - pos >= 4 && line.len < kReadableArgLimit) {
            line.add(", %d", OSC_ReadInt32(pos));
            pos += 4;
        }
    } else {
        for (const char* t = tags; *t && line.len < kReadableArgLimit; ++t) {
            const size_t avail = static_cast<size_t>(end - pos);
            switch (*t) {
            case 'i':
                if (avail < 4)
                    goto done;
                line.add(", %d", OSC_ReadInt32(pos));
                pos += 4;
                break;
            case 'f':
                if (avail < 4)
                    goto done;
                line.add(", %g", static_cast<double>(OSC_ReadFloat(pos)));
                pos += 4;
                break;
            case 'd':
                if (avail < 8)
                    goto done;
                line.add(", %g", OSC_ReadDouble(pos));
                pos += 8;
                break;
            case 's': {
                const size_t n = OSC_PaddedStrLen(pos, end);
                if (!n)
                    goto done;
                line.add(", ");
                line.text(pos, avail, static_cast<size_t>(room(line)));
                pos += n;
                break;
            }
            case 'b': {
                if (avail < 4)
                    goto done;
                const size_t len = OSC_ReadUInt32(pos);
                // avail is at least 4 here, so the subtraction cannot wrap.
                if (len > avail - 4)
                    goto done;
                line.add(", DATA[%zu]", len);
                const size_t ext = 4 + OSC_Align4(len);
                // The last padding may be absent: a 5-byte blob with 9 bytes left has an ext of
                // 12, but the cursor moves only 9, to the end.
                pos += ext < avail ? ext : avail;
                break;
            }
            case 'T': line.add(", true"); break;
            case 'F': line.add(", false"); break;
            case 'N': line.add(", nil"); break;
            case '[': line.add(", ["); break;
            case ']': line.add(" ]"); break;
            default: line.add(", ?"); break;
            }
        }
    }
done:
    line.add(" ]\n");
    // Logged through "%s" because client text may hold percent signs.
    qx_log("%s", buf);
}

void DumpHex(int inSize, const char* inData)
{
    char buf[kHexLineSize];
    Line line{buf, sizeof buf};
    line.add("OSC HEX (%d bytes): ", inSize);
    const int shown = inSize < kHexBytes ? inSize : kHexBytes;
    for (int i = 0; i < shown && line.len < kHexPairLimit; ++i)
        line.add("%02x ", static_cast<unsigned char>(inData[i]));
    if (inSize > kHexBytes)
        line.add("...");
    line.add("\n");
    qx_log("%s", buf);
}

} // namespace
} // namespace qx_osc_dump_file

void dumpOSCtoDebug(int inMode, int inSize, const char* inData, const char* inPrefix)
{
    if (!inData || inSize < 1)
        return;
    // The mode is a bit mask: 1 is readable, 2 is hex, and 3 logs both, readable first.
    if (inMode & 1)
        qx_osc_dump_file::DumpReadable(inSize, inData, inPrefix ? inPrefix : "");
    if (inMode & 2)
        qx_osc_dump_file::DumpHex(inSize, inData);
}
