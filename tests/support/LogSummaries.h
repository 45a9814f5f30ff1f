// Reading the log brake's summaries out of a server's log: how many lines
// of one kind (the text a line begins with, up to its first number or
// quote, at most 20 bytes) it held back and counted instead of writing.
// Summaries of distinct lines name their kind alone,
//   "… 95 more lines in the last second beginning "Command not found: [""
// or several, folded into one line with the total first:
//   "… 122 more lines in the last second: 95 beginning "Command not found: [", 1 beginning "first", 26 others"
// Lines that met the brake busy on another thread are counted without
// their text, alone ("… 24 more lines in the last second") or among the
// others of a folded line; `unnamed` sums both (summaries of one repeated
// line, "… N more in the last second: <line>", are not read here).
#pragma once

#include <string>

namespace e2e {

struct HeldBack {
    long lines = 0;      // held back, as the summaries count them
    long summaries = 0;  // summary lines that name the kind
    long unnamed = 0;    // counted without a kind: alone or as "others"
};

inline HeldBack heldBackOfKind(const std::string& log, const std::string& kind) {
    HeldBack held;
    const std::string ellipsis = "\xE2\x80\xA6 ";
    const std::string lone = " more lines in the last second beginning \"" + kind + "\"";
    const std::string folded = " more lines in the last second:";
    const std::string named = " beginning \"" + kind + "\"";
    const std::string unkinded = " more lines in the last second";
    const std::string others = " others";
    const auto number = [&](size_t from, size_t& end) {
        end = from;
        while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
        return end > from ? std::stol(log.substr(from, end - from)) : -1L;
    };
    for (size_t at = log.find(ellipsis); at != std::string::npos; at = log.find(ellipsis, at + 1)) {
        size_t nl = log.find('\n', at);
        if (nl == std::string::npos) nl = log.size();
        size_t d = 0;
        const long total = number(at + ellipsis.size(), d);
        if (total < 0) continue;
        if (log.compare(d, lone.size(), lone) == 0 && d + lone.size() == nl) {
            held.lines += total;
            ++held.summaries;
        } else if (log.compare(d, unkinded.size(), unkinded) == 0 && d + unkinded.size() == nl) {
            held.unnamed += total;
        } else if (log.compare(d, folded.size(), folded) == 0) {
            const size_t o = log.rfind(others, nl);
            if (o != std::string::npos && o > d && o + others.size() == nl) {
                size_t from = o;
                while (from > d && log[from - 1] >= '0' && log[from - 1] <= '9') --from;
                size_t end = 0;
                if (from < o && from >= 2 && log[from - 2] == ',') held.unnamed += number(from, end);
            }
            // ": n beginning "K"" or ", n beginning "K"", ending at a comma or the line's end.
            for (size_t k = log.find(named, d); k != std::string::npos && k < nl; k = log.find(named, k + 1)) {
                const size_t after = k + named.size();
                if (after != nl && log[after] != ',') continue;
                size_t from = k;
                while (from > d && log[from - 1] >= '0' && log[from - 1] <= '9') --from;
                size_t end = 0;
                const long n = number(from, end);
                if (n < 0 || from < 2 || (log[from - 2] != ':' && log[from - 2] != ',')) continue;
                held.lines += n;
                ++held.summaries;
                break;
            }
        }
    }
    return held;
}

}  // namespace e2e
