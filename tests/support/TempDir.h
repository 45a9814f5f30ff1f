#pragma once

// A private folder under /tmp for one test's files, removed with everything
// in it when the test ends.

#include <string>

namespace e2e {

struct TempDir {
    // The folder is /tmp/corv-<tag>-XXXXXX.
    explicit TempDir(const std::string& tag = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

}  // namespace e2e
