"""Writes synth definitions ("QXgf", version 2), checked against the unit table.

    import qxgf

    d = qxgf.Definition("tone")
    freq = d.control("freq", 440.0)
    amp = d.control("amp", 0.2)
    osc = d.ar("SinOsc", freq=freq, phase=0.0)
    d.ar("Out", 0, [osc * amp, osc * amp])
    data = d.encode()          # the bytes for "/d_recv"
    d.write("tone.qxsyndef")   # or a file for "/d_load"

Every unit is taken by its name at a rate (`d.ar`, `d.kr`, `d.ir`, `d.dr`, or
`d.unit(name, rate, ...)`), with its inputs by position or by the keyword
names of units.tsv beside this file (COMMANDS.md lists them). Inputs are
numbers (constants), units (their first output) or a unit's `.out(n)`;
inputs that repeat (the channels of `Out`) are given as lists or as the
trailing positions. A wrong unit name, input name or input count, a rate the
unit does not run at, or an audio-rate input where the unit needs a constant
raises `DefinitionError` before anything is sent.

Operators go by name: `d.op("midicps", note)`, `d.op("max", a, b)`, or
Python's own `+ - * / -x` on units. `envelope()` builds the breakpoint list
that `d.env_gen()` plays, with named segment shapes.
"""

import collections
import os
import struct

SCALAR, CONTROL, AUDIO, DEMAND = 0, 1, 2, 3
RATE_LETTERS = {SCALAR: "i", CONTROL: "k", AUDIO: "a", DEMAND: "d"}

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT_TABLE = os.path.join(HERE, "units.tsv")
OPERATOR_TABLE = os.path.join(HERE, "operators.tsv")
MEASURE_TABLE = os.path.join(HERE, "measures.tsv")

# EnvGen's segment shapes, and the node index that means "none".
SHAPES = {"step": 0, "lin": 1, "linear": 1, "exp": 2, "exponential": 2, "sine": 3, "welch": 4,
          "curve": 5, "squared": 6, "cubed": 7, "hold": 8}
NO_NODE = -99

# What a unit with a done action does to its synth when it finishes.
DONE_NOTHING, DONE_PAUSE_SELF, DONE_FREE_SELF = 0, 1, 2


class DefinitionError(ValueError):
    """A definition the server would refuse or play wrongly."""


def _tsv_rows(path):
    header = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            if header is None:
                header = cells
                continue
            cells += [""] * (len(header) - len(cells))
            yield dict(zip(header, cells))


# The input flags of the table, as its header defines them.
INPUT_FLAGS = "adco*+="
REPEAT_FLAGS = "*+="


class InputSpec:
    def __init__(self, text):
        parts = text.split(":")
        if len(parts) < 2 or len(parts) > 3 or not parts[0]:
            raise ValueError("unit table: bad input %r (name:measure[:flags])" % text)
        self.name, self.measure = parts[0], parts[1]
        flags = parts[2] if len(parts) > 2 else ""
        # A flag nobody defined would be read as none: what the input needs
        # (a constant, a block read) would then go unchecked.
        unknown = sorted(set(flags) - set(INPUT_FLAGS))
        if unknown:
            raise ValueError("unit table: input %r has the unknown flag %s (the flags are %s)"
                             % (text, ", ".join(repr(f) for f in unknown), ", ".join(INPUT_FLAGS)))
        if sum(flags.count(f) for f in REPEAT_FLAGS) > 1:
            raise ValueError("unit table: input %r has more than one of the flags %s" % (text, ", ".join(REPEAT_FLAGS)))
        self.audio = "a" in flags
        self.demand = "d" in flags
        self.constant = "c" in flags
        self.optional = "o" in flags
        self.repeat = next((f for f in REPEAT_FLAGS if f in flags), "")


# A run of repeated inputs: its first position, its size, whether it comes
# at least once, and whether it repeats as often as the run before it, after
# the whole of that run (flag "="; Dwrand's items after its weights).
Group = collections.namedtuple("Group", "start size once matched")


