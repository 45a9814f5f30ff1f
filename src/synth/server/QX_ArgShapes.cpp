// Argument shapes of the commands whose handlers read numbers where a client
// might send text: checked in one pass before the handler, so that a wrong
// type is answered and changes nothing.
//
// A shape is a string of argument kinds; what follows '*' repeats while
// arguments remain.
//   I  whole number: 'i', or 'f' (truncated by the handler)
//   F  number: 'i', 'f' or 'd'
//   S  string
//   N  node reference: a whole number, or a path string and a whole number
//   C  control reference: a name string or a whole number
//   V  control value: a number, a bus mapping string, or an array of them
//   K  count, then up to that many numbers
//   M  count, then up to that many numbers (doubles too) or bus mapping strings
//   B  control bus number (negative unmaps); A  audio bus number likewise
//   O  an optional bus mapping string

#include "synth/server/QX_ArgShapes.h"

#include "synth/server/QX_MsgIter.h"
#include "QX_World.h"

#include <cstdint>
#include <cstring>

namespace qx_arg_shapes_file {
namespace {

struct Shape {
    const char* name;
    const char* shape;
};

constexpr Shape kShapes[] = {
    {"n_free", "*N"},      {"n_run", "*NI"},      {"n_query", "*N"},      {"n_trace", "*N"},
    {"s_noid", "*N"},      {"n_before", "*NN"},   {"n_after", "*NN"},     {"n_order", "IN*N"},
    {"g_new", "*IIN"},     {"p_new", "*IIN"},     {"g_head", "*NN"},      {"g_tail", "*NN"},
    {"g_freeAll", "*N"},   {"g_deepFree", "*N"},  {"g_dumpTree", "*NI"},  {"g_queryTree", "*NI"},
    {"s_new", "SIIN*CV"},  {"s_newargs", "SIIN*CM"}, {"n_set", "N*CV"},   {"n_setn", "N*CM"},
    {"n_fill", "N*CIFO"},  {"n_map", "N*CB"},     {"n_mapa", "N*CA"},     {"n_mapn", "N*CBI"},
    {"n_mapan", "N*CAI"},  {"s_get", "N*C"},      {"s_getn", "N*CI"},     {"c_set", "*IF"},
    {"c_setn", "*IK"},     {"c_fill", "*IIF"},    {"c_get", "*I"},        {"c_getn", "*II"},
    {"b_free", "I"},       {"b_zero", "I"},       {"b_close", "I"},       {"b_query", "*I"},
    {"b_get", "I*I"},      {"b_set", "I*IF"},     {"b_setn", "I*IK"},     {"b_fill", "I*IIF"},
    {"b_getn", "I*II"},    {"b_alloc", "III"},    {"b_gen", "I"},         {"u_cmd", "NI"},
};

enum class Step { Ok, End, Wrong, OutOfRange };

class Checker {
public:
    Checker(const World* inWorld, int inSize, const char* inData) : mWorld(inWorld), mMsg(inSize, inData) {}

    bool tagged() const { return mMsg.tags != nullptr; }

