// What the command line says of the command transports, and all they read
// of it: the UDP command port and its bind address, the senders the network
// ports take besides loopback ones, and each other kind's option (its row in
// TransportKinds.h names the field). The command line keeps them here; the
// engine is handed the port, the address and the senders too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/SenderAllowList.h"

struct TransportOptions {
    int udpPort = 57110;  // 0: no UDP command port; above 0 it also names the shared-memory segment
    std::string bindAddress = "127.0.0.1";
    // --allow: network senders taken besides loopback ones.
    std::vector<SenderNetwork> allowedSenders;
    int tcpPort = 0;
    std::string udsPath;
    std::string udsDgramPath;
    std::string pipeName;
    uint32_t maxConnections = 4;
    bool shmCommands = false;
};
