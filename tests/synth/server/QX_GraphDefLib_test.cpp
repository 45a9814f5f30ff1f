/*
 * Takes synth definitions from blob to table: reads them from memory, files, patterns and folders,
 * defines, replaces and removes them in a world, and checks what clients are told when one goes.
 * The loaders put what they read in front of the linked list they are given, and GraphDef_Define
 * moves such a list into the world's table. Removal notices pass through a reply function into one
 * vector shared by the whole process, so a test that counts packets needs a LibWorld, whose
 * constructor empties it. A list that is never defined stays with the test, which frees it with
 * FreeList or hands it to GraphDef_DeleteMsg.
 */
#include "GraphDefTestWorld.h"
#include "JudgedPaths.h"
#include "QXgfWriter.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace graph_def_lib_test {

using namespace defs_test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

namespace {

// A copy of one packet sent to a client. The port is what tells the two registered clients apart.
struct Sent {
    int32 port;
    std::string bytes;
};

// RecordReply is a plain function that gets only an address and a buffer, so the packets need a
// place it can reach without a world.
std::vector<Sent>& SentPackets()
{
    static std::vector<Sent> sent;
    return sent;
}

void RecordReply(ReplyAddress* inAddr, char* inBuf, int inSize)
{
    // The size is passed on because an OSC packet holds nul bytes; read as a C string it would end
    // after the address.
    SentPackets().push_back({inAddr->mPort, std::string(inBuf, static_cast<size_t>(inSize))});
}

// Builds the whole expected packet, padding included, so that tests compare bytes exactly. The
// fixed part is 10 characters and 2 nuls for the address, then ",s" and 2 nuls, 16 bytes in all;
// the length is given because the literal holds nuls.
std::string DRemoved(const std::string& inName)
{
    std::string msg("/d_removed\0\0,s\0\0", 16);
    msg += inName;
    // Adds one to four nuls, never none, since an OSC string must end in a nul and fill a multiple
    // of four. "tone" gets 4, for a packet of 24 bytes; a name of 255 letters gets 1, for 272.
    msg.append(4 - inName.size() % 4, '\0');
    return msg;
}

// A world with two registered notification clients.
struct LibWorld : TestWorld {
    explicit LibWorld(int32 inMaxDefs = 256) : TestWorld(64, 64, inMaxDefs)
    {
        SentPackets().clear();
        // With two clients, one notice shows up as two packets, so a test can see that everyone
        // registered is told.
        for (int32 port : {57120, 57121}) {
            ReplyAddress addr{};
            addr.mPort = port;
            addr.mReplyFunc = &RecordReply;
            hw->mUsers->insert(addr);
        }
    }

    // On success the new definitions come back linked ahead of inList; on failure inList itself
    // comes back. Either way the caller goes on with the returned pointer alone.
    GraphDef* recv(const std::string& inBlob, GraphDef* inList = nullptr, std::string* outError = nullptr)
    {
        return GraphDef_Recv(get(), inBlob.data(), inBlob.size(), inList, outError);
    }
    // The list belongs to the table afterwards and is not freed by the test. What GraphDef_Define
    // returns about refused records is dropped here, so a test that needs it calls GraphDef_Define
    // directly. A failed ASSERT leaves only this helper, not the test that called it.
    void define(const std::vector<qxgf::Def>& inDefs, int inVersion = 2)
    {
        GraphDef* list = recv(qxgf::file(inDefs, inVersion));
        ASSERT_NE(list, nullptr);
        GraphDef_Define(get(), list);
    }
    // GraphDef_Remove takes the name as a fixed number of int32 words, not as text, so it is
    // packed first.
    QXErr remove(const std::string& inName)
    {
        int32 key[kQXNodeDefNameLen];
        NameWords(inName, key, kQXNodeDefNameLen);
        return GraphDef_Remove(get(), key);
    }
};

// The constant marks a definition, so that two of the same name can be told apart through
// mConstants[0].
qxgf::Def Named(const std::string& inName, float inConstant = 0.f)
{
    qxgf::Def d(inName);
    d.constant(inConstant);
    return d;
}

// Lists names from the head, so what was read last by a later call comes before what was there
// already.
std::vector<std::string> Names(GraphDef* inList)
{
    std::vector<std::string> names;
    for (; inList; inList = inList->mNext)
        names.push_back(DefName(inList));
    return names;
}

// A folder of its own for each test, removed with all it holds. remove_all deletes links without
// following them, so a linked folder elsewhere keeps its files.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so the template must be a string that can
        // be changed.
        std::string tmpl = (fs::temp_directory_path() / "qxdefs-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }

    // Writes a one-definition file named after its definition's path.
    void def(const fs::path& inRel, const std::string& inDefName) const
    {
        fs::create_directories((path / inRel).parent_path());
        ASSERT_TRUE(qxgf::writeFile((path / inRel).string(), qxgf::file({Named(inDefName)})));
    }
};

} // namespace

