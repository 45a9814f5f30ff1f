#!/usr/bin/env python3
"""A sample player from Corvantine: a sound file played at three rates.

Start the server headless (make run), then:

    python3 examples/sampler.py [--sample my.wav]

Without --sample the script writes its own sound file: half a second at
440 Hz, then half a second at 660 Hz, one channel at 44.1 kHz. It loads the
file into buffer 0 with "/b_allocRead" and plays it with PlayBuf three times:
at its own speed, twice as fast and backwards. The server runs at another
rate than the file, so the rate is multiplied by BufRateScale; a backward
play starts at the last frame but one (PlayBuf without loop is at its end at
the last frame and would end at once). Each play frees its synth when it
reaches the end (done action 2); the next starts after its "/n_end".
"""

import math
import os
import struct
import tempfile
import time
import wave

import qxgf
from oscclient import Server, example_options

BUFFER = 0
NODE = 2100


def write_sample(path, rate=44100, amp=0.5):
    """Half a second at 440 Hz, then half a second at 660 Hz, 16-bit mono."""
    frames = []
    phase = 0.0
    for n in range(rate):
        freq = 440.0 if n < rate // 2 else 660.0
        frames.append(struct.pack("<h", int(round(amp * 32767 * math.sin(phase)))))
        phase += 2 * math.pi * freq / rate
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(frames))
    return path


def player_definition(name):
    """PlayBuf(buffer, rate × BufRateScale, start; frees the synth at the end) * amp -> Out 0 and 1."""
    d = qxgf.Definition(name)
    buf = d.control("buf", 0)
    rate = d.control("rate", 1.0)
    start = d.control("start", 0)
    amp = d.control("amp", 0.5)
    scale = d.kr("BufRateScale", buffer=buf)
    play = d.ar("PlayBuf", buffer=buf, rate=rate * scale, trig=1, startpos=start, loop=0,
                done_action=qxgf.DONE_FREE_SELF, outputs=1)
    level = play * amp
    d.ar("Out", bus=0, channel=[level, level])
    return d.encode()


def main():
    parser = example_options(__doc__, "sampler.wav")
    parser.add_argument("--sample", help="a sound file to play (one channel); default: one made here")
    parser.add_argument("--gap", type=float, default=0.2, help="seconds of silence between the plays")
    opts = parser.parse_args()

    sample = opts.sample or write_sample(os.path.join(tempfile.mkdtemp(prefix="corv-sampler-"), "tone.wav"))
    server = Server(opts.host, opts.port, timeout=5.0)
    with server.registered():
        name = "sampler-player"
        server.ask("/done", "/d_recv", player_definition(name))
        server.ask("/done", "/b_allocRead", BUFFER, os.path.abspath(sample))
        _, frames, _, _ = server.ask("/b_info", "/b_query", BUFFER)

        server.record_start(opts.out)
        for n, (rate, start) in enumerate([(1.0, 0), (2.0, 0), (-1.0, frames - 2)]):
            node = NODE + n
            time.sleep(opts.gap)
            server.send("/s_new", name, node, 0, 0, "buf", BUFFER, "rate", rate, "start", start)
            server.wait("/n_end", match=lambda args, node=node: args[:1] == [node])
        time.sleep(opts.gap)
        print(server.record_stop())
        server.send("/b_free", BUFFER)


if __name__ == "__main__":
    main()
