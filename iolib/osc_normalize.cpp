/*
 * Makes names fit for OSC and unique within a list. safe_osc_name decodes a name one UTF-8
 * character at a time and replaces, lower-cases or copies it; normalize_ports applies that to each
 * name and numbers the forms already taken.
 */
#include "osc_normalize.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_set>

namespace corvantine_osc::normalize {

namespace {

struct LowerMapping {
    uint32_t cp;
    uint8_t len;
    const char* utf8;
};

// Must stay in ascending order of cp, because safe_osc_name searches it by halving.
constexpr LowerMapping kLower[] = {
#include "osc_lower_table.inc"
};

// Length of the well-formed UTF-8 sequence at the front and its code point;
// 0 for a malformed one, which is then copied byte by byte.
size_t decodeOne(std::string_view s, size_t i, uint32_t& cp) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t extra;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i <= extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode: C0 AF decodes to 0x2F, below
    // the minimum 0x80, so it does not count as '/'.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

bool replacedByUnderscore(uint32_t cp) {
    switch (cp) {
        case ' ': case '#': case '*': case ',': case '/': case ':':
        case '?': case '[': case ']': case '{': case '}':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string safe_osc_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        uint32_t cp = 0;
        const size_t n = decodeOne(name, i, cp);
        if (n == 0) {
            // Passes over one byte only, since the next may start a well-formed character.
            out.push_back(name[i++]);
            continue;
        }
        if (replacedByUnderscore(cp)) {
            out.push_back('_');
        } else if (cp >= 'A' && cp <= 'Z') {
            out.push_back(char(cp - 'A' + 'a'));
        } else if (cp < 0x80) {
            out.push_back(char(cp));
        } else {
            const auto* hit = std::lower_bound(
                std::begin(kLower), std::end(kLower), cp,
                [](const LowerMapping& m, uint32_t v) { return m.cp < v; });
            // The search gives the first entry not below cp, which may belong to another
            // character.
            if (hit != std::end(kLower) && hit->cp == cp)
                out.append(hit->utf8, hit->len);
            else
                out.append(name.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::vector<PortInfo> normalize_ports(const std::vector<std::string>& names) {
    std::vector<PortInfo> out;
    out.reserve(names.size());
    std::unordered_set<std::string> taken;
    for (const std::string& name : names) {
        const std::string base = safe_osc_name(name);
        std::string candidate = base;
        // Suffixed forms are checked against the taken ones too: "A", "a_2", "a" become "a",
        // "a_2", "a_3".
        for (uint64_t counter = 2; taken.count(candidate) != 0; ++counter)
            candidate = base + "_" + std::to_string(counter);
        // Must copy candidate before the next line moves it away.
        taken.insert(candidate);
        out.push_back({name, std::move(candidate)});
    }
    return out;
}

}  // namespace corvantine_osc::normalize
