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
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace qx_graph_def_lib_file {
namespace {

constexpr const char* kDefExtension = ".qxsyndef";

bool hasDefExtension(const fs::path& inPath) { return inPath.extension() == kDefExtension; }

// The bytes of an opened definition file, which is closed here: only a
// regular file is read (a FIFO or device named like a definition would hold
// the calling thread until another process writes to it), checked on the
// descriptor, which was opened without waiting. Its size is judged on the
// same descriptor before a byte is kept, and the read stops at the cap, so a
// huge (or growing) file costs no memory. A descriptor of -1 is a file that
// could not be opened.
std::string loadOpened(int inFd, const std::string& inName, uint64_t inCap)
{
    struct stat st;
    if (inFd < 0 || ::fstat(inFd, &st) != 0) {
        if (inFd >= 0)
            ::close(inFd);
        throw std::runtime_error("Could not open file: " + inName);
    }
    // A file outside the roots stays as unnamed as the judge keeps it.
    if (const std::string refusal = QX_OpenedFileRefusal(inFd, QX_FileUse::Read); !refusal.empty()) {
        const bool sayWhy = S_ISREG(st.st_mode) && QX_OpenedInsideFileRoots(inFd);
        ::close(inFd);
        throw std::runtime_error("Could not open file: " + inName + (sayWhy ? ": " + refusal : std::string()));
    }
    auto tooLarge = [&](uint64_t inSize) {
        ::close(inFd);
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
        const ssize_t n = ::read(inFd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(inFd);
            if (n < 0)
                throw std::runtime_error("Could not read file: " + inName);
            return data;
        }
        if (data.size() + static_cast<size_t>(n) > inCap)
            throw tooLarge(data.size() + static_cast<uint64_t>(n));
        data.append(chunk, static_cast<size_t>(n));
    }
}

// GraphDef_Load of a file opened already (the descriptor is closed here).
GraphDef* loadDefinitions(World* inWorld, int inFd, const std::string& inName, GraphDef* inList, std::string* outError)
{
    try {
        const std::string data = loadOpened(inFd, inName, kQXMaxDefinitionFileBytes);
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

constexpr int kDefinitionOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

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

std::string load_file(const QX_JudgedPath& inPath, uint64_t inCap)
{
    const int fd = QX_OpenJudgedFile(inPath, qx_graph_def_lib_file::kDefinitionOpenFlags);
    return qx_graph_def_lib_file::loadOpened(fd, inPath.str(), inCap);
}

GraphDef* GraphDef_Load(World* inWorld, const QX_JudgedPath& inPath, GraphDef* inList, std::string* outError)
{
    const int fd = QX_OpenJudgedFile(inPath, qx_graph_def_lib_file::kDefinitionOpenFlags);
    return qx_graph_def_lib_file::loadDefinitions(inWorld, fd, inPath.str(), inList, outError);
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
            if (const std::optional<QX_JudgedPath> judged = QX_Filesystem::judgeLastMatch(glob)) {
                const int fd = QX_OpenJudgedFile(*judged, qx_graph_def_lib_file::kDefinitionOpenFlags);
                inList = qx_graph_def_lib_file::loadDefinitions(inWorld, fd, path.string(), inList, &error);
            } else {
                error = "Could not open file: " + path.string();
            }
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

GraphDef* GraphDef_LoadDir(World* inWorld, const QX_JudgedPath& inDir, GraphDef* inList, std::string* outError,
                           bool* outMissing)
{
    GraphDef* list = inList;
    // The caller gets a failure and not the list, so nothing read in this
    // walk may stay behind.
    const auto dropLoaded = [&list, inList] {
        while (list != inList) {
            GraphDef* next = list->mNext;
            GraphDef_Free(list);
            list = next;
        }
    };
    QX_Filesystem::FolderWalk walked;
    try {
        walked = QX_Filesystem::walkFolder(inDir, [&](int inFd, const std::string& inPath) {
            std::string error;
            list = qx_graph_def_lib_file::loadDefinitions(inWorld, inFd, inPath, list, &error);
            if (outError && outError->empty() && !error.empty())
                *outError = inPath + ": " + error;
        });
    } catch (...) {
        dropLoaded();
        throw;
    }
    using End = QX_Filesystem::FolderWalk::End;
    switch (walked.end) {
    case End::Whole:
        break;
    case End::Missing:
        if (outMissing)
            *outMissing = true;
        [[fallthrough]];
    case End::Unopened:
        qx_log("*** ERROR: open directory failed '%s'\n", LogShown(inDir.str()).c_str());
        break;
    case End::Broken:
        qx_log("*** ERROR: Could not iterate on '%s': %s\n", LogShown(walked.at).c_str(), walked.why.c_str());
        break;
    case End::Stopped:
        dropLoaded();
        if (outError)
            *outError = walked.why;
        break;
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
