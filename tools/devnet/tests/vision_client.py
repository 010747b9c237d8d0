"""A VLESS + xtls-rprx-vision client for the tests. It follows the reading
written down at the top of vision_server.py (frame layout, when a direction
leaves the outer TLS, a direct frame ending its outer record), and checks the
server against it: the user id in the server's first frame, known commands,
nothing after a direct frame in the same record."""

import asyncio
import ipaddress
import os
import ssl
import struct

from tls_client import ClientTls, client_context

FLOW = "xtls-rprx-vision"
CONTINUE, END, DIRECT = 0, 1, 2
FRAME = struct.Struct(">BHH")


def addons(flow):
    if not flow:
        return b""
    data = flow.encode()
    return b"\x0a" + bytes([len(data)]) + data


def vless_request(user, host, port, flow=FLOW, command=1, version=0, extra_addons=b""):
    try:
        ip = ipaddress.ip_address(host)
        addr = (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        addr = b"\x02" + bytes([len(host)]) + host.encode()
    a = addons(flow) + extra_addons
    return (bytes([version]) + user + bytes([len(a)]) + a + bytes([command])
            + struct.pack(">H", port) + addr)


def vision_frame(command, content=b"", padding=0, user=b""):
    return user + FRAME.pack(command, len(content), padding) + content + os.urandom(padding)


def records_of(data):
    """(type, length) of each whole TLS record in data."""
    out = []
    off = 0
    while off + 5 <= len(data):
        n = int.from_bytes(data[off + 3:off + 5], "big")
        out.append((data[off], n))
        off += 5 + n
    return out


class VisionClient:
    def __init__(self, tls, user):
        self.tls = tls
        self.user = user
        self.first_up = True
        self.up_mode = "padded"         # padded -> plain | raw
        # Downlink, as read: the response header, then the server's frames.
        self.response = None
        self.down_commands = []         # command of every server frame
        self.down_padded = bytearray()  # content of the server's frames
        self.down_plain = bytearray()   # after its end frame, inside the outer TLS
        self.down_raw = bytearray()     # after its direct frame
        self.down_raw_offset = None     # bytes received on TCP before the raw part
        self.inbox = asyncio.Queue()
        self.ended = asyncio.get_running_loop().create_future()
        self.task = None

    @classmethod
    async def connect(cls, port, ca_file, user, host, target_port, request=None, first=b"", **kw):
        tls = await ClientTls.connect(port, client_context(ca_file, minimum=ssl.TLSVersion.TLSv1_3))
        return await cls.start(tls, user, host, target_port, request, first, **kw)

    @classmethod
    async def start(cls, tls, user, host, target_port, request=None, first=b"", **kw):
        """The flow on an outer TLS session already made (ClientTls, or
        reality_client.RecordTls through a REALITY server)."""
        self = cls(tls, user)
        if request is None:
            request = vless_request(user, host, target_port, **kw)
        await tls.write(request + first)
        self.task = asyncio.ensure_future(self.read_loop())
        return self

    # --- uplink -------------------------------------------------------------

    async def send_frame(self, command, content=b"", padding=None, user=None, extra=b""):
        if padding is None:
            padding = max(0, 900 - len(content))
        if user is None:
            user = self.user if self.first_up else b""
        self.first_up = False
        await self.tls.write(vision_frame(command, content, padding, user) + extra)
        if command == END:
            self.up_mode = "plain"
        elif command == DIRECT:
            self.tls.leave_write()
            self.up_mode = "raw"

    async def send(self, data):
        """Payload in the current mode (frames of command 0 while padded)."""
        if self.up_mode == "padded":
            await self.send_frame(CONTINUE, data)
        elif self.up_mode == "plain":
            await self.tls.write(data)
        else:
            self.tls.send_raw(data)
            await self.tls.writer.drain()

    async def end_uplink(self):
        if self.up_mode == "raw":
            self.tls.writer.write_eof()
        else:
            await self.tls.close_notify()
            self.tls.writer.write_eof()

    # --- downlink -----------------------------------------------------------

    async def read_loop(self):
        buf = bytearray()
        state = "response"
        need_user = True
        frame = None                    # [command, content left, padding left]
        try:
            while True:
                record = await self.tls.read_record()
                if not record:
                    if state == "frames" and (frame or buf):
                        raise AssertionError("server's stream ends inside a frame")
                    break
                buf += record
                if state == "response":
                    if len(buf) < 2 or len(buf) < 2 + buf[1]:
                        continue
                    self.response = bytes(buf[:2 + buf[1]])
                    del buf[:2 + buf[1]]
                    state = "frames"
                if state == "plain":
                    self.down_plain += buf
                    self.inbox.put_nowait(bytes(buf))
                    buf.clear()
                    continue
                direct_done = False
                while buf:
                    if frame is None:
                        need = 5 + (16 if need_user else 0)
                        if len(buf) < need:
                            break
                        if need_user:
                            if bytes(buf[:16]) != self.user:
                                raise AssertionError("server's first frame does not carry the user id")
                            del buf[:16]
                            need_user = False
                        cmd, clen, plen = FRAME.unpack_from(buf)
                        del buf[:5]
                        if cmd > DIRECT:
                            raise AssertionError(f"server frame command {cmd}")
                        self.down_commands.append(cmd)
                        frame = [cmd, clen, plen]
                    take = min(frame[1], len(buf))
                    if take:
                        content = bytes(buf[:take])
                        self.down_padded += content
                        self.inbox.put_nowait(content)
                        del buf[:take]
                        frame[1] -= take
                    if frame[1]:
                        break
                    take = min(frame[2], len(buf))
                    del buf[:take]
                    frame[2] -= take
                    if frame[2]:
                        break
                    cmd = frame[0]
                    frame = None
                    if cmd == END:
                        state = "plain"
                        if buf:
                            self.down_plain += buf
                            self.inbox.put_nowait(bytes(buf))
                            buf.clear()
                        break
                    if cmd == DIRECT:
                        if buf:
                            raise AssertionError("outer TLS bytes after the server's direct frame in one record")
                        direct_done = True
                        break
                if direct_done:
                    state = "raw"
                    break
            if state == "raw":
                rest = self.tls.leave_read()
                self.down_raw_offset = len(self.tls.wire_in) - len(rest)
                data = rest
                while True:
                    if data:
                        self.down_raw += data
                        self.inbox.put_nowait(data)
                    data = await self.tls.read_raw()
                    if not data:
                        break
        except (ConnectionError, OSError, ssl.SSLError) as err:
            if not self.ended.done():
                self.ended.set_result(err)
        finally:
            self.inbox.put_nowait(None)
            if not self.ended.done():
                self.ended.set_result(None)

    async def recv(self):
        """Next downlink payload bytes, whatever the mode; None at the end."""
        item = await self.inbox.get()
        if item is None:
            self.inbox.put_nowait(None)
        return item

    async def recv_exactly(self, n, timeout=20):
        out = bytearray()
        while len(out) < n:
            data = await asyncio.wait_for(self.recv(), timeout)
            if data is None:
                raise AssertionError(f"downlink ended after {len(out)} of {n} bytes")
            out += data
        return bytes(out)

    async def recv_all(self, timeout=20):
        out = bytearray()
        while True:
            data = await asyncio.wait_for(self.recv(), timeout)
            if data is None:
                return bytes(out)
            out += data

    async def close(self):
        await self.tls.close()
        if self.task:
            await asyncio.gather(self.task, return_exceptions=True)
