#pragma once

// A generated command program (CommandPrograms.h) played into an engine
// core in this process, once per render form, and what a client and the
// buses saw compared.
//
//   const program_renders::Render fast = program_renders::render(p, kQXFast_All);
//   const program_renders::Render plain = program_renders::render(p, program_renders::plainFormsFor(p));
//   const std::string diff = program_renders::firstDifference(p, fast, plain);  // empty: alike
//
// Each render brings up a world of its own, shaped by the program's Limits
// (64 samples a block at 48 kHz, two outputs and two inputs), with its
// random generators and its wire buffers started the same way each time
// and no worker for staged commands (their stages run at once, so that
// every render installs them in the same block), sends the program's
// packets from one client as the inbound ring takes them, and renders each
// step's blocks. It records every packet the engine sent back (replies,
// notifications and log lines, in their order) and every audio and control
// bus after every block, then takes the world down. The fast forms are
// switched (QX_RenderForms.h) only while no world runs.

#include "CommandPrograms.h"

#include <cstdint>
#include <string>
#include <vector>

namespace program_renders {

struct Render {
    // Each packet behind its route (four bytes): the reply ring's (replies,
    // notifications, log lines) and the non-real-time egress ring's.
    std::vector<std::string> replies;
    std::vector<std::string> laterReplies;
    std::vector<float> audio;         // every audio bus after each block, block after block
    std::vector<float> control;       // every control bus after each block
    int blocks = 0;
};

Render render(const command_programs::Program& inProgram, uint32_t inFastForms,
              const command_programs::Limits& inLimits = {});

// The forms the plain render of a program keeps: none where the program
// keeps its grouped recursions apart (they may then differ by rounding on
// its sinks alone), else only the grouped recursions, so that the rest is
// held bit for bit.
uint32_t plainFormsFor(const command_programs::Program& inProgram);

// Where two renders of one program first differ, as a few lines; empty when
// they agree: every reply the same bytes in the same order, every bus the
// same bits (any NaN as any other), but on a confined program's sinks, where a
// sample may be off by a millionth of its size (of 1 below it), and samples
// of a recursion that has run away past 1e30 are alike.
std::string firstDifference(const command_programs::Program& inProgram, const Render& inFast, const Render& inPlain,
                            const command_programs::Limits& inLimits = {});

} // namespace program_renders
