// libFuzzer driver for the render's fast forms: each input chooses a
// command program (tests/support/CommandPrograms.h: definitions made from the
// unit table and the packets a client sends over them), which is played into
// a fresh engine core twice, with every fast form and with their plain twins
// (QX_RenderForms.h), and the two renders must agree (ProgramRenders.h):
// the same replies and notifications, the same buses after every block. A
// difference prints the program and ends the run as a crash would.

#include "CommandPrograms.h"
#include "ProgramRenders.h"
#include "QX_RenderForms.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const command_programs::UnitTable* gTable = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const command_programs::UnitTable table =
        command_programs::UnitTable::load(CORV_SOURCE_DIR "/examples/units.tsv");
    if (table.rows().empty()) {
        std::fprintf(stderr, "render_forms_fuzz: no unit table at %s/examples/units.tsv\n", CORV_SOURCE_DIR);
        std::abort();
    }
    gTable = &table;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    command_programs::Choices choices(data, size);
    const command_programs::Program program = command_programs::generate(*gTable, choices);
    const program_renders::Render fast = program_renders::render(program, kQXFast_All);
    const program_renders::Render plain = program_renders::render(program, program_renders::plainFormsFor(program));
    const std::string diff = program_renders::firstDifference(program, fast, plain);
    if (!diff.empty()) {
        std::fprintf(stderr, "render_forms_fuzz: the fast render differs from the plain one: %s\n%s", diff.c_str(),
                     program.describe().c_str());
        std::abort();
    }
    return 0;
}
