#include "devices/JackClientName.h"

#include <string>

#include "config/CorvantineEngineConfig.h"

namespace jack_client_name_file {
namespace {

// JACK's client names hold at most 63 bytes, and a colon would split the
// "client:port" names of the client's ports.
constexpr size_t kMaxJackClientName = 63;

std::string jackSafe(std::string name) {
    for (char& c : name)
        if (c == ':') c = '-';
    if (name.size() > kMaxJackClientName) {
        size_t cut = kMaxJackClientName;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? std::string("Corvantine") : name;
}

}  // namespace
}  // namespace jack_client_name_file

extern "C" const char* cv_jack_client_name() {
    // The driver copies the text at once; each thread keeps its own.
    thread_local std::string name;
    name = jack_client_name_file::jackSafe(cv_app_name());
    return name.c_str();
}
