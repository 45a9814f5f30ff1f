#!/usr/bin/env python3
"""A Link Audio peer of its own, for tests: it shares no code with the
server's layer, so both sides cannot be wrong in the same way.

It waits on the discovery group (127.0.0.1) for an ALIVE that carries an
audio endpoint, joins that node's session by repeating its timeline, session
and start/stop entries in ALIVEs of its own (plus its own `aep4`), announces
channel "Tone" under the peer name "Script", answers pings, subscribes to the
node's channel named by --subscribe, checks every audio datagram it gets
(layout, byte count, consecutive sequence counts, beats contiguous at the
stated tempo, samples a running count), streams mono PCM (a running count
from 0) to whoever requests "Tone", and at the end sends a stop request and
byes for "Tone". It prints one line "ok <chunks received> <datagrams sent>"
and exits 0, or prints what failed and exits 1.

With --pin-destination it keeps requesters the way a Link 4 owner does: a
request records the requester's send handle as known at that moment (the
source of the first announcement accepted from it), and a requester whose
announcement has not come yet gets no audio until it asks again. It then
prints a second line, "first request: destination known" or "... unknown".
--subscribe "" subscribes to nothing; --round sets the announcement period;
--join-delay waits that long after the node's ALIVE before joining, which
puts the join between two of the node's announcement rounds; --node joins
only the node of that id (16 hex digits) and leaves every other node of the
network alone, which then is only counted. What it sees goes to standard
error as it happens, so that a run cut short still tells how far it came.
"""

import argparse
import os
import select
import socket
import struct
import sys
import time

GROUP = "224.76.78.75"
PORT = 20808
DISC_MAGIC = b"_asdp_v\x01"
LA_MAGIC = b"chnnlsv\x01"


def entries(payload):
    out = {}
    p = 0
    while p + 8 <= len(payload):
        key, size = struct.unpack(">4sI", payload[p:p + 8])
        if p + 8 + size > len(payload):
            raise ValueError("entry past the end")
        out[key] = payload[p + 8:p + 8 + size]
        p += 8 + size
    if p != len(payload):
        raise ValueError("trailing bytes")
    return out


def entry(key, value):
    return key + struct.pack(">I", len(value)) + value


def la_header(kind, ttl, ident):
    return LA_MAGIC + struct.pack(">BBH", kind, ttl, 0) + ident


def lstr(b):
    return struct.pack(">I", len(b)) + b


def say(what):
    print(what, file=sys.stderr, flush=True)


