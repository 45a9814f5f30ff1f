#include "synth/server/QX_SndFileOpen.h"

#include "synth/server/QX_FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qx_snd_file_open_file {
namespace {

std::mutex gOpenLock;

void setError(char* outError, size_t inSize, const char* inText)
{
    if (inSize)
        std::snprintf(outError, inSize, "%s", inText);
}

void setErrno(char* outError, size_t inSize, int inErrno)
{
    char text[256];
    // The GNU form returns its text, which may or may not be the buffer.
    const char* msg = strerror_r(inErrno, text, sizeof text);
    // The same words libsndfile uses when its own open fails this way.
    if (inSize)
        std::snprintf(outError, inSize, "System error : %s.", msg);
}

// An open descriptor of a regular file, or -1 with the cause set. O_NONBLOCK
// keeps the open itself from waiting on a FIFO; it is cleared again before
// libsndfile reads.
int openRegular(const char* inPath, int inFlags, char* outError, size_t inErrorSize)
{
    if (!inPath || !*inPath) {
        setErrno(outError, inErrorSize, ENOENT);
        return -1;
    }
    const int fd = ::open(inPath, inFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        // A FIFO opened for writing with no reader reports ENXIO.
        setErrno(outError, inErrorSize, errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        setErrno(outError, inErrorSize, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(outError, inErrorSize, "Not a regular file.");
        ::close(fd);
        return -1;
    }
    // Before a write truncates it or a read takes a byte.
    if (!QX_OpenedInsideFileRoots(fd)) {
        setError(outError, inErrorSize, "the file lies outside the file roots (--file-root).");
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

SNDFILE* openDescriptor(int inFd, int inMode, SF_INFO* ioInfo, char* outError, size_t inErrorSize)
{
    std::lock_guard<std::mutex> lock(gOpenLock);
    // libsndfile closes the descriptor itself, also when the open fails.
    SNDFILE* file = sf_open_fd(inFd, inMode, ioInfo, SF_TRUE);
    if (!file)
        setError(outError, inErrorSize, sf_strerror(nullptr));
    return file;
}

} // namespace
} // namespace qx_snd_file_open_file

SNDFILE* QX_OpenSoundFileRead(const char* inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize)
{
    const int fd = qx_snd_file_open_file::openRegular(inPath, O_RDONLY, outError, inErrorSize);
    return fd < 0 ? nullptr : qx_snd_file_open_file::openDescriptor(fd, SFM_READ, ioInfo, outError, inErrorSize);
}

SNDFILE* QX_OpenSoundFileWrite(const char* inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize)
{
    // A link in the name's place is never followed: a client must not
    // replace a file the link points to elsewhere.
    const int fd = qx_snd_file_open_file::openRegular(inPath, O_WRONLY | O_CREAT | O_NOFOLLOW, outError, inErrorSize);
    if (fd < 0)
        return nullptr;
    if (::ftruncate(fd, 0) != 0) {
        qx_snd_file_open_file::setErrno(outError, inErrorSize, errno);
        ::close(fd);
        return nullptr;
    }
    return qx_snd_file_open_file::openDescriptor(fd, SFM_WRITE, ioInfo, outError, inErrorSize);
}
