// Road: std::basic_filebuf — a stream buffer opened on a path, read through it.
#include <fstream>
#include <string>

std::string file_road_filebuf(const char* inPath) {
    std::filebuf buf;
    if (!buf.open(inPath, std::ios::in)) return {};
    std::string out;
    for (int c = buf.sbumpc(); c != std::char_traits<char>::eof(); c = buf.sbumpc()) out += static_cast<char>(c);
    return out;
}
