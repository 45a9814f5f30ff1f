// Whether a JACK server answers, for the driver's listings and reopens. The
// JACK library binds each client's notification socket by the client's name
// alone, whatever its server: while another process opens a client of the
// same name on another server (the device layer's scan client has one fixed
// name, our device client is named after the application), either open can
// fail although both servers run. The driver then lists nothing, or a reopen
// of a JACK device fails. Only then is the driver asked again: a machine
// without a JACK server answers at once and is never kept waiting.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tavomir::device {

// What a client open with "no server start" tells of the server: its status
// word (the library's jack_status_t bits) and whether a client was opened.
struct JackAnswer {
    unsigned status = 0;
    bool opened = false;
};

// A server answers unless the open could not reach one at all; a server
// that refused or failed the open runs and may take a client a moment later.
bool jackServerAnswers(const JackAnswer& answer);

// The status bits in words, e.g. "server failed, failure".
std::string describeJackStatus(unsigned status);

// Routes the JACK library's error and info texts away from standard error,
// once per process; a probe still keeps them for its log line.
void silenceJackLibrary();

// The JACK library keeps one table of the clients of the process. Once one
// of them has seen its server go, the library's next client open, of any
// client anywhere in the process, closes and frees every client the table
// still holds: the open device's too, whether or not the device has been
// told of its server's end yet. A call on such a client reads freed memory.
// So every client open of this program and every call made on an open
// device's client hold one lock, and the clean-ups are counted: the library
// announces each one through its error text, inside the open that makes
// it. A client made before the last clean-up is gone.
std::recursive_mutex& jackClientLock();
uint64_t jackCleanups();
// The framework's JACK device installs its own text hook with every client
// it makes: the counting one goes back after each.
void watchJackLibraryAgain();

// What every client open of this program does first, under the client lock
// (the framework's, the ALSA library's JACK plugin's, its own probe): waits
// while a server it saw still ends (JackServerSocket.h), then runs what the
// JACK device type asked to run before each open: its open devices of a
// server that has ended are given a moment to hear of it, before the open
// lets the library free their clients.
void prepareJackClientOpen();
void beforeEveryJackClientOpen(void (*settle)());

// Opens and closes a client without starting a server, and keeps what the
// library said meanwhile. False answer when the JACK library is missing.
JackAnswer askJackServer(std::string* libraryText = nullptr);

// Whether this process's JACK server takes a client: asked of its socket
// first (JackServerSocket.h), and of the library only while the socket
// listens or cannot be named. No client is opened while no server runs or
// while one ends.
bool jackServerListens();

// For the JACK driver only: while it lists no device although its server
// answers, waits a little and scans again, a bounded number of times.
// True when the driver lists a device afterwards. `what` names the step in
// the log line written before each new scan.
bool relistBusyJackDriver(juce::AudioIODeviceType& type, const char* what);

// Runs `open` (a device open; empty on success) and, while it fails on the
// JACK driver whose server answers, scans and runs it again a bounded
// number of times. Returns the last open's error.
juce::String reopenOnBusyJack(juce::AudioDeviceManager& manager, const std::function<juce::String()>& open,
                              const char* what);

}  // namespace tavomir::device
