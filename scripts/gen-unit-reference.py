#!/usr/bin/env python3
"""Makes COMMANDS.md's unit section from the unit table.

    scripts/gen-unit-reference.py            # prints the section
    scripts/gen-unit-reference.py --write    # puts it into COMMANDS.md

The section runs from its heading to the end of COMMANDS.md. The table
(examples/units.tsv and examples/operators.tsv) is read through the
definition writer, so the reference and the writer cannot disagree.
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import qxgf  # noqa: E402

HEADING = "## Unit generators"

INTRO = """\
Rates: `a` audio, `k` control (once per block), `i` scalar (once, when the
synth starts), `d` demand. This section is made from `examples/units.tsv`
by `scripts/gen-unit-reference.py`; `examples/qxgf.py` reads the same table
and refuses, before anything is sent, a unit the server does not have, a
rate it does not run at, a wrong number of inputs and an audio-rate input
where a constant is needed.

Inputs are listed in order with their keyword names (the ones `qxgf.py`
takes) and their measure, from the table of measures below
(`examples/measures.tsv`). After the measure: `a` the input may be an
audio-rate unit and is then read sample by sample (a constant there plays
as `DC.ar` of it would, and a control-rate signal on a `signal` input as
`K2A.ar` of it; a demand-rate unit there is refused when the definition is
loaded, unless it is marked `demand`); `demand` the input may be a
demand-rate unit (`Dseq`, `Dwhite` …), which the unit pulls for each value it
takes (a grain's parameters at its start, a step's length at the step);
`const` it must be a
constant or a scalar-rate unit (a control counts with its value when the
synth starts), as it is read only then; neither: an audio-rate unit there is
read once per block, its first sample; `optional` may be left out. `{…} …` repeats as a group, any
number of times; `{…} …+` at least once; `{…} … as many` repeats as often as the
group before it, after the whole of that group (`Dwrand`'s items come after all its
weights, not in pairs).

At control rate (`k`) a unit reads every input once a block, an audio-rate
one at its first sample, whatever the flags say. So a control-rate trigger
unit (`Trig.kr`, `Demand.kr`, `TRand.kr` …) sees an audio-rate trigger only
when it is above 0 at the first sample of a block (every 64 samples by
default): run the unit at audio rate, or give it a control-rate trigger. The
rows of such units say so.

Outputs: a number, or "from the outputs": as many as the definition's entry
for the unit gives it (`In`, `PlayBuf`, `PanAz` and others play one channel
per output). A definition file must end in ".qxsyndef" for "/d_load" and
"/d_loadDir" to load it; "/d_recv" takes the bytes.
"""


def describe_input(entry):
    marks = [entry.measure]
    if entry.audio:
        marks.append("a")
    if entry.demand and entry.measure != "demand":
        marks.append("demand")
    if entry.constant:
        marks.append("const")
    if entry.optional:
        marks.append("optional")
    return "`%s` %s" % (entry.name, ", ".join(marks))


def describe_inputs(unit):
    if not unit.inputs:
        return "—"
    parts = []
    n = 0
    while n < len(unit.inputs):
        group = next((g for g in unit.groups if g.start == n), None)
        if group is None:
            parts.append(describe_input(unit.inputs[n]))
            n += 1
            continue
        inner = "; ".join(describe_input(i) for i in unit.inputs[group.start:group.start + group.size])
        if group.matched:
            parts.append("{%s} … as many" % inner)
        else:
            parts.append("{%s} …%s" % (inner, "+" if group.once else ""))
        n = group.start + group.size
    return "; ".join(parts)


BLOCK_START = "at control rate an audio-rate trigger counts only at a block's first sample"


def notes_of(unit):
    """The row's notes, with the block-start note for a unit that runs at
    control rate and takes a trigger or a gate, unless its notes say it
    scans the whole block (the form test holds both to the code)."""
    notes = unit.notes
    triggered = any(i.measure in ("trigger", "gate") for i in unit.inputs)
    if "k" in unit.rates and triggered and "whole block" not in notes:
        notes = notes + "; " + BLOCK_START if notes else BLOCK_START
    return notes


def cell(text):
    return text.replace("|", "\\|") if text else "—"


def unit_rows():
    lines = []
    section = None
    for row in qxgf.load_units():
        first = row[0]
        if first.section != section:
            section = first.section
            lines += ["", "### " + section, ""]
            if section.startswith("Spectral"):
                lines += ["Input 0 of every spectral unit but `FFT` and `FFTTrigger` is the chain;",
                          "a chain carries a buffer number at control rate, -1 in blocks without",
                          "a new frame.", ""]
            lines += ["| unit | inputs | rates | outputs | notes |", "|---|---|---|---|---|"]
        names = ", ".join("`%s`" % u.name for u in row)
        outputs = "from the outputs" if first.outputs == "n" else first.outputs
        if first.output:
            outputs += ": " + first.output
        lines.append("| %s | %s | %s | %s | %s |" % (names, cell(describe_inputs(first)), ", ".join(first.rates),
                                                    cell(outputs), cell(notes_of(first))))
    return lines


def operator_rows():
    lines = ["", "### Operator indices", "",
             "The special index of a `UnaryOpUGen` or `BinaryOpUGen` names its operator;",
             "`qxgf.py` takes the name (`d.op(\"midicps\", note)`, `special=\"mul\"`). An",
             "index the table does not have passes its input on (unary) or adds (binary).",
             "Operators marked \"not a signal operator\" do the same.", ""]
    table = qxgf.load_operators()
    for unit in ("UnaryOpUGen", "BinaryOpUGen"):
        lines += ["| `%s` index | name | result |" % unit, "|---|---|---|"]
        lines += ["| %d | %s | %s |" % (index, name, cell(result)) for index, name, result in table[unit]]
        lines.append("")
    return lines


def measure_rows():
    lines = ["", "| measure | meaning |", "|---|---|"]
    lines += ["| %s | %s |" % (cell(name), cell(meaning)) for name, meaning in qxgf.load_measures()]
    lines += ["| a range such as -1..1 | a value from the first to the second |",
              "| two values such as 0/1 | one or the other (0/1: off or on) |"]
    return lines


def section():
    return "\n".join([HEADING, "", INTRO.rstrip("\n")] + measure_rows() + unit_rows() +
                     operator_rows()).rstrip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true", help="rewrite COMMANDS.md's unit section")
    opts = parser.parse_args()
    text = section()
    if not opts.write:
        sys.stdout.write(text)
        return
    path = os.path.join(ROOT, "COMMANDS.md")
    with open(path, encoding="utf-8") as f:
        reference = f.read()
    at = reference.find(HEADING)
    if at < 0:
        sys.exit("COMMANDS.md has no line %r" % HEADING)
    with open(path, "w", encoding="utf-8") as f:
        f.write(reference[:at] + text)


if __name__ == "__main__":
    main()
