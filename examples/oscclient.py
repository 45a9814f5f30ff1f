"""OSC 1.0 over UDP for the examples: messages, time-tagged bundles and a
small client that waits for the server's replies. Standard library only."""

import contextlib
import socket
import struct
import time

NTP_UNIX_OFFSET = 2208988800  # seconds from 1900 to 1970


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
    """Decodes one message into (address, [arguments]): i, h, c, r and m as
    ints (m as its four bytes), f and d as floats, s and S as str, b as bytes,
    t as an NTP time in seconds, T, F, N and I as True, False, None and
    float("inf"), and [ ... ] as a nested list."""
    address, pos = _read_string(data, 0)
    if pos >= len(data) or data[pos:pos + 1] != b",":
        return address, []
    tags, pos = _read_string(data, pos)
    args = []
    stack = [args]
    for tag in tags[1:]:
        out = stack[-1]
        if tag in "ir":
            out.append(struct.unpack_from(">i" if tag == "i" else ">I", data, pos)[0])
            pos += 4
        elif tag == "c":
            out.append(chr(struct.unpack_from(">I", data, pos)[0]))
            pos += 4
        elif tag == "m":
            out.append(bytes(data[pos:pos + 4]))
            pos += 4
        elif tag == "f":
            out.append(struct.unpack_from(">f", data, pos)[0])
            pos += 4
        elif tag == "h":
            out.append(struct.unpack_from(">q", data, pos)[0])
            pos += 8
        elif tag == "d":
            out.append(struct.unpack_from(">d", data, pos)[0])
            pos += 8
        elif tag == "t":
            seconds, fraction = struct.unpack_from(">II", data, pos)
            out.append(seconds + fraction / 4294967296.0)
            pos += 8
        elif tag in "sS":
            text, pos = _read_string(data, pos)
            out.append(text)
        elif tag == "b":
            size = struct.unpack_from(">i", data, pos)[0]
            out.append(data[pos + 4:pos + 4 + size])
            pos += 4 + size + (-size % 4)
        elif tag in "TFNI":
            out.append({"T": True, "F": False, "N": None, "I": float("inf")}[tag])
        elif tag == "[":
            inner = []
            out.append(inner)
            stack.append(inner)
        elif tag == "]" and len(stack) > 1:
            stack.pop()
        else:
            raise ValueError("%s: unknown OSC type tag %r" % (address, tag))
    return address, args


def ntp_now():
    """The wall clock as NTP seconds, the time base of bundle time tags."""
    return time.time() + NTP_UNIX_OFFSET


def osc_bundle(ntp_seconds, *packets):
    """A bundle of encoded messages, performed at that NTP time."""
    seconds = int(ntp_seconds)
    fraction = int((ntp_seconds - seconds) * 4294967296.0) & 0xFFFFFFFF
    data = b"#bundle\0" + struct.pack(">II", seconds, fraction)
    for packet in packets:
        data += struct.pack(">i", len(packet)) + packet
    return data


class Server:
    def __init__(self, host, port, timeout):
        self.address = (host, port)
        self.timeout = timeout
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1" if host.startswith("127.") else "", 0))

    def send(self, address, *args):
        self.sock.sendto(osc_message(address, *args), self.address)

    def send_packet(self, packet):
        self.sock.sendto(packet, self.address)

    def send_ahead(self, ntp_seconds, ahead, *packets):
        """Sends the messages as a bundle for that NTP time, `ahead` seconds
        before it (at once if that has passed), as a sequencer does."""
        wait = (ntp_seconds - ahead) - ntp_now()
        if wait > 0:
            time.sleep(wait)
        self.send_packet(osc_bundle(ntp_seconds, *packets))

    @contextlib.contextmanager
    def registered(self):
        """Registers for node notifications ("/n_go", "/n_end", ...) for the
        length of a with-block, and unregisters on the way out, also when
        the block fails: the server has a fixed number of registration
        slots, and a program that leaves without "/notify 0" keeps its slot
        until the server finds it gone (over UDP: when the system refuses a
        notification to its port)."""
        self.ask("/done", "/notify", 1)
        try:
            yield
        finally:
            self.ask("/done", "/notify", 0)

    def ask(self, reply_address, address, *args):
        """Sends a message and waits for the reply with that address."""
        self.send(address, *args)
        return self.wait(reply_address, about=address)

    def wait(self, reply_address, match=None, about=None):
        """Waits for a message with that address (and, given `match`, whose
        arguments it accepts); a "/fail" on the way raises."""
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
                raise RuntimeError("the server refused %s: %s" % (about or args[:1], args))
            if got == reply_address and (match is None or match(args)):
                return args

    def record_start(self, path):
        """Starts recording the server's output into path (a WAV file)."""
        flag, text = self.ask("/corvantine/record/start.reply", "/corvantine/record/start", path)
        if flag != 1:
            raise RuntimeError("recording did not start: %s" % text)

    def record_stop(self):
        """Stops the recording; returns the path of the file written."""
        flag, text = self.ask("/corvantine/record/stop.reply", "/corvantine/record/stop")
        if flag != 1:
            raise RuntimeError("recording did not stop: %s" % text)
        return text


def example_options(doc, out_name):
    """The command line every example takes: --host, --port and --out."""
    import argparse
    import os
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="server address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=57110, help="server UDP port (default 57110)")
    parser.add_argument("--out", default=os.path.abspath(out_name),
                        help="where the recording goes (default ./%s)" % out_name)
    return parser