TEST(GraphDefLib, RecvReturnsTheListOrTheFailureText)
{
    LibWorld w;
    LogCapture log;
    GraphDef* first = w.recv(qxgf::file({Named("one")}));
    ASSERT_NE(first, nullptr);

    std::string error;
    EXPECT_EQ(w.recv("QXgf", first, &error), first);
    EXPECT_EQ(error, "too little data");
    EXPECT_TRUE(log.contains("exception in GraphDef_Recv: too little data\n"));

    qxgf::Def missing("m");
    missing.unit("Gone", qxgf::kAudio, {}, {});
    // One missing unit fails the whole blob: "ok", which stands before it, is not kept either, and
    // the list is the same as before.
    EXPECT_EQ(w.recv(qxgf::file({Named("ok"), missing}), first, &error), first);
    EXPECT_EQ(error, "UGen 'Gone' not installed.");

    // No error text asked for: still safe. The last missing-unit text is
    // forgotten at the start of every blob.
    EXPECT_EQ(w.recv("nope", first, nullptr), first);
    EXPECT_TRUE(g_lastGraphDefError.empty());

    GraphDef* both = w.recv(qxgf::file({Named("two")}), first, &error);
    EXPECT_THAT(Names(both), ElementsAre("two", "one"));
    // This frees "one" as well, which is still linked behind "two" after the failed reads.
    FreeList(both);
}

TEST(GraphDefLib, FilesAreReadWholeOrReportedByPath)
{
    LibWorld w;
    TempDir dir;
    // Four letters and six further bytes. The length is given because the literal holds nuls, and
    // a reader that stopped at the first one would return only 4 of the 10.
    const std::string bytes("QXgf\0\0\0\2\0\0", 10);
    ASSERT_TRUE(qxgf::writeFile((dir.path / "raw").string(), bytes));
    EXPECT_EQ(load_file(judged::path(dir.path / "raw")), bytes);

    const fs::path missing = dir.path / "absent.qxsyndef";
    try {
        load_file(judged::path(missing));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open file: " + missing.string());
    }

    LogCapture log;
    GraphDef* list = w.recv(qxgf::file({Named("kept")}));
    // load_file throws, but GraphDef_Load catches, logs the path and hands back the list it was
    // given, so one bad file does not lose what is already loaded.
    EXPECT_EQ(GraphDef_Load(w.get(), judged::path(missing), list), list);
    EXPECT_TRUE(log.contains("exception in GraphDef_Load: Could not open file: " + missing.string()));

    dir.def("good.qxsyndef", "fromfile");
    ASSERT_TRUE(qxgf::writeFile((dir.path / "bad.qxsyndef").string(), "QXgf"));
    // The four-byte file adds nothing and the list lives on, so the good file's definition then
    // lands in front of "kept".
    list = GraphDef_Load(w.get(), judged::path(dir.path / "bad.qxsyndef"), list);
    list = GraphDef_Load(w.get(), judged::path(dir.path / "good.qxsyndef"), list);
    EXPECT_THAT(Names(list), ElementsAre("fromfile", "kept"));
    FreeList(list);
}

TEST(GraphDefLib, ReplacingAnUnusedDefinitionAnnouncesItsRemoval)
{
    LibWorld w;
    w.define({Named("tone", 1.f)});
    EXPECT_TRUE(SentPackets().empty());
    GraphDef* old = w.find("tone");
    ASSERT_NE(old, nullptr);
    // The one reference is the table's own. Replacing the definition drops it, so old must not be
    // read after the next define.
    EXPECT_EQ(old->mRefCount, 1);

    w.define({Named("tone", 2.f)});
    // The notice is about the old record, not the name: clients hear /d_removed for "tone"
    // although a new "tone" is in the table.
    ASSERT_EQ(SentPackets().size(), 2u);
    EXPECT_EQ(SentPackets()[0].bytes, DRemoved("tone"));
    EXPECT_EQ(SentPackets()[1].bytes, DRemoved("tone"));
    EXPECT_NE(SentPackets()[0].port, SentPackets()[1].port);
    ASSERT_NE(w.find("tone"), nullptr);
    EXPECT_EQ(w.find("tone")->mConstants[0], 2.f);
    EXPECT_EQ(w.find("tone")->mNext, nullptr);
}

