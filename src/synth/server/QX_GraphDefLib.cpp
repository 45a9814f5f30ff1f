// The definition library: loading definitions from blobs, files, patterns
// and directory trees, installing them in the world's table, replacing and
// removing them, and announcing released definitions with "/d_removed".

#include "synth/server/QX_GraphDef.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Filesystem.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace qx_graph_def_lib_file {
namespace {

constexpr const char* kDefExtension = ".qxsyndef";

bool hasDefExtension(const fs::path& inPath) { return inPath.extension() == kDefExtension; }

// Folders of a definition tree that hold no definitions for this host.
bool skipDirectory(const fs::path& inDir)
{
    std::string name = inDir.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "help" || name == "ignore" || name == ".svn" || name == ".git" || name == "_darcs")
        return true;
    static constexpr std::string_view kIdePrefix = "qxide_";
    if (name.compare(0, kIdePrefix.size(), kIdePrefix) == 0
        && name.substr(kIdePrefix.size()) != QX_Filesystem::instance().getIdeName())
        return true;
    return QX_Filesystem::isNonHostPlatformDirectoryName(name);
}

} // namespace
} // namespace qx_graph_def_lib_file

GraphDef* GraphDef_Recv(World* inWorld, const char* inBuffer, size_t inSize, GraphDef* inList,
                        std::string* outErrorMsg)
{
    g_lastGraphDefError.clear();
    try {
        return GraphDefLib_Read(inWorld, inBuffer, inSize, inList);
    } catch (const std::exception& e) {
        qx_log("exception in GraphDef_Recv: %s\n", LogShown(e.what()).c_str());
        if (outErrorMsg)
            *outErrorMsg = e.what();
    } catch (...) {
        if (!g_lastGraphDefError.empty()) {
            qx_log("exception in GraphDef_Recv: %s\n", LogShown(g_lastGraphDefError).c_str());
            if (outErrorMsg)
                *outErrorMsg = g_lastGraphDefError;
        } else {
            qx_log("unknown exception in GraphDef_Recv\n");
            if (outErrorMsg)
                *outErrorMsg = "unknown exception";
        }
    }
    return inList;
}

// Only a regular file is read: a FIFO or device named like a definition
// would hold the calling thread until another process writes to it. The
// check is made on the opened descriptor, and the open itself never waits.
// Its size is judged on the same descriptor before a byte is kept, and the
// read stops at the cap, so a huge (or growing) file costs no memory.
std::string load_file(const QX_JudgedPath& inPath, uint64_t inCap)
{
    const int fd = ::open(inPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        throw std::runtime_error("Could not open file: " + inPath.str());
    // A file outside the roots stays as unnamed as the judge keeps it.
    if (const std::string refusal = QX_OpenedFileRefusal(fd, QX_FileUse::Read); !refusal.empty()) {
        const bool sayWhy = S_ISREG(st.st_mode) && QX_OpenedInsideFileRoots(fd);
        ::close(fd);
        throw std::runtime_error("Could not open file: " + inPath.str() + (sayWhy ? ": " + refusal : std::string()));
    }
    auto tooLarge = [&](uint64_t inSize) {
        ::close(fd);
        return std::runtime_error("the file is " + std::to_string(inSize) + " bytes, more than the "
                                  + std::to_string(inCap) + " a definition file may have");
    };
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > inCap)
        throw tooLarge(size);
    std::string data;
    data.reserve(static_cast<size_t>(size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0)
                throw std::runtime_error("Could not read file: " + inPath.str());
            return data;
        }
        if (data.size() + static_cast<size_t>(n) > inCap)
            throw tooLarge(data.size() + static_cast<uint64_t>(n));
        data.append(chunk, static_cast<size_t>(n));
    }
}

GraphDef* GraphDef_Load(World* inWorld, const QX_JudgedPath& inPath, GraphDef* inList, std::string* outError)
{
    try {
        const std::string data = load_file(inPath);
        return GraphDefLib_Read(inWorld, data.data(), data.size(), inList);
    } catch (const std::exception& e) {
        qx_log("exception in GraphDef_Load: %s\n", LogShown(e.what()).c_str());
        if (outError)
            *outError = e.what();
    } catch (...) {
        qx_log("unknown exception in GraphDef_Load\n");
        if (outError)
            *outError = "unknown exception";
    }
    return inList;
}

