// Where "/osc/send" may send a datagram for a sender that is not on this
// host. A relayed datagram leaves from this host, so wherever it lands it
// carries this host's standing: a loopback-only server on the machine
// (another user's too) takes it as local, and so does this one, whose
// loopback senders may name files and stop it. A relay that would land on
// this host is refused: a loopback, unspecified, group or broadcast address,
// an IPv4-compatible one (::a.b.c.d, which a tunnel carries to a.b.c.d,
// ::127.0.0.1 to this host), one of this host's own addresses, or any port
// this server listens on (whatever address leads there, a forwarding
// router's included).
#pragma once

#include <string>
#include <vector>

class HostAddresses;

// Empty when a relay for another host may go to `numeric` (an IPv4 or IPv6
// address as text, a name already resolved); else the reason, as the
// "/fail" gives it.
std::string relayAddressRefusal(const std::string& numeric, const HostAddresses& own);
// The same for the port, judged before a name is resolved.
std::string relayPortRefusal(int port, const std::vector<int>& ownPorts);
