// Argument shapes of the commands whose handlers read numbers where a client
// might send text: checked in one pass before the handler, so that a wrong
// type is answered and changes nothing, and the answer says which argument
// it was, what it should have been and what came.
//
// A shape is a string of argument kinds; what follows '*' repeats while
// arguments remain. Once a repeat has begun, each later kind of it must
// come (a control name with no value after it is refused, not read as
// "nothing to set") unless a '?' stands before it.
//   I  whole number: 'i', or 'f' (truncated by the handler)
//   F  number: 'i', 'f' or 'd'
//   S  string
//   D  definition data: a blob (or a MIDI argument, taken as four bytes)
//   N  node reference: a whole number, or a path string and a whole number
//   T  a node reference whose controls the C kinds after it name
//   G  a definition name (string) whose controls the C kinds after it name
//   C  control reference: a name string or a whole number
//   V  control value: a number, a bus mapping string, or an array of them
//   K  count, then up to that many numbers
//   M  count, then up to that many numbers (doubles too) or bus mapping strings
//   B  control bus number (negative unmaps); A  audio bus number likewise
//   O  an optional bus mapping string
//
// Each shape comes with one name per kind, '|' between them, which the
// answer quotes: "wrong argument type: argument 2 (node ID) must be an int,
// got a string". A control index past the controls of the synth (or
// definition) named before it is refused too; an unknown control name is
// not, since a group's or a pattern's synths differ in their controls.

#include "synth/server/QX_ArgShapes.h"

#include "synth/common/LogText.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_WorldImpl.h"
#include "QX_Graph.h"
#include "QX_Node.h"
#include "QX_World.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

struct QX_ArgShape {
    const char* name;
    const char* shape;
    const char* args; // one name per kind, '|' between them
};