def fail(why):
    say("failed: " + why)
    print("failed: " + why, flush=True)
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--subscribe", default="Main")
    ap.add_argument("--chunks", type=int, default=60)
    ap.add_argument("--send", type=int, default=60)
    ap.add_argument("--timeout", type=float, default=15.0)
    ap.add_argument("--pin-destination", action="store_true")
    ap.add_argument("--round", type=float, default=0.25)
    ap.add_argument("--join-delay", type=float, default=0.0)
    ap.add_argument("--node", default="")
    args = ap.parse_args()
    want_node = bytes.fromhex(args.node) if args.node else None
    others = set()

    ident = os.urandom(8)
    channel = os.urandom(8)

    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("0.0.0.0", PORT))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    uni = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    uni.bind(("127.0.0.1", 0))
    uni.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    uni.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    audio.bind(("127.0.0.1", 0))
    my_audio = audio.getsockname()

    say("waiting for the ALIVE of " + (args.node if want_node else "any node with an audio endpoint"))
    end = time.monotonic() + args.timeout
    node = None  # (ident, entries, audio endpoint)
    while node is None:
        if time.monotonic() > end:
            fail("no ALIVE with aep4 from %s; ALIVEs of %d other nodes" %
                 (args.node or "any node", len(others)))
        r, _, _ = select.select([group], [], [], 0.1)
        if not r:
            continue
        data, _ = group.recvfrom(2048)
        if data[:8] != DISC_MAGIC or data[8] != 1:
            continue
        if want_node is not None and data[12:20] != want_node:
            if data[12:20] not in others:
                others.add(data[12:20])
                say("an ALIVE of another node, %s, left alone" % data[12:20].hex())
            continue
        e = entries(data[20:])
        if b"aep4" in e and len(e[b"aep4"]) == 6:
            addr = socket.inet_ntoa(e[b"aep4"][:4])
            port = struct.unpack(">H", e[b"aep4"][4:])[0]
            node = (data[12:20], e, (addr, port))
    peer_ident, peer_entries, peer_audio = node
    say("joining node %s, its audio at %s:%d" % (peer_ident.hex(), peer_audio[0], peer_audio[1]))
    time.sleep(args.join_delay)
    session = peer_entries[b"sess"]

    def alive():
        mep = socket.inet_aton("127.0.0.1") + struct.pack(">H", uni.getsockname()[1])
        aep = socket.inet_aton(my_audio[0]) + struct.pack(">H", my_audio[1])
        return (DISC_MAGIC + struct.pack(">BBH", 1, 5, 0) + ident + entry(b"tmln", peer_entries[b"tmln"]) +
                entry(b"sess", session) + entry(b"stst", peer_entries[b"stst"]) + entry(b"mep4", mep) +
                entry(b"aep4", aep))

    def announcement():
        chans = struct.pack(">I", 1) + lstr(b"Tone") + channel
        ping = struct.pack(">q", int(time.time() * 1e6))
        return (la_header(1, 5, ident) + entry(b"sess", session) + entry(b"__pi", lstr(b"Script")) +
                entry(b"auca", chans) + entry(b"__ht", ping))

    subscribed_id = None
    requested_at = 0.0
    received = 0
    last_count = None
    next_beat = None
    expected_sample = None
    requesters = {}
    sent = 0
    send_count = 0
    send_beat = 0.0
    next_round = 0.0
    next_send = 0.0
    send_handle = None
    first_request_known = None

    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_round:
            uni.sendto(alive(), (GROUP, PORT))
            audio.sendto(announcement(), peer_audio)
            next_round = now + args.round
        if subscribed_id and now - requested_at > 1.0:
            audio.sendto(la_header(4, 5, ident) + entry(b"chid", subscribed_id), peer_audio)
            requested_at = now
        if any(d is not None for d in requesters.values()) and now >= next_send and sent < args.send:
            frames = 251
            samples = [(send_count * 251 + i) & 0x7FFF for i in range(frames)]
            send_count += 1
            body = (channel + session + struct.pack(">I", 1) +
                    struct.pack(">QHqq", send_count, frames, round(send_beat * 1e6), 500000) +
                    struct.pack(">BIBH", 1, 48000, 1, frames * 2) + struct.pack(">%dh" % frames, *samples))
            send_beat += frames / 48000 * 2
            for dest in requesters.values():
                if dest is not None:
                    audio.sendto(la_header(6, 0, ident) + body, dest)
            sent += 1
            next_send = now + 251 / 48000
        if received >= args.chunks and sent >= args.send:
            break

        r, _, _ = select.select([audio, uni, group], [], [], 0.002)
        for s in r:
            data, src = s.recvfrom(2048)
            if s is not audio:
                continue
            if data[:8] != LA_MAGIC or len(data) < 20:
                fail("not a Link Audio datagram")
            kind, ttl, grp = struct.unpack(">BBH", data[8:12])
            sender = data[12:20]
            if want_node is not None and sender != peer_ident:
                if sender not in others:
                    others.add(sender)
                    say("Link Audio from another node, %s, left alone" % sender.hex())
                continue
            if grp != 0 or sender != peer_ident or src != peer_audio:
                fail("datagram from an unexpected sender")
            if kind == 1:
                if send_handle is None:
                    send_handle = src
                e = entries(data[20:])
                if e[b"sess"] != session:
                    fail("announcement of another session")
                if b"__ht" in e:
                    audio.sendto(la_header(3, 5, ident) + entry(b"__ht", e[b"__ht"]), src)
                lst = e[b"auca"]
                (n,) = struct.unpack(">I", lst[:4])
                p = 4
                for _ in range(n):
                    (ln,) = struct.unpack(">I", lst[p:p + 4])
                    name = lst[p + 4:p + 4 + ln]
                    cid = lst[p + 4 + ln:p + 12 + ln]
                    p += 12 + ln
                    if args.subscribe and name.decode() == args.subscribe and subscribed_id is None:
                        subscribed_id = cid
                        requested_at = 0.0
                        say("subscribing to %s (%s)" % (args.subscribe, cid.hex()))
                if p != len(lst):
                    fail("channel list size")
            elif kind == 4 or kind == 5:
                e = entries(data[20:])
                if e.get(b"chid") == channel:
                    if kind == 4 and args.pin_destination:
                        if first_request_known is None:
                            first_request_known = send_handle is not None
                        if requesters.get(sender) is None:
                            requesters[sender] = send_handle
                    elif kind == 4:
                        if sender not in requesters:
                            say("Tone requested from %s:%d" % src)
                        requesters[sender] = src
                    else:
                        requesters.pop(sender, None)
            elif kind == 6:
                body = data[20:]
                cid, sess, nchunks = body[:8], body[8:16], struct.unpack(">I", body[16:20])[0]
                if cid != subscribed_id or sess != session or nchunks < 1:
                    fail("audio header")
                p = 20
                chunks = []
                for _ in range(nchunks):
                    chunks.append(struct.unpack(">QHqq", body[p:p + 26]))
                    p += 26
                codec, rate, chans, nbytes = struct.unpack(">BIBH", body[p:p + 8])
                p += 8
                frames = sum(c[1] for c in chunks)
                if codec != 1 or chans not in (1, 2) or nbytes != frames * chans * 2 or len(body) - p != nbytes:
                    fail("audio layout")
                if len(data) > 1200:
                    fail("audio datagram too large")
                pcm = struct.unpack(">%dh" % (nbytes // 2), body[p:])
                for i, v in enumerate(pcm[::chans]):
                    if expected_sample is not None and v != expected_sample:
                        fail("sample %d is %d, expected %d" % (i, v, expected_sample))
                    expected_sample = (v + 1 + 32768) % 65536 - 32768
                for count, nframes, beat, tempo in chunks:
                    if last_count is not None and count != last_count + 1:
                        fail("count %d after %d" % (count, last_count))
                    if next_beat is not None and abs(beat - next_beat) > 2 * 1e6 * (60e6 / tempo) / 60 / rate + 2:
                        fail("beat %d, continuation %d" % (beat, next_beat))
                    last_count = count
                    next_beat = beat + nframes / rate * (60e6 / tempo) / 60 * 1e6
                    received += 1

    if received < args.chunks or sent < args.send:
        fail("received %d chunks, sent %d datagrams in %.0f s" % (received, sent, args.timeout))
    if subscribed_id:
        audio.sendto(la_header(5, 0, ident) + entry(b"chid", subscribed_id), peer_audio)
    audio.sendto(la_header(2, 5, ident) + entry(b"aucb", struct.pack(">I", 1) + channel), peer_audio)
    print("ok %d %d" % (received, sent))
    if args.pin_destination:
        print("first request: destination " + ("known" if first_request_known else "unknown"))
    sys.stdout.flush()
    # Stay in the session a little, so the node sees the byes before the
    # peer would leave anyway.
    time.sleep(0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
