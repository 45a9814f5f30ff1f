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
the loads and counts are the segment's published figures. So the meter runs
where the server runs. A server's segment is /dev/shm/Corvantine_<port>, <port>
its -u, also when it takes its commands over --tcp or --uds; the meter finds
the one of the server it talks to (--port, --tcp or --uds, as the examples
take them) by the node it places there, whatever the -u, and says so when
that server has none: a server started with the -u of one already running
runs without a segment, so give each server its own -u.
"""

import argparse
import math
import mmap
import os
import struct
import sys
import time

import glob

import qxgf
from oscclient import connect, connection_options, run_example, stops_held

SEGMENT_MAGIC = 0x5C09E008
TAP_HEADER_BYTES = 32
MAX_CHANNELS = 8  # four taps of two channels

# Words of the metrics block (32-bit each) that the meter shows.
M_SCHEDULER_LATES = 8
M_SAMPLE_RATE, M_BLOCK_SIZE, M_OUTPUT_CHANNELS = 42, 43, 44
# Words of the native statistics.
S_LOAD_AVG_CENTI, S_LOAD_PEAK_CENTI, S_CALLBACK_OVERRUNS = 3, 4, 5


class NotASegment(Exception):
    """A file of /dev/shm that is no running server's segment (yet)."""


class Segment:
    """A server's shared-memory segment, mapped read-only."""

    def __init__(self, path):
        self.path = path
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            raise NotASegment("%s: %s" % (path, e.strerror)) from None
        try:
            self.map = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
        except (OSError, ValueError) as e:
            raise NotASegment("%s: %s" % (path, e)) from None
        finally:
            os.close(fd)
        if len(self.map) < 128:
            raise NotASegment("%s is too short for a segment" % path)
        header = struct.unpack_from("<32I", self.map, 0)
        if header[0] != SEGMENT_MAGIC:
            raise NotASegment("%s is not (yet) a running server's segment" % path)
        self.blob = header[1]
        self.metrics = self.blob + header[10]
        self.nodes = self.blob + header[12] + header[13]
        self.node_bytes = header[14]
        self.node_rows = header[15]
        self.taps = self.blob + header[16]
        self.tap_count = header[17]
        self.tap_bytes = header[18]
        self.stats = self.blob + header[26]

    def holds_group(self, node):
        """Whether the segment's copy of the node tree holds group `node`."""
        for row in range(self.node_rows):
            at = self.nodes + row * self.node_bytes
            if at + 12 > len(self.map):
                return False
            ident, _, is_group = struct.unpack_from("<3i", self.map, at)
            if ident == node and is_group:
                return True
        return False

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


def find_segment(server, node):
    """The segment of the server `server` talks to: the one of this machine's
    segments whose node tree shows a group the meter makes there, with its own
    node id, for the moment it looks. A server started with the -u of one
    already running has no segment, and the one of that number is the other
    server's: the group tells them apart, where the number cannot."""
    made = False
    try:
        with stops_held():
            server.send("/g_new", node, 1, 0)
            server.sync()
            made = True
        found = []
        for path in sorted(glob.glob("/dev/shm/Corvantine_*")):
            try:
                segment = Segment(path)
            except NotASegment:
                continue
            if segment.holds_group(node):
                found.append(segment)
    finally:
        if made:
            with stops_held():
                server.quietly(("/n_free", node))
    if len(found) == 1:
        return found[0]
    if found:
        sys.exit("%s all show node %d: several servers hold it; give the meter another --node"
                 % (", ".join(s.path for s in found), node))
    sys.exit("the server at %s has no shared segment on this machine (none of /dev/shm/Corvantine_* shows "
             "the meter's node %d): it runs on another machine, with -u 0, or with the -u of a server already "
             "running, whose segment keeps that number; start each server with a -u of its own"
             % (server.transport, node))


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
    connection_options(parser)
    parser.add_argument("--once", action="store_true", help="print one reading and exit")
    parser.add_argument("--window", type=float, default=0.3, help="seconds each reading covers")
    # One of its own for each run, so that two meters on two servers never
    # show the same node.
    parser.add_argument("--node", type=int, default=990000 + os.getpid() % 10000,
                        help="node id of the meter's tap synth (default: 990000 and up, by the process)")
    opts = parser.parse_args()

    try:
        server = connect(opts, timeout=3.0)
        segment = find_segment(server, opts.node)
        with server.made() as made:
            run(opts, segment, server, made)
    except (OSError, RuntimeError) as e:
        sys.exit(str(e))


def run(opts, segment, server, made):
    rate = segment.metric(M_SAMPLE_RATE) or 48000
    channels = max(1, min(MAX_CHANNELS, segment.metric(M_OUTPUT_CHANNELS) or 2))
    window = int(opts.window * rate)
    name = "corv-meter-tap-%d" % channels
    server.ask("/done", "/d_recv", tap_definition(name, channels))
    # The tail of the root group: after everything that writes the outputs.
    with stops_held():
        server.send("/s_new", name, opts.node, 1, 0)
        server.sync()
        made.nodes.append(opts.node)
    since = segment.tap(0)[3]
    clipped_total = [0] * channels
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


if __name__ == "__main__":
    run_example(main)
