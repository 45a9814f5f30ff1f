#!/usr/bin/env python3
"""Live control of a running synth from Corvantine: "/n_set", "/n_map" and a done action.

Start the server headless (make run), then:

    python3 examples/live_control.py

One sustained tone, changed while it plays: its frequency is set with
"/n_set", then mapped with "/n_map" to a control bus that "/c_set" moves,
and finally its gate is closed with "/n_set": the envelope releases and its
done action frees the synth, which the server reports with "/n_end". The
tone goes 440 Hz, 660 Hz, then follows the bus: 550 Hz and 330 Hz.
"""

import sys
import time

import qxgf
from oscclient import connect, example_options, run_example, stops_held

NODE = 2300
BUS = 5  # a control bus


def lead_definition(name):
    """SinOsc(freq) * EnvGen(attack, hold while the gate is open, release; frees the synth) -> Out 0 and 1."""
    d = qxgf.Definition(name)
    freq = d.control("freq", 440.0)
    amp = d.control("amp", 0.3)
    gate = d.control("gate", 1.0)
    # Rise in 10 ms to 1 and hold there (release node 1) until the gate closes, then fade in 0.3 s.
    env = d.env_gen(qxgf.AUDIO, qxgf.envelope([0, 1, 0], [0.01, 0.3], "lin", release_node=1),
                    gate=gate, levelscale=amp, done_action=qxgf.DONE_FREE_SELF)
    tone = d.ar("SinOsc", freq=freq, phase=0) * env
    d.ar("Out", bus=0, channel=[tone, tone])
    return d.encode()


def main():
    parser = example_options(__doc__, "live-control.wav")
    parser.add_argument("--hold", type=float, default=0.5, help="seconds each setting is held")
    opts = parser.parse_args()

    try:
        server = connect(opts, timeout=3.0)
        with server.registered(), server.made() as made:
            name = "live-lead"
            server.ask("/done", "/d_recv", lead_definition(name))
            with stops_held():
                server.record_start(opts.out)
                made.recording = True

            with stops_held():
                server.send("/s_new", name, NODE, 0, 0, "freq", 440.0)
                server.wait("/n_go", match=lambda args: args[:1] == [NODE])
                made.nodes.append(NODE)
            time.sleep(opts.hold)
            server.send("/n_set", NODE, "freq", 660.0)
            time.sleep(opts.hold)
            server.send("/c_set", BUS, 550.0)
            server.send("/n_map", NODE, "freq", BUS)  # from now on freq follows control bus 5
            time.sleep(opts.hold)
            server.send("/c_set", BUS, 330.0)
            time.sleep(opts.hold)
            server.send("/n_set", NODE, "gate", 0.0)  # the release, then the done action frees it
            server.wait("/n_end", match=lambda args: args[:1] == [NODE])
            made.nodes.remove(NODE)
            path = server.record_stop()
            made.recording = False
        print(path)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    run_example(main)
