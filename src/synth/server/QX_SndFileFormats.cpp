// Header-format and sample-format names as clients give them, mapped to
// libsndfile format codes. Whether libsndfile accepts a combination is only
// known when a file is opened with it.

#include "synth/server/QX_PendingHooks.h"

#include <sndfile.h>
#include <strings.h>

namespace qx_snd_file_formats_file {
namespace {

struct FormatName {
    const char* name;
    int code;
};

// In the order of comparison.
constexpr FormatName kHeaderFormats[] = {
    {"AIFF", SF_FORMAT_AIFF}, {"AIFC", SF_FORMAT_AIFF}, {"RIFF", SF_FORMAT_WAV},   {"WAVEX", SF_FORMAT_WAVEX},
    {"WAVE", SF_FORMAT_WAV},  {"WAV", SF_FORMAT_WAV},   {"Sun", SF_FORMAT_AU},     {"IRCAM", SF_FORMAT_IRCAM},
    {"NeXT", SF_FORMAT_AU},   {"raw", SF_FORMAT_RAW},   {"MAT4", SF_FORMAT_MAT4},  {"MAT5", SF_FORMAT_MAT5},
    {"PAF", SF_FORMAT_PAF},   {"SVX", SF_FORMAT_SVX},   {"NIST", SF_FORMAT_NIST},  {"VOC", SF_FORMAT_VOC},
    {"W64", SF_FORMAT_W64},   {"PVF", SF_FORMAT_PVF},   {"XI", SF_FORMAT_XI},      {"HTK", SF_FORMAT_HTK},
    {"SDS", SF_FORMAT_SDS},   {"AVR", SF_FORMAT_AVR},   {"SD2", SF_FORMAT_SD2},    {"FLAC", SF_FORMAT_FLAC},
    {"CAF", SF_FORMAT_CAF},   {"RF64", SF_FORMAT_RF64},
};

constexpr FormatName kSampleFormats[] = {
    {"uint8", SF_FORMAT_PCM_U8}, {"int8", SF_FORMAT_PCM_S8},  {"int16", SF_FORMAT_PCM_16},
    {"int24", SF_FORMAT_PCM_24}, {"int32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT},
    {"double", SF_FORMAT_DOUBLE}, {"mulaw", SF_FORMAT_ULAW},  {"ulaw", SF_FORMAT_ULAW},
    {"alaw", SF_FORMAT_ALAW},
};

// The code of a name, the default for no name, 0 for a name outside the table.
template <size_t N>
int lookup(const FormatName (&inTable)[N], const char* inName, int inDefault)
{
    if (!inName)
        return inDefault;
    for (const FormatName& entry : inTable)
        if (strcasecmp(entry.name, inName) == 0)
            return entry.code;
    return 0;
}

} // namespace
} // namespace qx_snd_file_formats_file

int headerFormatFromString(const char* inName)
{
    return qx_snd_file_formats_file::lookup(qx_snd_file_formats_file::kHeaderFormats, inName, SF_FORMAT_AIFF);
}

int sampleFormatFromString(const char* inName)
{
    return qx_snd_file_formats_file::lookup(qx_snd_file_formats_file::kSampleFormats, inName, SF_FORMAT_PCM_16);
}

int sndfileFormatInfoFromStrings(SF_INFO* info, const char* inHeaderFormatString, const char* inSampleFormatString)
{
    const int header = headerFormatFromString(inHeaderFormatString);
    const int sample = sampleFormatFromString(inSampleFormatString);
    if (!header || !sample)
        return 1;
    info->format = header | sample;
    return 0;
}
