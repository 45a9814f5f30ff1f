#!/usr/bin/env python3
"""Writes src/synth/server/QX_SampleReadInputs.inc from the unit table: for
every unit, which inputs it reads sample by sample (flag "a" in
examples/units.tsv), and which of those carry a signal. The definition reader
turns such a signal input of an audio-rate unit, when it is a constant or a
control-rate or scalar-rate signal, into a block filled as K2A fills it; the
units read their other sample-read inputs (frequencies, times, triggers, ...)
in every form themselves. A demand-rate unit on an input read sample by
sample is refused, unless the unit pulls it there (flag "d").

    scripts/gen-sample-read-inputs.py           # prints the table
    scripts/gen-sample-read-inputs.py --write   # writes the .inc file
    scripts/gen-sample-read-inputs.py --check   # fails when the file differs
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import qxgf  # noqa: E402

OUT = os.path.join(ROOT, "src", "synth", "server", "QX_SampleReadInputs.inc")


def flag(inp):
    """'s' a signal read sample by sample, 'a' another input read so, 'p' one
    read so that takes a demand-rate unit and pulls it, '.' not."""
    if not inp.audio:
        return "."
    if inp.measure == "signal":
        return "s"
    return "p" if inp.demand else "a"


def entry(unit):
    """(fixed flags, tail): one flag per input before the first repeated one,
    and the flag of every input from there on. Only a last group of one
    input repeats that way; any other repeat ends what is known."""
    flags = ""
    for n, inp in enumerate(unit.inputs):
        if inp.repeat:
            rest = unit.inputs[n:]
            return flags, flag(rest[0]) if len(rest) == 1 else "."
        flags += flag(inp)
    return flags, "."


def render():
    lines = ["// Made by scripts/gen-sample-read-inputs.py from examples/units.tsv; do not edit.",
             "// { unit, one flag per fixed input, the flag of every input after them }",
             "// flags: 's' a signal read sample by sample, 'a' another input read so, 'p' one read so",
             "// that pulls a demand-rate unit there, '.' not"]
    names = []
    for row in qxgf.load_units():
        for unit in row:
            flags, tail = entry(unit)
            if flags.strip(".") == "" and tail == ".":
                continue
            names.append((unit.name, flags, tail))
    for name, flags, tail in sorted(names):
        lines.append("{\"%s\", \"%s\", '%s'}," % (name, flags, tail))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    text = render()
    if args.write:
        with open(OUT, "w", encoding="ascii", newline="\n") as f:
            f.write(text)
    elif args.check:
        with open(OUT, encoding="ascii") as f:
            if f.read() != text:
                print("%s differs from the unit table; run %s --write" % (OUT, sys.argv[0]), file=sys.stderr)
                return 1
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
