#!/usr/bin/env python3
"""A level and load meter for a running Corvantine, live in the terminal.

Start the server (make run) and play something, then, on the same machine:

    python3 examples/meter.py            # live, until Ctrl-C
    python3 examples/meter.py --once     # one reading, then exit

Per output channel it shows the peak and RMS level, the DC offset and the
samples at or above full scale (clipped), in the last reading and in all; below them the audio thread's load
and its late blocks (callbacks that overran their time), late bundles, the
sample rate and what "/status" says. The levels come from the server's
shared-memory segment: the meter places a small synth at the tail of the
root group that copies the output buses into the segment's audio taps
(AudioOut2, two channels a tap, up to eight channels), and reads them there;
the loads and counts are the segment's published figures. The server's
segment is /dev/shm/Corvantine_<port>, so the meter runs where the server runs;
<port> is the server's -u (--port here), also for a server that takes its
commands over --tcp or --uds (give the meter the same option).
"""

import argparse
import math
import mmap
import os
import struct
import sys
import time

import qxgf
from oscclient import connect, connection_options

SEGMENT_MAGIC = 0x5C09E008
TAP_HEADER_BYTES = 32
MAX_CHANNELS = 8  # four taps of two channels

# Words of the metrics block (32-bit each) that the meter shows.
M_SCHEDULER_LATES = 8
M_SAMPLE_RATE, M_BLOCK_SIZE, M_OUTPUT_CHANNELS = 42, 43, 44
# Words of the native statistics.
S_LOAD_AVG_CENTI, S_LOAD_PEAK_CENTI, S_CALLBACK_OVERRUNS = 3, 4, 5


class Segment:
    """The server's shared-memory segment, mapped read-only."""

    def __init__(self, port):
        path = "/dev/shm/Corvantine_%d" % port
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            sys.exit("no segment %s (%s): is the server running on this machine, on port %d?"
                     % (path, e.strerror, port))
        try:
            self.map = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
        finally:
            os.close(fd)
        header = struct.unpack_from("<32I", self.map, 0)
        if header[0] != SEGMENT_MAGIC:
            sys.exit("%s is not (yet) a running server's segment" % path)
        self.blob = header[1]
        self.metrics = self.blob + header[10]
        self.taps = self.blob + header[16]
        self.tap_count = header[17]
        self.tap_bytes = header[18]
        self.stats = self.blob + header[26]

    def metric(self, word):
        return struct.unpack_from("<I", self.map, self.metrics + 4 * word)[0]

    def stat(self, word):
        return struct.unpack_from("<I", self.map, self.stats + 4 * word)[0]

    def tap(self, slot):
        """(enabled, channels, capacity frames, write position) of a tap."""
        at = self.taps + slot * self.tap_bytes
        enabled, _, channels, capacity = struct.unpack_from("<4I", self.map, at)
        position = struct.unpack_from("<Q", self.map, at + 16)[0]
        return enabled, channels, capacity, position

    def tap_frames(self, slot, first, count):
        """Frames first .. first + count of a tap, as a flat tuple of floats."""
        at = self.taps + slot * self.tap_bytes
        _, _, channels, capacity = struct.unpack_from("<4I", self.map, at)
        data = at + TAP_HEADER_BYTES
        out = []
        start = first % capacity
        while count > 0:
            n = min(count, capacity - start)
            out.extend(struct.unpack_from("<%df" % (n * channels), self.map, data + 4 * start * channels))
            count -= n
            start = 0
        return out


