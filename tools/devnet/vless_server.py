#!/usr/bin/python3
"""VLESS test server for the devnet: VLESS over TLS, or, with --ws-path,
VLESS over TLS and WebSocket.

The VLESS request (client to server, on the byte stream):

    version 0 | user id (16 bytes) | addons length M | addons (M bytes,
    protobuf) | command (1 TCP, 2 UDP) | port (u16 BE) | address type
    (1 IPv4, 2 domain, 3 IPv6) | address | data...

answered by `00 00` (version 0, no addons) once the target is ready, then the
target's bytes. Several user ids may be accepted. The addons may carry field 1,
a flow name; a non-empty flow is refused, as is a malformed addons message
(other fields are skipped). Command 2 (UDP) carries packets to the one target
of the request, each prefixed by its length (u16 BE), in both directions; each
packet is one datagram, sent from a UDP socket connected to the target.
Refusals (another version, an unknown user id, a flow, command 3 (mux) or
another, an unknown address type, a header that ends early or takes more than
60 seconds, a target that is not on loopback without --allow-remote) close
the connection; unknown user ids are logged without the id.

Over plain TLS, each direction ends on its own: the client's close_notify is
a half close towards the target, the target's end of stream becomes our
close_notify and TCP FIN (see tls_stream.py).

WebSocket (RFC 6455, server side): the opening request must be
`GET <path> HTTP/1.1` with the configured path (a query string is ignored),
a Host whose name (port dropped, case ignored) is the configured host,
`Upgrade: websocket`, a `Connection` naming `Upgrade`, a Sec-WebSocket-Key of
16 base64-encoded bytes and `Sec-WebSocket-Version: 13`. Answers other than
101: another method 405, a wrong Host or path 404, another version 426 (with
`Sec-WebSocket-Version: 13`), anything else malformed 400; each closes the
connection. No subprotocol or extension is selected. The VLESS stream is the
concatenated payload of binary messages, in any fragmentation. Frames from the
client must be masked; reserved bits, unknown opcodes, fragmented or oversized
(> 125 bytes) control frames, lengths not in their shortest form, a
continuation without a message or a new message inside a fragmented one fail
the connection with Close 1002; a text message with 1003; a Close whose reason
is not UTF-8 with 1007. Pings are answered with a Pong carrying the same
payload. A Close from the client is answered with a Close carrying the same
code and ends the tunnel (the target is closed: a WebSocket has no half
close). The target's end of stream becomes our Close 1000; the client's data
frames are still relayed until its Close arrives (at most 10 seconds), then
the TCP connection is closed. VLESS refusals send Close 1008, an unreachable
target 1011.

Usage: vless_server.py --cert cert.pem --key key.pem --uuid-file ids.txt \
           [--ws-path /path --ws-host localhost] [--port 0]
"""

import argparse
import asyncio
import base64
import hashlib
import os
import sys
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devnet_net import (ProtocolError, read_varint, check_listen_host, connect_target,  # noqa: E402
                        log, open_datagram, parse_host, relay_stream,
                        resolve_datagram_target, run_server)
import tls_stream  # noqa: E402

COMPONENT = "vless-server"
VLESS_VERSION = 0
CMD_TCP = 1
CMD_UDP = 2
CMD_MUX = 3

HANDSHAKE_TIMEOUT = 30.0
HEADER_TIMEOUT = 60.0
MAX_HTTP_HEAD = 8192
CLOSE_WAIT = 10.0
READ_CHUNK = 64 * 1024
MAX_PENDING_WRITE = 1 << 20

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_BINARY = 0x0, 0x1, 0x2
OP_CLOSE, OP_PING, OP_PONG = 0x8, 0x9, 0xA

CLOSE_NORMAL = 1000
CLOSE_PROTOCOL_ERROR = 1002
CLOSE_UNSUPPORTED_DATA = 1003
CLOSE_INVALID_PAYLOAD = 1007
CLOSE_POLICY = 1008
CLOSE_INTERNAL = 1011


