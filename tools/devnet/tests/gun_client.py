"""A VLESS-over-gRPC client for the tests: TLS with ALPN h2, HTTP/2 through
h2 in the client role, gRPC message framing, VLESS request and response."""

import asyncio
import ipaddress
import ssl
import struct

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def varint(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def hunk(data, flag=0):
    message = b"\x0a" + varint(len(data)) + data
    return struct.pack(">BI", flag, len(message)) + message


def vless_request(user, host, port, command=1, addons=b"", version=0):
    try:
        ip = ipaddress.ip_address(host)
        addr = (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        addr = b"\x02" + bytes([len(host)]) + host.encode()
    return (bytes([version]) + user + bytes([len(addons)]) + addons + bytes([command])
            + struct.pack(">H", port) + addr)


def tls_context(ca_file, alpn=("h2",)):
    ctx = ssl.create_default_context(cafile=ca_file)
    ctx.set_alpn_protocols(list(alpn))
    return ctx


class H2Client:
    """One HTTP/2 connection; calls are opened with call()."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8"))
        self.calls = {}
        self.waiters = []
        self.closed = False
        self.task = None

    @classmethod
    async def connect(cls, port, ca_file, alpn=("h2",)):
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", port, ssl=tls_context(ca_file, alpn), server_hostname="localhost")
        self = cls(reader, writer)
        self.conn.initiate_connection()
        self.flush()
        self.task = asyncio.ensure_future(self.read_loop())
        return self

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    def wake(self):
        waiters, self.waiters = self.waiters, []
        for f in waiters:
            if not f.done():
                f.set_result(None)

    async def read_loop(self):
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                for ev in self.conn.receive_data(data):
                    call = self.calls.get(getattr(ev, "stream_id", None))
                    if isinstance(ev, h2.events.ResponseReceived) and call:
                        call.headers = dict(ev.headers)
                    elif isinstance(ev, h2.events.TrailersReceived) and call:
                        call.trailers = dict(ev.headers)
                    elif isinstance(ev, h2.events.DataReceived):
                        if call:
                            call.on_data(ev.data, ev.flow_controlled_length)
                        else:
                            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded) and call:
                        call.inbox.put_nowait(None)
                    elif isinstance(ev, h2.events.StreamReset) and call:
                        call.reset = ev.error_code
                        call.inbox.put_nowait(None)
                    elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
                        self.wake()
                self.flush()
        except (ConnectionError, OSError, ssl.SSLError):
            pass
        finally:
            self.closed = True
            self.wake()
            for call in self.calls.values():
                call.inbox.put_nowait(None)

    def call(self, path, content_type="application/grpc", method="POST"):
        sid = self.conn.get_next_available_stream_id()
        call = Call(self, sid)
        self.calls[sid] = call
        self.conn.send_headers(sid, [
            (":method", method), (":scheme", "https"), (":authority", "localhost"),
            (":path", path), ("content-type", content_type), ("te", "trailers")])
        self.flush()
        return call

    async def send(self, sid, data, end=False):
        view = memoryview(data)
        while view:
            if self.closed:
                raise ConnectionError("connection closed")
            n = min(len(view), self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if n <= 0:
                f = asyncio.get_running_loop().create_future()
                self.waiters.append(f)
                await f
                continue
            self.conn.send_data(sid, view[:n].tobytes())
            self.flush()
            view = view[n:]
        if end:
            self.conn.end_stream(sid)
            self.flush()
        await self.writer.drain()

    async def close(self):
        if self.task:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, OSError, ssl.SSLError):
            pass


class Call:
    """One gRPC call; recv() returns the bytes of each gRPC message's field 1.
    Received DATA is acknowledged only when recv() takes it, so the server has
    to respect our (default, 64 KiB) windows."""

    def __init__(self, client, sid):
        self.client = client
        self.sid = sid
        self.inbox = asyncio.Queue()
        self.buf = bytearray()
        self.headers = None
        self.trailers = None
        self.reset = None

    def on_data(self, data, flow):
        self.inbox.put_nowait((data, flow))

    async def send_bytes(self, data, chunk=16384, end=False):
        frames = b"".join(hunk(data[i:i + chunk]) for i in range(0, len(data), chunk))
        await self.client.send(self.sid, frames, end=end)

    async def send_raw(self, raw, end=False):
        await self.client.send(self.sid, raw, end=end)

    async def end(self):
        self.client.conn.end_stream(self.sid)
        self.client.flush()

    async def recv(self):
        """The next message's bytes, or None at the end of the call."""
        while True:
            if len(self.buf) >= 5:
                flag, n = struct.unpack_from(">BI", self.buf)
                if flag != 0:
                    raise AssertionError("compressed message from the server")
                if len(self.buf) >= 5 + n:
                    message = bytes(self.buf[5:5 + n])
                    del self.buf[:5 + n]
                    if message[:1] != b"\x0a":
                        raise AssertionError(f"message is not a field-1 hunk: {message[:8].hex()}")
                    length, off = 0, 1
                    shift = 0
                    while True:
                        b = message[off]
                        off += 1
                        length |= (b & 0x7F) << shift
                        shift += 7
                        if not b & 0x80:
                            break
                    if off + length != len(message):
                        raise AssertionError("hunk length does not match the message")
                    return message[off:]
            item = await self.inbox.get()
            if item is None:
                if self.buf:
                    raise AssertionError("call ended inside a message")
                self.inbox.put_nowait(None)
                return None
            data, flow = item
            self.buf += data
            if not self.client.closed:
                self.client.conn.acknowledge_received_data(flow, self.sid)
                self.client.flush()

    async def recv_all(self):
        out = bytearray()
        while True:
            data = await self.recv()
            if data is None:
                return bytes(out)
            out += data


async def read_vless_response(call):
    """Strips the VLESS response header; returns the bytes after it."""
    first = bytearray()
    while len(first) < 2:
        data = await call.recv()
        if data is None:
            raise AssertionError(f"no VLESS response (trailers {call.trailers})")
        first += data
    if first[0] != 0:
        raise AssertionError(f"VLESS response version {first[0]}")
    while len(first) < 2 + first[1]:
        data = await call.recv()
        if data is None:
            raise AssertionError("call ended inside the VLESS response")
        first += data
    return bytes(first[2 + first[1]:])
