// "/d_recv", "/d_load" and "/d_loadDir": definitions from bytes, files and
// folders, their completion messages and their failure texts.

#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "QX_Unit.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "ReplyRecorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace def_commands_test {

using osc_test::Msg;
namespace fs = std::filesystem;

namespace {

// Checks how definitions get into a world from a blob, a file pattern or a folder tree, and what
// the client hears about it. SetUp registers a unit kind that does nothing, and the tests build
// small definitions around it, which they send as bytes or write below a temporary folder. Success
// is shown by making a synth from the definition; failure by the reply, and in several tests also
// by the log and by free memory being back at its starting level. The helpers that look at replies
// also use them up, so their order within a test matters.
void Idle_next(Unit*, int) {}
// The constructor has to supply the function the unit runs; an empty one will do, because the
// tests ask whether a synth exists and not what it computes.
void Idle_Ctor(Unit* u) { u->mCalcFunc = &Idle_next; }

class DefCommands : public CommandWorld {
protected:
    void SetUp() override
    {
        CommandWorld::SetUp();
        // Must come before any definition that names this kind is read, since a definition with an
        // unknown unit kind is refused.
        UnitDef_Create("DefIdle", sizeof(Unit), &Idle_Ctor, nullptr, 0);
        // The process id keeps test processes running side by side out of each other's folder; the
        // removal that follows clears what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("defcmds-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Measured last, so that whatever the setup itself takes is not held against a test.
        freeAtStart = World_TotalFree(world);
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        CommandWorld::TearDown();
    }

    // The definition has exactly one control, which the replacement test relies on when it counts
    // two after adding another.
    static qxgf::Def idle(const std::string& inName)
    {
        qxgf::Def d(inName);
        d.control(1.f, "level");
        d.unit("DefIdle", qxgf::kControl, {}, {qxgf::kControl});
        return d;
    }

    void writeDefs(const fs::path& inPath, const std::vector<std::string>& inNames)
    {
        std::vector<qxgf::Def> defs;
        for (const auto& n : inNames)
            defs.push_back(idle(n));
        // A failed assertion here leaves only this helper; the calling test carries on without the
        // file.
        ASSERT_TRUE(qxgf::writeFile(inPath.string(), qxgf::file(defs)));
    }

    int32_t numDefs() const { return world->hw->mGraphDefLib->mNumItems; }

    // Addresses with their first text argument: "/done /d_recv", "/synced".
    std::vector<std::string> summary()
    {
        std::vector<std::string> out;
        // The tag string starts with a comma, so position 1 is the type of the first argument.
        // "/synced" brings an int and is therefore listed by its address alone.
        for (const auto& r : replies())
            out.push_back(r.tags.size() > 1 && r.tags[1] == 's' ? r.address + " " + r.s(0) : r.address);
        return out;
    }

    // The text after the command and, when given, the reason after it, last.
    void expectFailure(const std::string& inCmd, const std::string& inText, const std::string& inReason = {})
    {
        const auto r = replies();
        // The failure has to be the only reply, so a "/done" or a completion's answer beside it
        // fails here, before r[0] is touched.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].address, "/fail");
        EXPECT_EQ(r[0].tags, inReason.empty() ? ",ss" : ",sss");
        EXPECT_EQ(r[0].s(0), inCmd);
        EXPECT_EQ(r[0].s(1), inText);
        if (!inReason.empty()) {
            EXPECT_EQ(r[0].s(2), inReason);
        }
    }

    bool canMakeSynth(const std::string& inName, int inID)
    {
        // The synth stays in the world afterwards, so callers pass a fresh ID each time.
        const bool ok = send(Msg("/s_new").s(inName).i(inID).i(0).i(0)) == 0 && synth(inID) != nullptr;
        // Drops the "/fail" that an unknown definition causes, which would otherwise turn up in
        // the caller's next check.
        replies();
        return ok;
    }