def tap_definition(name, channels):
    """In(bus 0, channels) -> AudioOut2 into taps 0.. two channels each."""
    d = qxgf.Definition(name)
    outs = list(d.ar("In", bus=0, outputs=channels))
    for slot in range((channels + 1) // 2):
        d.ar("AudioOut2", slot=slot, channel=outs[2 * slot:2 * slot + 2])
    return d.encode()


class Levels:
    def __init__(self):
        self.peak = 0.0
        self.squares = 0.0
        self.total = 0.0
        self.frames = 0
        self.clipped = 0

    def add(self, x):
        a = abs(x)
        self.peak = max(self.peak, a)
        self.squares += x * x
        self.total += x
        self.frames += 1
        if a >= 1.0:
            self.clipped += 1

    @property
    def rms(self):
        return math.sqrt(self.squares / self.frames) if self.frames else 0.0

    @property
    def dc(self):
        return self.total / self.frames if self.frames else 0.0


def dbfs(level):
    return "  -inf" if level <= 0 else "%+6.1f" % (20 * math.log10(level))


def read_levels(segment, channels, since, window):
    """Levels of the frames the taps gained after `since` (at most `window`
    of them); returns the levels and the taps' new position."""
    slots = (channels + 1) // 2
    positions = [segment.tap(s)[3] for s in range(slots)]
    now = min(positions)
    first = max(since, now - window)
    levels = [Levels() for _ in range(channels)]
    for s in range(slots):
        _, width, _, _ = segment.tap(s)
        frames = segment.tap_frames(s, first, now - first)
        for n, x in enumerate(frames):
            c = 2 * s + n % width
            if c < channels:
                levels[c].add(x)
    return levels, now


def report(segment, levels, clipped_total, status):
    rate = segment.metric(M_SAMPLE_RATE)
    lines = []
    for c, lv in enumerate(levels):
        lines.append("out %d: peak %.3f (%s dBFS)  rms %.3f (%s dBFS)  dc %+.3f  clipped %d (%d in all)"
                     % (c + 1, lv.peak, dbfs(lv.peak), lv.rms, dbfs(lv.rms), lv.dc, lv.clipped, clipped_total[c]))
    lines.append("load: avg %.2f%%  peak %.2f%%  late blocks %d  late bundles %d"
                 % (segment.stat(S_LOAD_AVG_CENTI) / 100.0, segment.stat(S_LOAD_PEAK_CENTI) / 100.0,
                    segment.stat(S_CALLBACK_OVERRUNS), segment.metric(M_SCHEDULER_LATES)))
    line = "rate %d Hz  block %d  outputs %d" % (rate, segment.metric(M_BLOCK_SIZE),
                                                segment.metric(M_OUTPUT_CHANNELS))
    if status:
        line += "  /status: %d synths (the meter's tap among them), load avg %.1f%% peak %.1f%%" % (status[2], status[5], status[6])
    lines.append(line)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # --port is the server's -u, which names its segment also when it takes
    # commands over --tcp or --uds.
    connection_options(parser)
    parser.add_argument("--once", action="store_true", help="print one reading and exit")
    parser.add_argument("--window", type=float, default=0.3, help="seconds each reading covers")
    parser.add_argument("--node", type=int, default=999990, help="node id of the meter's tap synth")
    opts = parser.parse_args()

    segment = Segment(opts.port)
    try:
        server = connect(opts, timeout=3.0)
        run(opts, segment, server)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


def run(opts, segment, server):
    rate = segment.metric(M_SAMPLE_RATE) or 48000
    channels = max(1, min(MAX_CHANNELS, segment.metric(M_OUTPUT_CHANNELS) or 2))
    window = int(opts.window * rate)
    name = "corv-meter-tap-%d" % channels
    server.ask("/done", "/d_recv", tap_definition(name, channels))
    # The tail of the root group: after everything that writes the outputs.
    server.send("/s_new", name, opts.node, 1, 0)
    server.sync()
    since = segment.tap(0)[3]
    clipped_total = [0] * channels
    try:
        shown = 0
        while True:
            # A reading covers a whole window of new frames.
            while min(segment.tap(s)[3] for s in range((channels + 1) // 2)) < since + window:
                time.sleep(0.01)
            levels, since = read_levels(segment, channels, since, window)
            clipped_total = [t + lv.clipped for t, lv in zip(clipped_total, levels)]
            status = server.ask("/status.reply", "/status")
            lines = report(segment, levels, clipped_total, status)
            if opts.once:
                print("\n".join(lines))
                break
            if shown:
                sys.stdout.write("\x1b[%dA" % shown)
            sys.stdout.write("".join(line + "\x1b[K\n" for line in lines))
            sys.stdout.flush()
            shown = len(lines)
            server.send("/g_tail", 0, opts.node)  # stay after synths started since
    except KeyboardInterrupt:
        pass
    finally:
        server.quietly(("/n_free", opts.node))


if __name__ == "__main__":
    main()
