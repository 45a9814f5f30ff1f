#!/usr/bin/env python3
"""Hostile UDP traffic against a running server on 127.0.0.1.

Sends a given number of packets at a bounded rate to the server's UDP port:
random bytes, mutations of valid commands of every family (synthesis
commands, "/d_recv", "/clock", "/corvantine", "/midi", "/gamepad", "/osc",
"/notify"), and lying bundles (element sizes beyond the packet, deep
nesting). Meanwhile a second client sends "/sync" every so often and times
the answer. At the end it prints the packets sent, whether the server still
answers, the worst and median "/sync" times and how many were not answered
within a second. It starts nothing itself and sends to 127.0.0.1 only.

    scripts/attack-udp.py PORT COUNT [--rate N] [--seed N] [--no-lying-blobs] [--no-clock-times]

Commands that end the server, write files or make it send anywhere
("/quit", "/b_write", "/corvantine/record/...", "/osc/send", device and
driver switches, Link and Link Audio publishing) are never sent, mutated or
not. --no-lying-blobs leaves out gateway messages that fail a whole check of
their sizes (a blob that claims more bytes than the packet holds, a string
without its terminator); --no-clock-times leaves out the clock
commands that take a time, a beat or a phase ("/clock/.../rpc/...",
"/clock/.../time...", "beat", "phase"), for a run that is to go past known
faults there.
"""

import argparse
import os
import random
import socket
import statistics
import struct
import sys
import threading
import time

HOST = "127.0.0.1"

# ------------------------------------------------------------------ OSC


def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def osc_string(s):
    return pad(s.encode() if isinstance(s, str) else s)


def message(address, *args):
    tags, data = ",", b""
    for a in args:
        if isinstance(a, bool):
            tags += "T" if a else "F"
        elif isinstance(a, int):
            if -2**31 <= a < 2**31:
                tags += "i"
                data += struct.pack(">i", a)
            else:
                tags += "h"
                data += struct.pack(">q", a)
        elif isinstance(a, float):
            tags += "f"
            data += struct.pack(">f", a)
        elif isinstance(a, str):
            tags += "s"
            data += osc_string(a)
        elif isinstance(a, (bytes, bytearray)):
            tags += "b"
            data += struct.pack(">i", len(a)) + bytes(a) + b"\0" * ((4 - len(a) % 4) % 4)
        elif isinstance(a, tuple) and a and a[0] == "d":
            tags += "d"
            data += struct.pack(">d", a[1])
        elif isinstance(a, tuple) and a and a[0] == "t":
            tags += "t"
            data += struct.pack(">Q", a[1])
    return osc_string(address) + osc_string(tags) + data


def bundle(elements, timetag=1):
    b = b"#bundle\0" + struct.pack(">Q", timetag)
    for e in elements:
        b += struct.pack(">i", len(e)) + e
    return b


def parse_address(data):
    end = data.find(b"\0")
    return data[:end] if end >= 0 else None

# ------------------------------------------------------------- commands