    fs::path dir;
    size_t freeAtStart = 0;
};

TEST_F(DefCommands, ReceivedDefinitionIsUsableAndItsCompletionRepliesComeFirst)
{
    const std::string blob = qxgf::file({idle("recv1"), idle("recv2")});
    // "/sync" answers with a reply of its own, so its place in the list tells when the completion
    // ran.
    const std::string completion = Msg("/sync").i(3).bytes();
    EXPECT_EQ(send(Msg("/d_recv").b(blob).b(completion)), 0);
    EXPECT_EQ(summary(), (std::vector<std::string>{"/synced", "/done /d_recv"}));
    EXPECT_TRUE(canMakeSynth("recv1", 1000));
    EXPECT_TRUE(canMakeSynth("recv2", 1001));
}

TEST_F(DefCommands, CompletionMessageSeesTheNewDefinition)
{
    // This can only succeed if the definition is in place before the completion runs. A successful
    // "/s_new" adds no reply here, which leaves "/done" alone in the summary.
    const std::string completion = Msg("/s_new").s("fresh").i(1200).i(0).i(0).bytes();
    EXPECT_EQ(send(Msg("/d_recv").b(qxgf::file({idle("fresh")})).b(completion)), 0);
    EXPECT_NE(synth(1200), nullptr);
    EXPECT_EQ(summary(), (std::vector<std::string>{"/done /d_recv"}));
}

TEST_F(DefCommands, ReceivingAgainReplacesTheDefinition)
{
    define({idle("same")});
    // Same name but one control more, so a count of 2 can only come from the definition received
    // later.
    qxgf::Def wider = idle("same");
    wider.control(2.f, "extra");
    EXPECT_EQ(send(Msg("/d_recv").b(qxgf::file({wider}))), 0);
    replies();
    ASSERT_TRUE(canMakeSynth("same", 1000));
    EXPECT_EQ(synth(1000)->mNumControls, 2u);
}

TEST_F(DefCommands, RecvWithoutDefinitionBytesIsAWrongArgument)
{
    const std::string must = "wrong argument type: argument 1 (definition data) must be a blob";
    struct Case {
        const char* name;
        Msg msg;
        std::string text;
        bool empty; // reached the reader, which says the data is empty
    };
    // The int is turned down for its type, so the reader's line about empty data must not appear.
    // The other three do produce it, even the untagged message, whose bytes are a good definition
    // that cannot be recognised as a blob without tags.
    const std::vector<Case> cases = {
        {"no argument", Msg("/d_recv"), must + " of definitions, got nothing", true},
        {"empty blob", Msg("/d_recv").b(""), must + " of definitions, got an empty one", true},
        {"integer", Msg("/d_recv").i(4), must + ", got an int", false},
        {"untagged", Msg("/d_recv").b(qxgf::file({idle("x")})).untagged(),
         must + " of definitions, got a message without type tags", true},
    };
    const int32_t before = numDefs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the "empty" line of an earlier case would still be found when the int case
        // expects none.
        clearLog();
        EXPECT_EQ(send(c.msg), kQXErr_WrongArgType);
        expectFailure("/d_recv", c.text);
        EXPECT_EQ(logged("ERROR /d_recv: synthdef data is empty"), c.empty);
        EXPECT_EQ(numDefs(), before);
        EXPECT_EQ(World_TotalFree(world), freeAtStart);
    }
}

TEST_F(DefCommands, RecvReportsTheReadersTextOrAGeneralOne)
{
    qxgf::Def missing("broken");
    missing.unit("NoSuchUnitKind", qxgf::kControl, {}, {qxgf::kControl});
    const std::string completion = Msg("/sync").i(1).bytes();
    // The code is 0 although loading fails: here the failure reaches the client only as a reply,
    // while a wrong argument type also returns a code.
    EXPECT_EQ(send(Msg("/d_recv").b(qxgf::file({missing})).b(completion)), 0);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u) << "no completion message and no /done";
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "/d_recv");
    EXPECT_NE(r[0].s(1).find("NoSuchUnitKind"), std::string::npos) << r[0].s(1);

    // A well-formed file holding no definitions.
    EXPECT_EQ(send(Msg("/d_recv").b(qxgf::file({}))), 0);
    expectFailure("/d_recv", "failed to load synthdef");
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
}

TEST_F(DefCommands, LoadReadsAFileOrEveryFileAPatternMatches)
{
    writeDefs(dir / "one.qxsyndef", {"fileA"});
    writeDefs(dir / "two.qxsyndef", {"fileB", "fileC"});
    // Holds a valid definition, so its file name is the only thing that can keep it from being
    // loaded.
    writeDefs(dir / "other.bin", {"notLoaded"});

    EXPECT_EQ(send(Msg("/d_load").s((dir / "one.qxsyndef").string())), 0);
    EXPECT_EQ(summary(), (std::vector<std::string>{"/done /d_load"}));
    EXPECT_TRUE(canMakeSynth("fileA", 1000));
    EXPECT_FALSE(canMakeSynth("fileB", 1001));

    const std::string completion = Msg("/sync").i(2).bytes();
    // The pattern matches all three files, yet "other.bin" must be passed over. "fileC" is the
    // second definition in its file, so finding it shows that the whole file was read.
    EXPECT_EQ(send(Msg("/d_load").s((dir / "*").string()).b(completion)), 0);
    EXPECT_EQ(summary(), (std::vector<std::string>{"/synced", "/done /d_load"}));
    EXPECT_TRUE(canMakeSynth("fileC", 1002));
    EXPECT_FALSE(canMakeSynth("notLoaded", 1003));
}

