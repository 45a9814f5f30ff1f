// Road: stat — a probe of what exists, and what it is, by its name.
#include <sys/stat.h>

bool file_road_stat(const char* inPath) {
    struct stat st;
    return ::stat(inPath, &st) == 0 && S_ISREG(st.st_mode);
}
