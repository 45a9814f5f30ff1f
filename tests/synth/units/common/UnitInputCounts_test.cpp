// Unity: alone — it walks every unit kind its process registered, and the kinds other tests register for themselves declare no input count
// Every registered unit kind declares how many inputs its code reads, and
// none reads an input past that: each kind is built with its declared count
// on input arrays that end at an unreadable page, in a child process, with
// inputs of every rate, and run for a few blocks.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "UnitHarness.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Wire.h"
#include "QX_InterfaceTable.h"

using namespace unit_harness;

namespace unit_input_counts_test {

namespace {

std::vector<std::string> registeredKinds() {
    harnessWorld();
    std::vector<std::string> names;
    for (int32 i = 0; i < gUnitDefLib->mTableSize; ++i)
        if (const UnitDef* def = gUnitDefLib->mItems[i])
            names.emplace_back(reinterpret_cast<const char*>(def->mUnitDefName));
    return names;
}

// The rates a unit and its inputs run at, and what the inputs carry: a step
// from 0 to 1, so that triggers fire and gates open.
struct Wiring {
    const char* what;
    int unitRate;
    int inputRate;
};
constexpr Wiring kWirings[] = {
    {"audio unit, audio inputs", calc_FullRate, calc_FullRate},
    {"control unit, control inputs", calc_BufRate, calc_BufRate},
    {"audio unit, constant inputs", calc_FullRate, calc_ScalarRate},
    {"control unit, constant inputs", calc_BufRate, calc_ScalarRate},
};

enum Outcome { kRan = 0, kNotBuilt = 2, kRefused = 3, kFaulted = 100, kStuck = 101 };

// One build and run: the kind with `inputs` guarded inputs; with
// guardOutputs its outputs are guarded too.
struct Try {
    std::string kind;
    int inputs;
    const Wiring* w;
    int outputs = 4;
    bool guardOutputs = false;
};

Outcome runOne(const Try& t) {
    std::vector<In> inputs;
    for (int i = 0; i < t.inputs; ++i) {
        if (t.w->inputRate == calc_FullRate)
            inputs.push_back(audio({0.f, 1.f}));
        else if (t.w->inputRate == calc_BufRate)
            inputs.push_back(control({0.f, 1.f, 0.f, 1.f}));
        else
            inputs.push_back(scalar(1.f));
    }
    UnitRig rig(t.kind.c_str(), inputs,
                {.blocks = 4, .rate = t.w->unitRate, .numOutputs = t.outputs,
                 .controls = {0.f, 0.f, 0.f, 0.f}, .guardInputs = true, .guardOutputs = t.guardOutputs});
    if (!rig.built()) return kNotBuilt;
    const bool refused = rig.unit()->mDone && rig.unit()->mCalcFunc == gInterfaceTable.fClearUnitOutputs;
    for (int b = 0; b < 4; ++b) rig.step();
    return refused ? kRefused : kRan;
}

// Runs the tries in children: one child runs them in order and reports each
// outcome as it comes; a try that faults or sticks ends its child and is
// counted as such, and a new child goes on after it. A child of its own for
// every try gave the same outcomes at a fork each, which the 32-bit lane's
// emulator makes costly.
std::vector<Outcome> tryKinds(const std::vector<Try>& tries) {
    std::vector<Outcome> outcomes;
    outcomes.reserve(tries.size());
    while (outcomes.size() < tries.size()) {
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "no pipe";
            outcomes.resize(tries.size(), kFaulted);
            break;
        }
        const size_t first = outcomes.size();
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            for (size_t i = first; i < tries.size(); ++i) {
                alarm(5);
                const uint8_t o = uint8_t(runOne(tries[i]));
                if (write(fds[1], &o, 1) != 1) _exit(1);
            }
            _exit(0);
        }
        close(fds[1]);
        uint8_t o = 0;
        while (read(fds[0], &o, 1) == 1)
            outcomes.push_back(Outcome(o));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (outcomes.size() < tries.size()) {
            // The try the child was running when it ended.
            const bool stuck = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
            outcomes.push_back(stuck ? kStuck : kFaulted);
        }
    }
    return outcomes;
}

