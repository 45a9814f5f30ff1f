// Road: std::basic_ifstream — a file stream named without "std::", under a using-directive.
#include <fstream>
#include <string>

using namespace std;

string file_road_ifstream(const string& inPath) {
    ifstream in(inPath);
    string line;
    getline(in, line);
    return line;
}