class UnitSpec:
    """One unit's row of the table."""

    def __init__(self, name, row):
        self.name = name
        self.section = row["section"]
        self.rates = [r.strip() for r in row["rates"].split(",") if r.strip()]
        self.inputs = [InputSpec(t) for t in row["inputs"].split(";") if t]
        self.outputs = row["outputs"]
        self.output = row["output"]
        self.notes = row["notes"]
        # Runs of repeated inputs, in order.
        self.groups = []
        n = 0
        while n < len(self.inputs):
            if self.inputs[n].repeat:
                start = n
                while n < len(self.inputs) and self.inputs[n].repeat == self.inputs[start].repeat:
                    n += 1
                matched = self.inputs[start].repeat == "="
                if matched and (not self.groups or self.groups[-1].start + self.groups[-1].size != start):
                    raise ValueError("unit table: %s: input %r repeats as often as the run before it, and no "
                                     "run comes right before it" % (name, self.inputs[start].name))
                once = self.groups[-1].once if matched else self.inputs[start].repeat == "+"
                self.groups.append(Group(start, n - start, once, matched))
            else:
                n += 1
        self.fixed = sum(1 for i in self.inputs if not i.repeat)
        self.optional = sum(1 for i in self.inputs if i.optional)

    def least(self):
        """The fewest inputs the unit takes."""
        return self.fixed - self.optional + sum(g.size for g in self.groups if g.once)

    def repeat_sizes(self):
        """The inputs each repetition adds: a run with the run that repeats
        as often as it counts as one."""
        sizes = []
        for g in self.groups:
            if g.matched:
                sizes[-1] += g.size
            else:
                sizes.append(g.size)
        return sizes

    def count_fits(self, count):
        """Whether the unit reads `count` inputs."""
        least = self.least()
        if not self.groups:
            return least <= count <= self.fixed
        if count < least:
            return False
        sizes = self.repeat_sizes()
        if any(size == 1 for size in sizes):
            return True
        return any((count - least) % size == 0 for size in sizes)

    def describe_count(self):
        if not self.groups:
            return "%d" % self.fixed if not self.optional else "%d to %d" % (self.least(), self.fixed)
        parts = ["%d" % self.fixed]
        for g in self.groups:
            names = ", ".join(i.name for i in self.inputs[g.start:g.start + g.size])
            if g.matched:
                parts[-1] += ", then as many (%s)" % names
            else:
                parts.append("(%s) %s" % (names, "one or more times" if g.once else "any number of times"))
        return " + ".join(parts)


def load_units(path=UNIT_TABLE):
    """The unit table: an ordered list of rows, each a list of UnitSpec."""
    rows = []
    for row in _tsv_rows(path):
        rows.append([UnitSpec(n.strip(), row) for n in row["units"].split(",") if n.strip()])
    return rows


def load_measures(path=MEASURE_TABLE):
    """[(measure, meaning)] in the table's order: what an input's measure means."""
    return [(row["measure"], row["meaning"]) for row in _tsv_rows(path)]


def load_operators(path=OPERATOR_TABLE):
    """{unit name: [(index, name, result)]} in index order."""
    table = {}
    for row in _tsv_rows(path):
        table.setdefault(row["unit"], []).append((int(row["index"]), row["name"], row["result"]))
    return table


UNITS = {entry.name: entry for row in load_units() for entry in row}
_OPERATOR_ROWS = load_operators()
UNARY = {name: index for index, name, _ in _OPERATOR_ROWS["UnaryOpUGen"]}
BINARY = {name: index for index, name, _ in _OPERATOR_ROWS["BinaryOpUGen"]}

# The operators most definitions need, as special indices of BinaryOpUGen.
ADD, SUB, MUL, DIV = BINARY["add"], BINARY["sub"], BINARY["mul"], BINARY["div"]


def midi_to_hz(note):
    """A MIDI note number's frequency (69 is 440 Hz), for controls set from Python."""
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def envelope(levels, times, shapes="lin", release_node=None, loop_node=None):
    """EnvGen's envelope inputs: from levels[0] through each later level in
    times[n] seconds. A shape is a name of SHAPES or a number, the curvature
    of a "curve" segment (0 straight, positive slow then fast); one shape for
    every segment or a list. The release node is the index of the level the
    envelope holds at while the gate is open (None: no hold)."""
    if len(levels) != len(times) + 1:
        raise DefinitionError("an envelope needs one level more than times")
    segments = len(times)
    if isinstance(shapes, (str, int, float)):
        shapes = [shapes] * segments
    if len(shapes) != segments:
        raise DefinitionError("an envelope needs one shape per segment")
    for node in (release_node, loop_node):
        if node is not None and not 0 <= node < segments:
            raise DefinitionError("a node must be a segment index, 0 to %d" % (segments - 1))
    out = [levels[0], segments,
           NO_NODE if release_node is None else release_node,
           NO_NODE if loop_node is None else loop_node]
    for level, time, shape in zip(levels[1:], times, shapes):
        if isinstance(shape, str):
            if shape not in SHAPES:
                raise DefinitionError("unknown envelope shape %r (known: %s)" % (shape, ", ".join(SHAPES)))
            code, curve = SHAPES[shape], 0.0
        else:
            code, curve = SHAPES["curve"], float(shape)
        out += [level, time, code, curve]
    return out


