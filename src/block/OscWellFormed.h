// The one structural check every inbound packet passes before anything
// reads it: the synthesis world, the scheduler and the gateway's handlers
// (some of which parse with libraries that trust the sizes they read) all
// see only packets whose every length lies inside them.
//
// A message is an address (a zero-padded text, or a command number: four
// bytes whose first is zero), then optionally a type-tag text beginning with
// ',' and the arguments it names. Every text needs its terminator inside the
// packet and zeros up to its word's end, so that the readers which end a
// text at its first zero and those which end it at the first word whose last
// byte is zero find the same end. Every tag must be one of OSC's, every
// argument must fit, a blob's length (with its padding) must lie inside the
// packet and arrays must close. Bytes after the last argument, and the
// arguments of a message without type tags, are left to its reader.
// A bundle needs its 16-byte head and elements whose size words fit and
// whose sizes lie inside it; each element is checked in turn, nested
// bundles included, down to kOscMaxNesting levels.
//
// Allocates nothing and takes no lock: the audio thread checks the packets a
// "/schedule" carries with it.
#pragma once

#include <cstddef>
#include <cstdint>

// Deepest bundle or array nesting accepted, counted from 0 at the top.
inline constexpr uint32_t kOscMaxNesting = 63;

bool osc_packet_well_formed(const uint8_t* data, size_t len);

// Logs the drop of a packet that failed the check: the first
// kOscMalformedLogLimit of the process are logged, every one is counted in
// the metrics' dropped messages.
inline constexpr uint32_t kOscMalformedLogLimit = 16;
void osc_note_malformed(size_t len);
