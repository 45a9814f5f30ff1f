// "/fail" "" text N (",ssi"): how a transport tells a client a count of what
// it lost or had refused (commands, replies, the bytes of a datagram too
// large), in the form the client's "/fail" readers already take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> countedFail(const std::string& text, uint32_t count) {
    std::vector<uint8_t> out;
    const auto put = [&out](const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        while (out.size() % 4 != 0) out.push_back(0);
    };
    put("/fail");
    put(",ssi");
    put("");
    put(text);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(count >> shift));
    return out;
}
