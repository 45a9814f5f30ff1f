#include "osc_normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using corvantine_osc::normalize::normalize_ports;
using corvantine_osc::normalize::safe_osc_name;

namespace osc_normalize_test {

namespace {

TEST(PortNames, SafeFormsOfSingleNames) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Launchpad Mini [1]", "launchpad_mini__1_"},
        {"\xc3\x84rger/\xc3\x89t\xc3\xa9", "\xc3\xa4rger_\xc3\xa9t\xc3\xa9"},  // Ärger/Été
        {" #*,/:?[]{}", "___________"},
        {"MIDI-Thru.0_x!@$%^&()=+~'\"<>|\\;", "midi-thru.0_x!@$%^&()=+~'\"<>|\\;"},
        {"", ""},
        // U+0130 lowers to 'i' and a combining dot: the full mapping.
        {"\xc4\xb0", "i\xcc\x87"},
        // Capital sigma is small sigma wherever it stands; no final-sigma rule.
        {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},
        // Cyrillic, Greek with tonos, fullwidth Latin, Deseret (four-byte form).
        {"\xd0\x9c\xd0\x98\xd0\x94\xd0\x98", "\xd0\xbc\xd0\xb8\xd0\xb4\xd0\xb8"},
        {"\xce\x86", "\xce\xac"},
        {"\xef\xbc\xa1", "\xef\xbd\x81"},
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
        // No mapping: lower-case letters, CJK, symbols stay.
        {"\xc3\x9f\xe6\x97\xa5\xe2\x99\xaa", "\xc3\x9f\xe6\x97\xa5\xe2\x99\xaa"},
        // Bytes that are not UTF-8 are passed through untouched.
        {"A\xff" "B", "a\xff" "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_osc_name(c.in), c.out) << c.in;
}

TEST(PortNames, ListsAreMadeUniqueInOrder) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> osc;
    };
    const Case cases[] = {
        {{"Foo", "foo", "FOO"}, {"foo", "foo_2", "foo_3"}},
        {{"a", "a_2", "a"}, {"a", "a_2", "a_3"}},
        {{"a", "a", "a_2"}, {"a", "a_2", "a_2_2"}},
        {{"", ""}, {"", "_2"}},
        {{"Synth A", "synth a", "synth:a"}, {"synth_a", "synth_a_2", "synth_a_3"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const auto got = normalize_ports(c.in);
        ASSERT_EQ(got.size(), c.in.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].name, c.in[k]);
            EXPECT_EQ(got[k].osc_name, c.osc[k]) << c.in[k] << " at " << k;
        }
    }
    // Two calls share nothing.
    EXPECT_EQ(normalize_ports({"Foo"})[0].osc_name, "foo");
}

}  // namespace

}  // namespace osc_normalize_test
