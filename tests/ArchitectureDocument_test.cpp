// ARCHITECTURE.md held to the tree it describes: the layout names every
// source file where its folder is, and every path, test and code name the
// page gives (its checklists above all) is one that exists. A file added
// without its row, or a name renamed under the page, fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace architecture_document_test {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = CORV_SOURCE_DIR;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::string& document() {
    static const std::string doc = readFile(kRoot / "ARCHITECTURE.md");
    return doc;
}

// The text from the heading `from` up to the heading `to` (or the end).
std::string section(const std::string& from, const std::string& to) {
    const std::string& doc = document();
    const size_t begin = doc.find("\n" + from + "\n");
    if (begin == std::string::npos) return {};
    const size_t end = to.empty() ? std::string::npos : doc.find("\n" + to + "\n", begin + 1);
    return doc.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::vector<std::string> backticked(const std::string& text) {
    std::vector<std::string> tokens;
    for (size_t a = text.find('`'); a != std::string::npos; a = text.find('`', a + 1)) {
        const size_t b = text.find('`', a + 1);
        if (b == std::string::npos) break;
        const std::string t = text.substr(a + 1, b - a - 1);
        if (t.find('\n') == std::string::npos) tokens.push_back(t);
        a = b;
    }
    return tokens;
}

std::string withoutExtension(const std::string& name) {
    for (const char* ext : {".cpp", ".hpp", ".inc", ".h"}) {
        const std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return name.substr(0, name.size() - e.size());
    }
    return name;
}

// Whether a row's text names the file of this stem: by its stem (with an
// extension or a path before it, or without), or, for Base_Topic, as the
// base with `_Topic` or with `Base_*` / `Base_<Topic>`.
bool names(const std::string& rowText, const std::string& stem) {
    const std::vector<std::string> tokens = backticked(rowText);
    std::set<std::string> stems;
    for (const std::string& t : tokens) {
        const std::string s = withoutExtension(t);
        stems.insert(s.substr(s.find_last_of('/') == std::string::npos ? 0 : s.find_last_of('/') + 1));
    }
    if (stems.count(stem)) return true;
    for (size_t cut = stem.find('_', 1); cut != std::string::npos; cut = stem.find('_', cut + 1)) {
        const std::string base = stem.substr(0, cut), topic = stem.substr(cut);
        if (stems.count(base + "_*") || stems.count(base + "_<Topic>")) return true;
        if (stems.count(base) && stems.count(topic)) return true;
    }
    return false;
}

struct Row {
    std::vector<std::string> folders;  // the first column's
    std::string text;
};

std::vector<Row> tableRows(const std::string& text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0 || line.rfind("|---", 0) == 0) continue;
        const size_t end = line.find(" |", 1);
        if (end == std::string::npos) continue;
        rows.push_back({backticked(line.substr(0, end)), line});
    }
    return rows;
}

std::string fromRoot(const fs::path& p) { return fs::relative(p, kRoot).generic_string(); }

std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(kRoot / dir))
        if (e.is_regular_file()) files.push_back(fromRoot(e.path()));
    std::sort(files.begin(), files.end());
    return files;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ArchitectureDocument, TheLayoutNamesEveryFileWhereItsFolderIs) {
    const std::vector<Row> layout = tableRows(section("## The layout", "### The synthesis core"));
    const std::string core = section("### The synthesis core", "### The unit library");
    const std::vector<Row> units = tableRows(section("### The unit library", "## Threads"));
    ASSERT_GT(layout.size(), 10u);
    ASSERT_FALSE(core.empty());
    ASSERT_GT(units.size(), 10u);

    std::vector<std::string> files = filesUnder("src");
    for (const std::string& f : filesUnder("iolib")) files.push_back(f);
    for (const std::string& file : files) {
        const std::string folder = fs::path(file).parent_path().generic_string() + "/";
        const std::string stem = withoutExtension(fs::path(file).filename().string());
        std::string where, text;
        if (startsWith(folder, "src/synth/units/")) {
            const std::string section = folder.substr(std::string("src/synth/units/").size());
            for (const Row& r : units)
                if (std::find(r.folders.begin(), r.folders.end(), section) != r.folders.end()) text = r.text;
            where = "the unit library's row for " + section;
        } else if (startsWith(folder, "src/synth/")) {
            text = core;
            where = "The synthesis core";
        } else {
            // The row of the longest folder that holds the file.
            size_t best = 0;
            for (const Row& r : layout)
                for (const std::string& f : r.folders)
                    if (startsWith(folder, f) && f.size() > best) {
                        best = f.size();
                        text = r.text;
                        where = "the layout's row for " + f;
                    }
        }
        if (text.empty()) {
            ADD_FAILURE() << file << ": no row of ARCHITECTURE.md's layout holds its folder";
            continue;
        }
        EXPECT_TRUE(names(text, stem)) << file << " is not named in " << where << " of ARCHITECTURE.md";
    }
}

// Every file of the tree where the page's names may be found, and its text.
struct Tree {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::unordered_set<std::string>> wordsOf;  // each file's, in the order of `files`
    std::set<std::string> words, fileNames, stems, folderNames;
    std::string buildText;  // the CMake files, which name what the build writes
};

std::unordered_set<std::string> wordsIn(const std::string& text) {
    std::unordered_set<std::string> words;
    const auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < text.size();) {
        if (!wordChar(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && wordChar(text[j])) ++j;
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) words.emplace(text, i, j - i);
        i = j;
    }
    return words;
}

