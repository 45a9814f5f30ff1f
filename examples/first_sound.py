#!/usr/bin/env python3
"""A first sound from Corvantine, with nothing but the Python standard library.

Start the server headless (it renders on a timer, no audio device needed):

    make run                      # or: build/corvantine -u 57110 --headless

then, in another terminal:

    python3 examples/first_sound.py
    python3 examples/first_sound.py --uds ~/corv.sock   # a server started with --uds ~/corv.sock
    python3 examples/first_sound.py --out take.wav   # the server writes it: in its first --file-root, else its folder

The script sends a sine synth definition, starts a 440 Hz tone, records two
seconds of the server's output to a WAV file and prints the path the server
wrote (as given: a relative one is in the server's first --file-root, or
its working folder). It frees its synth and stops its recording on the way
out, also when a step was refused and when it is stopped (Ctrl-C, SIGTERM).
"""

import sys
import time

import qxgf
from oscclient import connect, example_options, run_example, stops_held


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

    try:
        server = connect(opts, timeout=3.0)
        name = "first-sound"
        node = 1000
        with server.made() as made:
            server.ask("/done", "/d_recv", sine_definition(name))
            with stops_held():
                server.send("/s_new", name, node, 0, 0, "freq", opts.freq, "amp", opts.amp)
                server.sync()  # the synth is running from here on
                made.nodes.append(node)
            with stops_held():
                server.record_start(opts.out)
                made.recording = True
            time.sleep(opts.seconds)
            path = server.record_stop()
            made.recording = False
        print(path)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    run_example(main)