TEST_F(DefCommands, LoadOfNothingFailsWithThePath)
{
    const std::string pattern = (dir / "absent*.qxsyndef").string();
    const std::string completion = Msg("/sync").i(2).bytes();
    EXPECT_EQ(send(Msg("/d_load").s(pattern).b(completion)), 0);
    // A single reply also means that the completion did not run, as its "/synced" would be a
    // second one.
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].tags, ",sss");
    EXPECT_EQ(r[0].s(0), "/d_load");
    EXPECT_EQ(r[0].s(1), pattern);
    EXPECT_EQ(r[0].s(2), "no file matches");
    EXPECT_TRUE(logged("File '" + pattern + "' could not be loaded: no file matches\n"));

    // In contrast to a pattern without matches, which returns 0, a wrong type comes back as a code
    // too.
    EXPECT_EQ(send(Msg("/d_load").i(3)), kQXErr_WrongArgType);
    expectFailure("/d_load", "wrong argument type: argument 1 (path) must be a string, got an int");
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
}

TEST_F(DefCommands, LoadDirWalksTheTree)
{
    writeDefs(dir / "top.qxsyndef", {"dirTop"});
    fs::create_directories(dir / "deeper");
    writeDefs(dir / "deeper" / "inner.qxsyndef", {"dirInner"});

    // The completion uses the definition from the subfolder, so the walk has to be finished before
    // it runs.
    const std::string completion = Msg("/s_new").s("dirInner").i(1100).i(0).i(0).bytes();
    EXPECT_EQ(send(Msg("/d_loadDir").s(dir.string()).b(completion)), 0);
    EXPECT_EQ(summary(), (std::vector<std::string>{"/done /d_loadDir"}));
    EXPECT_NE(synth(1100), nullptr);
    EXPECT_TRUE(canMakeSynth("dirTop", 1000));
}

TEST_F(DefCommands, LoadDirFailureTexts)
{
    const int32_t before = numDefs();
    const std::string missing = (dir / "missing").string();
    EXPECT_EQ(send(Msg("/d_loadDir").s(missing)), 0);
    // The same sentence is expected twice: as the reason in the reply and, with a newline, in the
    // log.
    const std::string absent = "Could not load synthdefs. Directory '" + missing + "' does not exist";
    expectFailure("/d_loadDir", missing, absent);
    EXPECT_TRUE(logged(absent + "\n"));

    // A folder that exists but holds nothing gets a different reason from one that is missing.
    fs::create_directories(dir / "empty");
    const std::string empty = (dir / "empty").string();
    EXPECT_EQ(send(Msg("/d_loadDir").s(empty)), 0);
    const std::string none = "No synthdefs found in directory: '" + empty + "'";
    expectFailure("/d_loadDir", empty, none);
    EXPECT_TRUE(logged(none + "\n"));

    EXPECT_EQ(send(Msg("/d_loadDir")), kQXErr_WrongArgType);
    expectFailure("/d_loadDir", "wrong argument type: argument 1 (path) must be a string, got nothing");
    EXPECT_EQ(numDefs(), before);
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
}

TEST_F(DefCommands, LoadDirStatusErrorBecomesAFailureWithItsText)
{
    // A name longer than any file system allows cannot be looked at.
    const std::string tooLong = (dir / std::string(300, 'n')).string();
    // A missing folder returns 0 and puts the path second in its reply. Here the look at the path
    // itself fails, so a code comes back and the error text takes that place.
    EXPECT_EQ(send(Msg("/d_loadDir").s(tooLong)), kQXErr_Failed);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/fail");
    EXPECT_EQ(r[0].s(0), "/d_loadDir");
    EXPECT_NE(r[0].s(1).find("too long"), std::string::npos) << r[0].s(1);
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
}

// A failure whose text quotes a path longer than its reply packet (here the
// file system's own error) quotes the start of it instead of throwing while
// the failure is reported.
TEST_F(DefCommands, FailuresQuotingLongPathsStillFit)
{
    std::string deep = dir.string();
    // Each step adds 15 characters, so the path ends between 9000 and 9014, beyond the 8192 bytes
    // allowed for the reply. The single folder names are short; it is the total length that is
    // refused.
    while (deep.size() < 9000)
        deep += "/missing-folder";
    EXPECT_EQ(send(Msg("/d_loadDir").s(deep)), kQXErr_Failed);
    const auto raw = rawReplies();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_LE(raw[0].size(), 8192u);
    const auto r = osc_test::parse(raw[0]);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.s(0), "/d_loadDir");
    EXPECT_NE(r.s(1).find(deep.substr(0, 1000)), std::string::npos);
    // Together with the upper bound, this shows that the text is cut close to the packet's limit
    // and not much earlier.
    EXPECT_GT(r.s(1).size(), 7000u);
}

} // namespace

} // namespace def_commands_test
