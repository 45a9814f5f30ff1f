#!/usr/bin/env python3
"""Effects on a bus from Corvantine: an echo and a reverb after their source.

Start the server headless (make run), then:

    python3 examples/effects.py

Synths run in the order of the node tree, and an effect must run after what
it processes. The script makes an "effects" group first, then a "sources"
group before it (add action 2), so the order is right however they were
made. A ping in the sources group writes to a private audio bus; in the
effects group an echo adds a copy of the bus half a second late at half the
level (ReplaceOut writes the sum back to the same bus), and after it a
reverb reads the bus and writes to the outputs. Two pings are played; the
recording ends once the echoes and the reverb tail have died away. When the
server refuses a step (a node id another client holds, a full table), the
script says which command it refused and why, and frees the groups it made,
with everything in them, and stops its recording.
"""

import sys
import time

import qxgf
from oscclient import connect, example_options, run_example, stops_held

SOURCES, EFFECTS = 100, 101
FX_BUS = 32  # a private audio bus, past the outputs and inputs


def ping_definition(name):
    """SinOsc(freq) * EnvGen(perc; frees the synth) -> Out(bus)."""
    d = qxgf.Definition(name)
    freq = d.control("freq", 880.0)
    amp = d.control("amp", 0.4)
    bus = d.control("bus", FX_BUS)
    env = d.env_gen(qxgf.AUDIO, qxgf.envelope([0, 1, 0], [0.002, 0.12], ["lin", -4]),
                    levelscale=amp, done_action=qxgf.DONE_FREE_SELF)
    d.ar("Out", bus=bus, channel=[d.ar("SinOsc", freq=freq, phase=0) * env])
    return d.encode()


def echo_definition(name):
    """In(bus) + DelayN(In(bus), delay) * feedback -> ReplaceOut(bus)."""
    d = qxgf.Definition(name)
    bus = d.control("bus", FX_BUS)
    delay = d.control("delay", 0.5)
    level = d.control("level", 0.5)
    dry = d.ar("In", bus=bus, outputs=1)
    wet = d.ar("DelayN", input=dry, maxdelay=1.0, delay=delay)
    d.ar("ReplaceOut", bus=bus, channel=[dry + wet * level])
    return d.encode()


def reverb_definition(name):
    """FreeVerb(In(bus)) -> Out 0 and 1."""
    d = qxgf.Definition(name)
    bus = d.control("bus", FX_BUS)
    mix = d.control("mix", 0.25)
    verb = d.ar("FreeVerb", input=d.ar("In", bus=bus, outputs=1), mix=mix, room=0.6, damp=0.5)
    d.ar("Out", bus=0, channel=[verb, verb])
    return d.encode()


def main():
    parser = example_options(__doc__, "effects.wav")
    parser.add_argument("--tail", type=float, default=2.0, help="seconds recorded after the last ping")
    opts = parser.parse_args()

    try:
        server = connect(opts, timeout=3.0)
        with server.registered(), server.made() as made:
            for name, definition in [("fx-ping", ping_definition), ("fx-echo", echo_definition),
                                     ("fx-reverb", reverb_definition)]:
                server.ask("/done", "/d_recv", definition(name))
            # Effects first at the head of the root group, then the sources
            # before it; each is kept for the clean-up once the server took
            # it, so that a refused step frees what this run made and no more.
            with stops_held():
                server.send("/g_new", EFFECTS, 0, 0)
                server.sync()
                made.nodes.append(EFFECTS)
            with stops_held():
                server.send("/g_new", SOURCES, 2, EFFECTS)
                server.sync()
                made.nodes.append(SOURCES)
            # Within the effects group: the echo, then the reverb after it
            # (add action 1: tail); freeing the group frees them.
            server.send("/s_new", "fx-echo", 2201, 1, EFFECTS, "bus", FX_BUS)
            server.send("/s_new", "fx-reverb", 2202, 1, EFFECTS, "bus", FX_BUS)
            server.sync()

            with stops_held():
                server.record_start(opts.out)
                made.recording = True
            for n in range(2):
                time.sleep(0.3)
                node = 2210 + n
                server.send("/s_new", "fx-ping", node, 0, SOURCES, "bus", FX_BUS)
                server.wait("/n_end", match=lambda args, node=node: args[:1] == [node])
                time.sleep(0.9)
            time.sleep(opts.tail)
            path = server.record_stop()
            made.recording = False
        print(path)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    run_example(main)
