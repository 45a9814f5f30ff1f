#pragma once

// Opening client-named sound files. A path from a client may name a FIFO, a
// device or a directory; opening one of those can block the calling thread
// (the audio thread, for the staged buffer commands) until some other
// process acts. Only regular files are opened, and the check is made on the
// opened descriptor without ever waiting.
//
// libsndfile keeps the text of a failed open in one process-wide slot, so
// every open through here runs under one lock and each failure copies out
// its own cause before anyone else can replace it.

#include <sndfile.h>

#include <cstddef>

// Null on failure, with the cause in outError (always terminated).
SNDFILE* QX_OpenSoundFileRead(const char* inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize);
// Creates or truncates a regular file of one link; anything else, a link in
// the name's place or a file with hard links elsewhere included, is refused
// untouched, and a file this open made is taken away again when libsndfile
// refuses it.
SNDFILE* QX_OpenSoundFileWrite(const char* inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize);