def _pstring(text):
    raw = text.encode("utf-8")
    if len(raw) > 255:
        raise DefinitionError("name too long: %r" % text)
    return struct.pack(">B", len(raw)) + raw


def _rate_of(item):
    if isinstance(item, Unit):
        item = item.out(0)
    if isinstance(item, Output):
        return item.unit.outputs[item.index]
    return SCALAR


class _Operators:
    """Python's arithmetic on units, as operator units of their definition."""

    def _definition(self):
        return (self.unit if isinstance(self, Output) else self).definition

    def _binary(self, name, a, b):
        return self._definition().op(name, a, b)

    def __add__(self, other): return self._binary("add", self, other)
    def __radd__(self, other): return self._binary("add", other, self)
    def __sub__(self, other): return self._binary("sub", self, other)
    def __rsub__(self, other): return self._binary("sub", other, self)
    def __mul__(self, other): return self._binary("mul", self, other)
    def __rmul__(self, other): return self._binary("mul", other, self)
    def __truediv__(self, other): return self._binary("div", self, other)
    def __rtruediv__(self, other): return self._binary("div", other, self)
    def __neg__(self): return self._definition().op("neg", self)


class Output(_Operators):
    """One output of a unit, usable as another unit's input."""

    def __init__(self, unit, index):
        self.unit = unit
        self.index = index


class Unit(_Operators):
    def __init__(self, definition, kind, rate, inputs, outputs, special):
        self.definition = definition
        self.kind = kind
        self.rate = rate
        self.inputs = list(inputs)
        self.outputs = [rate] * outputs if isinstance(outputs, int) else list(outputs)
        self.special = special

    def out(self, index):
        if not 0 <= index < len(self.outputs):
            raise IndexError("%s has %d outputs" % (self.kind, len(self.outputs)))
        return Output(self, index)

    def __iter__(self):
        return (self.out(n) for n in range(len(self.outputs)))


def _flatten(items):
    for item in items:
        if isinstance(item, (list, tuple)):
            yield from _flatten(item)
        else:
            yield item


def _arrange(entry, args, kwargs):
    """The inputs in the unit's order, from positions and keywords."""
    names = {i.name for i in entry.inputs}
    for key in kwargs:
        if key not in names:
            raise DefinitionError("%s has no input %r (its inputs: %s)"
                                  % (entry.name, key, ", ".join(i.name for i in entry.inputs) or "none"))
    if not kwargs:
        return list(_flatten(args))
    args = list(args)
    out = []
    pos = 0
    n = 0
    repeats = 0  # how often the last run came
    while n < len(entry.inputs):
        group = next((g for g in entry.groups if g[0] == n), None)
        if group is None:
            item = entry.inputs[n]
            if item.name in kwargs:
                out.append(kwargs[item.name])
            elif pos < len(args):
                out.append(args[pos])
                pos += 1
            elif item.optional:
                pass
            else:
                raise DefinitionError("%s: input %r is missing (inputs: %s)"
                                      % (entry.name, item.name, ", ".join(i.name for i in entry.inputs)))
            n += 1
            continue
        start, size = group.start, group.size
        members = entry.inputs[start:start + size]
        given = [kwargs.get(m.name) for m in members]
        if any(g is not None for g in given):
            lists = [list(g) if isinstance(g, (list, tuple)) else [g] for g in given]
            if any(len(x) != len(lists[0]) for x in lists):
                raise DefinitionError("%s: %s must have the same length"
                                      % (entry.name, ", ".join(m.name for m in members)))
            if group.matched and len(lists[0]) != repeats:
                before = next(g for g in entry.groups if g.start + g.size == start)
                raise DefinitionError("%s: %s must come as often as %s (%d times), not %d"
                                      % (entry.name, ", ".join(m.name for m in members),
                                         ", ".join(i.name for i in entry.inputs[before.start:before.start + before.size]),
                                         repeats, len(lists[0])))
            repeats = len(lists[0])
            for values in zip(*lists):
                out.extend(values)
        else:
            # The positions the fixed inputs after the run do not take,
            # shared with a run that repeats as often as this one.
            after = sum(1 for i in entry.inputs[start + size:] if not i.repeat and i.name not in kwargs)
            follower = next((g for g in entry.groups if g.matched and g.start == start + size), None)
            span = len(args[pos:max(pos, len(args) - after)])
            if group.matched:
                span = repeats * size
            elif follower is not None:
                span = span // (size + follower.size) * size
            take = args[pos:pos + span]
            repeats = len(take) // size
            out.extend(take)
            pos += len(take)
        n = start + size
    out.extend(args[pos:])  # too many: the count check says so
    return list(_flatten(out))


