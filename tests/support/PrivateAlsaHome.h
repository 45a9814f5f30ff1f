#pragma once

// A private HOME with an .asoundrc for device tests: alsa-lib reads the
// configuration from there, so a test sees only the PCMs it names.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace e2e {

struct PrivateHome {
    explicit PrivateHome(const std::string& asoundrc) {
        char tmpl[] = "/tmp/corv-home-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        std::ofstream(dir + "/.asoundrc") << asoundrc;
    }
    ~PrivateHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    std::string env() const { return "HOME=" + dir; }
    std::string dir;
};

// A null PCM for listing and ALSA's jack PCM onto the private JACK server's
// system ports, which is paced in real time.
inline const char* const kJackPcmRc = R"(
pcm.corvnull { type null  hint { show on description "Corvantine null PCM" } }
pcm.corvjack { type jack  playback_ports { 0 system:playback_1 1 system:playback_2 }
               capture_ports { 0 system:capture_1 1 system:capture_2 }
               hint { show on description "Corvantine JACK-plugin PCM" } }
pcm.!default { type plug  slave.pcm "corvnull" }
)";

// Every PCM, the default included, leads to a PCM that does not exist.
inline const char* const kBrokenRc = R"(
pcm.!default { type plug  slave.pcm "corv_no_such_pcm" }
)";

}  // namespace e2e
