/*
 * Matches a packet's address against a category's two commands, adds the caller to the route or
 * removes it, and answers a subscribe that carries an int32. The address test works on raw bytes;
 * oscpack parses the message later and only for the acknowledgement, so a subscribe with broken
 * arguments has already joined by then. The category decides whether the start state goes out
 * before or after that acknowledgement.
 */
#include "transport/SubscribeAck.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cstring>

#include "transport/OscEgress.h"

bool packetAddressIs(const uint8_t* data, uint32_t size, const char* address) {
    // Counting the NUL keeps a longer address from matching: for "/a" three bytes are compared,
    // and "/ab" differs at the third.
    const size_t n = std::strlen(address) + 1;
    return data != nullptr && size >= n && std::memcmp(data, address, n) == 0;
}

void ackSubscribeIfTokened(OscEgress* egress, uint32_t token, const uint8_t* data, uint32_t size,
                           const char* replyAddress) {
    if (!egress || !data || !replyAddress) return;
    try {
        const osc::ReceivedPacket packet(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size));
        if (!packet.IsMessage()) return;
        const osc::ReceivedMessage msg(packet);
        bool found = false;
        int32_t last = 0;
        for (auto it = msg.ArgumentsBegin(); it != msg.ArgumentsEnd(); ++it) {
            if (it->IsInt32()) {
                last = int32_t(it->AsInt32Unchecked());
                found = true;
            }
        }
        if (!found) return;
        // A reply address too long for this buffer makes oscpack throw, and the catch below then
        // leaves the request unanswered.
        char buf[96];
        osc::OutboundPacketStream out(buf, sizeof buf);
        out << osc::BeginMessage(replyAddress) << osc::int32(last) << osc::EndMessage;
        egress->reply(token, reinterpret_cast<const uint8_t*>(out.Data()), uint32_t(out.Size()));
    } catch (const osc::Exception&) {
    }
}

bool handleNotifySubscription(OscEgress* egress, const NotifyCategory& category, uint32_t token,
                              const uint8_t* data, uint32_t size,
                              const std::function<void()>& sendStartState) {
    if (packetAddressIs(data, size, category.unsubscribe)) {
        if (egress) egress->unsubscribe(category.route, token);
        return true;
    }
    if (!packetAddressIs(data, size, category.subscribe)) return false;
    if (!egress) return true;
    const bool joined = egress->subscribe(category.route, token);
    const auto startState = [&](StartState when) {
        if (category.startState == when && sendStartState) sendStartState();
    };
    // A repeated subscribe has joined false, so it skips this state but is still acknowledged.
    if (joined) startState(StartState::NewSubscriberBeforeAck);
    ackSubscribeIfTokened(egress, token, data, size, category.subscribeReply);
    startState(StartState::EverySubscribeAfterAck);
    return true;
}
