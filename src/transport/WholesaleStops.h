// Commands that end or sweep away every client's work at once: the server
// itself, the whole node tree, the schedule, every subscription, the audio
// device. Each one that arrives is logged with who sent it, so that the
// owner of a server that stopped or went quiet can tell who did it.
#pragma once

#include <cstdint>
#include <string>

// The first such command in the packet (in a bundle too), as logged
// ("/quit", "/g_freeAll 0", …); null when there is none. Reads only inside
// the `len` bytes, whatever they hold.
const char* findWholesaleStop(const uint8_t* data, uint32_t len);

// Logs "<command> from <sender>" for a packet that holds such a command;
// `sender` as the transport names it ("10.0.0.2:40312 (UDP)").
void logWholesaleStop(const uint8_t* data, uint32_t len, const std::string& sender);
