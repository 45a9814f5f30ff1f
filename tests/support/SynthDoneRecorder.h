#pragma once

// Records the done actions units ask for, in place of the world's own handler,
// for as long as it lives. Makes the harness world of the given block length
// first, so the handler it puts back is the world's.

#include "QX_InterfaceTable.h"
#include "UnitHarness.h"

#include <vector>

namespace unit_harness {

struct DoneRecorder {
    static inline std::vector<int> actions;
    static void record(int inAction, Unit*) { actions.push_back(inAction); }
    void (*saved)(int, Unit*);
    explicit DoneRecorder(int inBlockSize = 64) : saved((harnessWorld(inBlockSize), gInterfaceTable.fDoneAction))
    {
        actions.clear();
        gInterfaceTable.fDoneAction = &record;
    }
    ~DoneRecorder() { gInterfaceTable.fDoneAction = saved; }
    DoneRecorder(const DoneRecorder&) = delete;
    DoneRecorder& operator=(const DoneRecorder&) = delete;
};

} // namespace unit_harness