const UnitDef* defOf(const std::string& kind) {
    int32 key[kQXNameLen] = {};
    std::snprintf(reinterpret_cast<char*>(key), sizeof key, "%s", kind.c_str());
    return GetUnitDef(key);
}

TEST(UnitInputCounts, EveryRegisteredKindDeclaresItsInputs) {
    const auto kinds = registeredKinds();
    ASSERT_FALSE(kinds.empty());
    for (const auto& kind : kinds) {
        EXPECT_GE(UnitDef_InputsRead(kind.c_str()), 0) << kind << " declares no input count";
    }
    EXPECT_EQ(UnitDef_InputsRead("NoSuchUnit"), -1);
}

// A declaration below what the kind's own guard takes would let through
// definitions the kind then silences: with the declared count, some wiring
// must build and run it.
TEST(UnitInputCounts, EveryKindRunsWithItsDeclaredCount) {
    std::vector<Try> tries;
    for (const auto& kind : registeredKinds()) {
        const int declared = UnitDef_InputsRead(kind.c_str());
        // Without a prepared impulse-response buffer it refuses at any count.
        if (declared < 0 || kind == "PartConv") continue;
        for (const Wiring& w : kWirings)
            for (int outputs : {1, 4})
                tries.push_back({kind, declared, &w, outputs});
    }
    const std::vector<Outcome> outcomes = tryKinds(tries);
    // The tries of a kind stand together, a wiring and output count each.
    constexpr size_t kPerKind = std::size(kWirings) * 2;
    for (size_t i = 0; i < tries.size(); i += kPerKind) {
        bool ran = false;
        for (size_t k = i; k < i + kPerKind; ++k)
            ran = ran || outcomes[k] == kRan;
        EXPECT_TRUE(ran) << tries[i].kind << " refuses every wiring of the " << tries[i].inputs << " inputs it declares";
    }
}

TEST(UnitInputCounts, NoKindReadsAnInputPastItsDeclaredCount) {
    std::vector<Try> tries;
    for (const auto& kind : registeredKinds()) {
        const int declared = UnitDef_InputsRead(kind.c_str());
        if (declared < 0) continue; // the test above names it
        for (const Wiring& w : kWirings)
            tries.push_back({kind, declared, &w});
    }
    const std::vector<Outcome> outcomes = tryKinds(tries);
    for (size_t i = 0; i < tries.size(); ++i)
        EXPECT_NE(outcomes[i], kFaulted) << tries[i].kind << " with the " << tries[i].inputs
                                         << " inputs it declares, " << tries[i].w->what;
}

// The loader lets a kind through with as few outputs as it declares it
// writes (none, for most); given only those, and its declared inputs or a few
// more, no kind may write an output it was not given.
TEST(UnitInputCounts, NoKindWritesAnOutputPastItsDeclaredCount) {
    std::vector<Try> tries;
    for (const auto& kind : registeredKinds()) {
        const int inputs = UnitDef_InputsRead(kind.c_str());
        const int outputs = UnitDef_OutputsWritten(kind.c_str());
        if (inputs < 0) continue;
        for (const Wiring& w : kWirings)
            for (int extra : {0, 4})
                tries.push_back({kind, inputs + extra, &w, outputs, true});
    }
    const std::vector<Outcome> outcomes = tryKinds(tries);
    for (size_t i = 0; i < tries.size(); ++i)
        EXPECT_NE(outcomes[i], kFaulted) << tries[i].kind << " with " << tries[i].inputs << " inputs and the "
                                         << tries[i].outputs << " outputs it declares, " << tries[i].w->what;
}

// Which inputs a unit reads: each input's wire and values sit on a page of
// their own that starts unreadable; the first read faults, the handler
// notes the input and opens the page, and the read goes on.
constexpr size_t kPage = 4096;
constexpr int kTrapInputs = 24;
char* gTrapPages = nullptr;
uint32_t gInputsRead = 0;

