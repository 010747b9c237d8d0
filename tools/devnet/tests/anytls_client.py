"""An AnyTLS client for the tests, written from the protocol document of the
AnyTLS reference project: authentication, session frames, the padding scheme
applied to the first packets, streams with a SOCKS address first."""

import asyncio
import hashlib
import ipaddress
import random
import struct

from tls_client import ClientTls, client_context

WASTE, SYN, PSH, FIN, SETTINGS, ALERT, UPDATE_PADDING_SCHEME, SYNACK, \
    HEART_REQUEST, HEART_RESPONSE, SERVER_SETTINGS = range(11)
HEADER = struct.Struct(">BIH")

DEFAULT_SCHEME = ("stop=8\n0=30-30\n1=100-400\n"
                  "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
                  "3=9-9,500-1000\n4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000").encode()


def frame(cmd, sid, data=b""):
    return HEADER.pack(cmd, sid, len(data)) + data


def socks_address(host, port):
    try:
        ip = ipaddress.ip_address(host)
        head = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        head = b"\x03" + bytes([len(host)]) + host.encode()
    return head + struct.pack(">H", port)


# --- UDP over TCP, version 2 (its public protocol description) ----------------

UOT_NAME = "sp.v2.udp-over-tcp.arpa"


def uot_request(connect, host, port):
    """isConnect, then the destination in the SOCKS form."""
    return bytes([1 if connect else 0]) + socks_address(host, port)


def uot_address(host, port):
    """A packet's address in version 1's form: 0 IPv4, 1 IPv6, 2 domain."""
    try:
        ip = ipaddress.ip_address(host)
        head = (b"\x00" if ip.version == 4 else b"\x01") + ip.packed
    except ValueError:
        head = b"\x02" + bytes([len(host)]) + host.encode()
    return head + struct.pack(">H", port)


def uot_packet(payload, host=None, port=None):
    """A connect-form packet, or with host and port a non-connect one."""
    head = b"" if host is None else uot_address(host, port)
    return head + struct.pack(">H", len(payload)) + payload


class UotAnswers:
    """Cuts the answers of a UDP-over-TCP stream out of its bytes:
    payloads (connect form) or ((host, port), payload) (non-connect)."""

    def __init__(self, stream, connect):
        self.stream = stream
        self.connect = connect
        self.buf = bytearray()

    def _take(self):
        off = 0
        source = None
        if not self.connect:
            if not self.buf:
                return None
            atyp = self.buf[0]
            size = {0: 4, 1: 16}.get(atyp)
            if size is None:
                raise AssertionError(f"answer address type {atyp}")
            if len(self.buf) < 1 + size + 2:
                return None
            host = str(ipaddress.ip_address(bytes(self.buf[1:1 + size])))
            source = (host, int.from_bytes(self.buf[1 + size:3 + size], "big"))
            off = 3 + size
        if len(self.buf) < off + 2:
            return None
        n = int.from_bytes(self.buf[off:off + 2], "big")
        if len(self.buf) < off + 2 + n:
            return None
        payload = bytes(self.buf[off + 2:off + 2 + n])
        del self.buf[:off + 2 + n]
        return payload if self.connect else (source, payload)

    async def next(self, timeout=20):
        """The next answer; None when the stream ended (at an answer boundary)."""
        while True:
            item = self._take()
            if item is not None:
                return item
            data = await asyncio.wait_for(self.stream.recv(), timeout)
            if data is None:
                if self.buf:
                    raise AssertionError("stream ended inside an answer")
                return None
            self.buf += data


def parse_scheme(text):
    stop = 0
    packets = {}
    for line in text.decode().split("\n"):
        if not line:
            continue
        key, _, value = line.partition("=")
        if key == "stop":
            stop = int(value)
        else:
            items = []
            for item in value.split(","):
                if item == "c":
                    items.append("c")
                else:
                    lo, _, hi = item.partition("-")
                    items.append((int(lo), int(hi)))
            packets[int(key)] = items
    return stop, packets


class Stream:
    def __init__(self, session, sid):
        self.session = session
        self.sid = sid
        self.inbox = asyncio.Queue()
        self.synack = asyncio.get_running_loop().create_future()
        self.fin = False

    async def send(self, data, chunk=16384):
        for i in range(0, len(data), chunk):
            await self.session.write_packet(frame(PSH, self.sid, data[i:i + chunk]))

    async def close(self):
        await self.session.write_packet(frame(FIN, self.sid))

    async def recv(self):
        """Next data, or None once the server sent fin."""
        item = await self.inbox.get()
        if item is None:
            self.inbox.put_nowait(None)
        return item

    async def recv_all(self):
        out = bytearray()
        while True:
            data = await self.recv()
            if data is None:
                return bytes(out)
            out += data

    async def recv_exactly(self, n):
        out = bytearray()
        while len(out) < n:
            data = await self.recv()
            if data is None:
                raise AssertionError(f"stream {self.sid} ended after {len(out)} of {n} bytes")
            out += data
        return bytes(out)