class Refused(Exception):
    """A VLESS request we do not serve; the connection is closed."""

    def __init__(self, message, ws_code=CLOSE_POLICY):
        super().__init__(message)
        self.ws_code = ws_code


class WsFailure(Exception):
    """The client broke RFC 6455: the connection fails with this Close code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


# --- VLESS ------------------------------------------------------------------


def addons_flow(data):
    """The flow name (field 1) of a protobuf addons message, "" without one."""
    flow = b""
    offset = 0
    while offset < len(data):
        key, offset = read_varint(data, offset)
        field, wire = key >> 3, key & 7
        if field == 0:
            raise ProtocolError("protobuf field number 0")
        if wire == 0:
            _, offset = read_varint(data, offset)
        elif wire == 1:
            offset += 8
        elif wire == 2:
            n, offset = read_varint(data, offset)
            if field == 1:
                flow = bytes(data[offset:offset + n])
            offset += n
        elif wire == 5:
            offset += 4
        else:
            raise ProtocolError(f"protobuf wire type {wire}")
        if offset > len(data):
            raise ProtocolError("protobuf field runs past the addons")
    return flow


def parse_request(buf, known_user):
    """(command, host, port, header length) once buf holds the whole request
    header, None while it may still become one. Raises Refused."""
    if not buf:
        return None
    if buf[0] != VLESS_VERSION:
        raise Refused(f"VLESS version {buf[0]}")
    if len(buf) < 17:
        return None
    if not known_user(bytes(buf[1:17])):
        raise Refused("unknown user")
    if len(buf) < 18:
        return None
    end = 18 + buf[17]
    if len(buf) < end:
        return None
    try:
        flow = addons_flow(buf[18:end])
    except ProtocolError as err:
        raise Refused(f"malformed addons: {err}") from None
    if flow:
        raise Refused("a flow was requested; none is supported")
    if len(buf) < end + 1:
        return None
    command = buf[end]
    if command == CMD_MUX:
        raise Refused("mux (command 3) is not supported")
    if command not in (CMD_TCP, CMD_UDP):
        raise Refused(f"command {command}")
    if len(buf) < end + 3:
        return None
    port = int.from_bytes(buf[end + 1:end + 3], "big")
    try:
        host, offset = parse_host(buf, end + 3, 2, 3)
    except IndexError:
        return None
    except ProtocolError as err:
        raise Refused(str(err)) from None
    return command, host, port, offset


# --- WebSocket ----------------------------------------------------------------

def unmask(data, mask, offset):
    """data XOR the 4-byte mask, starting at the mask byte offset % 4."""
    n = len(data)
    if not n:
        return b""
    k = offset % 4
    key = (mask[k:] + mask[:k]) * (n // 4 + 1)
    return (int.from_bytes(data, "little") ^ int.from_bytes(key[:n], "little")).to_bytes(n, "little")


def ws_frame(opcode, payload=b""):
    """One unmasked, final server frame."""
    n = len(payload)
    b0 = 0x80 | opcode
    if n < 126:
        head = bytes([b0, n])
    elif n < 65536:
        head = bytes([b0, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([b0, 127]) + n.to_bytes(8, "big")
    return head + bytes(payload)


def close_code_allowed(code):
    """Close codes a peer may send: 1000-1003, 1007-1014 and the
    application ranges 3000-4999 (1004-1006 and 1015 are never sent)."""
    return 1000 <= code <= 1003 or 1007 <= code <= 1014 or 3000 <= code <= 4999


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + WS_GUID).digest()).decode()


class _PeerGone(Exception):
    """The TCP stream ended between frames, without a Close."""


class WebSocket:
    """The server side of an open WebSocket on a TLS stream, presented as a
    byte stream: read() returns the payload of binary messages, write()
    sends one binary frame, write_eof() sends Close 1000."""

    def __init__(self, tls, buffered):
        self.tls = tls
        self.peer = tls.peer
        self.buf = bytearray(buffered)
        self.remaining = 0            # unread payload bytes of the current data frame
        self.mask = b""
        self.mask_offset = 0
        self.in_message = False       # a fragmented data message is open
        self.close_sent = False
        self.close_received = False
        self.close_deadline = None

    async def _fill(self, n, at_boundary=False):
        while len(self.buf) < n:
            if self.close_deadline is not None:
                left = self.close_deadline - asyncio.get_running_loop().time()
                try:
                    data = await asyncio.wait_for(self.tls.read(), max(left, 0))
                except asyncio.TimeoutError:
                    raise ConnectionError("the client did not answer our Close") from None
            else:
                data = await self.tls.read()
            if not data:
                if at_boundary and not self.buf:
                    raise _PeerGone()
                raise ProtocolError("stream ends inside a WebSocket frame")
            self.buf += data

    def _send(self, opcode, payload=b""):
        self.tls.write(ws_frame(opcode, payload))

    def _send_close(self, code):
        if not self.close_sent:
            self.close_sent = True
            self._send(OP_CLOSE, code.to_bytes(2, "big") if code else b"")

    async def _frame(self):
        """Reads one frame header (and a control frame's payload). A data
        frame's payload is left for read()."""
        await self._fill(2, at_boundary=True)
        b0, b1 = self.buf[0], self.buf[1]
        fin = bool(b0 & 0x80)
        opcode = b0 & 0x0F
        if b0 & 0x70:
            raise WsFailure(CLOSE_PROTOCOL_ERROR, "reserved bits set")
        if not b1 & 0x80:
            raise WsFailure(CLOSE_PROTOCOL_ERROR, "unmasked frame from the client")
        length = b1 & 0x7F
        head = 2
        if length == 126:
            await self._fill(4)
            length = int.from_bytes(self.buf[2:4], "big")
            head = 4
            if length < 126:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "length not in its shortest form")
        elif length == 127:
            await self._fill(10)
            length = int.from_bytes(self.buf[2:10], "big")
            head = 10
            if length >> 63:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "64-bit length with the top bit set")
            if length < 65536:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "length not in its shortest form")
        if opcode >= 0x8:
            if opcode not in (OP_CLOSE, OP_PING, OP_PONG):
                raise WsFailure(CLOSE_PROTOCOL_ERROR, f"opcode {opcode:#x}")
            if not fin:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "fragmented control frame")
            if length > 125:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "control frame over 125 bytes")
        elif opcode not in (OP_CONTINUATION, OP_TEXT, OP_BINARY):
            raise WsFailure(CLOSE_PROTOCOL_ERROR, f"opcode {opcode:#x}")
        await self._fill(head + 4)
        mask = bytes(self.buf[head:head + 4])
        del self.buf[:head + 4]

        if opcode >= 0x8:
            await self._fill(length)
            payload = unmask(self.buf[:length], mask, 0)
            del self.buf[:length]
            if opcode == OP_PING:
                if not self.close_sent:
                    self._send(OP_PONG, payload)
            elif opcode == OP_CLOSE:
                self._on_close(payload)
            return

        if opcode == OP_CONTINUATION:
            if not self.in_message:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "continuation frame without a message")
        else:
            if self.in_message:
                raise WsFailure(CLOSE_PROTOCOL_ERROR, "new message inside a fragmented message")
            if opcode == OP_TEXT:
                raise WsFailure(CLOSE_UNSUPPORTED_DATA, "text message")
        self.in_message = not fin
        self.remaining = length
        self.mask = mask
        self.mask_offset = 0

    def _on_close(self, payload):
        code = None
        if len(payload) == 1:
            raise WsFailure(CLOSE_PROTOCOL_ERROR, "Close with a 1-byte body")
        if len(payload) >= 2:
            code = int.from_bytes(payload[:2], "big")
            if not close_code_allowed(code):
                raise WsFailure(CLOSE_PROTOCOL_ERROR, f"Close code {code}")
            try:
                payload[2:].decode("utf-8")
            except UnicodeDecodeError:
                raise WsFailure(CLOSE_INVALID_PAYLOAD, "Close reason is not UTF-8") from None
        self.close_received = True
        self._send_close(code)

    async def read(self):
        """The next payload bytes of the client's binary messages; b"" once
        the client sent Close (answered) or the TCP stream ended."""
        while True:
            if self.remaining:
                await self._fill(1)
                n = min(self.remaining, len(self.buf), READ_CHUNK)
                data = unmask(self.buf[:n], self.mask, self.mask_offset)
                del self.buf[:n]
                self.remaining -= n
                self.mask_offset += n
                return data
            if self.close_received:
                return b""
            try:
                await self._frame()
            except _PeerGone:
                self.close_received = True
                return b""

    def write(self, data):
        # After our Close no data frame may follow; what the target still
        # sends is dropped.
        if data and not self.close_sent:
            self._send(OP_BINARY, data)

    async def drain(self):
        await self.tls.drain()

    def backlog(self):
        return self.tls.backlog()

    async def write_eof(self):
        if not self.close_sent:
            self._send_close(CLOSE_NORMAL)
            self.close_deadline = asyncio.get_running_loop().time() + CLOSE_WAIT
        try:
            await self.tls.drain()
        except (OSError, ConnectionError):
            pass

    async def fail(self, code):
        try:
            self._send_close(code)
            await self.tls.drain()
        except (OSError, ConnectionError):
            pass


