// Paths judged for a test as the process itself would name them (no caller):
// what takes a client's path takes only what the file-root judge gave.
// Throws the judge's refusal, so a test that meant a path to pass fails on
// it rather than opening nothing.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "synth/server/QX_FileAccess.h"

namespace judged {

inline QX_JudgedPath path(const std::string& inPath, QX_FileUse inUse = QX_FileUse::Read) {
    std::string refusal;
    std::optional<QX_JudgedPath> judged = QX_AllowPath(inPath.c_str(), nullptr, inUse, &refusal);
    if (!judged) throw std::runtime_error("the judge refused " + inPath + ": " + refusal);
    return *std::move(judged);
}

inline QX_JudgedPattern pattern(const std::string& inPattern) {
    std::string refusal;
    std::optional<QX_JudgedPattern> judged = QX_AllowPattern(inPattern.c_str(), nullptr, &refusal);
    if (!judged) throw std::runtime_error("the judge refused " + inPattern + ": " + refusal);
    return *std::move(judged);
}

}  // namespace judged