const Tree& tree() {
    static const Tree t = [] {
        Tree t;
        std::vector<std::string> paths;
        for (const char* dir : {"src", "iolib", "tests", "fuzz", "bench", "cmake", "scripts", "examples", ".ci"})
            for (const std::string& f : filesUnder(dir)) paths.push_back(f);
        for (const char* top : {"CMakeLists.txt", "Makefile", "README.md", "COMMANDS.md", "CONTRIBUTING.md"})
            paths.push_back(top);
        for (const std::string& p : paths) {
            std::string text = readFile(kRoot / p);
            t.wordsOf.push_back(wordsIn(text));
            t.words.insert(t.wordsOf.back().begin(), t.wordsOf.back().end());
            const std::string name = fs::path(p).filename().string();
            t.fileNames.insert(name);
            t.stems.insert(withoutExtension(name));
            for (fs::path d = fs::path(p).parent_path(); !d.empty(); d = d.parent_path())
                t.folderNames.insert(d.filename().string());
            if (name == "CMakeLists.txt" || fs::path(p).extension() == ".cmake") t.buildText += text;
            t.files.emplace_back(p, std::move(text));
        }
        return t;
    }();
    return t;
}

// A token that stands for a kind of name rather than one ("<File>_test.cpp",
// "FooControl", "x_name", "N").
bool placeholder(const std::string& t) {
    static const std::regex p(R"([<>*{}]|\xE2\x80\xA6|Foo|x_name|\bN\b|PROGRAM|LANE|BUILD| )");
    return std::regex_search(t, p);
}

bool looksLikePath(const std::string& t) {
    if (t[0] == '/') return false;  // an OSC address
    static const std::regex ext(R"(.*\.(cpp|h|hpp|inc|py|sh|md|tsv|txt|order|supp|cmake))");
    static const std::regex pathChars(R"([A-Za-z0-9_./\-]+)");
    return std::regex_match(t, ext) || (t.find('/') != std::string::npos && std::regex_match(t, pathChars));
}

TEST(ArchitectureDocument, EveryPathItWritesExists) {
    const Tree& t = tree();
    const std::vector<std::string> tokens = backticked(document());
    for (const std::string& token : std::set<std::string>(tokens.begin(), tokens.end())) {
        if (placeholder(token) || !looksLikePath(token)) continue;
        std::string p = token;
        while (!p.empty() && p.back() == '/') p.pop_back();
        bool found = false;
        // From the top, from src/ (the layout's folders) or from the unit
        // library (its table's), with or without the extension a file has.
        for (const char* base : {"", "src/", "src/synth/", "src/synth/units/"})
            for (const char* ext : {"", ".cpp", ".h"})
                found = found || fs::exists(kRoot / (base + p + ext));
        // A bare name: a file or folder anywhere, or one the build writes.
        if (!found && p.find('/') == std::string::npos)
            found = t.fileNames.count(p) || t.folderNames.count(p) || t.buildText.find(p) != std::string::npos;
        EXPECT_TRUE(found) << "ARCHITECTURE.md writes `" << token << "`, which is no file or folder of the tree";
    }
}

TEST(ArchitectureDocument, EveryTestItNamesExists) {
    const std::regex testName(R"(([A-Z][A-Za-z0-9]*)\.([A-Z][A-Za-z0-9]*))");
    size_t named = 0;
    for (const std::string& token : backticked(document())) {
        std::smatch m;
        if (!std::regex_match(token, m, testName)) continue;
        ++named;
        const std::regex test("TEST(_F|_P)?\\(\\s*" + m[1].str() + "\\s*,\\s*" + m[2].str() + "\\s*\\)");
        bool found = false;
        for (const auto& [path, text] : tree().files)
            found = found || (startsWith(path, "tests/") && std::regex_search(text, test));
        EXPECT_TRUE(found) << "ARCHITECTURE.md names the test " << token << ", which no test file holds";
    }
    EXPECT_GT(named, 0u) << "the page names no test: the pattern is wrong";
}

// A member (`Class::member`) is found where a source file names both; a
// name of the code's shape (with an underscore or a capital inside) is a
// word of the tree or the stem of one of its files.
TEST(ArchitectureDocument, EveryCodeNameItGivesIsInTheTree) {
    const Tree& t = tree();
    const std::regex member(R"(([A-Za-z_][A-Za-z0-9_]*)::(~?[A-Za-z_][A-Za-z0-9_]*))");
    const std::regex identifier(R"([A-Za-z_][A-Za-z0-9_]*)");
    const std::regex codeShape(R"(.*([a-z][A-Z]|_).*)");
    const std::vector<std::string> tokens = backticked(document());
    for (const std::string& token : std::set<std::string>(tokens.begin(), tokens.end())) {
        if (placeholder(token)) continue;
        std::smatch m;
        if (std::regex_match(token, m, member)) {
            const std::string a = m[1].str(), b = m[2].str().substr(m[2].str()[0] == '~');
            bool found = false;
            for (size_t i = 0; i < t.files.size() && !found; ++i)
                found = (startsWith(t.files[i].first, "src/") || startsWith(t.files[i].first, "iolib/")) &&
                        t.wordsOf[i].count(a) && t.wordsOf[i].count(b);
            EXPECT_TRUE(found) << "ARCHITECTURE.md names " << token << ", which no source file holds";
            continue;
        }
        if (token.size() < 4 || !std::regex_match(token, identifier) || !std::regex_match(token, codeShape)) continue;
        bool found = t.words.count(token) || t.stems.count(token);
        // `_Topic` after its base: a file Base_Topic.
        if (!found && token[0] == '_')
            for (const std::string& s : t.stems)
                found = found || (s.size() > token.size() && s.compare(s.size() - token.size(), token.size(), token) == 0);
        EXPECT_TRUE(found) << "ARCHITECTURE.md names `" << token << "`, which is no name of the tree";
    }
}

}  // namespace
}  // namespace architecture_document_test
