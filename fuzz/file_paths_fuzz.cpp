// The file-root judge and the definition loader's pattern walk, on any path
// text a client may send, in a fixed tree: a root "snd", a folder beside it
// whose name begins with the root's, one outside, and links up, out, in,
// across, dangling and in a loop. Whatever the text, an allowed path lies in
// the root where the system resolves it and is what the system resolves it
// to, a refusal is the one outside text, and every match of a pattern and
// every file a folder's walk hands out lies in the root.
//
// The first byte chooses the question (read, write, folder, pattern); the
// rest, up to a NUL, is the path.

#include "synth/server/QX_FileAccess.h"
#include "synth/server/QX_Filesystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string gBase, gRoot;

std::string realPath(const std::string& inPath)
{
    char* r = ::realpath(inPath.c_str(), nullptr);
    if (!r)
        return {};
    std::string out(r);
    std::free(r);
    return out;
}

bool inside(const std::string& inPath) { return inPath == gRoot || inPath.rfind(gRoot + "/", 0) == 0; }

void removeTree() { fs::remove_all(gBase); }

void makeTree()
{
    char tmpl[] = "/tmp/corv-paths-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl))
        std::abort();
    gBase = realPath(tmpl);
    gRoot = gBase + "/snd";
    std::atexit(removeTree);
    for (const char* d : {"/snd/a/b", "/snd/.hid", "/snd-private/p", "/outside/o"})
        fs::create_directories(gBase + d);
    for (const char* f : {"/snd/x.wav", "/snd/a/y.qxsyndef", "/snd-private/x.wav", "/outside/x.wav", "/outside/o/z.wav"})
        std::ofstream(gBase + f) << "x";
    fs::create_directory_symlink("..", gRoot + "/up");
    fs::create_directory_symlink(gBase + "/outside", gRoot + "/out");
    fs::create_directory_symlink("../snd-private", gRoot + "/priv");
    fs::create_directory_symlink("a", gRoot + "/in");
    fs::create_directory_symlink(gRoot + "/a/b", gRoot + "/abs-in");
    fs::create_symlink(gBase + "/outside/none.wav", gRoot + "/dangle");
    fs::create_symlink("loop", gRoot + "/loop");
    fs::create_directory_symlink(gRoot, gBase + "/outside/back");
    std::string error;
    if (!QX_SetFileRoots({gRoot}, &error))
        std::abort();
}

std::string absoluteOf(const std::string& inPath) { return inPath[0] == '/' ? inPath : gRoot + "/" + inPath; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (gRoot.empty())
        makeTree();
    if (size < 2 || size > 512)
        return 0;
    const int question = data[0] % 4;
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    path = path.substr(0, path.find('\0'));
    if (path.empty())
        return 0;
    const std::string outsideText = path + " is outside the file roots (--file-root)";
    std::string refusal;

    if (question == 3) {
        const std::optional<QX_JudgedPattern> pattern = QX_AllowPattern(path.c_str(), nullptr, &refusal);
        if (!pattern) {
            if (refusal != outsideText)
                std::abort();
            return 0;
        }
        QX_Filesystem::Glob* glob = QX_Filesystem::makeGlob(*pattern);
        for (fs::path m = QX_Filesystem::globNext(glob); !m.empty(); m = QX_Filesystem::globNext(glob)) {
            const std::string real = realPath(m.string());
            if (!real.empty() && !inside(real))
                std::abort();
        }
        QX_Filesystem::freeGlob(glob);
        return 0;
    }

    const QX_FileUse use = question == 0 ? QX_FileUse::Read : question == 1 ? QX_FileUse::Write : QX_FileUse::Folder;
    const std::optional<QX_JudgedPath> judged = QX_AllowPath(path.c_str(), nullptr, use, &refusal);
    if (!judged) {
        if (refusal != outsideText)
            std::abort();
        return 0;
    }
    const std::string& open = judged->str();
    if (!inside(open))
        std::abort();
    // A folder's walk hands out only files that lie in the root.
    if (use == QX_FileUse::Folder) {
        try {
            (void)QX_Filesystem::walkFolder(*judged, [](int inFd, const std::string&) {
                if (inFd < 0)
                    return;
                if (!inside(QX_OpenedPath(inFd)))
                    std::abort();
                ::close(inFd);
            });
        } catch (const std::runtime_error&) {
            // A status the system will not give, told to the client.
        }
    }
    std::string real;
    if (use != QX_FileUse::Write) {
        real = realPath(absoluteOf(path));
    } else if (const std::string folder = realPath(fs::path(absoluteOf(path)).parent_path().string()); !folder.empty()) {
        real = (fs::path(folder) / fs::path(absoluteOf(path)).filename()).lexically_normal().string();
        if (real.size() > 1 && real.back() == '/')
            real.pop_back();
    }
    // Where the system finds something, it is what the judge allowed.
    if (!real.empty() && real != open)
        std::abort();
    return 0;
}