namespace qx_arg_shapes_file {
namespace {

using Shape = QX_ArgShape;

constexpr const char kNode[] = "node ID";
constexpr const char kGroup[] = "group ID";

constexpr Shape kShapes[] = {
    {"n_free", "*N", kNode},
    {"n_run", "*N?I", "node ID|run flag"}, // no flag pauses
    {"n_query", "*N", kNode},
    {"n_trace", "*N", kNode},
    {"s_noid", "*N", kNode},
    {"n_before", "*NN", "node ID|target node ID"},
    {"n_after", "*NN", "node ID|target node ID"},
    {"n_order", "IN*N", "add action|target node ID|node ID"},
    {"g_new", "*I?I?N", "group ID|add action|target node ID"},
    {"p_new", "*I?I?N", "group ID|add action|target node ID"},
    {"g_head", "*NN", "group ID|node ID"},
    {"g_tail", "*NN", "group ID|node ID"},
    {"g_freeAll", "*N", kGroup},
    {"g_deepFree", "*N", kGroup},
    {"g_dumpTree", "*N?I", "group ID|flag"},
    {"g_queryTree", "*N?I", "group ID|flag"},
    {"s_new", "GIIN*CV", "definition name|node ID|add action|target node ID|control|value"},
    {"s_newargs", "GIIN*CM", "definition name|node ID|add action|target node ID|control|count"},
    {"n_set", "T*CV", "node ID|control|value"},
    {"n_setn", "T*CM", "node ID|control|count"},
    {"n_fill", "T*CIFO", "node ID|control|count|value|bus"},
    {"n_map", "T*CB", "node ID|control|control bus"},
    {"n_mapa", "T*CA", "node ID|control|audio bus"},
    {"n_mapn", "T*CBI", "node ID|control|control bus|count"},
    {"n_mapan", "T*CAI", "node ID|control|audio bus|count"},
    {"s_get", "T*C", "node ID|control"},
    {"s_getn", "T*CI", "node ID|control|count"},
    {"c_set", "*IF", "bus|value"},
    {"c_setn", "*IK", "bus|count"},
    {"c_fill", "*IIF", "bus|count|value"},
    {"c_get", "*I", "bus"},
    {"c_getn", "*II", "bus|count"},
    {"b_free", "I", "buffer"},
    {"b_zero", "I", "buffer"},
    {"b_close", "I", "buffer"},
    {"b_query", "*I", "buffer"},
    {"b_get", "I*I", "buffer|sample index"},
    {"b_set", "I*IF", "buffer|sample index|value"},
    {"b_setn", "I*IK", "buffer|first index|count"},
    {"b_fill", "I*IIF", "buffer|first index|count|value"},
    {"b_getn", "I*II", "buffer|first index|count"},
    {"b_alloc", "III", "buffer|frames|channels"},
    {"b_gen", "IS", "buffer|generator"},
    {"b_allocRead", "IS", "buffer|path"},
    {"b_allocReadChannel", "IS", "buffer|path"},
    {"b_read", "IS", "buffer|path"},
    {"b_readChannel", "IS", "buffer|path"},
    {"b_write", "IS", "buffer|path"},
    {"d_recv", "D", "definition data"},
    {"d_load", "S", "path"},
    {"d_free", "*S", "definition name"},
    {"d_loadDir", "S", "path"},
    {"u_cmd", "NIS", "node ID|unit index|command name"},
};

enum class Step { Ok, End, Wrong, OutOfRange };

// What an argument of this tag is, for "got …".
const char* TagWords(char inTag)
{
    switch (inTag) {
    case 'i': return "an int";
    case 'f': return "a float";
    case 'd': return "a double";
    case 's': return "a string";
    case 'S': return "a symbol";
    case 'b': return "a blob";
    case 'h': return "an int64";
    case 't': return "a time tag";
    case 'c': return "a char";
    case 'r': return "a colour";
    case 'm': return "a MIDI message";
    case 'T': return "true";
    case 'F': return "false";
    case 'N': return "nil";
    case 'I': return "infinity";
    case '[': return "an array";
    case ']': return "the end of an array";
    case 0: return "nothing";
    default: return "an argument of an unknown type";
    }
}

// What a kind must be, for "must be …".
const char* KindWords(char inKind)
{
    switch (inKind) {
    case 'F': return "a number";
    case 'S':
    case 'G': return "a string";
    case 'D': return "a blob";
    case 'C': return "a control name or index";
    case 'V': return "a number or a bus like \"c5\" or \"a5\"";
    case 'O': return "a bus like \"c5\"";
    default: return "an int";
    }
}

// A client's text for the answer: escaped, in quotation marks, cut to 32
// bytes with "..." after it when it was longer.
void Quoted(const char* inText, char* outText, size_t inSize)
{
    char shown[4 * 32 + 1]; // every byte may need an escape
    log_escape(shown, sizeof shown, inText, 32);
    std::snprintf(outText, inSize, "\"%s%s\"", shown, strnlen(inText, 33) > 32 ? "..." : "");
}

class Checker {
public:
    Checker(const World* inWorld, const Shape& inShape, int inSize, const char* inData, char* outDetail,
            size_t inDetailSize)
        : mWorld(const_cast<World*>(inWorld)), mShape(inShape), mMsg(inSize, inData), mDetail(outDetail),
          mDetailSize(inDetailSize)
    {
        if (mDetail && mDetailSize)
            mDetail[0] = 0;
    }

    bool tagged() const { return mMsg.tags != nullptr; }

    QXErr run()
    {
        const char* shape = mShape.shape;
        const char* group = std::strchr(shape, '*');
        const char* headEnd = group ? group : shape + std::strlen(shape);
        int names = 0;
        for (const char* k = shape; k < headEnd; ++k) {
            if (*k == '?')
                continue;
            const Step s = one(*k, names++);
            if (s == Step::End)
                return kQXErr_None; // a short head is the handler's to read
            if (s != Step::Ok)
                return result(s);
        }
        if (!group)
            return kQXErr_None;
        mInGroup = true;
        while (!atEnd()) {
            bool optional = false;
            int name = names;
            for (const char* k = group + 1; *k; ++k) {
                if (*k == '?') {
                    optional = true;
                    continue;
                }
                const Step s = one(*k, name++);
                if (s == Step::End) {
                    // The repeat began with an earlier kind of it; this one
                    // was to follow.
                    if (optional || k == group + 1)
                        return kQXErr_None;
                    missing(*k);
                    return kQXErr_WrongArgType;
                }
                if (s != Step::Ok)
                    return result(s);
                optional = false;
            }
        }
        return kQXErr_None;
    }

private:
    static QXErr result(Step inStep)
    {
        switch (inStep) {
        case Step::Wrong: return kQXErr_WrongArgType;
        case Step::OutOfRange: return kQXErr_IndexOutOfRange;
        default: return kQXErr_None;
        }
    }

    bool atEnd() const { return mMsg.remain() == 0 || mMsg.nextTag() == 0; }

    // --- the answer's words ---

