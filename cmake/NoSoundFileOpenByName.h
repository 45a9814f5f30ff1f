// Read before every source file of the server's libraries and program
// (cmake/Sources.cmake). A sound file a client names is opened only through
// the file-root judge's openers (src/synth/server/QX_SndFileOpen.h), which
// take a judged path and hand libsndfile a descriptor they opened and
// examined: libsndfile's own open of a file by its name is no word of the
// server's code, and using it does not compile.
#pragma once

#include <sndfile.h>

#pragma GCC poison sf_open sf_wchar_open
