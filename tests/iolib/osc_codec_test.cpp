/*
 * Pins the byte layout of OSC messages and bundles from both sides: hand-built byte strings are
 * compared with what encode() writes, then decoded and compared as values. The expected bytes come
 * from small string helpers that never call the codec, so a mistake in the encoder cannot be
 * hidden by a matching one in the decoder. Messages go through dec(), while decP() takes messages
 * and bundles and starts counting nesting at 0. Most checks are table rows whose label is printed
 * on failure. The last test compares with bytes from oscsend and Python and is skipped when either
 * program is missing.
 */
#include "osc_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BytesHelpers.h"

using namespace corvantine_osc::osc;

namespace osc_codec_test {

namespace {

using bytes_test::S;
using bytes_test::be32;

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> vec(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::optional<OscMessage> dec(const std::string& s) {
    return decode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::optional<OscPacket> decP(const std::string& s) {
    return decode_packet_depth(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

// Address "/m", the tag text and the payload, padded by hand.
std::string msg(const std::string& tags, const std::string& payload) {
    // The zero goes on before the padding loop, so a text that already fills a word still gains
    // another: ",TF" becomes 4 bytes, but a four-character text would become 8.
    std::string t = tags;
    t.push_back('\0');
    while (t.size() % 4) t.push_back('\0');
    // The payload is appended as given. Callers pad it themselves, or leave it short or dirty on
    // purpose.
    return S("/m\0\0", 4) + t + payload;
}

// The 64-bit time tag goes out high half first: 42 becomes the words 0 and 42. Elements are framed
// without any check, so malformed ones can be built too.
std::string bundleOf(const std::vector<std::string>& elements, uint64_t tt = 1) {
    std::string b = S("#bundle\0", 8) + be32(uint32_t(tt >> 32)) + be32(uint32_t(tt));
    // The size word counts the element's own bytes only, neither itself nor any rounding.
    for (const std::string& e : elements) b += be32(uint32_t(e.size())) + e;
    return b;
}

// Runs a command and returns what it wrote to standard output.
std::optional<std::string> capture(const std::string& cmd) {
    // The command runs through the shell, so quoting is the caller's business.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit status discards the output, so a command that failed halfway is not mistaken
    // for a short packet.
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

bool haveProgram(const char* name) {
    // The shell's own lookup answers through its exit status; its output is thrown away to keep
    // the test log quiet.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(OscCodec, EveryKindHasItsLayoutAndRoundTrips) {
    struct Case {
        const char* what;
        std::vector<OscArg> args;
        std::string bytes;  // the whole message, address "/m"
    };
    // Strings need a terminating zero before padding, so "abcd" takes 8 bytes, while a blob has
    // its size in front and needs none: 4 bytes stay 4, and 5 are padded to 8 with the size word
    // still saying 5. Booleans, nil, inf and the array brackets live in the tag text alone and add
    // no payload.
    const Case cases[] = {
        {"no arguments", {}, msg(",", "")},
        {"int", {OscArg::Int(-2)}, msg(",i", "\xff\xff\xff\xfe")},
        {"float", {OscArg::Float(1.0f)}, msg(",f", S("\x3f\x80\0\0", 4))},
        {"long", {OscArg::Long(0x0102030405060708)}, msg(",h", "\x01\x02\x03\x04\x05\x06\x07\x08")},
        {"double", {OscArg::Double(1.0)}, msg(",d", S("\x3f\xf0\0\0\0\0\0\0", 8))},
        {"time tag", {OscArg::TimeTag(0x8000000100000002ull)},
         msg(",t", S("\x80\0\0\x01\0\0\0\x02", 8))},
        {"char", {OscArg::Char(0x41)}, msg(",c", S("\0\0\0A", 4))},
        {"colour", {OscArg::Color(0x11223344)}, msg(",r", "\x11\x22\x33\x44")},
        {"midi", {OscArg::Midi(0x00903c7f)}, msg(",m", S("\0\x90\x3c\x7f", 4))},
        {"bools", {OscArg::Bool(true), OscArg::Bool(false)}, msg(",TF", "")},
        {"nil and inf", {OscArg::Nil(), OscArg::Inf()}, msg(",NI", "")},
        {"3-byte string takes 4", {OscArg::String("abc")}, msg(",s", S("abc\0", 4))},
        {"4-byte string takes 8", {OscArg::String("abcd")}, msg(",s", S("abcd\0\0\0\0", 8))},
        {"empty string", {OscArg::String("")}, msg(",s", S("\0\0\0\0", 4))},
        {"symbol", {OscArg::Symbol("x")}, msg(",S", S("x\0\0\0", 4))},
        {"4-byte blob", {OscArg::Blob(vec("wxyz"))}, msg(",b", be32(4) + "wxyz")},
        {"5-byte blob", {OscArg::Blob(vec("vwxyz"))}, msg(",b", be32(5) + S("vwxyz\0\0\0", 8))},
        {"empty blob", {OscArg::Blob({})}, msg(",b", be32(0))},
        {"blob with zeros", {OscArg::Blob(vec(S("\0a\0", 3)))}, msg(",b", be32(3) + S("\0a\0\0", 4))},
        {"empty array", {OscArg::Array({})}, msg(",[]", "")},
        {"nested arrays",
         {OscArg::Int(1),
          OscArg::Array({OscArg::Float(0.0f), OscArg::Array({OscArg::String("q")}), OscArg::Nil()}),
          OscArg::Int(2)},
         msg(",i[f[s]N]i", be32(1) + be32(0) + S("q\0\0\0", 4) + be32(2))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(encode("/m", c.args)), c.bytes) << c.what;
        const auto m = dec(c.bytes);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->address, "/m") << c.what;
        EXPECT_EQ(m->args, c.args) << c.what;
    }
}

TEST(OscCodec, AddressesAreWrittenAsGivenAndPadded) {
    // A message without arguments still carries the tag text ",", which takes a whole word. "/a"
    // and its zero are 3 bytes and pad to 4; "/abc" and its zero are 5 and pad to 8.
    EXPECT_EQ(str(encode("/a", {})), S("/a\0\0,\0\0\0", 8));
    EXPECT_EQ(str(encode("/abc", {})), S("/abc\0\0\0\0,\0\0\0", 12));
    // Nothing is validated on the way out: the decoder is where refusals live.
    EXPECT_EQ(str(encode("abc", {})), S("abc\0,\0\0\0", 8));
    EXPECT_FALSE(dec(str(encode("abc", {}))));
    // The encoder goes by the string's size and not by its first zero: the 3 bytes "x\0y" are
    // written whole, and the terminator fills the word.
    EXPECT_EQ(str(encode("/a", {OscArg::String(S("x\0y", 3))})), S("/a\0\0,s\0\0x\0y\0", 12));
}

TEST(OscCodec, KindNumbersFollowTheTableOrder) {
    // The position in this list is the expected kind number, from 0 for Int to 14 for Array.
    // Inserting or reordering a kind changes the numbers after it and fails here.
    const std::vector<OscArg> all = {
        OscArg::Int(0),    OscArg::Float(0),  OscArg::Long(0),    OscArg::Double(0),
        OscArg::TimeTag(0), OscArg::Char(0),  OscArg::Color(0),   OscArg::Midi(0),
        OscArg::Bool(false), OscArg::Nil(),   OscArg::Inf(),      OscArg::String(""),
        OscArg::Symbol(""), OscArg::Blob({}), OscArg::Array({})};
    for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(size_t(all[k].kind()), k);
}

TEST(OscCodec, TolerantReadsThatStillDecode) {
    // Bytes after the last payload, and padding that is not zero.
    auto m = dec(msg(",i", be32(7) + "junk"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->args, std::vector<OscArg>{OscArg::Int(7)});
    // The X stands in the padding of the tag text and the Z in that of the string; both are
    // skipped because the texts end at their first zero.
    m = dec(S("/ab\0,s\0X", 8) + S("hi\0Z", 4));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->args, std::vector<OscArg>{OscArg::String("hi")});
    // The size word says 1, so only "q" belongs to the blob and "RST" is its padding.
    m = dec(msg(",b", be32(1) + "qRST"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->args, std::vector<OscArg>{OscArg::Blob(vec("q"))});
    // A char is taken as read.
    m = dec(msg(",c", "\xff\xff\xff\xff"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->args, std::vector<OscArg>{OscArg::Char(0xffffffffu)});
    // UTF-8 texts are kept byte for byte.
    m = dec(msg(",s", S("\xc3\xa4\0\0", 4)));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->args, std::vector<OscArg>{OscArg::String("\xc3\xa4")});
}

TEST(OscCodec, EveryRefusalYieldsNothing) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Several rows differ from a valid message by a few bytes. "/abcd" with its zero is 6 bytes,
    // but its padded footprint is 8, so the input ends too early. The two blob rows of size 5
    // separate missing data (4 bytes present) from missing padding (5 present, 8 needed). The
    // non-UTF-8 rows use an overlong form and an encoded surrogate, which have the shape of
    // multi-byte sequences but are not allowed.
    const Case cases[] = {
        {"empty input", ""},
        {"address without its zero", "/abc"},
        {"address footprint past the end", S("/abcd\0", 6)},
        {"address not UTF-8", S("/\xc0\xaf\0,\0\0\0", 8)},
        {"empty address", S("\0\0\0\0,\0\0\0", 8)},
        {"address without slash", S("abc\0,\0\0\0", 8)},
        {"no tag text", S("/ab\0", 4)},
        {"empty tag text", S("/ab\0\0\0\0\0", 8)},
        {"tags without comma", S("/ab\0ii\0\0", 8) + be32(1) + be32(2)},
        {"unknown tag", msg(",x", be32(0))},
        {"non-ASCII tag", msg(",\xc3\xa4", be32(0))},
        {"int short of bytes", msg(",i", "\0\0\0")},
        {"double short of bytes", msg(",d", S("\0\0\0\0\0\0\0", 7))},
        {"string not terminated", msg(",s", "abcd")},
        {"string footprint past the end", msg(",s", S("abcd\0", 5))},
        {"string not UTF-8", msg(",s", S("\xed\xa0\x80\0", 4))},
        {"blob size missing", msg(",b", S("\0\0", 2))},
        {"negative blob size", msg(",b", be32(0xffffffffu))},
        {"blob past the end", msg(",b", be32(5) + "abcd")},
        {"blob padding past the end", msg(",b", be32(5) + "abcde")},
        {"array left open", msg(",[i", be32(1))},
        {"close outside an array", msg(",]", "")},
        {"bad element inside an array", msg(",[x]", be32(1))},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(dec(c.bytes)) << c.what;
        // None of these inputs starts with the bundle header, so the packet decoder has to refuse
        // them as messages.
        EXPECT_FALSE(decP(c.bytes)) << c.what;
    }
}

TEST(OscCodec, ArraysNestSixtyFourDeep) {
    // Yields ",[[...]]" with no payload, so nothing but the nesting depth can decide the outcome.
    auto nested = [](int depth) { return msg("," + std::string(depth, '[') + std::string(depth, ']'), ""); };
    auto m = dec(nested(64));
    ASSERT_TRUE(m);
    const OscArg* a = &m->args.at(0);
    // The pointer starts at the outermost array, so 63 steps down reach the 64th, which must be
    // empty.
    for (int d = 1; d < 64; ++d) a = &std::get<ArrayArg>(a->value).items.at(0);
    EXPECT_TRUE(std::get<ArrayArg>(a->value).items.empty());
    EXPECT_FALSE(dec(nested(65)));
}

TEST(OscCodec, BundlesNestSixtyFourDeepCountedFromTheTop) {
    // The innermost element is a message and each turn wraps one more bundle around it, so the
    // message sits at depth "levels".
    auto nested = [](int levels) {
        std::string p = msg(",i", be32(3));
        for (int i = 0; i < levels; ++i) p = bundleOf({p});
        return p;
    };
    const auto ok = decP(nested(64));
    ASSERT_TRUE(ok);
    const OscPacket* p = &*ok;
    // Each of the 64 steps opens one bundle; what remains is the message.
    for (int i = 0; i < 64; ++i) p = &p->bundle()->packets.at(0);
    ASSERT_TRUE(p->message());
    EXPECT_EQ(p->message()->args, std::vector<OscArg>{OscArg::Int(3)});
    EXPECT_FALSE(decP(nested(65)));
    // A caller already deep in a walk has less room left.
    const std::string one = nested(1);
    // The given depth counts as levels already used: 63 plus this one bundle makes 64 and passes,
    // 64 plus one makes 65 and does not.
    EXPECT_TRUE(decode_packet_depth(reinterpret_cast<const uint8_t*>(one.data()), one.size(), 63));
    EXPECT_FALSE(decode_packet_depth(reinterpret_cast<const uint8_t*>(one.data()), one.size(), 64));
}

TEST(OscCodec, BundleFramingAndItsRefusals) {
    const std::string a = msg(",i", be32(1));
    const std::string b = msg(",s", S("x\0\0\0", 4));

    // The two halves of the tag differ, so swapping them would show.
    const auto empty = decP(bundleOf({}, 0x0000000500000006ull));
    ASSERT_TRUE(empty && empty->bundle());
    EXPECT_EQ(empty->bundle()->time_tag, 0x0000000500000006ull);
    EXPECT_TRUE(empty->bundle()->packets.empty());

    const auto two = decP(bundleOf({a, bundleOf({b})}, 42));
    ASSERT_TRUE(two);
    // The inner bundle was built without a time tag argument, hence the 1, the default of
    // bundleOf().
    OscBundle inner{1, {OscPacket{OscMessage{"/m", {OscArg::String("x")}}}}};
    OscBundle want{42, {OscPacket{OscMessage{"/m", {OscArg::Int(1)}}}, OscPacket{inner}}};
    EXPECT_EQ(*two, OscPacket{want});

    // An element need not be a multiple of 4 and may carry bytes its message ignores.
    const auto odd = decP(bundleOf({a + "z"}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->bundle()->packets.at(0).message()->args, std::vector<OscArg>{OscArg::Int(1)});

    // A message is a packet too; decode() never takes a bundle.
    EXPECT_TRUE(decP(a) && decP(a)->message());
    EXPECT_FALSE(dec(bundleOf({a})));

    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string full = bundleOf({a});
    // The header is 16 bytes, so 15 cannot hold it. After the last element, one or three spare
    // bytes are too few for another size word. The element past the end claims 16 bytes where 12
    // remain. In the last row the damage lies two bundles down and must still refuse the whole
    // packet.
    const Case refused[] = {
        {"15 bytes", bundleOf({}).substr(0, 15)},
        {"one byte left over", full + S("\0", 1)},
        {"three bytes left over", full + S("\0\0\0", 3)},
        {"element of size 0", bundleOf({""})},
        {"negative element size", bundleOf({}) + be32(0x80000000u) + a},
        {"element past the end", bundleOf({}) + be32(uint32_t(a.size() + 4)) + a},
        {"element that does not decode", bundleOf({S("nope", 4)})},
        {"bad element deep inside", bundleOf({a, bundleOf({msg(",x", "")})})},
    };
    for (const Case& c : refused) EXPECT_FALSE(decP(c.bytes)) << c.what;
}

// Packets made by encoders that share nothing with ours: liblo's oscsend and
// Python's struct packing.
TEST(OscCodec, DecodesWhatIndependentEncodersWrite) {
    if (!haveProgram("oscsend") || !haveProgram("python3"))
        GTEST_SKIP() << "oscsend (liblo-tools) or python3 missing";

    // T, F and N take no value on the command line, so the 11 tags are followed by 8 values.
    const auto lo = capture("oscsend - /lo/all ihfdsScmTFN 5 -7 1.5 2.25 hi sym A 00903c7f");
    ASSERT_TRUE(lo);
    const std::vector<OscArg> loArgs = {
        OscArg::Int(5),         OscArg::Long(-7),       OscArg::Float(1.5f),
        OscArg::Double(2.25),   OscArg::String("hi"),   OscArg::Symbol("sym"),
        OscArg::Char('A'),      OscArg::Midi(0x00903c7f), OscArg::Bool(true),
        OscArg::Bool(false),    OscArg::Nil()};
    const auto m = dec(*lo);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->address, "/lo/all");
    EXPECT_EQ(m->args, loArgs);
    // The opposite direction: the encoder must produce liblo's bytes exactly, padding included.
    EXPECT_EQ(str(encode("/lo/all", loArgs)), *lo);

    // Kinds oscsend cannot write, arrays and bundles, packed by Python.
    const char* script = R"PY(
import struct, sys
def s(t):
    b = t.encode() + b"\0"
    return b + b"\0" * (-len(b) % 4)
def blob(b):
    return struct.pack(">i", len(b)) + b + b"\0" * (-len(b) % 4)
m1 = s("/py/kinds") + s(",tirbI[i[s]]h") + struct.pack(">Q", 0x83aa7e80_00000001) \
     + struct.pack(">i", -1) + struct.pack(">I", 0xff00ff80) + blob(b"\x00\x01\x02\x03\x04") \
     + struct.pack(">i", 9) + s("deep") + struct.pack(">q", -(2**40))
m2 = s("/py/two") + s(",f") + struct.pack(">f", -0.5)
inner = b"#bundle\0" + struct.pack(">II", 0, 1) + struct.pack(">i", len(m2)) + m2
pkt = b"#bundle\0" + struct.pack(">II", 7, 8) + struct.pack(">i", len(m1)) + m1 \
      + struct.pack(">i", len(inner)) + inner
sys.stdout.buffer.write(pkt)
)PY";
    // The script is wrapped in single quotes for the shell, so it must not contain one itself;
    // inside them the shell leaves backslashes and double quotes alone.
    const auto py = capture(std::string("python3 -c '") + script + "'");
    ASSERT_TRUE(py);
    const std::vector<OscArg> kinds = {
        OscArg::TimeTag(0x83aa7e8000000001ull), OscArg::Int(-1), OscArg::Color(0xff00ff80),
        OscArg::Blob({0, 1, 2, 3, 4}), OscArg::Inf(),
        OscArg::Array({OscArg::Int(9), OscArg::Array({OscArg::String("deep")})}),
        OscArg::Long(-(int64_t(1) << 40))};
    OscBundle inner{1, {OscPacket{OscMessage{"/py/two", {OscArg::Float(-0.5f)}}}}};
    // Python packed the outer tag as the two words 7 and 8, high half first.
    OscBundle want{(uint64_t(7) << 32) | 8,
                   {OscPacket{OscMessage{"/py/kinds", kinds}}, OscPacket{inner}}};
    const auto p = decP(*py);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, OscPacket{want});
    // Our encoder writes the first element byte for byte as Python did.
    const size_t firstLen = (uint8_t((*py)[16]) << 24) | (uint8_t((*py)[17]) << 16) |
                            (uint8_t((*py)[18]) << 8) | uint8_t((*py)[19]);
    EXPECT_EQ(str(encode("/py/kinds", kinds)), py->substr(20, firstLen));
}

}  // namespace

}  // namespace osc_codec_test