TEST(GraphDefLib, ReplacingADefinitionInUseKeepsItForItsSynths)
{
    LibWorld w;
    w.define({Named("busy", 1.f)});
    GraphDef* old = w.find("busy");
    // The count is now 2. Replacing takes away the table's reference and leaves 1, so the record
    // is neither freed nor announced.
    ++old->mRefCount; // a running synth

    w.define({Named("busy", 2.f)});
    EXPECT_TRUE(SentPackets().empty());
    EXPECT_EQ(old->mRefCount, 1);
    EXPECT_EQ(old->mConstants[0], 1.f); // still whole for the synth
    EXPECT_NE(w.find("busy"), old);
    GraphDef_Free(old); // what the last synth's teardown does
}

TEST(GraphDefLib, OfOneNameInOneBlobTheFirstReadStays)
{
    LibWorld w;
    w.define({Named("twin", 1.f), Named("twin", 2.f)});
    ASSERT_EQ(SentPackets().size(), 2u); // one notice, to each of the two clients
    // The twin that is dropped counts as a removed definition, so its name is announced although
    // "twin" stays defined.
    EXPECT_EQ(SentPackets()[0].bytes, DRemoved("twin"));
    EXPECT_EQ(w.find("twin")->mConstants[0], 1.f);
}

TEST(GraphDefLib, RemovingDefinitionsAndVariants)
{
    LibWorld w;
    qxgf::Def d("withvars");
    d.controls = {0.f};
    d.variant("v1", {1.f}).variant("v2", {2.f});
    w.define({d}, 1);
    // Variants are found in the table under their own names, and mOriginal leads back to the
    // definition they came with.
    ASSERT_NE(w.find("v1"), nullptr);
    EXPECT_EQ(w.find("v1")->mOriginal, w.find("withvars"));

    // A variant by its own name: only it leaves, nothing is released.
    EXPECT_EQ(w.remove("v1"), kQXErr_None);
    EXPECT_EQ(w.find("v1"), nullptr);
    EXPECT_NE(w.find("v2"), nullptr);
    EXPECT_NE(w.find("withvars"), nullptr);
    EXPECT_TRUE(SentPackets().empty());

    // The definition takes its remaining variants with it.
    EXPECT_EQ(w.remove("withvars"), kQXErr_None);
    EXPECT_EQ(w.find("withvars"), nullptr);
    EXPECT_EQ(w.find("v2"), nullptr);
    // Two packets are one notice to each client: "v2" leaves along with its definition without a
    // notice of its own.
    ASSERT_EQ(SentPackets().size(), 2u);
    EXPECT_EQ(SentPackets()[0].bytes, DRemoved("withvars"));

    // Removing a name the table does not hold is no error.
    EXPECT_EQ(w.remove("never"), kQXErr_None);
}

TEST(GraphDefLib, ReleaseNotices)
{
    {
        TestWorld quiet; // no clients
        const std::string blob = qxgf::file({Named("q")});
        GraphDef* def = GraphDefLib_Read(quiet.get(), blob.data(), blob.size(), nullptr);
        EXPECT_EQ(GraphDef_DeleteMsg(quiet.get(), def), kQXErr_None);
    }

    // No real-time memory for the notice: the definition is freed all the same.
    LibWorld w;
    GraphDef* def = w.recv(qxgf::file({Named(std::string(255, 'n'))}));
    ASSERT_NE(def, nullptr);
    std::vector<void*> hog;
    // Uses up the real-time memory, from blocks of 65536 bytes down to 16, halving each time a
    // size no longer fits. The large blocks take most of it in few calls, and the small ones fill
    // the gaps that could still hold a notice.
    for (size_t size = 64 * 1024; size >= 16; size /= 2)
        while (void* p = World_Alloc(w.get(), size))
            hog.push_back(p);
    // The error concerns the notice alone. The definition is gone after this call, so def is not
    // used again until it is given a new one.
    EXPECT_EQ(GraphDef_DeleteMsg(w.get(), def), kQXErr_OutOfRealTimeMemory);
    EXPECT_TRUE(SentPackets().empty());
    // The memory must be given back first, or the notice sent next would fail in the same way.
    for (void* p : hog)
        World_Free(w.get(), p);

    // A long name is carried whole.
    def = w.recv(qxgf::file({Named(std::string(255, 'n'))}));
    EXPECT_EQ(GraphDef_DeleteMsg(w.get(), def), kQXErr_None);
    ASSERT_EQ(SentPackets().size(), 2u);
    EXPECT_EQ(SentPackets()[0].bytes, DRemoved(std::string(255, 'n')));
}