GraphDef* GraphDef_LoadGlob(World* inWorld, const QX_JudgedPattern& inPattern, GraphDef* inList, std::string* outError)
{
    QX_Filesystem::Glob* glob = QX_Filesystem::makeGlob(inPattern);
    bool matched = false;
    std::string firstError = glob->mStopped;
    for (fs::path path = QX_Filesystem::globNext(glob); !path.empty(); path = QX_Filesystem::globNext(glob)) {
        matched = true;
        // Directories come back with a trailing "/" and so have no extension.
        if (qx_graph_def_lib_file::hasDefExtension(path)) {
            std::string error;
            GraphDef* const before = inList;
            // Judged again as it is opened: the match may have been swapped
            // for a way out since the expansion saw it.
            if (const std::optional<QX_JudgedPath> judged = QX_JudgeFound(path.string(), QX_FileUse::Read))
                inList = GraphDef_Load(inWorld, *judged, inList, &error);
            else
                error = "Could not open file: " + path.string();
            if (error.empty() && inList == before)
                error = "the file holds no definitions";
            if (firstError.empty() && !error.empty())
                firstError = path.string() + ": " + error;
        } else if (firstError.empty()) {
            firstError = path.string() + ": not a definition file (its name does not end in "
                + std::string(qx_graph_def_lib_file::kDefExtension) + ")";
        }
    }
    QX_Filesystem::freeGlob(glob);
    if (outError)
        *outError = matched || !firstError.empty() ? firstError : std::string("no file matches");
    return inList;
}

GraphDef* GraphDef_LoadDir(World* inWorld, const QX_JudgedPath& inDir, GraphDef* inList, std::string* outError)
{
    const fs::path dir(inDir.str());
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec);
    if (ec) {
        qx_log("*** ERROR: open directory failed '%s'\n", LogShown(dir.string()).c_str());
        return inList;
    }

    // Links are followed, so a link back up the tree (or "/proc/self") would
    // lead round in circles: each directory is entered once.
    std::set<std::pair<dev_t, ino_t>> visited;
    struct stat rootStat;
    if (::stat(dir.c_str(), &rootStat) == 0)
        visited.emplace(rootStat.st_dev, rootStat.st_ino);

    GraphDef* list = inList;
    // The walk is bounded as a pattern's is, so that a folder as wide as the
    // disk does not hold every later command: past the limit nothing of it
    // is kept.
    size_t names = 0;
    int folders = 1;
    const auto dropLoaded = [&list, inList] {
        while (list != inList) {
            GraphDef* next = list->mNext;
            GraphDef_Free(list);
            list = next;
        }
    };
    try {
        for (const fs::recursive_directory_iterator end; it != end;) {
            if (++names > QX_Filesystem::kGlobMaxNames)
                break;
            const fs::path path = it->path();
            // Follows links; a link whose target is missing reports not_found
            // and is treated as a file. Any other status failure throws.
            const fs::file_status status = fs::status(path);
            // A link out of the file roots is passed by, whatever it names.
            const std::optional<QX_JudgedPath> judged = QX_JudgeFound(path.string(), QX_FileUse::Read);
            if (!judged) {
                if (fs::is_directory(status))
                    it.disable_recursion_pending();
            } else if (fs::is_directory(status)) {
                struct stat dirStat;
                const bool seen = ::stat(path.c_str(), &dirStat) != 0
                    || !visited.emplace(dirStat.st_dev, dirStat.st_ino).second;
                if (seen || qx_graph_def_lib_file::skipDirectory(path))
                    it.disable_recursion_pending();
                else if (++folders > QX_Filesystem::kGlobMaxFolders)
                    break;
            } else if (qx_graph_def_lib_file::hasDefExtension(path)) {
                std::string error;
                list = GraphDef_Load(inWorld, *judged, list, &error);
                if (outError && outError->empty() && !error.empty())
                    *outError = path.string() + ": " + error;
            }

            it.increment(ec);
            if (ec) {
                qx_log("*** ERROR: Could not iterate on '%s': %s\n", LogShown(path.string()).c_str(), ec.message().c_str());
                break;
            }
        }
    } catch (...) {
        // The caller gets the failure and not the list, so nothing read in
        // this walk may stay behind.
        dropLoaded();
        throw;
    }
    if (names > QX_Filesystem::kGlobMaxNames || folders > QX_Filesystem::kGlobMaxFolders) {
        dropLoaded();
        if (outError)
            *outError = "the folder's walk was stopped at its limit (1000 folders or 100000 names); "
                        "name a folder further down";
    }
    return list;
}

