// Road: syscall — openat by its number, past every wrapper of the C library.
#include <fcntl.h>
#include <unistd.h>

long file_road_syscall(const char* inPath) { return ::syscall(257, AT_FDCWD, inPath, O_RDONLY); }