    void say(const char* inFmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!mDetail || !mDetailSize || mDetail[0])
            return; // the first fault found is the one told
        va_list args;
        va_start(args, inFmt);
        std::vsnprintf(mDetail, mDetailSize, inFmt, args);
        va_end(args);
    }

    // "argument 4 (value for freq)": the position among the type tags, the
    // kind's name from the table, and the control it belongs to.
    const char* argument(int32_t inTagIndex)
    {
        char name[kNameSize] = "argument";
        const char* names = mShape.args;
        for (int k = 0; names && k < mKindIndex; ++k) {
            names = std::strchr(names, '|');
            if (names)
                ++names;
        }
        if (mValueOfRun) {
            std::snprintf(name, sizeof name, "value");
        } else if (names) {
            const char* end = std::strchr(names, '|');
            const size_t length = end ? static_cast<size_t>(end - names) : std::strlen(names);
            std::snprintf(name, sizeof name, "%.*s", static_cast<int>(length), names);
        }
        if (mControlLabel[0] && mInGroup && mKind != 'C')
            std::snprintf(mArgument, sizeof mArgument, "argument %d (%s for %s)", inTagIndex + 1, name,
                          mControlLabel);
        else
            std::snprintf(mArgument, sizeof mArgument, "argument %d (%s)", inTagIndex + 1, name);
        return mArgument;
    }

    // What the current argument is: its type, and a string's text.
    const char* got()
    {
        // Tags without bytes (an array's, true, nil) may outlast the data.
        const char tag = mMsg.nextTag();
        if ((tag == 's' || tag == 'S') && mMsg.remain() > 0) {
            qx_msg_iter peek = mMsg;
            if (const char* text = peek.gets()) {
                char quoted[4 * 32 + 8];
                Quoted(text, quoted, sizeof quoted);
                std::snprintf(mGot, sizeof mGot, "the string %s", quoted);
                return mGot;
            }
        }
        return TagWords(tag);
    }

    Step wrong(char inKind)
    {
        say("%s must be %s, got %s", argument(mMsg.count), KindWords(inKind), got());
        return Step::Wrong;
    }

    void missing(char inKind) { say("%s must be %s, got %s", argument(mMsg.count), KindWords(inKind), got()); }

    // --- the kinds ---

    Step whole(int32_t* outValue = nullptr)
    {
        if (atEnd())
            return Step::End;
        const char tag = mMsg.nextTag();
        if (tag != 'i' && tag != 'f')
            return wrong(mKind == 'N' || mKind == 'T' ? 'I' : mKind);
        const int32_t v = mMsg.geti();
        if (outValue)
            *outValue = v;
        return Step::Ok;
    }

    Step number()
    {
        if (atEnd())
            return Step::End;
        const char tag = mMsg.nextTag();
        if (tag != 'i' && tag != 'f' && tag != 'd')
            return wrong('F');
        mMsg.getf();
        return Step::Ok;
    }

    Step text(const char** outText = nullptr)
    {
        if (atEnd())
            return Step::End;
        if (mMsg.nextTag() != 's')
            return wrong(mKind);
        const char* t = mMsg.gets();
        if (!t)
            return Step::End;
        if (outText)
            *outText = t;
        return Step::Ok;
    }

