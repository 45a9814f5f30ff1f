#pragma once

// Opening client-named sound files. A path from a client may name a FIFO, a
// device or a directory; opening one of those can block the calling thread
// (the audio thread, for the staged buffer commands) until some other
// process acts. Only regular files are opened, and the check is made on the
// opened descriptor without ever waiting.
//
// Each takes a path judged for its own use (QX_FileAccess.h) and refuses one
// judged for another untouched: a write is judged as a write, its folder
// resolved and its name never followed.
//
// libsndfile keeps the text of a failed open in one process-wide slot, so
// every open through here runs under one lock and each failure copies out
// its own cause before anyone else can replace it.

#include <sndfile.h>

#include <cstddef>

#include "synth/server/QX_FileAccess.h"

// Null on failure, with the cause in outError (always terminated).
SNDFILE* QX_OpenSoundFileRead(const QX_JudgedPath& inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize);
// Creates or truncates a regular file of one link; anything else, a link in
// the name's place or a file with hard links elsewhere included, is refused
// untouched, and a file this open made is taken away again when libsndfile
// refuses it.
SNDFILE* QX_OpenSoundFileWrite(const QX_JudgedPath& inPath, SF_INFO* ioInfo, char* outError, size_t inErrorSize);
