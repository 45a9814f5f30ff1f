// A full disk without a file system to fill: the server started through a
// shell that sets a file-size limit and ignores SIGXFSZ, so that every write
// past the limit fails with EFBIG as a write to a full disk fails with ENOSPC.
#pragma once

#include <sys/stat.h>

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

}  // namespace e2e