class HttpRefusal(Exception):
    def __init__(self, status, message, extra=()):
        super().__init__(message)
        self.status = status
        self.extra = list(extra)


HTTP_REASONS = {400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed", 426: "Upgrade Required"}


def host_name(value):
    """The name part of a Host header value (port dropped, lower case)."""
    value = value.strip().lower()
    if value.startswith("["):
        end = value.find("]")
        return value[:end + 1] if end > 0 else value
    name, sep, port = value.rpartition(":")
    return name if sep and port.isdigit() else value


def check_opening(head, path, host):
    """Checks the opening handshake; returns the Sec-WebSocket-Key or raises
    HttpRefusal."""
    try:
        text = head.decode("ascii")
    except UnicodeDecodeError:
        raise HttpRefusal(400, "request head is not ASCII") from None
    lines = text.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/"):
        raise HttpRefusal(400, "malformed request line")
    method, target, version = parts
    if version != "HTTP/1.1":
        raise HttpRefusal(400, f"{version[:16]} request")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip() or line[0] in " \t":
            raise HttpRefusal(400, "malformed header line")
        headers.setdefault(name.lower(), []).append(value.strip(" \t"))
    if method != "GET":
        raise HttpRefusal(405, f"method {method[:16]}", [("Allow", "GET")])
    hosts = headers.get("host", [])
    if len(hosts) != 1:
        raise HttpRefusal(400, "no single Host header")
    if host_name(hosts[0]) != host.lower():
        raise HttpRefusal(404, "wrong Host")
    if target.split("?", 1)[0] != path:
        raise HttpRefusal(404, "wrong path")

    def tokens(name):
        return {t.strip().lower() for v in headers.get(name, []) for t in v.split(",")}

    if "websocket" not in tokens("upgrade"):
        raise HttpRefusal(400, "no Upgrade: websocket")
    if "upgrade" not in tokens("connection"):
        raise HttpRefusal(400, "Connection does not name Upgrade")
    if headers.get("sec-websocket-version") != ["13"]:
        raise HttpRefusal(426, "WebSocket version is not 13", [("Sec-WebSocket-Version", "13")])
    keys = headers.get("sec-websocket-key", [])
    if len(keys) != 1:
        raise HttpRefusal(400, "no single Sec-WebSocket-Key")
    try:
        raw = base64.b64decode(keys[0], validate=True)
    except ValueError:
        raw = b""
    if len(raw) != 16:
        raise HttpRefusal(400, "Sec-WebSocket-Key is not 16 base64-encoded bytes")
    return keys[0]


async def ws_accept(tls, path, host):
    """The opening handshake; returns the WebSocket, or None once the
    request was refused (answered and logged) or the client left."""
    buf = bytearray()
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_HTTP_HEAD:
            break
        data = await tls.read()
        if not data:
            log(COMPONENT, f"{tls.peer}: connection ended inside the HTTP request")
            return None
        buf += data
    end = buf.find(b"\r\n\r\n")
    try:
        if end < 0 or end > MAX_HTTP_HEAD:
            raise HttpRefusal(400, "request head too large")
        key = check_opening(bytes(buf[:end]), path, host)
    except HttpRefusal as err:
        log(COMPONENT, f"{tls.peer}: refused: HTTP {err.status}: {err}")
        extra = "".join(f"{k}: {v}\r\n" for k, v in err.extra)
        tls.write((f"HTTP/1.1 {err.status} {HTTP_REASONS[err.status]}\r\n{extra}"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
        await tls.drain()
        return None
    tls.write((f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n").encode())
    await tls.drain()
    return WebSocket(tls, buf[end + 4:])


# --- the server ---------------------------------------------------------------

class Server:
    def __init__(self, users, ctx, allow_remote, ws_path=None, ws_host=None):
        self.users = users
        self.ctx = ctx
        self.allow_remote = allow_remote
        self.ws_path = ws_path
        self.ws_host = ws_host

    def known_user(self, user):
        return user in self.users

    async def read_request(self, stream):
        buf = bytearray()
        while True:
            request = parse_request(buf, self.known_user)
            if request is not None:
                return request, bytes(buf[request[3]:])
            data = await stream.read()
            if not data:
                raise Refused("connection ended inside the VLESS header")
            buf += data

    async def handle(self, reader, writer):
        tls = await tls_stream.accept(reader, writer, self.ctx, HANDSHAKE_TIMEOUT, COMPONENT, log)
        if tls is None:
            return
        stream = tls
        try:
            if self.ws_path is not None:
                stream = await asyncio.wait_for(ws_accept(tls, self.ws_path, self.ws_host), HEADER_TIMEOUT)
                if stream is None:
                    return
            try:
                request, rest = await asyncio.wait_for(self.read_request(stream), HEADER_TIMEOUT)
            except asyncio.TimeoutError:
                raise Refused("no VLESS header within the time limit") from None
            command, host, port, _ = request
            if command == CMD_TCP:
                await self.tcp(stream, host, port, rest)
            else:
                await self.udp(stream, host, port, rest)
        except Refused as err:
            log(COMPONENT, f"{tls.peer}: refused: {err}")
            if stream is not tls:
                await stream.fail(err.ws_code)
        except WsFailure as err:
            log(COMPONENT, f"{tls.peer}: WebSocket: {err} (Close {err.code})")
            await stream.fail(err.code)
        except asyncio.TimeoutError:
            log(COMPONENT, f"{tls.peer}: no WebSocket request within the time limit")
        except ProtocolError as err:
            log(COMPONENT, f"{tls.peer}: {err}")
        except (OSError, ConnectionError, asyncio.IncompleteReadError) as err:
            log(COMPONENT, f"{tls.peer}: {err!r}")
        finally:
            await tls.close()

    async def tcp(self, stream, host, port, rest):
        try:
            t_reader, t_writer = await connect_target(host, port, self.allow_remote)
        except PermissionError as err:
            raise Refused(str(err)) from None
        except (OSError, asyncio.TimeoutError) as err:
            raise Refused(f"dial {host}:{port}: {err}", CLOSE_INTERNAL) from None
        try:
            stream.write(bytes([VLESS_VERSION, 0]))
            if rest:
                t_writer.write(rest)
            await relay_stream(stream, t_reader, t_writer, half_close=not isinstance(stream, WebSocket))
        finally:
            t_writer.close()

    async def udp(self, stream, host, port, rest):
        await relay_udp(stream, host, port, rest, self.allow_remote, COMPONENT, stream.peer)


async def relay_udp(stream, host, port, rest, allow_remote, component, peer):
    """VLESS command 2 on `stream` (read() -> bytes, b"" at its end; write();
    backlog(); write_eof()): our response header, then packets of u16 BE
    length + payload both ways, each one datagram from a UDP socket connected
    to host:port. `rest` is what followed the request header. Raises Refused
    for a target we may not or cannot reach (nothing was sent then), and
    ProtocolError when the stream ends inside a packet."""
    try:
        family, sockaddr = await resolve_datagram_target(host, port, allow_remote)
    except PermissionError as err:
        raise Refused(str(err)) from None
    except (OSError, asyncio.TimeoutError) as err:
        raise Refused(f"UDP {host}:{port}: {err}", CLOSE_INTERNAL) from None

    def answer(data, _addr):
        if len(data) > 0xFFFF or stream.backlog() > MAX_PENDING_WRITE:
            return
        try:
            stream.write(len(data).to_bytes(2, "big") + data)
        except (OSError, ConnectionError):
            pass

    def error(exc):
        log(component, f"{peer}: UDP {host}:{port}: {exc}")

    flow = await open_datagram(family, sockaddr, answer, error)
    try:
        stream.write(bytes([VLESS_VERSION, 0]))
        buf = bytearray(rest)
        while True:
            if len(buf) >= 2:
                n = int.from_bytes(buf[:2], "big")
                if len(buf) >= 2 + n:
                    try:
                        flow.sendto(bytes(buf[2:2 + n]))
                    except OSError as err:
                        log(component, f"{peer}: UDP {host}:{port}: {err}")
                    del buf[:2 + n]
                    continue
            data = await stream.read()
            if not data:
                if buf:
                    raise ProtocolError("stream ends inside a UDP packet")
                break
            buf += data
    finally:
        flow.close()
    await stream.write_eof()


def read_user_ids(values, files):
    ids = list(values)
    for path in files:
        try:
            with open(path, encoding="ascii") as f:
                ids += [line.strip() for line in f if line.strip()]
        except (OSError, UnicodeDecodeError) as err:
            raise SystemExit(f"cannot read a user id file: {getattr(err, 'strerror', None) or 'not ASCII'}") from None
    users = set()
    for value in ids:
        try:
            users.add(uuidlib.UUID(value).bytes)
        except ValueError:
            raise SystemExit("a user id is not a UUID") from None
    if not users:
        raise SystemExit("no user id given (--uuid or --uuid-file)")
    return users


def parse_args(argv):
    p = argparse.ArgumentParser(description="VLESS over TLS (optionally WebSocket) test server")
    p.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default 0)")
    p.add_argument("--cert", required=True, help="PEM certificate chain")
    p.add_argument("--key", required=True, help="PEM private key of the certificate")
    p.add_argument("--uuid", action="append", default=[],
                   help="a user id accepted (repeatable; visible in the process list)")
    p.add_argument("--uuid-file", action="append", default=[],
                   help="file with one accepted user id per line (repeatable)")
    p.add_argument("--ws-path", help="serve VLESS over WebSocket at this path (starting with /)")
    p.add_argument("--ws-host", default="localhost", help="the Host a WebSocket request must name (default localhost)")
    p.add_argument("--alpn", default="http/1.1",
                   help="comma-separated ALPN protocols offered (default http/1.1; empty: none)")
    p.add_argument("--allow-remote", action="store_true",
                   help="relay to non-loopback targets too (default: loopback targets only)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    host = check_listen_host(args.listen)
    users = read_user_ids(args.uuid, args.uuid_file)
    if args.ws_path is not None and (not args.ws_path.startswith("/") or any(c in args.ws_path for c in "?# ")):
        raise SystemExit("--ws-path must start with / and hold no '?', '#' or space")
    alpn = [a for a in args.alpn.split(",") if a]
    ctx = tls_stream.server_context(args.cert, args.key, alpn)
    server = Server(users, ctx, args.allow_remote, args.ws_path, args.ws_host)

    async def start():
        return await asyncio.start_server(server.handle, host, args.port)

    return run_server(COMPONENT, start, host)


if __name__ == "__main__":
    sys.exit(main())
