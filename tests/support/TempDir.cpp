#include "TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

namespace e2e {

TempDir::TempDir(const std::string& tag) {
    std::string pattern = "/tmp/corv-" + tag + "-XXXXXX";
    std::vector<char> tmpl(pattern.begin(), pattern.end());
    tmpl.push_back('\0');
    // Without a folder of its own a test cannot run: it fails on its first
    // file, naming this path.
    path = mkdtemp(tmpl.data()) ? std::string(tmpl.data()) : pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace e2e
