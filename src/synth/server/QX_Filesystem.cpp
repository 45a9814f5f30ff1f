// Glob expansion and folder-name rules of the definition loader.

#include "synth/server/QX_Filesystem.h"

#include <cstring>

QX_Filesystem& QX_Filesystem::instance()
{
    static QX_Filesystem sInstance;
    return sInstance;
}

QX_Filesystem::Glob* QX_Filesystem::makeGlob(const char* inPattern)
{
    Glob* result = new Glob;
    std::memset(&result->mHandle, 0, sizeof result->mHandle);
    result->mEntry = 0;
    // No match (or a failed expansion) leaves an empty result, not an error.
    if (::glob(inPattern, GLOB_MARK | GLOB_TILDE, nullptr, &result->mHandle) != 0) {
        ::globfree(&result->mHandle);
        std::memset(&result->mHandle, 0, sizeof result->mHandle);
    }
    return result;
}

std::filesystem::path QX_Filesystem::globNext(Glob* inGlob)
{
    if (inGlob->mEntry >= inGlob->mHandle.gl_pathc)
        return {};
    return inGlob->mHandle.gl_pathv[inGlob->mEntry++];
}

void QX_Filesystem::freeGlob(Glob* inGlob)
{
    ::globfree(&inGlob->mHandle);
    delete inGlob;
}

bool QX_Filesystem::isNonHostPlatformDirectoryName(const std::string& inName)
{
    return inName == "osx" || inName == "windows" || inName == "iphone";
}