TEST(GraphDefLib, ARecordTheFullTableRefusesIsNotKept)
{
    LibWorld w(2);
    LogCapture log;
    qxgf::Def withVariant("third");
    withVariant.variant("third_v", {});
    w.define({Named("first"), Named("second")});
    // The refused definition takes its variant with it, and the variant is not counted: one
    // offered, one refused.
    GraphDefRefusals refusals = GraphDef_Define(w.get(), w.recv(qxgf::file({withVariant}, 1)));
    EXPECT_EQ(w.find("third"), nullptr);
    EXPECT_EQ(w.find("third_v"), nullptr);
    EXPECT_NE(w.find("first"), nullptr);
    EXPECT_EQ(refusals.refused, 1u);
    EXPECT_EQ(refusals.offered, 1u);
    EXPECT_STREQ(refusals.first, "third");
    const std::string text = "the definition table is full: \"third\" was not kept (it holds 2 definitions and their "
                             "variants; -d sets how many)";
    EXPECT_TRUE(log.contains(text));
    char told[512];
    GraphDef_RefusalText(w.get(), refusals, told, sizeof told);
    EXPECT_EQ(told, text);

    // A name the table holds is replaced in its own place, full or not; of
    // a list, what fits is kept and the rest is counted.
    refusals = GraphDef_Define(w.get(), w.recv(qxgf::file({Named("second"), Named("fourth"), Named("first")})));
    EXPECT_EQ(refusals.refused, 1u);
    EXPECT_EQ(refusals.offered, 3u);
    EXPECT_STREQ(refusals.first, "fourth");
    EXPECT_NE(w.find("first"), nullptr);
    EXPECT_NE(w.find("second"), nullptr);
    EXPECT_EQ(w.find("fourth"), nullptr);
    // Again one record is refused, but out of three offered, so the text gives the counts and the
    // first name instead of the name alone.
    GraphDef_RefusalText(w.get(), refusals, told, sizeof told);
    EXPECT_STREQ(told, "the definition table is full: 1 of 3 definitions were not kept, the first \"fourth\" (it "
                       "holds 2 definitions and their variants; -d sets how many)");
}

TEST(GraphDefLib, GlobLoadsOnlyDefinitionFiles)
{
    LibWorld w;
    TempDir dir;
    dir.def("a.qxsyndef", "a");
    dir.def("b.txt", "b");
    dir.def("c.qxsyndef/inner.qxsyndef", "inner"); // a directory that matches
    GraphDef* list = GraphDef_LoadGlob(w.get(), judged::pattern(dir.path / "*"), nullptr);
    EXPECT_THAT(Names(list), ElementsAre("a"));
    // A pattern that matches nothing hands back the list it was given.
    EXPECT_EQ(GraphDef_LoadGlob(w.get(), judged::pattern(dir.path / "*.none"), list), list);
    FreeList(list);

    QX_Filesystem::Glob* glob = QX_Filesystem::makeGlob(judged::pattern(dir.path / "*"));
    EXPECT_EQ(QX_Filesystem::globNext(glob), dir.path / "a.qxsyndef");
    EXPECT_EQ(QX_Filesystem::globNext(glob), dir.path / "b.txt");
    // A matched folder comes with a slash at its end, which tells it from a file. "c.qxsyndef" is
    // therefore not loaded as a definition, and the file inside it is not reached by "*".
    EXPECT_EQ(QX_Filesystem::globNext(glob).string(), (dir.path / "c.qxsyndef").string() + "/");
    EXPECT_TRUE(QX_Filesystem::globNext(glob).empty());
    QX_Filesystem::freeGlob(glob);
}

