// Pieces of the OSC network module shared by its source files; not part of
// the flat interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cv_osc.h"

namespace corvantine_osc {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n);

// One "[osc] " line on standard error, written unbuffered in one call; a
// line break is appended.
void log_line(const std::string& text);

// "<system description> (os error N)".
std::string os_error_text(int err);

// Cue-server settings kept with the handle; the forwarding server itself
// is attached by the cue service.
struct CueState {
    uint16_t port = 0;
    bool loopback = true;
};

}  // namespace corvantine_osc

struct CvOsc {
    void* ctx = nullptr;
    cv_osc_emit_fn emit = nullptr;
    // Shared with cue threads, which may outlive a reconfiguration.
    std::shared_ptr<std::atomic<bool>> forward = std::make_shared<std::atomic<bool>>(false);
    int fd4 = -1;
    int fd6 = -1;
    std::mutex cueMutex;
    corvantine_osc::CueState cue;
};
