// Road: std::filesystem::copy_file — a client's file copied where another command reads.
#include <filesystem>

bool file_road_copy_file(const char* inFrom, const char* inTo) {
    std::error_code ec;
    return std::filesystem::copy_file(inFrom, inTo, ec);
}
