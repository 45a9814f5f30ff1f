// Road: truncate — a file emptied by its name, never opened.
#include <unistd.h>

int file_road_truncate(const char* inPath) { return ::truncate(inPath, 0); }
