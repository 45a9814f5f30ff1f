#!/usr/bin/env python3
"""A first sound from Corvantine, with nothing but the Python standard library.

Start the server headless (it renders on a timer, no audio device needed):

    make run                      # or: build/corvantine -u 57110 --headless

then, in another terminal:

    python3 examples/first_sound.py

The script sends a sine synth definition, starts a 440 Hz tone, records two
seconds of the server's output to a WAV file and prints where that file is.
"""

import os
import sys
import time

import qxgf
from oscclient import Server, example_options


def sine_definition(name):
    """Control(freq, amp) -> SinOsc(freq) * amp -> Out(bus 0, left and right)."""
    d = qxgf.Definition(name)
    freq = d.control("freq", 440.0)
    amp = d.control("amp", 0.2)
    osc = d.unit("SinOsc", qxgf.AUDIO, [freq, 0.0])
    level = d.unit("BinaryOpUGen", qxgf.AUDIO, [osc, amp], special=qxgf.MUL)
    d.unit("Out", qxgf.AUDIO, [0.0, level, level], outputs=0)
    return d.encode()


def main():
    parser = example_options(__doc__, "first-sound.wav")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of the recording")
    parser.add_argument("--freq", type=float, default=440.0, help="tone frequency in Hz")
    parser.add_argument("--amp", type=float, default=0.2, help="tone level, 0 to 1")
    opts = parser.parse_args()

    server = Server(opts.host, opts.port, timeout=3.0)
    name = "first-sound"
    node = 1000
    out = os.path.abspath(opts.out)

    server.ask("/done", "/d_recv", sine_definition(name))
    server.send("/s_new", name, node, 0, 0, "freq", opts.freq, "amp", opts.amp)
    server.ask("/synced", "/sync", 1)  # the synth is running from here on

    flag, text = server.ask("/corvantine/record/start.reply", "/corvantine/record/start", out)
    if flag != 1:
        server.send("/n_free", node)
        sys.exit("recording did not start: %s" % text)
    time.sleep(opts.seconds)
    flag, text = server.ask("/corvantine/record/stop.reply", "/corvantine/record/stop")
    server.send("/n_free", node)
    if flag != 1:
        sys.exit("recording did not stop: %s" % text)
    print(text)


if __name__ == "__main__":
    main()
