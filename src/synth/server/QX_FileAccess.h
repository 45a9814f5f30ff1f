#pragma once

// Which files a client may name. Every command that opens a path a client
// gave asks here first, before anything is opened: what it gets back is a
// QX_JudgedPath (a QX_JudgedPattern for "/d_load"), which only the judge
// below makes and which every opener of a client's path takes
// (QX_SndFileOpen.h, QX_OpenFolderOf, QX_OpenFolder, QX_OpenJudgedFile,
// QX_Filesystem's walks, the definition loader, the recording writer), so a
// command that would open the client's text itself does not compile. What a
// walk finds inside a judged folder or pattern is judged by the walk alone
// (QX_FoundPaths).
//
// With file roots (set once at start-up) a path is resolved, ".." and every
// link included, and one that lands outside every root (or passes outside
// them on its way) is refused with one reason that says nothing about the
// file; a relative path is taken in the first root, and an absolute one
// spelled through the root as the command line spelled it (through the same
// links) is taken in that root. Without roots a path is the server user's own, but a client on
// another host may name none, and a file is only written under a name whose
// extension fits its header, so no command can write a shell script or a
// key file. Refusals are texts for the client; an allowed path comes back
// as the path to open.

#include "synth/server/QX_ReplyAddress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Whether the client behind a reply address is on this machine (loopback,
// a Unix socket, shared memory or the process itself). Any thread.
typedef bool (*QX_CallerIsLocalFn)(const ReplyAddress* inCaller);

// Set once before the first command. Each root is resolved here; false with
// the whole reason when one is not a folder that can be resolved.
bool QX_SetFileRoots(const std::vector<std::string>& inRoots, std::string* outError);
// Without a function every caller counts as local.
void QX_SetCallerIsLocal(QX_CallerIsLocalFn inFn);
bool QX_HasFileRoots();

enum class QX_FileUse {
    Read,    // the file itself, through every link
    Folder,  // a folder to walk
    Write,   // created or replaced: its folder is resolved, the name itself is never followed
};

class QX_JudgedPath;
class QX_JudgedPattern;

// The path to open for what the caller named, or none with the refusal in
// outRefusal. A write's header is checked separately (QX_WriteNameRefusal).
std::optional<QX_JudgedPath> QX_AllowPath(const char* inPath, const ReplyAddress* inCaller, QX_FileUse inUse,
                                          std::string* outRefusal);

// A glob pattern of "/d_load": the pattern to expand, or none with the
// refusal. Its fixed leading folders must lie in a root and its wildcard
// part may not climb with "..": every folder the expansion reads and every
// match is still judged as the walk finds it (QX_FoundPaths).
std::optional<QX_JudgedPattern> QX_AllowPattern(const char* inPattern, const ReplyAddress* inCaller,
                                                std::string* outRefusal);

class QX_Filesystem;

// What a walk of a judged folder or pattern finds there, judged as it was
// found: a path that lies in a root once its links are resolved (always
// without roots). Only the walks (QX_Filesystem) ask: a name any other code
// could turn into an opener's path would be a second way around the judge.
class QX_FoundPaths {
private:
    static std::optional<QX_JudgedPath> judge(const std::string& inPath, QX_FileUse inUse);
    friend class QX_Filesystem;
};

// A path the judge allowed, for the use it was judged for: under roots the
// resolved path, without them the caller's own.
class QX_JudgedPath {
public:
    const std::string& str() const { return mPath; }
    const char* c_str() const { return mPath.c_str(); }
    QX_FileUse use() const { return mUse; }

private:
    QX_JudgedPath(std::string inPath, QX_FileUse inUse) : mPath(std::move(inPath)), mUse(inUse) {}
    friend std::optional<QX_JudgedPath> QX_AllowPath(const char*, const ReplyAddress*, QX_FileUse, std::string*);
    friend class QX_FoundPaths;

    std::string mPath;
    QX_FileUse mUse;
};

// A "/d_load" pattern the judge allowed, to expand with
// QX_Filesystem::makeGlob.
class QX_JudgedPattern {
public:
    const std::string& str() const { return mPattern; }
    const char* c_str() const { return mPattern.c_str(); }

private:
    explicit QX_JudgedPattern(std::string inPattern) : mPattern(std::move(inPattern)) {}
    friend std::optional<QX_JudgedPattern> QX_AllowPattern(const char*, const ReplyAddress*, std::string*);

    std::string mPattern;
};

// Whether an open descriptor's file lies in a root, as the system names it
// now; always true without roots. Checked after every open of a judged path,
// so that a folder swapped for a link between the judging and the open is
// caught before a byte is read or replaced.
bool QX_OpenedInsideFileRoots(int inFd);
// Where the system has an open descriptor's file now; empty when it cannot
// say (longer than a path may be, or a file no name leads to).
std::string QX_OpenedPath(int inFd);

// Empty when the opened file may be used so; otherwise the refusal, ending
// in a full stop. Only a regular file is used (a FIFO or a device would hold
// the thread), only one inside the roots, and never one with more than one
// link for a write: replacing it would change its twins, which may lie
// anywhere on the disk. Under roots such a file is not read either, since a
// hard link made in a root to a file outside is a way out that no path shows.
std::string QX_OpenedFileRefusal(int inFd, QX_FileUse inUse);

// The folder of a judged path, opened for openat of its last name
// (outName). Under roots it is opened from the root's own descriptor, one
// real folder at a time, never through a link (openat2 with RESOLVE_BENEATH
// where the kernel has it): the judged path holds no link, so a folder
// swapped for one since the judging is refused, and nothing outside the roots
// is opened or made. Without roots it is opened by its path. The descriptor,
// or -1 with errno set.
int QX_OpenFolderOf(const QX_JudgedPath& inJudgedPath, std::string* outName);

// A judged folder itself, opened to read its names (O_RDONLY | O_DIRECTORY),
// beneath its root as QX_OpenFolderOf opens a folder, and checked to lie in
// a root before a name of it is read: a folder swapped for a link since the
// judging is refused, not listed. The descriptor, or -1 with errno set.
int QX_OpenFolder(const QX_JudgedPath& inJudgedFolder);

// A judged file opened in its folder's descriptor with inFlags (O_NOFOLLOW
// added under roots, where the judged path holds no link); the descriptor,
// or -1 with errno set. The opened file is still to be judged
// (QX_OpenedFileRefusal) before a byte of it is used.
int QX_OpenJudgedFile(const QX_JudgedPath& inJudgedPath, int inFlags);

// Tests take the folder-by-folder way on a kernel that has openat2 too.
void QX_OpenFoldersOneByOne(bool inOneByOne);

// Empty when a file of this libsndfile major format may be written under
// inPath's name; otherwise the refusal. Only checked without file roots.
std::string QX_WriteNameRefusal(const char* inPath, int inSfFormat);

// The one reason for a path outside the roots.
std::string QX_OutsideRootsText(const char* inPath);

// The largest definition file "/d_load" and "/d_loadDir" read, in bytes.
inline constexpr uint64_t kQXMaxDefinitionFileBytes = uint64_t{32} << 20;
