// Whether a JACK server runs, asked of the server's own request socket
// instead of by opening a client of the JACK library.
//
// Every client open of the library attaches, before it even looks for a
// server, a database environment the library shares between every JACK
// process of the user (/dev/shm/jack_db-<uid>/); a server that ends removes
// those files one by one, some tens of milliseconds after its socket. An
// attach that falls between those removals maps a region file the server
// has just unlinked and the attach itself has created again, empty: the
// first touch of it is a SIGBUS in the process that opened the client. An
// open that fails because no server is left is no safer than one that
// succeeds. So the watchdog's question is asked here, without a client, and
// every client open of this program (its own, the framework's, the ALSA
// library's JACK plugin's) first waits, for a bounded time, while the
// server it last saw still ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tavomir::device {

enum class JackServerState {
    Listening,  // the socket took a connection
    Ending,     // no socket, but the server that had it is still alive
    Absent,     // nothing listens, and no server seen is left
    Unknown,    // this process cannot name the socket: ask the library
};

// The request socket the JACK library connects a client to: the server
// named by JACK_DEFAULT_SERVER (else "default") under `dir`. Empty when the
// name does not fit a socket address or the library would name it another
// way (a promiscuous server, a name with a slash).
std::string jackServerSocketPath(const std::string& dir);

// Connects to the socket at `path` and closes at once: the check the
// library itself makes before a client open, which the server takes as a
// connection that never became a client. A server seen listening is kept in
// mind (its process) until it is seen gone, so that its end is told apart
// from its absence. An empty path is Unknown.
JackServerState askJackServerSocket(const std::string& path);

// The same for this process's server, under the directory the library uses.
JackServerState jackServerState();

// Waits while jackServerState() is Ending, at most `bound`. True when it
// waited at all (the caller's log may say so).
bool waitWhileJackServerEnds(std::chrono::milliseconds bound = std::chrono::milliseconds(2500));

// The server process last seen listening at `path`'s socket, or 0.
pid_t lastJackServerSeen();

// Whether that process is stopped where it stands (a job-control stop, a
// debugger): it accepts connections into its queue and answers none, so
// that a client open waits on it for as long as the stop lasts.
bool jackServerStopped();

}  // namespace tavomir::device
