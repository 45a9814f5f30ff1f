// Road: open — the flags in a variable, so no O_ flag is written in the call; then mapped and read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

int file_road_open(const char* inPath, int inFlags) {
    const int fd = ::open(inPath, inFlags);
    if (fd < 0) return -1;
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (page == MAP_FAILED) return -1;
    const int first = *static_cast<const unsigned char*>(page);
    ::munmap(page, 4096);
    return first;
}
