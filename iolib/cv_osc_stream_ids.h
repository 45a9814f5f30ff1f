// Connection ids of the stream server; not part of the flat interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace corvantine_osc_net::stream {

// Takes the next connection id from `next`. 0 means "no caller" to the
// transports, and an id still in use after the 32-bit counter wrapped would
// send one client's replies to another: both are skipped.
uint32_t take_conn_id(std::atomic<uint32_t>& next, const std::function<bool(uint32_t)>& inUse);

}  // namespace corvantine_osc_net::stream
