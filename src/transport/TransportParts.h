// The transports the set owns, apart from the set, so that the kinds' rows
// (TransportKinds.cpp) reach them without it.
#pragma once

#include <string>
#include <utility>

#include "transport/BootIngestQueue.h"
#include "transport/IngestGate.h"
#include "transport/IOscTransport.h"
#include "transport/ShmTransport.h"
#include "transport/StreamOscTransport.h"
#include "transport/UdpOscTransport.h"
#include "transport/UdsDgramOscTransport.h"

// What the kinds' rows prepare and start: every transport the set can make,
// declared so that each outlives what refers to it: the UDP transport's
// receiving thread feeds the boot queue, the others' feed the gate.
struct TransportParts {
    TransportParts(int port, std::string address, IngestFn ingest)
        : udpPort(port), bindAddress(std::move(address)), engineIngest(ingest), gate(std::move(ingest)) {}
    TransportParts(const TransportParts&) = delete;
    TransportParts& operator=(const TransportParts&) = delete;

    const int udpPort;
    const std::string bindAddress;
    const IngestFn engineIngest;
    BootIngestQueue bootQueue;
    UdpOscTransport udp;
    IngestGate gate;
    StreamOscTransport stream;
    UdsDgramOscTransport udsDgram;
    ShmTransport shm;
};