def tone_definition():
    """A small valid definition, from the examples' writer when it is there."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "examples"))
    try:
        import qxgf  # noqa: E402
    except ImportError:
        return b"QXgf\0\0\0\2\0\1"
    d = qxgf.Definition("tone")
    f = d.control("freq", 440.0)
    a = d.control("amp", 0.1)
    o = d.unit("SinOsc", qxgf.AUDIO, [f, 0.0])
    level = d.unit("BinaryOpUGen", qxgf.AUDIO, [o, a], special=qxgf.MUL)
    d.unit("Out", qxgf.AUDIO, [0.0, level], outputs=0)
    return d.encode()


def valid_commands():
    definition = tone_definition()
    now = int(time.time() * 1e6)
    return {
        "synth": [
            message("/s_new", "tone", 1000, 0, 0, "freq", 220.0, "amp", "c3"),
            message("/s_newargs", "tone", 1001, 0, 0, "freq", 2, 220.0, 330.0),
            message("/n_set", 1000, "freq", 330.0, "amp", 0.2),
            message("/n_setn", 1000, 0, 2, 220.0, 0.1),
            message("/n_fill", 1000, 0, 2, 0.5),
            message("/n_map", 1000, "freq", 3), message("/n_mapn", 1000, 0, 3, 2),
            message("/n_mapa", 1000, "freq", 4), message("/n_free", 1000),
            message("/n_run", 1000, 0), message("/n_before", 1001, 1000),
            message("/n_order", 0, 0, 1001, 1000), message("/n_query", 1000),
            message("/n_trace", 1000), message("/s_get", 1000, "freq"),
            message("/s_getn", 1000, 0, 2), message("/s_noid", 1000),
            message("/g_new", 2000, 0, 0), message("/p_new", 2001, 1, 0),
            message("/g_head", 2000, 1000), message("/g_tail", 2000, 1001),
            message("/g_freeAll", 2000), message("/g_deepFree", 2000),
            message("/g_queryTree", 0, 1), message("/g_dumpTree", 0, 1),
            message("/c_set", 0, 0.5), message("/c_setn", 0, 3, 0.1, 0.2, 0.3),
            message("/c_fill", 0, 8, 0.25), message("/c_get", 0, 1), message("/c_getn", 0, 4),
            message("/u_cmd", 1000, 0, "setValue", 1.0), message("/error", -1),
            message("/status"), message("/version"), message("/rtMemoryStatus"),
            message("/clearSched"), message("/corvclock_get"), message("/dumpOSC", 0),
        ],
        "buffer": [
            message("/b_alloc", 0, 1024, 1), message("/b_alloc", 1, 4096, 2, message("/b_query", 1)),
            message("/b_free", 1), message("/b_zero", 0), message("/b_close", 0),
            message("/b_set", 0, 3, 0.5), message("/b_setn", 0, 0, 3, 0.1, 0.2, 0.3),
            message("/b_fill", 0, 0, 512, 0.25), message("/b_get", 0, 1), message("/b_getn", 0, 0, 8),
            message("/b_query", 0), message("/b_gen", 0, "sine1", 7, 1.0, 0.5, 0.25),
            message("/b_gen", 0, "sine3", 2, 1.0, 1.0, 0.0), message("/b_gen", 0, "cheby", 3, 1.0, 0.5),
            message("/b_gen", 0, "env", 0.0, 2, -1, -1, 1.0, 0.5, 1, 0.0, 0.0, 0.5, 3, 0.0),
            message("/b_gen", 0, "copy", 0, 1, 0, -1), message("/b_gen", 0, "normalize", 1.0),
            message("/b_read", 0, "/tmp/corv-attack-none.wav", 0, -1, 0, 0),
            message("/b_allocRead", 2, "/tmp/corv-attack-none.wav", 0, -1),
            message("/b_allocReadChannel", 2, "/tmp/corv-attack-none.wav", 0, -1, 0),
        ],
        "definition": [
            message("/d_recv", definition), message("/d_recv", definition, message("/s_new", "tone", 1002, 0, 0)),
            message("/d_free", "tone"), message("/d_freeAll"),
            message("/d_load", "/tmp/corv-attack-none.qxsyndef"),
        ],
        "clock": [
            message("/clock/tempo/get"), message("/clock/tempo/set", 128.0),
            message("/clock/transport/get"), message("/clock/transport/set", 1),
            message("/clock/transport/time/get"), message("/clock/start_stop_sync/get"),
            message("/clock/start_stop_sync/set", 1), message("/clock/enabled/get"),
            message("/clock/rpc/beat_at_time", now, 4.0), message("/clock/rpc/time_at_beat", 8.0, 4.0),
            message("/clock/rpc/beat_phase_now", 4.0), message("/clock/rpc/phase_at_time", now, 4.0),
            message("/clock/rpc/beat_phase_at_time", now, 4.0), message("/clock/peers/get"),
            message("/clock/peer_name/get"), message("/clock/peer_name/set", "attack"),
            message("/clock/notify/subscribe", "tempo"), message("/clock/notify/unsubscribe", "tempo"),
            message("/clock/reset"),
        ],
        "corvantine": [
            message("/corvantine/info"), message("/corvantine/summary"), message("/corvantine/setup"),
            message("/corvantine/devices/list"), message("/corvantine/devices/current"),
            message("/corvantine/drivers/list"), message("/corvantine/devices/report"),
            message("/corvantine/notify", 1), message("/corvantine/notify/unregister"),
            message("/corvantine/notify/clear"), message("/corvantine/clock/offset", 0.0),
            message("/corvantine/record/stop"),
        ],
        "midi": [
            message("/midi/ports"), message("/midi/notify/subscribe"), message("/midi/notify/unsubscribe"),
            message("/midi/out/note_on", 0, 0, 60, 100), message("/midi/out/note_off", 0, 0, 60, 0),
            message("/midi/out/cc", 0, 0, 7, 100), message("/midi/clock/beat"),
        ],
        "gamepad": [
            message("/gamepad/devices"), message("/gamepad/notify/subscribe"),
            message("/gamepad/notify/unsubscribe"), message("/gamepad/out/rumble", 0, 0.5, 0.5, 100),
        ],
        "osc": [
            message("/osc/notify/subscribe"), message("/osc/notify/unsubscribe"),
        ],
        "notify": [
            message("/notify", 1), message("/notify", 0), message("/notify", 1, 3), message("/sync", 5),
        ],
    }


# Never sent, however a mutation spells them: they end the server, write
# files, switch its devices or make it send to other addresses.
FORBIDDEN = (b"/quit", b"quit", b"/b_write", b"b_write", b"/corvantine/record/start",
             b"/corvantine/devices/switch", b"/corvantine/drivers/switch", b"/corvantine/devices/reopen",
             b"/corvantine/devices/mode", b"/corvantine/inputs/enable", b"/osc/send", b"/clock/timelines",
             b"/clock/visibility", b"/clock/audio", b"/clock/link", b"/d_loadDir", b"d_loadDir")
# The command numbers of "/quit" (3) and "/b_write" (31).
FORBIDDEN_NUMBERS = (3, 31)
GATEWAY = (b"/clock", b"/corvantine", b"/midi", b"/gamepad", b"/osc")


def forbidden_message(data):
    if len(data) >= 4 and data[0] == 0:
        return data[3] in FORBIDDEN_NUMBERS or data[3] >= 0x80
    return any(data.startswith(f) for f in FORBIDDEN)


def malformed_gateway(data):
    """Whether a gateway message fails a whole check of its sizes: a blob
    that claims more than is there, a string or tag string without its
    terminator, an argument past the end. oscpack reads such messages out
    of bounds."""
    if not data.startswith(GATEWAY):
        return False
    end = data.find(b"\0")
    if end < 0:
        return True
    p = (end + 4) & ~3
    if p >= len(data):
        return False
    if data[p:p + 1] != b",":
        return True
    tend = data.find(b"\0", p)
    if tend < 0:
        return True
    tags = data[p + 1:tend]
    p = (tend + 4) & ~3
    for t in tags:
        t = chr(t)
        if t in "ifcrm":
            p += 4
        elif t in "hdt":
            p += 8
        elif t == "s" or t == "S":
            e = data.find(b"\0", p)
            if e < 0:
                return True
            p = (e + 4) & ~3
        elif t == "b":
            if p + 4 > len(data):
                return True
            n = struct.unpack(">I", data[p:p + 4])[0]
            if n > len(data) - p - 4:
                return True
            p += 4 + ((n + 3) & ~3)
        if p > len(data):
            return True
    return False


def clock_time(data):
    """Whether a message is a clock command that takes a time, beat or phase."""
    if not data.startswith(b"/clock"):
        return False
    address = data[: data.find(b"\0")] if b"\0" in data else data
    return any(w in address for w in (b"rpc", b"time", b"beat", b"phase"))


def elements_of(packet, depth=0):
    """The messages inside a packet, as far as its bundle sizes can be followed."""
    if depth > 40 or not packet.startswith(b"#bundle\0"):
        yield packet
        return
    p = 16
    while p + 4 <= len(packet):
        n = struct.unpack(">i", packet[p:p + 4])[0]
        if n <= 0 or p + 4 + n > len(packet):
            yield packet[p + 4:]
            return
        yield from elements_of(packet[p + 4:p + 4 + n], depth + 1)
        p += 4 + n


class Generator:
    EXTREMES = (0, 1, -1, 0x7FFFFFFF, -0x80000000, 0x7FFFFFFE, 0xFFFF, 1 << 20, 1 << 24)

    def __init__(self, rng, no_lying_blobs, no_clock_times=False):
        self.rng = rng
        self.no_lying_blobs = no_lying_blobs
        self.no_clock_times = no_clock_times
        self.families = valid_commands()
        self.names = list(self.families)

    def valid(self):
        return self.rng.choice(self.families[self.rng.choice(self.names)])

    def mutate(self, data):
        r = self.rng
        b = bytearray(data)
        for _ in range(r.randint(1, 4)):
            op = r.randrange(9)
            if op == 0 and b:  # flip bytes
                for _ in range(r.randint(1, 4)):
                    b[r.randrange(len(b))] = r.randrange(256)
            elif op == 1 and len(b) > 4:  # cut
                del b[r.randrange(4, len(b)):]
            elif op == 2:  # insert noise
                at = r.randrange(len(b) + 1)
                b[at:at] = self.rng.randbytes(r.choice((1, 3, 4, 8, 16)))
            elif op == 3 and len(b) >= 8:  # an extreme word on a word boundary
                at = r.randrange(len(b) // 4) * 4
                b[at:at + 4] = struct.pack(">I", r.choice(self.EXTREMES) & 0xFFFFFFFF)
            elif op == 4:  # retag
                c = b.find(b",")
                if 0 <= c < len(b) - 1:
                    b[c + 1 + r.randrange(min(8, len(b) - c - 1))] = ord(r.choice("ifsbhdtTFNI[]cmrx"))
            elif op == 5 and b:  # repeat a run
                at = r.randrange(len(b))
                run = b[at:at + r.randint(1, 64)]
                b[at:at] = run * r.randint(1, 8)
            elif op == 6:  # append arguments as words
                b += b"".join(struct.pack(">I", r.choice(self.EXTREMES) & 0xFFFFFFFF) for _ in range(r.randint(1, 16)))
            elif op == 7:  # graft another command's arguments
                other = self.valid()
                c = other.find(b",")
                if c > 0:
                    b = bytearray(data[: data.find(b",")] if b"," in data else data) + other[c:]
            else:  # a float where anything was
                if len(b) >= 8:
                    at = r.randrange(len(b) // 4) * 4
                    b[at:at + 4] = struct.pack(">f", r.choice((float("nan"), float("inf"), -1e30, 1e30, 0.5)))
        return bytes(b)

    def lying_bundle(self):
        r = self.rng
        kind = r.randrange(4)
        inner = [self.valid() for _ in range(r.randint(1, 4))]
        if kind == 0:  # a size beyond the packet
            b = bundle(inner)
            at = 16
            return b[:at] + struct.pack(">i", r.choice((len(b), 1 << 20, 0x7FFFFFFF, -4))) + b[at + 4:]
        if kind == 1:  # deep nesting
            b = self.valid()
            for _ in range(r.randint(8, 200)):
                b = bundle([b])
            return b[:65000]
        if kind == 2:  # a size not a multiple of four, or zero
            b = bundle(inner)
            return b[:16] + struct.pack(">i", r.choice((0, 1, 3, 5))) + b[20:]
        # many elements, some empty
        return bundle([r.choice((b"", self.valid(), self.rng.randbytes(4))) for _ in range(r.randint(2, 300))])[:65000]

    def next(self):
        for _ in range(100):
            r = self.rng.random()
            if r < 0.15:
                p = self.rng.randbytes(self.rng.choice((1, 4, 8, 16, 44, 100, 512, 1500)))
            elif r < 0.25:
                p = self.valid()
            elif r < 0.85:
                p = self.mutate(self.valid())
            else:
                p = self.lying_bundle()
            if not p:
                continue
            elements = list(elements_of(p))
            if any(forbidden_message(e) for e in elements):
                continue
            if self.no_lying_blobs and any(malformed_gateway(e) for e in elements):
                continue
            if self.no_clock_times and any(clock_time(e) for e in elements):
                continue
            return p
        return message("/status")


# ---------------------------------------------------------------- sync


class SyncWatch(threading.Thread):
    """Sends "/sync" from its own socket and keeps the answer times."""

    def __init__(self, port, interval):
        super().__init__(daemon=True)
        self.port = port
        self.interval = interval
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.times = []
        self.unanswered = 0  # not within a second
        self.lost = 0        # not within five
        self.stop = threading.Event()

    def ask(self, ident, wait=5.0):
        start = time.monotonic()
        self.sock.sendto(message("/sync", ident), (HOST, self.port))
        end = start + wait
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(70000)
            except socket.timeout:
                return None
            if data.startswith(b"/synced\0") and data[-4:] == struct.pack(">i", ident):
                return time.monotonic() - start

    def run(self):
        ident = 1
        while not self.stop.is_set():
            t = self.ask(ident)
            ident += 1
            if t is None:
                self.lost += 1
                self.unanswered += 1
            else:
                self.times.append(t)
                if t > 1.0:
                    self.unanswered += 1
            self.stop.wait(self.interval)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("port", type=int, help="the server's UDP port on 127.0.0.1")
    ap.add_argument("count", type=int, help="packets to send")
    ap.add_argument("--rate", type=float, default=2000.0, help="packets a second at most (default 2000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    ap.add_argument("--sync-interval", type=float, default=0.1, help="seconds between \"/sync\" (default 0.1)")
    ap.add_argument("--no-lying-blobs", action="store_true",
                    help="leave out gateway messages that fail a whole check of their sizes")
    ap.add_argument("--no-clock-times", action="store_true",
                    help="leave out the clock commands that take a time, a beat or a phase")
    args = ap.parse_args()
    if not 0 < args.port < 65536 or args.count < 0 or args.rate <= 0:
        ap.error("a port from 1 to 65535, a count of 0 or more and a positive rate")

    rng = random.Random(args.seed)
    gen = Generator(rng, args.no_lying_blobs, args.no_clock_times)
    attacker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    attacker.bind((HOST, 0))
    attacker.setblocking(False)
    watch = SyncWatch(args.port, args.sync_interval)
    watch.start()

    sent = 0
    start = time.monotonic()
    try:
        while sent < args.count:
            due = start + sent / args.rate
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            try:
                attacker.sendto(gen.next(), (HOST, args.port))
            except (BlockingIOError, OSError):
                pass  # a full socket buffer or a refused port: the packet is lost, as on a network
            sent += 1
            # Replies to the attacker are read and dropped, so that its
            # socket never stops the server's replies from leaving.
            try:
                while True:
                    attacker.recv(70000)
            except (BlockingIOError, OSError):
                pass
            if sent % 10000 == 0:
                print(f"{sent} packets, {time.monotonic() - start:.0f} s", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        pass
    elapsed = time.monotonic() - start
    watch.stop.set()
    watch.join(10)

    final = watch.ask(10**6, wait=5.0)
    times = watch.times
    print(f"packets sent:        {sent} in {elapsed:.1f} s")
    print(f"server alive:        {'yes' if final is not None else 'no'}")
    if times:
        print(f"/sync answered:      {len(times)} of {len(times) + watch.lost}")
        print(f"/sync worst:         {max(times) * 1000:.1f} ms")
        print(f"/sync median:        {statistics.median(times) * 1000:.2f} ms")
    print(f"/sync over 1 s:      {watch.unanswered}")
    return 0 if final is not None else 1


if __name__ == "__main__":
    sys.exit(main())
