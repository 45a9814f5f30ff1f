#include "synth/server/QX_SndFileOpen.h"

#include "synth/server/QX_FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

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
    // A step out of the roots, which only a folder swapped since the
    // judging can make, is told as the judge tells it.
    if (inErrno == EXDEV) {
        setError(outError, inSize, "the file lies outside the file roots (--file-root).");
        return;
    }
    char text[256];
    // The GNU form returns its text, which may or may not be the buffer.
    const char* msg = strerror_r(inErrno, text, sizeof text);
    // The same words libsndfile uses when its own open fails this way.
    if (inSize)
        std::snprintf(outError, inSize, "System error : %s.", msg);
}

// A judged path opened in its folder's descriptor. O_NONBLOCK keeps the
// open itself from waiting on a FIFO; it is cleared again before libsndfile
// reads or writes.
struct Opened {
    int folder = -1;
    int fd = -1;
    std::string name;
    bool created = false;  // this open made the file
    struct stat st = {};

    ~Opened()
    {
        if (folder >= 0)
            ::close(folder);
    }

    // Takes away what this open made: a refused open leaves nothing behind.
    // Only while the name still holds the very file made here.
    void unmake()
    {
        struct stat now;
        if (created && ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev
            && now.st_ino == st.st_ino)
            ::unlinkat(folder, name.c_str(), 0);
        created = false;
    }
};

constexpr int kOpenFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

bool openFolder(const QX_JudgedPath& inPath, QX_FileUse inUse, Opened& ioOpened, char* outError, size_t inErrorSize)
{
    if (inPath.use() != inUse) {
        setError(outError, inErrorSize, inUse == QX_FileUse::Write ? "the path was not judged for writing."
                                                                    : "the path was not judged for reading.");
        return false;
    }
    if (inPath.str().empty()) {
        setErrno(outError, inErrorSize, ENOENT);
        return false;
    }
    ioOpened.folder = QX_OpenFolderOf(inPath, &ioOpened.name);
    if (ioOpened.folder < 0) {
        setErrno(outError, inErrorSize, errno);
        return false;
    }
    return true;
}

// The descriptor is judged before a read takes a byte or a write truncates.
bool judgeOpened(Opened& ioOpened, QX_FileUse inUse, char* outError, size_t inErrorSize)
{
    const bool examined = ::fstat(ioOpened.fd, &ioOpened.st) == 0;
    const std::string refusal = examined ? QX_OpenedFileRefusal(ioOpened.fd, inUse) : std::string();
    if (!examined || !refusal.empty()) {
        if (examined)
            setError(outError, inErrorSize, refusal.c_str());
        else
            setErrno(outError, inErrorSize, errno);
        ioOpened.unmake();
        ::close(ioOpened.fd);
        ioOpened.fd = -1;
        return false;
    }
    const int flags = ::fcntl(ioOpened.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(ioOpened.fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

SNDFILE* openDescriptor(Opened& ioOpened, int inMode, SF_INFO* ioInfo, char* outError, size_t inErrorSize)
{
    std::lock_guard<std::mutex> lock(gOpenLock);
    // libsndfile closes the descriptor itself, also when the open fails.
    SNDFILE* file = sf_open_fd(ioOpened.fd, inMode, ioInfo, SF_TRUE);
    ioOpened.fd = -1;
    if (!file) {
        setError(outError, inErrorSize, sf_strerror(nullptr));
        ioOpened.unmake();
    }
    return file;
}

} // namespace
} // namespace qx_snd_file_open_file

SNDFILE* QX_OpenSoundFileRead(const QX_JudgedPath& inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize)
{
    using namespace qx_snd_file_open_file;
    Opened opened;
    if (!openFolder(inPath, QX_FileUse::Read, opened, outError, inErrorSize))
        return nullptr;
    // Under roots the judged path holds no link, so one found in the name's
    // place now was put there since.
    opened.fd = ::openat(opened.folder, opened.name.c_str(), O_RDONLY | kOpenFlags | (QX_HasFileRoots() ? O_NOFOLLOW : 0));
    if (opened.fd < 0) {
        // A FIFO opened for writing with no reader reports ENXIO.
        setErrno(outError, inErrorSize, errno);
        return nullptr;
    }
    if (!judgeOpened(opened, QX_FileUse::Read, outError, inErrorSize))
        return nullptr;
    return openDescriptor(opened, SFM_READ, ioInfo, outError, inErrorSize);
}

SNDFILE* QX_OpenSoundFileWrite(const QX_JudgedPath& inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize)
{
    using namespace qx_snd_file_open_file;
    Opened opened;
    if (!openFolder(inPath, QX_FileUse::Write, opened, outError, inErrorSize))
        return nullptr;
    // Made here, or else opened as it is: either way a link in the name's
    // place is never followed, so a client cannot replace (or make) a file
    // the link points to elsewhere. A name taken away between the two opens
    // is tried again.
    for (int attempt = 0; attempt < 3 && opened.fd < 0; ++attempt) {
        opened.fd = ::openat(opened.folder, opened.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | kOpenFlags,
                             0666);
        opened.created = opened.fd >= 0;
        if (opened.fd < 0 && errno == EEXIST)
            opened.fd = ::openat(opened.folder, opened.name.c_str(), O_WRONLY | O_NOFOLLOW | kOpenFlags);
        if (opened.fd < 0 && errno != ENOENT && errno != EEXIST)
            break;
    }
    if (opened.fd < 0) {
        setErrno(outError, inErrorSize, errno);
        return nullptr;
    }
    if (!judgeOpened(opened, QX_FileUse::Write, outError, inErrorSize))
        return nullptr;
    // A header and sample format that do not go together fail libsndfile's
    // open before it writes: a file that was there is then left whole.
    if (!opened.created && sf_format_check(ioInfo) && ::ftruncate(opened.fd, 0) != 0) {
        setErrno(outError, inErrorSize, errno);
        ::close(opened.fd);
        return nullptr;
    }
    return openDescriptor(opened, SFM_WRITE, ioInfo, outError, inErrorSize);
}