void noteRead(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    if (!gTrapPages || at < gTrapPages || at >= gTrapPages + kTrapInputs * kPage) {
        signal(SIGSEGV, SIG_DFL);
        return; // faults again, for real
    }
    const size_t i = size_t(at - gTrapPages) / kPage;
    gInputsRead |= 1u << i;
    mprotect(gTrapPages + i * kPage, kPage, PROT_READ | PROT_WRITE);
}

void trapInputs(Unit* u) {
    gTrapPages = static_cast<char*>(
        mmap(nullptr, kTrapInputs * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (uint32 i = 0; i < u->mNumInputs && i < uint32(kTrapInputs); ++i) {
        char* page = gTrapPages + i * kPage;
        auto* wire = reinterpret_cast<Wire*>(page);
        *wire = *u->mInput[i];
        float* values = reinterpret_cast<float*>(page + 256);
        for (int k = 0; k < 512; ++k) values[k] = u->mInBuf[i][0] == 0.f && wire->mCalcRate == calc_FullRate ? 1.f : u->mInBuf[i][0];
        wire->mBuffer = wire->mCalcRate == calc_FullRate ? values : &wire->mScalarValue;
        u->mInput[i] = wire;
        u->mInBuf[i] = wire->mBuffer;
        mprotect(page, kPage, PROT_NONE);
    }
    struct sigaction sa {};
    sa.sa_sigaction = noteRead;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
}

// The highest input read plus one, with kTrapInputs inputs; -1 when the run failed.
int inputsRead(const std::string& kind, const Wiring& w) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        alarm(5);
        std::vector<In> inputs;
        for (int i = 0; i < kTrapInputs; ++i)
            inputs.push_back(w.inputRate == calc_FullRate ? audio(1.f)
                             : w.inputRate == calc_BufRate ? control(1.f) : scalar(1.f));
        UnitRig rig(kind.c_str(), inputs,
                    {.blocks = 4, .rate = w.unitRate, .numOutputs = 4, .beforeConstruct = &trapInputs});
        for (int b = 0; b < 4; ++b) rig.step();
        if (write(fds[1], &gInputsRead, sizeof gInputsRead) != sizeof gInputsRead) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    uint32_t mask = 0;
    const bool got = read(fds[0], &mask, sizeof mask) == sizeof mask;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got) return -1;
    int n = 0;
    for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) n = i + 1;
    return n;
}

// Not a check: prints, for every kind, the inputs it reads when given many
// (all of them for a variable list), and the least count its own guard takes,
// as a starting point for a family's declarations. Run with
// --gtest_also_run_disabled_tests.
TEST(UnitInputCounts, DISABLED_ScanWhatEachKindReads) {
    const int kMax = std::getenv("CORV_SCAN_MAX") ? std::atoi(std::getenv("CORV_SCAN_MAX")) : 24;
    for (const auto& kind : registeredKinds()) {
        int refuseMin = 0, read = -1;
        for (const Wiring& w : kWirings) {
            read = std::max(read, inputsRead(kind, w));
            int lastRefused = -1, lastRan = -1;
            std::vector<Try> tries;
            for (int n = 0; n <= kMax; ++n)
                tries.push_back({kind, n, &w});
            const std::vector<Outcome> outcomes = tryKinds(tries);
            for (int n = 0; n <= kMax; ++n) {
                const Outcome o = outcomes[size_t(n)];
                if (o == kRefused) lastRefused = n;
                else if (o == kRan) lastRan = n;
            }
            if (lastRan > lastRefused) refuseMin = std::max(refuseMin, lastRefused + 1);
        }
        std::printf("SCAN %s %d %d %d\n", kind.c_str(), read, refuseMin, defOf(kind)->mNumInputsRead);
    }
}

}  // namespace
}  // namespace unit_input_counts_test
