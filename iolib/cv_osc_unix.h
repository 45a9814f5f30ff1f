// Unix-socket files shared by the stream server and the datagram service;
// not part of the flat interface.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvantine_osc {

// Identity of the socket file a bind created, so that stop removes only that
// file and never one somebody else put at the path later.
struct SocketFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid = false;
};

// Creates a Unix socket of `type` (SOCK_STREAM or SOCK_DGRAM, close-on-exec)
// bound at `path` with mode 0600 from birth. A stale socket at the path is
// removed first; any other kind of file there is left alone and the bind
// fails with EADDRINUSE. On failure returns -1 with `why` holding the error
// text and nothing created. `id` names the file that was bound.
int bind_unix_socket(const std::string& path, int type, std::string& why, SocketFileId& id);

// Sets mode 0600 on the bound file, retrying while interrupted; 0 or errno.
int chmod_owner_only(const std::string& path);

// Removes the file at `path` when it is still the socket `id` names.
void unlink_socket_file(const std::string& path, const SocketFileId& id);

}  // namespace corvantine_osc
