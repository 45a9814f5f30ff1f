#!/usr/bin/env python3
"""A 16-step filtered sequence from Corvantine, each step a time-tagged bundle.

Start the server headless (make run), then:

    python3 examples/sequence.py

Every step is a sawtooth through a resonant low-pass filter, shaped by a
percussive envelope that frees its synth when it has faded (done action 2).
The steps are sent as bundles a little ahead of their time, and the synth
writes with OffsetOut, so each lands on the exact sample of its time tag: at
the default step of 0.125 s they are exactly 6,000 samples apart at 48 kHz.
The filter opens step by step. The script waits for the last synth's
"/n_end", stops the recording and prints the WAV file's path.
"""
import sys

import qxgf
from oscclient import connect, example_options, ntp_now, osc_message, run_example, stops_held

NOTES = [45, 52, 57, 60, 45, 52, 55, 59, 43, 50, 55, 59, 43, 50, 57, 64]  # MIDI note numbers
FIRST_NODE = 2000


def step_definition(name):
    """Saw(freq) -> RLPF(cutoff, rq 0.4) * EnvGen(perc; frees the synth) * amp -> OffsetOut."""
    d = qxgf.Definition(name)
    freq = d.control("freq", 110.0)
    cutoff = d.control("cutoff", 400.0)
    amp = d.control("amp", 0.3)
    decay = d.control("decay", 0.09)
    env = d.env_gen(qxgf.AUDIO, qxgf.envelope([0, 1, 0], [0.003, decay], ["lin", -4]),
                    levelscale=amp, done_action=qxgf.DONE_FREE_SELF)
    tone = d.ar("RLPF", input=d.ar("Saw", freq=freq), freq=cutoff, rq=0.4)
    voice = tone * env
    d.ar("OffsetOut", bus=0, channel=[voice, voice])
    return d.encode()


def main():
    parser = example_options(__doc__, "sequence.wav")
    parser.add_argument("--step", type=float, default=0.125, help="seconds from one step to the next")
    parser.add_argument("--ahead", type=float, default=0.3, help="how long before its time a step is sent")
    opts = parser.parse_args()

    try:
        server = connect(opts, timeout=3.0)
        # For the "/n_end" of the last step; each step frees itself.
        with server.registered(), server.made() as made:
            name = "sequence-step"
            server.ask("/done", "/d_recv", step_definition(name))
            with stops_held():
                server.record_start(opts.out)
                made.recording = True

            first = ntp_now() + opts.ahead + 0.2
            for n, note in enumerate(NOTES):
                at = first + n * opts.step
                freq = qxgf.midi_to_hz(note)
                # Add action 1, target 0: the tail of the root group.
                step = osc_message("/s_new", name, FIRST_NODE + n, 1, 0, "freq", freq,
                                   "cutoff", freq * (2.0 + 4.0 * n / len(NOTES)), "amp", 0.3,
                                   "decay", opts.step * 0.7)
                server.send_ahead(at, opts.ahead, step)
                made.settles_at = at + opts.step * 0.7 + 0.1  # a stop waits for the steps sent to end

            last = FIRST_NODE + len(NOTES) - 1
            server.timeout = len(NOTES) * opts.step + opts.ahead + 3.0
            server.wait("/n_end", match=lambda args: args[:1] == [last])
            server.timeout = 3.0
            path = server.record_stop()
            made.recording = False
        print(path)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    run_example(main)
