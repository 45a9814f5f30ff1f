#pragma once

// Where the device-road tests start: a server rendering on a private JACK
// server, its client told every notification, the stereo tone playing as
// node 1000. Call it under ASSERT_NO_FATAL_FAILURE.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerPeer.h"
#include "ToneProbe.h"

namespace e2e {

// inDefinitions are loaded too, before the tone starts.
inline void startPlayingOnJack(ServerPeer& peer, const PrivateJackServer& jack, const PrivateHome& home,
                               const std::vector<std::string>& inDefinitions = {}) {
    using osc_test::Msg;
    peer.server.setHeadless(false);
    peer.server.setEnvironment({jack.envEntry(), home.env()});
    ASSERT_TRUE(peer.server.start({"--audio-driver", "JACK"}, std::chrono::seconds(30))) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/notify").i(1), "/done").ok) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/corvantine/notify"), "/corvantine/notify.reply").ok) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(stereoToneDefinition()), "/done").ok) << peer.server.err();
    for (const std::string& definition : inDefinitions)
        ASSERT_TRUE(peer.ask(Msg("/d_recv").b(definition), "/done").ok) << peer.server.err();
    peer.send(Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("freq").f(440.f).s("amp").f(0.01f));
    ASSERT_TRUE(peer.ask(Msg("/sync").i(1), "/synced").ok) << peer.server.err();
}

}  // namespace e2e