TEST(GraphDefLib, DirectoryWalkSkipsForeignFolders)
{
    LibWorld w;
    TempDir dir;
    TempDir outside;
    dir.def("top.qxsyndef", "top");
    dir.def("sub/deeper/deep.qxsyndef", "deep");
    // The ending is matched by exact case, so this file is passed over and "capital" is missing
    // from the names below.
    dir.def("sub/Upper.QXSYNDEF", "capital");
    // getIdeName() is "none", so of the qxide_ folders only this one is entered; "qxide_other" is
    // among the skipped.
    dir.def("qxide_none/ide.qxsyndef", "ide");
    // "OSX" is skipped here although isNonHostPlatformDirectoryName() answers no to the capitals,
    // so the walk itself must allow for case.
    for (const char* skipped : {"Help", "ignore", ".svn", ".git", "_darcs", "qxide_other", "windows", "OSX", "iphone"})
        dir.def(fs::path(skipped) / "x.qxsyndef", std::string("in_") + skipped);
    outside.def("linked.qxsyndef", "linked");
    fs::create_directory_symlink(outside.path, dir.path / "link");
    fs::create_symlink(dir.path / "missing-target", dir.path / "dangling.qxsyndef");

    LogCapture log;
    GraphDef* earlier = w.recv(qxgf::file({Named("earlier")}));
    GraphDef* list = GraphDef_LoadDir(w.get(), judged::path(dir.path, QX_FileUse::Folder), earlier);
    std::vector<std::string> names = Names(list);
    // back() and pop_back() need a list that is not empty, so the test ends here if it is.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "earlier");
    names.pop_back();
    // The order in which a walk meets files is not promised, so only the set is checked. "linked"
    // shows that a link to a folder is followed when no file roots are set.
    EXPECT_THAT(names, UnorderedElementsAre("top", "deep", "ide", "linked"));
    // The dangling link is taken for a file and fails to open.
    EXPECT_TRUE(log.contains("Could not open file: " + (dir.path / "dangling.qxsyndef").string()));
    FreeList(list);

    EXPECT_EQ(GraphDef_LoadDir(w.get(), judged::path(dir.path / "nowhere", QX_FileUse::Folder), nullptr), nullptr);
    EXPECT_TRUE(log.contains("*** ERROR: open directory failed '" + (dir.path / "nowhere").string() + "'\n"));
}

TEST(GraphDefLib, DirectoryWalkEntersEachFolderOnceAndReadsOnlyRegularFiles)
{
    LibWorld w;
    TempDir dir;
    dir.def("a/one.qxsyndef", "one");
    dir.def("b/two.qxsyndef", "two");
    // Links back up the tree and across it: followed, but each folder once.
    fs::create_directory_symlink(dir.path, dir.path / "a" / "up");
    fs::create_directory_symlink(dir.path / "a", dir.path / "b" / "sideways");
    // A FIFO named like a definition would hold the walk until a writer came.
    ASSERT_EQ(::mkfifo((dir.path / "pipe.qxsyndef").c_str(), 0600), 0);

    LogCapture log;
    GraphDef* list = GraphDef_LoadDir(w.get(), judged::path(dir.path, QX_FileUse::Folder), nullptr);
    // The match also counts: "one" would appear twice if folder a were entered again through
    // b/sideways.
    EXPECT_THAT(Names(list), UnorderedElementsAre("one", "two"));
    EXPECT_TRUE(log.contains("Could not open file: " + (dir.path / "pipe.qxsyndef").string()));
    FreeList(list);
}

// A tree as wide as a disk holds every later command while it is walked: a
// walk past the folder limit gives nothing and says why.
TEST(GraphDefLib, DirectoryWalkStopsAtItsLimit)
{
    LibWorld w;
    TempDir dir;
    dir.def("top.qxsyndef", "top");
    // The walk counts the folder it starts in.
    for (int n = 0; n < QX_Filesystem::kGlobMaxFolders; ++n)
        fs::create_directory(dir.path / ("f" + std::to_string(n)));
    std::string error;
    // The list passed in is null, so a null result means that not even "top" was added.
    EXPECT_EQ(GraphDef_LoadDir(w.get(), judged::path(dir.path, QX_FileUse::Folder), nullptr, &error), nullptr);
    EXPECT_EQ(error, "the folder's walk was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                     "name a folder further down");
    // One folder fewer makes exactly 1000 with the starting folder, and the limit itself is still
    // allowed.
    fs::remove(dir.path / "f0");
    // Emptied so that the check below shows a whole walk writes no error.
    error.clear();
    GraphDef* list = GraphDef_LoadDir(w.get(), judged::path(dir.path, QX_FileUse::Folder), nullptr, &error);
    EXPECT_THAT(Names(list), ElementsAre("top"));
    EXPECT_EQ(error, "");
    FreeList(list);
}

TEST(GraphDefLib, PlatformFolderNamesMatchExactly)
{
    for (const char* name : {"osx", "windows", "iphone"})
        EXPECT_TRUE(QX_Filesystem::isNonHostPlatformDirectoryName(name)) << name;
    // A capital spelling, the host's own platform, a longer name that begins with a listed one,
    // and an empty name are all answered with no.
    for (const char* name : {"OSX", "linux", "windows2", ""})
        EXPECT_FALSE(QX_Filesystem::isNonHostPlatformDirectoryName(name)) << name;
    EXPECT_EQ(QX_Filesystem::instance().getIdeName(), "none");
}

} // namespace graph_def_lib_test
