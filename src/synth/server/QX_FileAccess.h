#pragma once

// Which files a client may name. Every command that opens a path a client
// gave asks here first, before anything is opened.
//
// With file roots (set once at start-up) a path is resolved, ".." and every
// link included, and one that lands outside every root (or passes outside
// them on its way) is refused with one reason that says nothing about the
// file; a relative path is taken in the first root. Without roots a path is the server user's own, but a client on
// another host may name none, and a file is only written under a name whose
// extension fits its header, so no command can write a shell script or a
// key file. Refusals are texts for the client; an allowed path comes back
// as the path to open.

#include "synth/server/QX_ReplyAddress.h"

#include <cstdint>
#include <string>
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

// The path to open for what the caller named, or false with the refusal in
// outRefusal. A write's header is checked separately (QX_WriteNameRefusal).
bool QX_AllowPath(const char* inPath, const ReplyAddress* inCaller, QX_FileUse inUse, std::string* outPath,
                  std::string* outRefusal);

// A glob pattern of "/d_load": the pattern to expand, or false with the
// refusal. Its fixed leading folders must lie in a root and its wildcard
// part may not climb with "..": every match still goes through
// QX_InsideFileRoots.
bool QX_AllowPattern(const char* inPattern, const ReplyAddress* inCaller, std::string* outPattern,
                     std::string* outRefusal);

// Whether a path found by expanding or walking lies in a root once its
// links are resolved; always true without roots.
bool QX_InsideFileRoots(const std::string& inPath);

// Whether an open descriptor's file lies in a root, as the system names it
// now; always true without roots. Checked after every open of a judged path,
// so that a folder swapped for a link between the judging and the open is
// caught before a byte is read or replaced.
bool QX_OpenedInsideFileRoots(int inFd);

// Empty when the opened file may be used so; otherwise the refusal, ending
// in a full stop. Only a regular file is used (a FIFO or a device would hold
// the thread), only one inside the roots, and never one with more than one
// link for a write: replacing it would change its twins, which may lie
// anywhere on the disk. Under roots such a file is not read either, since a
// hard link made in a root to a file outside is a way out that no path shows.
std::string QX_OpenedFileRefusal(int inFd, QX_FileUse inUse);

// The folder of a path QX_AllowPath gave, opened for openat of its last name
// (outName). Under roots it is opened from the root's own descriptor, one
// real folder at a time, never through a link (openat2 with RESOLVE_BENEATH
// where the kernel has it): the judged path holds no link, so a folder
// swapped for one since the judging is refused, and nothing outside the roots
// is opened or made. Without roots it is opened by its path. The descriptor,
// or -1 with errno set.
int QX_OpenFolderOf(const std::string& inJudgedPath, std::string* outName);

// Tests take the folder-by-folder way on a kernel that has openat2 too.
void QX_OpenFoldersOneByOne(bool inOneByOne);

// Empty when a file of this libsndfile major format may be written under
// inPath's name; otherwise the refusal. Only checked without file roots.
std::string QX_WriteNameRefusal(const char* inPath, int inSfFormat);

// The one reason for a path outside the roots.
std::string QX_OutsideRootsText(const char* inPath);

// The largest definition file "/d_load" and "/d_loadDir" read, in bytes.
inline constexpr uint64_t kQXMaxDefinitionFileBytes = uint64_t{32} << 20;