def _check_inputs(entry, inputs):
    if not entry.count_fits(len(inputs)):
        raise DefinitionError("%s reads %s inputs, not %d"
                              % (entry.name, entry.describe_count(), len(inputs)))
    for n, item in enumerate(inputs):
        wanted = _input_entry_at(entry, n, len(inputs))
        if wanted is not None and wanted.constant and _rate_of(item) == AUDIO:
            raise DefinitionError("%s: input %d (%s) must be a constant, not an audio-rate unit"
                                  % (entry.name, n, wanted.name))


def _input_entry_at(entry, position, count):
    """The table's input at a position of a unit given `count` inputs; None
    where several repeated runs make it ambiguous."""
    runs = [g for g in entry.groups if not g.matched]
    if len(runs) > 1 and position >= entry.groups[0].start:
        return None
    at = 0
    n = 0
    while n < len(entry.inputs):
        if entry.groups and entry.groups[0].start == n:
            first = entry.groups[0]
            span = count - at - (entry.fixed - first.start)
            if position < at + span:
                # A run and the run that repeats as often as it share the span.
                follower = entry.groups[1] if len(entry.groups) > 1 else None
                per = first.size + (follower.size if follower else 0)
                own = span // per * first.size
                offset = position - at
                if offset < own or follower is None:
                    return entry.inputs[first.start + offset % first.size]
                return entry.inputs[follower.start + (offset - own) % follower.size]
            at += span
            n = entry.groups[-1].start + entry.groups[-1].size
            continue
        if at == position:
            return entry.inputs[n]
        at += 1
        n += 1
    return None