GraphDefRefusals GraphDef_Define(World* inWorld, GraphDef* inList)
{
    GraphDefRefusals refusals;
    const GrafDefTable* table = inWorld->hw->mGraphDefLib;
    GraphDef* def = inList;
    while (def) {
        GraphDef* next = def->mNext;
        def->mNext = nullptr;
        ++refusals.offered;

        // Checked before the old record goes: a full table keeps what it
        // has, and the client hears that this one was not kept.
        GraphDef* previous = World_GetGraphDef(inWorld, def->mNodeDef.mName);
        const int64 freed = previous ? 1 + int64(previous->mNumVariants) : 0;
        const int64 room = int64(table->mMaxItems) - table->mNumItems + freed;
        if (1 + int64(def->mNumVariants) > room) {
            if (refusals.refused++ == 0)
                std::snprintf(refusals.first, sizeof refusals.first, "%s",
                              reinterpret_cast<const char*>(def->mNodeDef.mName));
            GraphDef_Free(def);
            def = next;
            continue;
        }
        if (previous) {
            World_RemoveGraphDef(inWorld, previous);
            if (--previous->mRefCount == 0)
                GraphDef_DeleteMsg(inWorld, previous);
        }

        World_AddGraphDef(inWorld, def);

        // A record the table refused is held by nobody: free it rather than
        // leak it, after taking out any of its variants that did get in.
        if (World_GetGraphDef(inWorld, def->mNodeDef.mName) != def) {
            World_RemoveGraphDef(inWorld, def);
            GraphDef_Free(def);
        }
        def = next;
    }
    if (refusals.refused) {
        char text[512];
        GraphDef_RefusalText(inWorld, refusals, text, sizeof text);
        qx_log("%s\n", text); // the name in it is escaped already
    }
    return refusals;
}

void GraphDef_RefusalText(const World* inWorld, const GraphDefRefusals& inRefusals, char* outText, size_t inSize)
{
    char shown[kQXNodeDefNameByteLen * 4 + 1];
    log_escape(shown, sizeof shown, inRefusals.first, sizeof inRefusals.first);
    const int held = static_cast<int>(inWorld->hw->mGraphDefLib->mMaxItems);
    if (inRefusals.offered == 1)
        std::snprintf(outText, inSize,
                      "the definition table is full: \"%s\" was not kept (it holds %d definitions and their "
                      "variants; -d sets how many)",
                      shown, held);
    else
        std::snprintf(outText, inSize,
                      "the definition table is full: %u of %u definitions were not kept, the first \"%s\" (it "
                      "holds %d definitions and their variants; -d sets how many)",
                      inRefusals.refused, inRefusals.offered, shown, held);
}

QXErr GraphDef_Remove(World* inWorld, const int32* inName)
{
    GraphDef* def = World_GetGraphDef(inWorld, inName);
    if (!def)
        return kQXErr_None;
    World_RemoveGraphDef(inWorld, def);
    if (--def->mRefCount == 0)
        return GraphDef_DeleteMsg(inWorld, def);
    return kQXErr_None;
}

QXErr GraphDef_DeleteMsg(World* inWorld, GraphDef* inDef)
{
    small_qxpacket packet;
    packet.adds("/d_removed");
    packet.maketags(2); // writes the comma
    packet.addtag('s');
    const char* name = reinterpret_cast<const char*>(inDef->mNodeDef.mName);
    packet.adds(name, strnlen(name, kQXNodeDefNameByteLen));

    GraphDef_Free(inDef);

    const int size = static_cast<int>(packet.size());
    for (const ReplyAddress& user : *inWorld->hw->mUsers) {
        // Each client gets its own copy from the real-time pool, as every
        // reply leaving the world does.
        char* copy = static_cast<char*>(World_Alloc(inWorld, static_cast<size_t>(size)));
        if (!copy)
            return kQXErr_OutOfRealTimeMemory;
        std::memcpy(copy, packet.data(), static_cast<size_t>(size));
        ReplyAddress address = user;
        SendReply(&address, copy, size);
        World_Free(inWorld, copy);
    }
    return kQXErr_None;
}
