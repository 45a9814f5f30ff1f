// A client's "/notify" registration as a transport sees it: the server's
// confirmations tell when one starts and ends, and when the transport can
// tell that a registered client has gone, it unregisters it on the client's
// behalf, so that its slot is free for the next one.
#pragma once

#include <cstdint>

#include "transport/IOscTransport.h"

enum class NotifyConfirmation { None, Registered, Unregistered };

// "/done" "/notify" with the client id and the slot count confirms a
// registration; "/done" "/notify" alone its end.
NotifyConfirmation notifyConfirmationOf(const uint8_t* data, uint32_t size);

// Hands the engine the "/notify 0" the client with this token would have
// sent on leaving; its confirmation goes nowhere.
void releaseNotifyOf(const IngestFn& ingest, uint32_t token);
