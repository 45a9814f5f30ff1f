// Compiled by scripts/check-file-opens.py with each server target's flags,
// never by the build: libsndfile's open by name must not compile there.
#include <sndfile.h>

SNDFILE* file_road_sf_open(const char* inPath, SF_INFO* ioInfo) { return sf_open(inPath, SFM_READ, ioInfo); }
