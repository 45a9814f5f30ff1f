#pragma once

// The unit table (examples/units.tsv) as the C++ tests read it, one row per
// unit name. Like the definition writer (examples/qxgf.py), the reader
// refuses an input whose flags the table's header does not define: taken
// as no flag, it would hold the units to a meaning nobody wrote down.
//
//   for (const unit_table::Row& row : unit_table::load()) ...   // throws on a bad row

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace unit_table {

// The flags of the table's header: a d c o, and the repeats * + =.
inline constexpr char kFlags[] = "adco*+=";
inline constexpr char kRepeatFlags[] = "*+=";

struct Input {
    std::string name;
    std::string measure;
    std::string flags;
    bool has(char inFlag) const { return flags.find(inFlag) != std::string::npos; }
    // '*', '+' or '=', or 0 for an input that does not repeat.
    char repeat() const
    {
        const size_t at = flags.find_first_of(kRepeatFlags);
        return at == std::string::npos ? 0 : flags[at];
    }
};

struct Row {
    std::string section;
    std::string name;
    std::vector<std::string> rates;
    std::string inputsText;
    std::vector<Input> inputs;
    std::string outputs;
    std::string output;
    std::string notes;
    std::string file;
};

inline std::vector<std::string> split(const std::string& inText, char inSep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(inText);
    while (std::getline(in, part, inSep))
        parts.push_back(part);
    return parts;
}

// One input's "name:measure[:flags]".
inline Input parseInput(const std::string& inText, const std::string& inUnit)
{
    const auto parts = split(inText, ':');
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
        throw std::runtime_error("examples/units.tsv: " + inUnit + ": bad input \"" + inText +
                                 "\" (name:measure[:flags])");
    Input in{parts[0], parts[1], parts.size() > 2 ? parts[2] : ""};
    for (const char f : in.flags)
        if (std::string(kFlags).find(f) == std::string::npos)
            throw std::runtime_error("examples/units.tsv: " + inUnit + ": input \"" + inText +
                                     "\" has the unknown flag '" + std::string(1, f) + "'");
    if (in.flags.find_first_of(kRepeatFlags) != in.flags.find_last_of(kRepeatFlags))
        throw std::runtime_error("examples/units.tsv: " + inUnit + ": input \"" + inText +
                                 "\" has more than one repeat flag");
    return in;
}

// The rows of a table's text.
inline std::vector<Row> parse(const std::string& inTable)
{
    std::vector<Row> rows;
    std::istringstream in(inTable);
    bool header = true;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (header) {
            header = false;
            continue;
        }
        auto cells = split(line, '\t');
        if (cells.size() < 5)
            throw std::runtime_error("examples/units.tsv: a row of fewer than five columns: " + line);
        cells.resize(8);
        for (const std::string& name : split(cells[1], ',')) {
            Row row{cells[0], name, split(cells[2], ','), cells[3], {}, cells[4], cells[5], cells[6], cells[7]};
            for (const std::string& field : split(cells[3], ';'))
                if (!field.empty())
                    row.inputs.push_back(parseInput(field, name));
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

inline std::vector<Row> load(const std::string& inPath)
{
    std::ifstream in(inPath);
    if (!in)
        throw std::runtime_error("cannot read " + inPath);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

#ifdef CORV_SOURCE_DIR
// The table of the tree, for the test programs, which know where it is.
inline std::vector<Row> load() { return load(std::string(CORV_SOURCE_DIR) + "/examples/units.tsv"); }
#endif

} // namespace unit_table
