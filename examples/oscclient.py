"""OSC 1.0 for the examples: messages, time-tagged bundles and a small client
that waits for the server's replies, over UDP, TCP or a Unix stream socket
(the stream transports frame each packet with its length as a 4-byte
big-endian integer). Standard library only."""

import contextlib
import signal
import socket
import struct
import sys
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


class Refused(RuntimeError):
    """A "/fail" from the server: `command` is the command it refused (the
    first argument of the "/fail"; "" for a refusal of this client as a
    whole), `reason` what the server said (its last text), `about` the
    other arguments (a path before the reason, a buffer number after it)."""

    def __init__(self, args, waiting_for):
        self.command = args[0] if args and isinstance(args[0], str) else ""
        rest = list(args[1:])
        texts = [k for k, a in enumerate(rest) if isinstance(a, str)]
        self.reason = rest.pop(texts[-1]) if texts else ""
        self.about = rest
        self.waiting_for = waiting_for
        what = " ".join([self.command or "this client"] + [str(a) for a in self.about])
        super().__init__("the server refused %s: %s" % (what, self.reason))


class Server:
    """A connection to a running server over UDP (host, port), TCP (host,
    tcp) or a Unix stream socket (uds: its path)."""

    def __init__(self, host, port, timeout, tcp=None, uds=None):
        self.timeout = timeout
        self._pending = b""
        self._sync_id = 0
        if uds is not None:
            self.transport = "the Unix socket %s" % uds
            self.stream = True
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._connect(uds, "--uds %s" % uds)
        elif tcp is not None:
            self.transport = "TCP %s:%d" % (host, tcp)
            self.stream = True
            self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
            self._connect((host, tcp), "--tcp %d" % tcp)
        else:
            self.transport = "UDP %s:%d" % (host, port)
            self.stream = False
            self.address = (host, port)
            self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
            # Unconnected: the server's replies may come from another port
            # than the one written to.
            if host.startswith("127.") or host == "::1":
                self.sock.bind((host if host == "::1" else "127.0.0.1", 0))

    def _connect(self, where, option):
        self.sock.settimeout(self.timeout)
        try:
            self.sock.connect(where)
        except FileNotFoundError:
            raise ConnectionError("no socket at %s: is a server running with %s?" % (where, option)) from None
        except PermissionError:
            raise ConnectionError("%s is not this user's: a server's --uds socket takes its own user only"
                                  % (where,)) from None
        except ConnectionRefusedError:
            raise ConnectionError("nothing takes connections at %s: is a server running with %s, on this host?"
                                  % (self.transport, option)) from None
        except socket.timeout:
            raise ConnectionError("no answer to a connection at %s within %g s: is the host reachable?"
                                  % (self.transport, self.timeout)) from None

    def close(self):
        self.sock.close()

    def send(self, address, *args):
        self.send_packet(osc_message(address, *args))

    def send_packet(self, packet):
        if self.stream:
            self.sock.sendall(struct.pack(">I", len(packet)) + packet)
        else:
            self.sock.sendto(packet, self.address)

    def _receive(self, left):
        """The next packet within `left` seconds, or None."""
        self.sock.settimeout(left)
        if not self.stream:
            try:
                return self.sock.recvfrom(65536)[0]
            except socket.timeout:
                return None
        while True:
            if len(self._pending) >= 4:
                size = struct.unpack_from(">I", self._pending)[0]
                if len(self._pending) >= 4 + size:
                    packet = self._pending[4:4 + size]
                    self._pending = self._pending[4 + size:]
                    return packet
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise ConnectionError("the server closed the connection (%s): it stopped, holds --max-connections "
                                      "already, or does not take this host (--allow)" % self.transport)
            self._pending += chunk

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
        notification to its port; over a stream: when it closes)."""
        self.ask("/done", "/notify", 1)
        try:
            yield
        finally:
            self.quietly(("/notify", 0))

    @contextlib.contextmanager
    def made(self):
        """What the with-block makes on the server (`nodes`, `buffers`, a
        `recording`), taken away again when it ends, also when a step was
        refused or timed out, so that a second run does not meet the first
        one's nodes. Add a node once the server took it (after a `sync`),
        and take out one that freed itself."""
        things = Made()
        try:
            yield things
        finally:
            # What was sent ahead and frees itself plays out first.
            wait = things.settles_at - ntp_now()
            if wait > 0:
                time.sleep(min(wait, 10.0))
            undo = []
            if things.recording:
                undo.append(("/corvantine/record/stop",))
            if things.nodes:
                undo.append(("/n_free",) + tuple(reversed(things.nodes)))
            undo += [("/b_free", b) for b in reversed(things.buffers)]
            self.quietly(*undo)

    def quietly(self, *messages):
        """Sends the messages and waits for them to be done, giving up
        quietly: on the way out after a failure, a second one must not hide
        the first."""
        if not messages:
            return
        try:
            for m in messages:
                self.send(*m)
            self.sync()
        except (OSError, RuntimeError):
            pass

    def sync(self):
        """Waits until the server has done everything sent before; a
        "/fail" of any of it raises `Refused`."""
        self._sync_id += 1
        self.send("/sync", self._sync_id)
        return self.wait("/synced", match=lambda args: args[:1] == [self._sync_id], about="/sync")

    def ask(self, reply_address, address, *args):
        """Sends a message and waits for the reply with that address."""
        self.send(address, *args)
        return self.wait(reply_address, about=address)

    def wait(self, reply_address, match=None, about=None):
        """Waits for a message with that address (and, given `match`, whose
        arguments it accepts); a "/fail" on the way raises `Refused`, naming
        the command the server refused, which may be one sent before."""
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            data = self._receive(left) if left > 0 else None
            if data is None:
                raise TimeoutError(self._silence(reply_address, about))
            got, args = osc_parse(data)
            if got == "/fail":
                raise Refused(args, reply_address)
            if got == reply_address and (match is None or match(args)):
                return args

    def _silence(self, reply_address, about):
        """What may be wrong when nothing came, for the transport tried."""
        what = "no %s from the server at %s within %g s%s" % (
            reply_address, self.transport, self.timeout, " (for %s)" % about if about else "")
        if self.stream:
            return what + ": it took the connection but did not answer; is it stalled, or another program?"
        return what + (". Is a server running there? One started with --tcp, --uds or --uds-dgram, or with "
                       "another -u, takes no UDP here (give this script the same --tcp, --uds or --port); one "
                       "bound with -B to another address, or that does not take this host (--allow), answers "
                       "nothing either")

    def record_start(self, path):
        """Starts recording the server's output into path (a WAV file), as
        given: the server resolves a relative name."""
        flag, text = self.ask("/corvantine/record/start.reply", "/corvantine/record/start", path)
        if flag != 1:
            raise RuntimeError("recording did not start: %s" % text)

    def record_stop(self):
        """Stops the recording; returns the path of the file written."""
        flag, text = self.ask("/corvantine/record/stop.reply", "/corvantine/record/stop")
        if flag != 1:
            raise RuntimeError("recording did not stop: %s" % text)
        return text


class Made:
    """What a script made on the server, for `Server.made`. `settles_at` is
    the NTP time by which what it sent ahead (notes that free themselves)
    has played out: the clean-up waits for it."""

    def __init__(self):
        self.nodes = []
        self.buffers = []
        self.recording = False
        self.settles_at = 0.0


_stopped_by = []  # the signal that stopped the example, once one did


def _stop(signum, frame):
    # Only the first: a second Ctrl-C must not cut the clean-up short.
    if not _stopped_by:
        _stopped_by.append(signum)
        raise KeyboardInterrupt


@contextlib.contextmanager
def stops_held():
    """Holds Ctrl-C and SIGTERM back for the with-block, a step that makes
    something on the server and notes it in `Made`: a stop that fell between
    the two would leave the thing made and not noted, and the clean-up would
    miss it. The stop comes once the block is over."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def run_example(main):
    """Runs an example's main: SIGTERM stops it as Ctrl-C does, through the
    clean-up of `Server.made` and `Server.registered`, and neither prints a
    traceback. The exit status is then 128 and the signal's number."""
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(128 + (_stopped_by[0] if _stopped_by else signal.SIGINT))


def connection_options(parser):
    """--host, --port, --tcp and --uds: where the server is and how to reach it."""
    parser.add_argument("--host", default="127.0.0.1", help="server address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=57110, help="server UDP port, its -u (default 57110)")
    over = parser.add_mutually_exclusive_group()
    over.add_argument("--tcp", type=int, metavar="PORT",
                      help="reach a server started with --tcp PORT (length-prefixed frames) instead of UDP")
    over.add_argument("--uds", metavar="PATH", help="reach a server started with --uds PATH (a Unix stream socket)")
    return parser


def connect(opts, timeout):
    """A Server for the options of `connection_options`."""
    return Server(opts.host, opts.port, timeout, tcp=opts.tcp, uds=opts.uds)


def example_options(doc, out_name):
    """The command line every example takes: --host, --port, --tcp, --uds and --out."""
    import argparse
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    connection_options(parser)
    parser.add_argument("--out", default=out_name,
                        help="the file the server records to, passed as given: a relative name lands in the "
                             "server's first --file-root, else its working folder (default %s)" % out_name)
    return parser