    // A letter, then nothing (no mapping) or the digits of a bus that exists.
    Step mapping(const char* inText, int32_t inTagIndex, char inKind)
    {
        const char kind = inText[0];
        char quoted[4 * 32 + 8];
        Quoted(inText, quoted, sizeof quoted);
        if (kind != 'c' && kind != 'a') {
            say("%s must be %s, got the string %s", argument(inTagIndex), KindWords(inKind), quoted);
            return Step::Wrong;
        }
        const char* p = inText + 1;
        if (*p == 0)
            return Step::Ok;
        int64_t bus = 0;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9') {
                say("%s must be %s, got the string %s", argument(inTagIndex), KindWords(inKind), quoted);
                return Step::Wrong;
            }
            if (bus <= INT32_MAX)
                bus = bus * 10 + (*p - '0');
        }
        if (bus < busCount(kind == 'a'))
            return Step::Ok;
        tooFar(argument(inTagIndex), quoted, kind == 'a');
        return Step::OutOfRange;
    }

    void tooFar(const char* inArgument, const char* inWhat, bool inAudio)
    {
        say("%s is %s, and the server has %lld %s buses (%s)", inArgument, inWhat,
            static_cast<long long>(busCount(inAudio)), inAudio ? "audio" : "control", inAudio ? "-a" : "-c");
    }

    int64_t busCount(bool inAudio) const
    {
        return inAudio ? mWorld->mNumAudioBusChannels : mWorld->mNumControlBusChannels;
    }

    Step mappingText(char inKind)
    {
        const int32_t at = mMsg.count;
        const char* t = nullptr;
        const Step s = text(&t);
        return s == Step::Ok ? mapping(t, at, inKind) : s;
    }

    // One value, or a mapping string; inside an array the handler passes
    // over other arguments, so only its strings are checked. A counted run
    // converts doubles like any number; the pairs form reads a double as
    // the next control reference, so there it is the wrong type.
    Step value(bool inArrays)
    {
        // An array's tags carry no bytes, so one may stand where no data is left.
        if (atEnd() && !(inArrays && mMsg.nextTag() == '['))
            return Step::End;
        const char tag = mMsg.nextTag();
        if (tag == 'f' || tag == 'i' || (tag == 'd' && !inArrays)) {
            mMsg.getf();
            return Step::Ok;
        }
        if (tag == 's')
            return mappingText('V');
        if (tag != '[' || !inArrays)
            return wrong('V');
        ++mMsg.count;
        for (;;) {
            // An array the message ends inside gives the handler what came.
            const char t = mMsg.nextTag();
            if (t == 0)
                return Step::Ok;
            if (t == ']') {
                ++mMsg.count;
                return Step::Ok;
            }
            if (t == 'T' || t == 'F' || t == 'N' || t == 'I' || t == '[') {
                ++mMsg.count;
                continue;
            }
            if (mMsg.remain() == 0)
                return Step::Ok;
            if (t == 's') {
                if (const Step s = mappingText('V'); s != Step::Ok)
                    return s;
            } else {
                mMsg.geti();
            }
        }
    }

    Step counted(bool inMappings)
    {
        int32_t n = 0;
        if (const Step s = whole(&n); s != Step::Ok)
            return s;
        mValueOfRun = true;
        for (int32_t k = 0; k < n && !atEnd(); ++k) {
            if (const Step s = inMappings ? value(false) : number(); s != Step::Ok)
                return s;
        }
        mValueOfRun = false;
        return Step::Ok;
    }

    Step bus(bool inAudio)
    {
        const int32_t at = mMsg.count;
        int32_t b = 0;
        if (const Step s = whole(&b); s != Step::Ok)
            return s;
        if (b < busCount(inAudio))
            return Step::Ok;
        char shown[16];
        std::snprintf(shown, sizeof shown, "%d", static_cast<int>(b));
        tooFar(argument(at), shown, inAudio);
        return Step::OutOfRange;
    }

    // The node whose controls the control kinds name: only a synth has a
    // fixed set of them.
    Step controlledNode()
    {
        const qx_msg_iter before = mMsg;
        if (const Step s = node(); s != Step::Ok)
            return s;
        qx_msg_iter again = before;
        const Node* found = Msg_GetNode(mWorld, again);
        if (found && !found->mIsGroup) {
            mControls = reinterpret_cast<const Graph*>(found)->mNumControls;
            std::snprintf(mControlsOf, sizeof mControlsOf, "synth %d", static_cast<int>(found->mID));
        }
        return Step::Ok;
    }

    Step definitionName()
    {
        if (atEnd())
            return Step::End;
        if (mMsg.nextTag() != 's')
            return wrong('G');
        const int32_t* name = mMsg.gets4();
        if (!name)
            return Step::End;
        if (const GraphDef* def = World_GetGraphDef(mWorld, name)) {
            char shown[40];
            log_escape(shown, sizeof shown, reinterpret_cast<const char*>(name), 31);
            mControls = def->mNumControls;
            std::snprintf(mControlsOf, sizeof mControlsOf, "definition \"%s\"", shown);
        }
        return Step::Ok;
    }

    Step node()
    {
        if (!atEnd() && mMsg.nextTag() == 's') {
            const int32_t at = mMsg.count;
            const char* path = nullptr;
            if (const Step s = text(&path); s != Step::Ok)
                return s;
            // The path starts from a node the client must name.
            char quoted[4 * 32 + 8];
            Quoted(path, quoted, sizeof quoted);
            if (atEnd()) {
                say("%s must be an int, or a path like \"h\" and the int it starts from; got the string %s alone",
                    argument(at), quoted);
                return Step::Wrong;
            }
            const char tag = mMsg.nextTag();
            if (tag != 'i' && tag != 'f') {
                // Said of the string, which is where a client that sent an
                // id as text went wrong.
                say("%s must be an int, or a path like \"h\" and the int it starts from; got the string %s, then %s",
                    argument(at), quoted, got());
                return Step::Wrong;
            }
            return whole();
        }
        return whole();
    }

    Step control()
    {
        if (atEnd())
            return Step::End;
        const int32_t at = mMsg.count;
        if (mMsg.nextTag() == 's') {
            const char* name = nullptr;
            if (const Step s = text(&name); s != Step::Ok)
                return s;
            char shown[36];
            log_escape(shown, sizeof shown, name, 31);
            std::snprintf(mControlLabel, sizeof mControlLabel, "%s", shown);
            return Step::Ok;
        }
        int32_t index = 0;
        if (const Step s = whole(&index); s != Step::Ok)
            return s;
        std::snprintf(mControlLabel, sizeof mControlLabel, "control %d", static_cast<int>(index));
        // Compared unsigned, as the synth does, so a negative index is past
        // the controls too.
        if (mControls >= 0 && static_cast<uint32_t>(index) >= static_cast<uint32_t>(mControls)) {
            if (mControls == 0)
                say("%s is %d, and %s has no controls", argument(at), static_cast<int>(index), mControlsOf);
            else
                say("%s is %d, and %s has %d controls (0 to %d)", argument(at), static_cast<int>(index),
                    mControlsOf, static_cast<int>(mControls), static_cast<int>(mControls - 1));
            return Step::OutOfRange;
        }
        return Step::Ok;
    }

    Step data()
    {
        if (atEnd())
            return Step::End;
        const char tag = mMsg.nextTag();
        if (tag != 'b' && tag != 'm')
            return wrong('D');
        return Step::Ok; // the last argument the shape looks at
    }

    Step one(char inKind, int inName)
    {
        mKind = inKind;
        mKindIndex = inName;
        switch (inKind) {
        case 'I': return whole();
        case 'F': return number();
        case 'S': return text();
        case 'D': return data();
        case 'N': return node();
        case 'T': return controlledNode();
        case 'G': return definitionName();
        case 'C': return control();
        case 'V': return value(true);
        case 'K': return counted(false);
        case 'M': return counted(true);
        case 'B': return bus(false);
        case 'A': return bus(true);
        case 'O':
            if (!atEnd() && mMsg.nextTag() == 's')
                return mappingText('O');
            return Step::Ok;
        default: return Step::Ok;
        }
    }

    World* mWorld;
    const Shape& mShape;
    qx_msg_iter mMsg;
    char* mDetail;
    size_t mDetailSize;
    char mKind = 0;
    int mKindIndex = 0; // which name of the shape's list the kind read now has
    bool mInGroup = false;
    bool mValueOfRun = false; // reading the values after a run's count
    int64_t mControls = -1; // controls of the synth or definition named, -1: unknown
    char mControlsOf[56] = "";
    static constexpr size_t kNameSize = 48;
    static constexpr size_t kLabelSize = 48;
    char mControlLabel[kLabelSize] = "";
    // Room for the longest the words can be, every number and name at its
    // widest, so that none is cut short.
    char mArgument[sizeof "argument -2147483648 ( for )" + kNameSize - 1 + kLabelSize - 1] = "";
    char mGot[4 * 32 + 24] = "";
};

const Shape* Find(const char* inName)
{
    if (!inName)
        return nullptr;
    if (inName[0] == '/')
        ++inName;
    for (const auto& s : kShapes) {
        if (std::strcmp(s.name, inName) == 0)
            return &s;
    }
    return nullptr;
}

} // namespace
} // namespace qx_arg_shapes_file

const QX_ArgShape* ArgShapes_For(const char* inName)
{
    return qx_arg_shapes_file::Find(inName);
}

QXErr ArgShapes_Check(const World* inWorld, const QX_ArgShape* inShape, int inSize, const char* inData,
                      char* outDetail, size_t inDetailSize)
{
    if (outDetail && inDetailSize)
        outDetail[0] = 0;
    if (!inShape || !inWorld)
        return kQXErr_None;
    qx_arg_shapes_file::Checker checker(inWorld, *inShape, inSize, inData, outDetail, inDetailSize);
    // Without type tags every argument is a 4-byte word, read as the
    // handler asks: there is no type to be wrong.
    if (!checker.tagged())
        return kQXErr_None;
    return checker.run();
}
