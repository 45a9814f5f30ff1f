#pragma once

// Client-side OSC for tests: builds messages and bundles the way a client
// would send them and reads replies back, sharing no code with the server's
// own builder and reader.
//
//   std::string m = osc_test::Msg("/s_new").s("tone").i(1000).i(0).i(0).bytes();
//   std::string b = osc_test::bundle({m, osc_test::Msg(9).s("tone").bytes()});
//   osc_test::Parsed r = osc_test::parse(reply);   // r.address, r.tags, r.args

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace osc_test {

class Msg {
public:
    explicit Msg(const std::string& inAddress); // a text address
    explicit Msg(int32_t inNumber);             // a command number (4 bytes)

    Msg& i(int32_t v);
    Msg& f(float v);
    Msg& d(double v);
    Msg& h(int64_t v);
    Msg& s(const std::string& v);
    Msg& b(const std::string& v);
    Msg& tag(char inTag); // a tag without data: [ ] T F N, or any tag to break on purpose
    Msg& raw(const std::string& inBytes); // data bytes without a tag
    Msg& untagged() { mTagged = false; return *this; }

    std::string bytes() const; // the whole message
    std::string args() const;  // after the address: what a handler receives

private:
    std::string mAddress;
    std::string mTags = ",";
    std::string mData;
    bool mTagged = true;
};

// "#bundle", time tag 1 (immediately), then each element behind its size.
std::string bundle(const std::vector<std::string>& inElements);

// A padded OSC string.
std::string str(const std::string& inText);
// A big-endian 32-bit word.
std::string word(uint32_t inValue);

using Value = std::variant<int32_t, float, double, int64_t, std::string>;

struct Parsed {
    std::string address;
    std::string tags; // with the leading comma
    std::vector<Value> args;
    bool ok = false;  // the bytes were one well-formed message, read to the end

    int32_t i(size_t n) const { return std::get<int32_t>(args.at(n)); }
    float f(size_t n) const { return std::get<float>(args.at(n)); }
    double d(size_t n) const { return std::get<double>(args.at(n)); }
    const std::string& s(size_t n) const { return std::get<std::string>(args.at(n)); }
};

Parsed parse(const std::string& inBytes);

// A message as a line to read in a test's failure: its address, its tags and
// each argument ("/done ,si "/b_free" 3"), and what is wrong when the bytes
// are not one well-formed message.
std::string describe(const std::string& inBytes);

} // namespace osc_test