    QXErr run(const char* inShape)
    {
        const char* group = std::strchr(inShape, '*');
        const char* headEnd = group ? group : inShape + std::strlen(inShape);
        for (const char* k = inShape; k < headEnd; ++k) {
            if (const Step s = one(*k); s != Step::Ok)
                return result(s);
        }
        if (!group)
            return kQXErr_None;
        while (!atEnd()) {
            for (const char* k = group + 1; *k; ++k) {
                if (const Step s = one(*k); s != Step::Ok)
                    return result(s);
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

    Step whole(int32_t* outValue = nullptr)
    {
        if (atEnd())
            return Step::End;
        const char tag = mMsg.nextTag();
        if (tag != 'i' && tag != 'f')
            return Step::Wrong;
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
            return Step::Wrong;
        mMsg.getf();
        return Step::Ok;
    }

    Step text(const char** outText = nullptr)
    {
        if (atEnd())
            return Step::End;
        if (mMsg.nextTag() != 's')
            return Step::Wrong;
        const char* t = mMsg.gets();
        if (!t)
            return Step::End;
        if (outText)
            *outText = t;
        return Step::Ok;
    }

    // A letter, then nothing (no mapping) or the digits of a bus that exists.
    Step mapping(const char* inText) const
    {
        const char kind = inText[0];
        if (kind != 'c' && kind != 'a')
            return Step::Wrong;
        const char* p = inText + 1;
        if (*p == 0)
            return Step::Ok;
        int64_t bus = 0;
        for (; *p; ++p) {
            if (*p < '0' || *p > '9')
                return Step::Wrong;
            if (bus <= INT32_MAX)
                bus = bus * 10 + (*p - '0');
        }
        return bus < busCount(kind == 'a') ? Step::Ok : Step::OutOfRange;
    }

    int64_t busCount(bool inAudio) const
    {
        return inAudio ? mWorld->mNumAudioBusChannels : mWorld->mNumControlBusChannels;
    }

    Step mappingText()
    {
        const char* t = nullptr;
        const Step s = text(&t);
        return s == Step::Ok ? mapping(t) : s;
    }

    // One value, or a mapping string; inside an array the handler passes
    // over other arguments, so only its strings are checked. A counted run
    // converts doubles like any number; the pairs form reads a double as
    // the next control reference, so there it is the wrong type.
    Step value(bool inArrays)
    {
        if (atEnd())
            return Step::End;
        const char tag = mMsg.nextTag();
        if (tag == 'f' || tag == 'i' || (tag == 'd' && !inArrays)) {
            mMsg.getf();
            return Step::Ok;
        }
        if (tag == 's')
            return mappingText();
        if (tag != '[' || !inArrays)
            return Step::Wrong;
        ++mMsg.count;
        for (;;) {
            if (atEnd())
                return Step::End;
            const char t = mMsg.nextTag();
            if (t == ']') {
                ++mMsg.count;
                return Step::Ok;
            }
            if (t == 's') {
                if (const Step s = mappingText(); s != Step::Ok)
                    return s;
            } else if (t == 'T' || t == 'F' || t == 'N' || t == 'I' || t == '[') {
                ++mMsg.count;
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
        for (int32_t k = 0; k < n && !atEnd(); ++k) {
            if (const Step s = inMappings ? value(false) : number(); s != Step::Ok)
                return s;
        }
        return Step::Ok;
    }

    Step bus(bool inAudio)
    {
        int32_t b = 0;
        if (const Step s = whole(&b); s != Step::Ok)
            return s;
        return b < busCount(inAudio) ? Step::Ok : Step::OutOfRange;
    }

    Step one(char inKind)
    {
        switch (inKind) {
        case 'I': return whole();
        case 'F': return number();
        case 'S': return text();
        case 'N':
            if (!atEnd() && mMsg.nextTag() == 's') {
                if (const Step s = text(); s != Step::Ok)
                    return s;
                // The path starts from a node the client must name.
                return atEnd() ? Step::Wrong : whole();
            }
            return whole();
        case 'C':
            if (!atEnd() && mMsg.nextTag() == 's')
                return text();
            return whole();
        case 'V': return value(true);
        case 'K': return counted(false);
        case 'M': return counted(true);
        case 'B': return bus(false);
        case 'A': return bus(true);
        case 'O':
            if (!atEnd() && mMsg.nextTag() == 's')
                return mappingText();
            return Step::Ok;
        default: return Step::Ok;
        }
    }

    const World* mWorld;
    qx_msg_iter mMsg;
};

} // namespace
} // namespace qx_arg_shapes_file

const char* ArgShapes_For(const char* inName)
{
    if (!inName)
        return nullptr;
    if (inName[0] == '/')
        ++inName;
    for (const auto& s : qx_arg_shapes_file::kShapes) {
        if (std::strcmp(s.name, inName) == 0)
            return s.shape;
    }
    return nullptr;
}

QXErr ArgShapes_Check(const World* inWorld, const char* inShape, int inSize, const char* inData)
{
    if (!inShape || !inWorld)
        return kQXErr_None;
    qx_arg_shapes_file::Checker checker(inWorld, inSize, inData);
    // Without type tags every argument is a 4-byte word, read as the
    // handler asks: there is no type to be wrong.
    if (!checker.tagged())
        return kQXErr_None;
    return checker.run(inShape);
}
