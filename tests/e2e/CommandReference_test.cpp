// COMMANDS.md beside the README is what a user works from: every command the
// server answers and every unit it knows must appear in it. The names come
// from the server's own registries and its host command handlers, so a new
// command or unit without a line in the reference fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "E2eHelpers.h"
#include "QX_Commands.h"
#include "QX_HashTable.h"
#include "QX_UnitDef.h"
#include "UnitHarness.h"

namespace command_reference_test {

using e2e::sourceFile;

namespace {

// Names are listed in the reference in backticks.
bool listed(const std::string& reference, const std::string& name) {
    return reference.find("`" + name + "`") != std::string::npos;
}

template <class T, class GetName>
std::set<std::string> namesOf(const HashTable<T, Malloc>* table, GetName name) {
    std::set<std::string> out;
    for (int32 i = 0; table && i < table->mTableSize; ++i)
        if (const T* item = table->mItems[i]) out.insert(name(item));
    return out;
}

std::string missingFrom(const std::string& reference, const std::set<std::string>& names) {
    std::string missing;
    for (const std::string& n : names)
        if (!listed(reference, n)) missing += " " + n;
    return missing;
}

}  // namespace

TEST(CommandReference, ListsEveryRegisteredCommandUnitAndGenerator) {
    const std::string reference = sourceFile("COMMANDS.md");
    ASSERT_FALSE(reference.empty());
    unit_harness::harnessWorld();
    ASSERT_NE(gCmdLib, nullptr);
    // Each command is registered under its address and under the same name
    // without the slash; the reference lists the address.
    const auto commands = namesOf(gCmdLib, [](const QX_LibCmd* c) {
        const std::string name = c->Name();
        return name[0] == '/' ? name : "/" + name;
    });
    const auto units = namesOf(gUnitDefLib, [](const UnitDef* u) {
        return std::string(reinterpret_cast<const char*>(u->mUnitDefName));
    });
    const auto generators = namesOf(gBufGenLib, [](const BufGen* g) {
        return std::string(reinterpret_cast<const char*>(g->mBufGenName));
    });
    const auto plugInCommands = namesOf(gPlugInCmds, [](const PlugInCmd* c) {
        return std::string(reinterpret_cast<const char*>(c->mCmdName));
    });
    EXPECT_GT(commands.size(), 40u);
    EXPECT_GT(units.size(), 100u);
    EXPECT_EQ(missingFrom(reference, commands), "") << "commands";
    EXPECT_EQ(missingFrom(reference, units), "") << "units";
    EXPECT_EQ(missingFrom(reference, generators), "") << "buffer generators";
    EXPECT_EQ(missingFrom(reference, plugInCommands), "") << "plug-in commands";
}

// The host families have no registry: their handlers compare addresses.
// Every address they name, and every clock verb, must be in the reference.
TEST(CommandReference, ListsEveryHostCommandAndReply) {
    const std::string reference = sourceFile("COMMANDS.md");
    std::set<std::string> addresses;
    const std::regex literal("\"(/(corvantine|clock|midi|gamepad|osc)/[A-Za-z0-9_/.-]*[A-Za-z0-9_.])\"");
    for (const char* file : {"src/native/EngineControl.cpp", "src/native/LinkControl.cpp", "src/native/MidiControl.cpp",
                             "src/native/GamepadControl.cpp", "src/native/OscControl.cpp", "src/native/ClockVerbs.cpp",
                             "src/native/OscEgress.cpp", "src/native/MidiTimelines.cpp"}) {
        const std::string text = sourceFile(file);
        ASSERT_FALSE(text.empty()) << file;
        for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
            addresses.insert((*it)[1]);
    }
    const std::string verbs = sourceFile("src/native/ClockVerbs.cpp");
    const std::regex verb("verb == \"([a-z_/]+)\"");
    for (std::sregex_iterator it(verbs.begin(), verbs.end(), verb), end; it != end; ++it)
        addresses.insert("/clock/" + std::string((*it)[1]));
    EXPECT_GT(addresses.size(), 40u);
    EXPECT_EQ(missingFrom(reference, addresses), "");
}

}  // namespace command_reference_test
