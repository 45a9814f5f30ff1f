// Free-text device lookup: every word of the pattern must occur in the
// candidate, ignoring ASCII letter case; the shortest such candidate wins.
#pragma once

#include <string>
#include <vector>

namespace tavomir::device {

// The best candidate for pattern, unchanged, or empty when none matches.
std::string fuzzyMatch(const std::string& pattern, const std::vector<std::string>& candidates);

}  // namespace tavomir::device
