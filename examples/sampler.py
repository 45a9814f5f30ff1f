#!/usr/bin/env python3
"""A sample player from Corvantine: a sound file played at three rates.

Start the server headless (make run), then:

    python3 examples/sampler.py                      # a sample the server makes itself
    python3 examples/sampler.py --sample loop.wav    # a file the server reads (one channel)

Without --sample the server makes the sample itself with "/b_gen", so the
script works against a server on another machine too: half a second at
440 Hz, then half a second at 660 Hz, one channel at the server's rate.
--sample names a file on the server's machine, passed as given: a relative
name is in the server's first --file-root, else its working folder. The
script loads it into buffer 0 with "/b_allocRead" and plays it with
PlayBuf three times: at its own speed, twice as fast and backwards. A file
may have another rate than the server, so the rate is multiplied by
BufRateScale; a backward play starts at the last frame but one (PlayBuf
without loop is at its end at the last frame and would end at once). Each
play frees its synth when it reaches the end (done action 2); the next
starts after its "/n_end". The buffers are freed on the way out, also when
a step was refused.
"""

import sys
import time

import qxgf
from oscclient import connect, example_options, run_example, stops_held

BUFFER = 0
SCRATCH = 1  # where each half is made before it is copied into place
NODE = 2100


def make_sample(server, made, amp=0.5):
    """Half a second at 440 Hz, then half a second at 660 Hz, made by the
    server at its own rate: each half is one partial of "sine2" (220 and 330
    cycles in half a second) in the scratch buffer, copied into place."""
    rate = server.ask("/status.reply", "/status")[7]
    half = int(rate) // 2
    for buffer, frames in [(BUFFER, 2 * half), (SCRATCH, half)]:
        with stops_held():
            server.ask("/done", "/b_alloc", buffer, frames, 1)
            made.buffers.append(buffer)
    for start, cycles in [(0, 220.0), (half, 330.0)]:
        server.ask("/done", "/b_gen", SCRATCH, "sine2", 4, cycles, amp)  # flag 4: clear first
        server.ask("/done", "/b_gen", BUFFER, "copy", start, SCRATCH, 0, half)
    with stops_held():
        server.ask("/done", "/b_free", SCRATCH)
        made.buffers.remove(SCRATCH)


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
    parser.add_argument("--sample", help="a sound file on the server's machine (one channel), as the server "
                                         "names it; default: one the server makes")
    parser.add_argument("--gap", type=float, default=0.2, help="seconds of silence between the plays")
    opts = parser.parse_args()

    try:
        server = connect(opts, timeout=5.0)
        with server.registered(), server.made() as made:
            name = "sampler-player"
            server.ask("/done", "/d_recv", player_definition(name))
            if opts.sample:
                with stops_held():
                    server.ask("/done", "/b_allocRead", BUFFER, opts.sample)
                    made.buffers.append(BUFFER)
            else:
                make_sample(server, made)
            _, frames, _, _ = server.ask("/b_info", "/b_query", BUFFER)

            with stops_held():
                server.record_start(opts.out)
                made.recording = True
            for n, (rate, start) in enumerate([(1.0, 0), (2.0, 0), (-1.0, frames - 2)]):
                node = NODE + n
                time.sleep(opts.gap)
                with stops_held():
                    server.send("/s_new", name, node, 0, 0, "buf", BUFFER, "rate", rate, "start", start)
                    server.wait("/n_go", match=lambda args, node=node: args[:1] == [node])
                    made.nodes.append(node)
                server.wait("/n_end", match=lambda args, node=node: args[:1] == [node])
                made.nodes.remove(node)
            time.sleep(opts.gap)
            path = server.record_stop()
            made.recording = False
        print(path)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


if __name__ == "__main__":
    run_example(main)
