#!/usr/bin/env python3
"""A short pattern from Corvantine, placed on exact samples with time-tagged bundles.

Start the server headless (make run), then:

    python3 examples/pattern.py

The script plays eight plucked notes a quarter of a second apart, the way a
sequencer does it: each note is a bundle with a time tag, sent a little ahead
of its time, and the synth writes with OffsetOut, so that it starts on the
exact sample of its time tag instead of at the start of the block the time
falls in. The pattern is recorded to a WAV file whose path is printed.
"""

import sys
import time

import qxgf
from oscclient import connect, example_options, ntp_now, osc_message, run_example, stops_held

NOTES = [60, 64, 67, 72, 67, 64, 62, 59]  # MIDI note numbers


def pluck_definition(name):
    """Control(freq, amp, length) -> SinOsc(freq) * Line(amp, 0, length; frees the synth) -> OffsetOut."""
    d = qxgf.Definition(name)
    freq = d.control("freq", 440.0)
    amp = d.control("amp", 0.3)
    length = d.control("length", 0.2)
    osc = d.unit("SinOsc", qxgf.AUDIO, [freq, 0.0])
    done_free_self = 2.0
    envelope = d.unit("Line", qxgf.AUDIO, [amp, 0.0, length, done_free_self])
    level = d.unit("BinaryOpUGen", qxgf.AUDIO, [osc, envelope], special=qxgf.MUL)
    d.unit("OffsetOut", qxgf.AUDIO, [0.0, level, level], outputs=0)
    return d.encode()


def main():
    parser = example_options(__doc__, "pattern.wav")
    parser.add_argument("--step", type=float, default=0.25, help="seconds from one note to the next")
    parser.add_argument("--ahead", type=float, default=0.3,
                        help="how long before its time each note is sent (seconds)")
    opts = parser.parse_args()

    try:
        server = connect(opts, timeout=3.0)
        name = "pattern-pluck"
        # The notes free themselves; only the recording is to stop early.
        with server.made() as made:
            server.ask("/done", "/d_recv", pluck_definition(name))
            with stops_held():
                server.record_start(opts.out)
                made.recording = True

            # The first note a little after the recording began; then one
            # note per step, each sent `ahead` seconds before it sounds, as a
            # sequencer would.
            first = ntp_now() + opts.ahead + 0.2
            for n, note in enumerate(NOTES):
                at = first + n * opts.step
                # Node id -1: the server picks one; add action 1: tail of group 0.
                note_on = osc_message("/s_new", name, -1, 1, 0,
                                      "freq", qxgf.midi_to_hz(note), "amp", 0.3, "length", opts.step * 0.8)
                server.send_ahead(at, opts.ahead, note_on)
                made.settles_at = at + opts.step * 0.8 + 0.05  # a stop waits for the notes sent to end

            # Let the last note ring out before the recording stops.
            end = first + len(NOTES) * opts.step + 0.1
            time.sleep(max(0.0, end - ntp_now()))
            path = server.record_stop()
            made.recording = False
        print(path)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    run_example(main)