class Definition:
    def __init__(self, name):
        self.name = name
        self._controls = []  # (name, default)
        self._control_unit = None
        self._units = []

    def control(self, name, default):
        """A named control with its default; returns it as an input."""
        if self._units:
            raise DefinitionError("declare every control before the first unit")
        self._controls.append((name, float(default)))
        if self._control_unit is None:
            self._control_unit = Unit(self, "Control", CONTROL, [], 0, 0)
        self._control_unit.outputs.append(CONTROL)
        return Output(self._control_unit, len(self._controls) - 1)

    def unit(self, kind, rate, inputs=(), /, outputs=None, special=0, **keywords):
        """Adds a unit of the table at a rate. `inputs` in order (repeated
        inputs may be nested lists), or keywords by the table's names;
        `outputs` is a count for units whose outputs the definition sets
        (`In`, `PlayBuf`, ...), else the table's; `special` is an operator's
        name or index."""
        entry = UNITS.get(kind)
        if entry is None:
            raise DefinitionError("the server has no unit %r" % kind)
        if RATE_LETTERS.get(rate) not in entry.rates:
            raise DefinitionError("%s runs at %s, not %s"
                                  % (kind, ", ".join(entry.rates), RATE_LETTERS.get(rate, rate)))
        flat = _arrange(entry, list(inputs) if isinstance(inputs, (list, tuple)) else [inputs], keywords)
        _check_inputs(entry, flat)
        if entry.outputs == "n":
            if outputs is None:
                raise DefinitionError("%s needs its output count: outputs=N" % kind)
        else:
            fixed = int(entry.outputs)
            if outputs is not None and outputs != fixed:
                raise DefinitionError("%s has %d outputs, not %r" % (kind, fixed, outputs))
            outputs = fixed
        if isinstance(special, str):
            operators = UNARY if kind == "UnaryOpUGen" else BINARY if kind == "BinaryOpUGen" else {}
            if special not in operators:
                raise DefinitionError("%s has no operator %r" % (kind, special))
            special = operators[special]
        for item in flat:
            if isinstance(item, (Unit, Output)):
                owner = item if isinstance(item, Unit) else item.unit
                if owner.definition is not self:
                    raise DefinitionError("input from a unit of another definition")
            elif not isinstance(item, (int, float)) or isinstance(item, bool):
                raise DefinitionError("cannot use %r as an input of %s" % (item, kind))
        u = Unit(self, kind, rate, flat, outputs, special)
        self._units.append(u)
        return u

    def ar(self, kind, /, *inputs, outputs=None, special=0, **keywords):
        return self.unit(kind, AUDIO, list(inputs), outputs=outputs, special=special, **keywords)

    def kr(self, kind, /, *inputs, outputs=None, special=0, **keywords):
        return self.unit(kind, CONTROL, list(inputs), outputs=outputs, special=special, **keywords)

    def ir(self, kind, /, *inputs, outputs=None, special=0, **keywords):
        return self.unit(kind, SCALAR, list(inputs), outputs=outputs, special=special, **keywords)

    def dr(self, kind, /, *inputs, outputs=None, special=0, **keywords):
        return self.unit(kind, DEMAND, list(inputs), outputs=outputs, special=special, **keywords)

    def op(self, name, a, b=None, rate=None):
        """An operator by name, at the fastest rate of its inputs unless given."""
        if b is None:
            if name not in UNARY:
                raise DefinitionError("no unary operator %r" % name)
            kind, inputs = "UnaryOpUGen", [a]
        else:
            if name not in BINARY:
                raise DefinitionError("no binary operator %r" % name)
            kind, inputs = "BinaryOpUGen", [a, b]
        if rate is None:
            rates = [_rate_of(i) for i in inputs]
            rate = DEMAND if DEMAND in rates else max(rates)
        return self.unit(kind, rate, inputs, special=name)

    def env_gen(self, rate, env, gate=1.0, levelscale=1.0, levelbias=0.0, timescale=1.0,
                done_action=DONE_NOTHING):
        """EnvGen playing an envelope() list."""
        return self.unit("EnvGen", rate, [gate, levelscale, levelbias, timescale, done_action] + list(env))

    def encode(self):
        """The definition file: magic, version 2, this one definition."""
        return b"QXgf" + struct.pack(">ih", 2, 1) + self.encode_body()

    def write(self, path):
        """Writes the file for "/d_load"; the server loads only names ending in ".qxsyndef"."""
        if not path.endswith(".qxsyndef"):
            raise DefinitionError("a definition file's name must end in \".qxsyndef\": %s" % path)
        with open(path, "wb") as f:
            f.write(self.encode())
        return path

    def encode_body(self):
        units = ([self._control_unit] if self._control_unit else []) + self._units
        index = {id(u): n for n, u in enumerate(units)}
        constants = []

        def constant(value):
            value = float(value)
            packed = struct.pack(">f", value)
            for n, c in enumerate(constants):
                if struct.pack(">f", c) == packed:
                    return n
            constants.append(value)
            return len(constants) - 1

        def reference(item):
            if isinstance(item, Unit):
                item = item.out(0)
            if isinstance(item, Output):
                if id(item.unit) not in index:
                    raise DefinitionError("input from a unit of another definition")
                return index[id(item.unit)], item.index
            if isinstance(item, (int, float)) and not isinstance(item, bool):
                return -1, constant(item)
            raise DefinitionError("cannot use %r as an input" % (item,))

        wired = [[reference(i) for i in u.inputs] for u in units]
        body = _pstring(self.name)
        body += struct.pack(">i", len(constants)) + b"".join(struct.pack(">f", c) for c in constants)
        body += struct.pack(">i", len(self._controls))
        body += b"".join(struct.pack(">f", default) for _, default in self._controls)
        body += struct.pack(">i", len(self._controls))
        for n, (name, _) in enumerate(self._controls):
            body += _pstring(name) + struct.pack(">i", n)
        body += struct.pack(">i", len(units))
        for u, inputs in zip(units, wired):
            body += _pstring(u.kind) + struct.pack(">biih", u.rate, len(inputs), len(u.outputs), u.special)
            for unit, out in inputs:
                body += struct.pack(">ii", unit, out)
            for rate in u.outputs:
                body += struct.pack(">b", rate)
        body += struct.pack(">H", 0)  # no variants
        return body
