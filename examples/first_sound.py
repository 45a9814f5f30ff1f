#!/usr/bin/env python3
"""A first sound from Corvantine, with nothing but the Python standard library.

Start the server headless (it renders on a timer, no audio device needed):

    make run                      # or: build/corvantine -u 57110 --headless

then, in another terminal:

    python3 examples/first_sound.py

The script sends a sine synth definition, starts a 440 Hz tone, records two
seconds of the server's output to a WAV file and prints where that file is.
"""

import argparse
import os
import socket
import struct
import sys
import time

# --- OSC 1.0 messages -------------------------------------------------------


def _pad(data):
    return data + b"\0" * (4 - len(data) % 4)


def _osc_string(text):
    return _pad(text.encode("utf-8"))


def osc_message(address, *args):
    """Encodes one message; int, float, str and bytes become i, f, s and b."""
    tags = ","
    payload = b""
    for arg in args:
        if isinstance(arg, bool) or isinstance(arg, int):
            tags += "i"
            payload += struct.pack(">i", int(arg))
        elif isinstance(arg, float):
            tags += "f"
            payload += struct.pack(">f", arg)
        elif isinstance(arg, str):
            tags += "s"
            payload += _osc_string(arg)
        elif isinstance(arg, (bytes, bytearray)):
            tags += "b"
            blob = bytes(arg)
            payload += struct.pack(">i", len(blob)) + blob + b"\0" * (-len(blob) % 4)
        else:
            raise TypeError("cannot send %r" % (arg,))
    return _osc_string(address) + _osc_string(tags) + payload


def _read_string(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8", "replace"), (end + 4) & ~3


def osc_parse(data):
    """Decodes one message into (address, [arguments])."""
    address, pos = _read_string(data, 0)
    if pos >= len(data) or data[pos:pos + 1] != b",":
        return address, []
    tags, pos = _read_string(data, pos)
    args = []
    for tag in tags[1:]:
        if tag == "i":
            args.append(struct.unpack_from(">i", data, pos)[0])
            pos += 4
        elif tag == "f":
            args.append(struct.unpack_from(">f", data, pos)[0])
            pos += 4
        elif tag == "d":
            args.append(struct.unpack_from(">d", data, pos)[0])
            pos += 8
        elif tag == "s":
            text, pos = _read_string(data, pos)
            args.append(text)
        elif tag == "b":
            size = struct.unpack_from(">i", data, pos)[0]
            args.append(data[pos + 4:pos + 4 + size])
            pos += 4 + size + (-size % 4)
        else:
            break
    return address, args


# --- A synth definition ("QXgf", version 2) --------------------------------

SCALAR, CONTROL, AUDIO = 0, 1, 2
MUL = 2  # the multiplication operator of BinaryOpUGen


def _pstring(text):
    raw = text.encode("utf-8")
    return struct.pack(">B", len(raw)) + raw


def sine_definition(name):
    """Control(freq, amp) -> SinOsc(freq) * amp -> Out(bus 0, left and right)."""
    constants = [0.0]  # constant 0: bus 0 and the oscillator's phase
    controls = [("freq", 440.0), ("amp", 0.2)]
    # (kind, rate, inputs as (unit, index) with unit -1 for a constant,
    #  output rates, special index)
    units = [
        ("Control", CONTROL, [], [CONTROL, CONTROL], 0),
        ("SinOsc", AUDIO, [(0, 0), (-1, 0)], [AUDIO], 0),
        ("BinaryOpUGen", AUDIO, [(1, 0), (0, 1)], [AUDIO], MUL),
        ("Out", AUDIO, [(-1, 0), (2, 0), (2, 0)], [], 0),
    ]
    body = _pstring(name)
    body += struct.pack(">i", len(constants)) + b"".join(struct.pack(">f", c) for c in constants)
    body += struct.pack(">i", len(controls))
    body += b"".join(struct.pack(">f", value) for _, value in controls)
    body += struct.pack(">i", len(controls))
    for index, (param, _) in enumerate(controls):
        body += _pstring(param) + struct.pack(">i", index)
    body += struct.pack(">i", len(units))
    for kind, rate, inputs, outputs, special in units:
        body += _pstring(kind) + struct.pack(">biih", rate, len(inputs), len(outputs), special)
        for unit, index in inputs:
            body += struct.pack(">ii", unit, index)
        for out_rate in outputs:
            body += struct.pack(">b", out_rate)
    body += struct.pack(">H", 0)  # no variants
    return b"QXgf" + struct.pack(">ih", 2, 1) + body


# --- Talking to the server --------------------------------------------------


class Server:
    def __init__(self, host, port, timeout):
        self.address = (host, port)
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1" if host.startswith("127.") else "", 0))

    def send(self, address, *args):
        self.sock.sendto(osc_message(address, *args), self.address)

    def ask(self, reply_address, address, *args):
        """Sends a message and waits for the reply with that address."""
        self.send(address, *args)
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s from the server at %s:%d (is it running?)"
                                   % (reply_address, self.address[0], self.address[1]))
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            got, args = osc_parse(data)
            if got == "/fail":
                raise RuntimeError("the server refused %s: %s" % (address, args))
            if got == reply_address:
                return args


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="server address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=57110, help="server UDP port (default 57110)")
    parser.add_argument("--out", default=os.path.abspath("first-sound.wav"),
                        help="where the recording goes (default ./first-sound.wav)")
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
