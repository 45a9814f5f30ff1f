// Whether a caller is on this machine, for the commands that name files: a
// client on another host may name no path unless the server has file roots.
#pragma once

#include <cstdint>
#include <string>

class IOscTransport;

// True for an IPv4 address in 127/8, ::1, or an IPv4-mapped 127/8, written
// as the socket layer writes a sender's address.
bool isLoopbackPeer(const std::string& ip);

// The file commands ask the command transport from now on; the process's
// own callers (token 0, or an address that is not the reply ring's) are
// always local. Called once, before the transport receives.
void installCallerLocality(IOscTransport* transport);