class Session:
    """One AnyTLS session. `events` keeps every session-level frame received
    as (command, data)."""

    def __init__(self, tls, scheme, version, pad):
        self.tls = tls
        self.scheme = scheme
        self.stop, self.packets = parse_scheme(scheme)
        self.version = version
        self.pad = pad
        self.packet = 0
        self.next_sid = 1
        self.streams = {}
        self.events = []
        self.event_signal = asyncio.Condition()
        self.closed = asyncio.get_running_loop().create_future()
        self.settings_sent = False
        self.answer_heartbeats = True
        self.task = None
        self.lock = asyncio.Lock()

    @classmethod
    async def connect(cls, port, ca_file, password, scheme=DEFAULT_SCHEME, version=2,
                      padding0=None, pad=True, settings=None, send_settings="with-stream"):
        tls = await ClientTls.connect(port, client_context(ca_file))
        self = cls(tls, scheme, version, pad)
        if padding0 is None:
            lo, hi = self.packets.get(0, [(0, 0)])[0]
            padding0 = random.randint(lo, hi)
        await self.write_raw_packet(hashlib.sha256(password).digest()
                                    + struct.pack(">H", padding0) + bytes(padding0))
        self.task = asyncio.ensure_future(self.read_loop())
        if settings is None:
            settings = {"v": str(version), "client": "devnet-test/1",
                        "padding-md5": hashlib.md5(scheme).hexdigest()}
        self.settings_frame = frame(SETTINGS, 0, "\n".join(f"{k}={v}" for k, v in settings.items()).encode())
        if send_settings == "now":
            await self.write_packet(self.settings_frame)
            self.settings_sent = True
        return self

    # --- writing: packet n of a session follows the padding scheme ------------

    async def write_raw_packet(self, data):
        async with self.lock:
            self.packet += 1
            await self.tls.write(data)

    async def write_packet(self, data):
        async with self.lock:
            n = self.packet
            self.packet += 1
            if not self.pad or n >= self.stop or n not in self.packets:
                await self.tls.write(data)
                return
            rest = memoryview(data)
            for item in self.packets[n]:
                if item == "c":
                    if not rest:
                        return
                    continue
                size = random.randint(*item)
                if len(rest) >= size:
                    await self.tls.write(rest[:size].tobytes())
                    rest = rest[size:]
                else:
                    # What is left, then a waste frame up to the size (a
                    # waste frame has a 7-byte header).
                    fill = max(size - len(rest) - HEADER.size, 0)
                    await self.tls.write(rest.tobytes() + frame(WASTE, 0, bytes(fill)))
                    rest = rest[:0]
            if rest:
                await self.tls.write(rest.tobytes())

    # --- reading ------------------------------------------------------------

    async def read_loop(self):
        buf = bytearray()
        try:
            while True:
                data = await self.tls.read_record()
                if not data:
                    break
                buf += data
                while len(buf) >= HEADER.size:
                    cmd, sid, n = HEADER.unpack_from(buf)
                    if len(buf) < HEADER.size + n:
                        break
                    payload = bytes(buf[HEADER.size:HEADER.size + n])
                    del buf[:HEADER.size + n]
                    await self.on_frame(cmd, sid, payload)
        except (ConnectionError, OSError) as err:
            self.events.append(("error", repr(err)))
        finally:
            for stream in self.streams.values():
                stream.inbox.put_nowait(None)
                if not stream.synack.done():
                    stream.synack.set_result("session closed")
            if not self.closed.done():
                self.closed.set_result(bytes(buf))
            async with self.event_signal:
                self.event_signal.notify_all()

    async def on_frame(self, cmd, sid, data):
        stream = self.streams.get(sid)
        if cmd == PSH:
            if stream is None:
                raise AssertionError(f"data for unknown stream {sid}")
            stream.inbox.put_nowait(data)
        elif cmd == FIN:
            if stream is not None:
                stream.fin = True
                stream.inbox.put_nowait(None)
        elif cmd == SYNACK:
            if stream is not None and not stream.synack.done():
                stream.synack.set_result(data.decode() if data else None)
                if data:
                    stream.inbox.put_nowait(None)
        elif cmd == WASTE:
            pass
        else:
            if cmd == HEART_REQUEST and self.answer_heartbeats:
                await self.write_packet(frame(HEART_RESPONSE, sid))
            async with self.event_signal:
                self.events.append((cmd, data))
                self.event_signal.notify_all()

    async def wait_event(self, cmd, timeout=20):
        """Waits for a session-level frame of that command; returns its data."""
        async def wait():
            async with self.event_signal:
                while True:
                    for c, data in self.events:
                        if c == cmd:
                            return data
                    if self.closed.done():
                        raise AssertionError(f"session closed without command {cmd}: {self.events}")
                    await self.event_signal.wait()
        return await asyncio.wait_for(wait(), timeout)

    async def wait_count(self, cmd, n, timeout=20):
        """Waits until n frames of that command arrived."""
        async def wait():
            async with self.event_signal:
                await self.event_signal.wait_for(lambda: self.count(cmd) >= n or self.closed.done())
            if self.count(cmd) < n:
                raise AssertionError(f"session closed after {self.count(cmd)} frames of command {cmd}")
        await asyncio.wait_for(wait(), timeout)

    def count(self, cmd):
        return sum(1 for c, _ in self.events if c == cmd)

    async def wait_closed(self, timeout=20):
        return await asyncio.wait_for(asyncio.shield(self.closed), timeout)

    # --- streams ------------------------------------------------------------

    async def send_settings(self):
        self.settings_sent = True
        await self.write_packet(self.settings_frame)

    async def open(self, host, port, first=b"", sid=None):
        return await self.open_raw(socks_address(host, port) + first, sid)

    async def open_raw(self, head, sid=None):
        """A stream whose first data is `head` (the address, then payload)."""
        if sid is None:
            sid = self.next_sid
        self.next_sid = max(self.next_sid, sid + 1)
        stream = Stream(self, sid)
        self.streams[sid] = stream
        out = b""
        if not self.settings_sent:
            out += self.settings_frame
            self.settings_sent = True
        out += frame(SYN, sid) + frame(PSH, sid, head)
        await self.write_packet(out)
        return stream

    async def close(self):
        await self.tls.close()
        if self.task:
            await asyncio.gather(self.task, return_exceptions=True)
