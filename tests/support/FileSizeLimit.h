// A full disk without a file system to fill: the server started through a
// shell that sets a file-size limit and ignores SIGXFSZ, so that every write
// past the limit fails with EFBIG as a write to a full disk fails with ENOSPC.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>

#include "ServerProcess.h"
#include "TempDir.h"

namespace e2e {

// Writes the wrapper into `dir` and returns its path, for ServerProcess::start
// as the binary. `blocks` counts 512-byte blocks. Empty when it cannot be made.
inline std::string fileSizeLimitedServer(const TempDir& dir, int blocks) {
    const std::string wrapper = dir / "limited.sh";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\nulimit -f " << blocks << "\ntrap '' XFSZ\nexec " << serverCommand() << " \"$@\"\n";
        if (!w) return {};
    }
    return chmod(wrapper.c_str(), 0700) == 0 ? wrapper : std::string{};
}

// The same inside this process, for as long as it lives: a write that would
// pass `bytes` fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        mSet = getrlimit(RLIMIT_FSIZE, &mBefore) == 0;
        rlimit small = mBefore;
        small.rlim_cur = bytes;
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        mSet = mSet && setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        if (mSet) setrlimit(RLIMIT_FSIZE, &mBefore);
        std::signal(SIGXFSZ, mOldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return mSet; }

private:
    rlimit mBefore{};
    void (*mOldHandler)(int) = SIG_DFL;
    bool mSet = false;
};

}  // namespace e2e
