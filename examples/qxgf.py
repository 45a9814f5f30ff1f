"""Writes synth definition files ("QXgf", version 2) from a list of units.

    import qxgf

    d = qxgf.Definition("tone")
    freq = d.control("freq", 440.0)
    amp = d.control("amp", 0.2)
    osc = d.unit("SinOsc", qxgf.AUDIO, [freq, 0.0])
    out = d.unit("BinaryOpUGen", qxgf.AUDIO, [osc, amp], special=qxgf.MUL)
    d.unit("Out", qxgf.AUDIO, [0.0, out, out], outputs=0)
    data = d.encode()          # the bytes for "/d_recv"

Inputs are numbers (constants), units (their first output) or a unit's
`.out(n)`. Controls all live in one `Control` unit that comes first in the
graph. COMMANDS.md lists every unit with its inputs.
"""

import struct

SCALAR, CONTROL, AUDIO, DEMAND = 0, 1, 2, 3

# Special indices of BinaryOpUGen for the operators the examples use.
ADD, SUB, MUL, DIV = 0, 1, 2, 4


def _pstring(text):
    raw = text.encode("utf-8")
    if len(raw) > 255:
        raise ValueError("name too long: %r" % text)
    return struct.pack(">B", len(raw)) + raw


class Output:
    """One output of a unit, usable as another unit's input."""

    def __init__(self, unit, index):
        self.unit = unit
        self.index = index


class Unit:
    def __init__(self, kind, rate, inputs, outputs, special):
        self.kind = kind
        self.rate = rate
        self.inputs = list(inputs)
        self.outputs = [rate] * outputs if isinstance(outputs, int) else list(outputs)
        self.special = special

    def out(self, index):
        if not 0 <= index < len(self.outputs):
            raise IndexError("%s has %d outputs" % (self.kind, len(self.outputs)))
        return Output(self, index)


class Definition:
    def __init__(self, name):
        self.name = name
        self._controls = []  # (name, default)
        self._control_unit = None
        self._units = []

    def control(self, name, default):
        """A named control with its default; returns it as an input."""
        if self._units:
            raise RuntimeError("declare every control before the first unit")
        self._controls.append((name, float(default)))
        if self._control_unit is None:
            self._control_unit = Unit("Control", CONTROL, [], 0, 0)
        self._control_unit.outputs.append(CONTROL)
        return Output(self._control_unit, len(self._controls) - 1)

    def unit(self, kind, rate, inputs, outputs=1, special=0):
        """Adds a unit; `outputs` is a count (at the unit's rate) or a list of rates."""
        u = Unit(kind, rate, inputs, outputs, special)
        self._units.append(u)
        return u

    def encode(self):
        """The definition file: magic, version 2, this one definition."""
        return b"QXgf" + struct.pack(">ih", 2, 1) + self.encode_body()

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
                    raise ValueError("input from a unit of another definition")
                return index[id(item.unit)], item.index
            if isinstance(item, (int, float)) and not isinstance(item, bool):
                return -1, constant(item)
            raise TypeError("cannot use %r as an input" % (item,))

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
