#!/usr/bin/python3
"""AnyTLS test server for the devnet.

Follows the protocol document of the AnyTLS reference project (docs/protocol.md,
protocol version 2 as of its v0.0.10 update). Everything runs inside one TLS
connection (TLS 1.2 or 1.3, any ALPN):

Authentication. The client's first bytes are sha256(password) (32 bytes), a
big-endian u16 padding0 length and that many padding bytes; they may span
several TLS records. A wrong hash, or a connection that ends or stalls (60 s)
before the whole authentication is read, is refused the way the document
allows as its first option: the connection is closed, here without a single
session byte: our close_notify and TCP FIN at once, then whatever the peer
still sends is read and dropped until it closes (at most 30 s). There is no
fallback to an HTTP service.

Session. Then both sides exchange frames: command (u8), stream id (u32 BE),
data length (u16 BE), data. Frames may be cut at any TLS record boundary and
several may share a record. Commands:

  0 waste          either way; data read and dropped
  1 syn            client opens stream <id>; ids must rise within a session
  2 psh            stream data
  3 fin            stream closed (a full close, not a half close)
  4 settings       client -> server, UTF-8 "key=value" lines joined by "\\n":
                   v (protocol version), client (name), padding-md5
  5 alert          server -> client: a text, then the session is closed
  6 update padding scheme   server -> client: the scheme text
  7 syn-ack        server -> client (v >= 2): empty = stream open, data = error
  8 heart request  either way; answered with 9 on the same stream id
  9 heart response either way
  10 server settings       server -> client (v >= 2): "v=2"

Our choices where the document leaves room, in the order a session meets them:

- Before cmdSettings only waste frames are accepted. Any other frame first
  (syn included, as the document demands) is answered with cmdAlert and the
  session is closed. A second cmdSettings is also an alert.
- Settings: `v` missing means 1, a `v` that is not a number is an alert;
  unknown keys are ignored. A client whose `v` is below --min-version gets an
  alert ("client protocol version N is too old").
- Right after cmdSettings we send, in this order and in one TLS write:
  cmdServerSettings "v=2" (only when the client's v >= 2), then
  cmdUpdatePaddingScheme with our scheme when the client's `padding-md5` is not
  the lowercase hex MD5 of our scheme's bytes. Session-level frames (settings,
  alert, padding scheme, server settings, heartbeats) carry stream id 0.
- The scheme's bytes are the --padding-scheme file without trailing newlines,
  or else the document's default scheme: its nine lines ("stop=8" ...
  "7=500-1000") joined by "\\n", no newline at the end. The MD5 is taken over
  exactly the bytes we send in cmdUpdatePaddingScheme.
- We do not pad what we send, except with --send-waste: then each of the first
  8 writes of a session starts with a waste frame of 1 to 64 zero bytes.
- syn with an id not above the last one of the session, a command number
  above 10, a client sending a server-only command (5, 6, 7, 10), and data on a
  command that carries none (1, 3, 8, 9) are all protocol errors: alert, then
  the session is closed.
- A stream's first data (one or more psh frames) is the target as a SOCKS5
  address (RFC 1928 section 5: ATYP 1 IPv4 / 3 domain / 4 IPv6, address, port
  u16 BE); bytes after it are the first payload. Once the TCP connection to
  the target stands we send syn-ack (v >= 2) and relay. A failure (bad
  address, target not on loopback, unreachable) is, for v >= 2, a syn-ack
  whose data is a short English error text; for v 1, a fin. Either way only
  that stream ends.
- UDP over TCP: a stream whose address is the name sp.v2.udp-over-tcp.arpa
  (any port) carries the UDP-over-TCP format, version 2 (udp_over_tcp.py says
  how we read it: the request, the connect and non-connect forms, which
  targets are refused, one UDP socket per stream). It is open at once: syn-ack
  (v >= 2) as soon as its address is read, before the request. A malformed
  request or packet, or a connect-form destination we may not or cannot use,
  ends that stream with our fin; a non-connect packet to such a destination
  is dropped alone. The client's fin closes the stream's socket (logged when
  it cut a packet short). At most MAX_UDP_STREAMS (16) such streams are open
  in a session at once; the next gets a syn-ack error (v 1: fin). Answers are
  psh frames (at most 16384 bytes each), dropped while more than 1 MiB waits
  to be sent to the client. A stream without a packet either way for
  --udp-idle seconds (default 60) is closed with our fin.
- The target's end of stream becomes our fin; then the stream is gone and
  later psh frames for it are dropped. The client's fin closes our connection
  to the target at once (both directions, as the document's fin is a close,
  not a half close); we do not answer it with a fin.
- psh data we send is at most 16384 bytes a frame.
- A session outlives its streams: the client may open new streams on it at any
  time. It ends when the client closes the connection (our targets are then
  closed) or after an alert.
- --heartbeat S (v >= 2 clients only): every S seconds we send a heart request;
  if the previous one is still unanswered when the next is due, we send an
  alert ("heartbeat not answered") and close the session.

Not implemented: a fallback service.

Usage: anytls_server.py --cert cert.pem --key key.pem --password-file pw.txt [--port 0]
"""

import argparse
import asyncio
import hashlib
import hmac
import os
import random
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devnet_net import (ProtocolError, check_listen_host, close_writer,  # noqa: E402
                        connect_target, drain_and_close, log, parse_socks_address,
                        run_server)
from tls_records import RecordTls  # noqa: E402
import udp_over_tcp  # noqa: E402

COMPONENT = "anytls-server"

CMD_WASTE = 0
CMD_SYN = 1
CMD_PSH = 2
CMD_FIN = 3
CMD_SETTINGS = 4
CMD_ALERT = 5
CMD_UPDATE_PADDING_SCHEME = 6
CMD_SYNACK = 7
CMD_HEART_REQUEST = 8
CMD_HEART_RESPONSE = 9
CMD_SERVER_SETTINGS = 10

FRAME_HEADER = struct.Struct(">BIH")
NO_DATA_COMMANDS = {CMD_SYN, CMD_FIN, CMD_HEART_REQUEST, CMD_HEART_RESPONSE}
SERVER_ONLY_COMMANDS = {CMD_ALERT, CMD_UPDATE_PADDING_SCHEME, CMD_SYNACK, CMD_SERVER_SETTINGS}

SERVER_VERSION = 2
AUTH_TIMEOUT = 60.0
READ_SIZE = 16384
WASTE_WRITES = 8
ALERT_GRACE = 10.0
UDP_OVER_TCP_NAME = udp_over_tcp.MAGIC_NAME
MAX_UDP_STREAMS = 16            # UDP-over-TCP streams open at once in one session
MAX_UDP_BACKLOG = 1 << 20       # answers are dropped while this much waits to be sent

DEFAULT_PADDING_SCHEME = "\n".join([
    "stop=8",
    "0=30-30",
    "1=100-400",
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000",
    "3=9-9,500-1000",
    "4=500-1000",
    "5=500-1000",
    "6=500-1000",
    "7=500-1000",
]).encode()


def check_padding_scheme(text):
    """Raises ValueError unless text is a padding scheme: "stop=N" and lines
    "<packet>=<min>-<max>[,c|,<min>-<max>]..."."""
    keys = set()
    for line in text.decode("utf-8").split("\n"):
        if not line:
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise ValueError(f"line without '=': {line!r}")
        if key in keys:
            raise ValueError(f"{key} given twice")
        keys.add(key)
        if key == "stop":
            int(value)
            continue
        if int(key) < 0:
            raise ValueError(f"negative packet number {key}")
        for item in value.split(","):
            if item == "c":
                continue
            lo, dash, hi = item.partition("-")
            if not dash or not 0 <= int(lo) <= int(hi) <= 0xFFFF:
                raise ValueError(f"bad range {item!r}")
    if "stop" not in keys:
        raise ValueError("no stop line")


def frame(cmd, sid, data=b""):
    return FRAME_HEADER.pack(cmd, sid, len(data)) + data


class SessionError(Exception):
    """A protocol error that ends the session with an alert."""


class Stream:
    def __init__(self, sid):
        self.sid = sid
        self.head = bytearray()      # SOCKS address bytes until parsed
        self.pending = []            # payload received while connecting
        self.state = "address"       # address -> connecting -> open
        self.writer = None
        self.task = None
        self.uot = None              # UDP over TCP: its relay


class Session:
    def __init__(self, server, tls, peer):
        self.server = server
        self.tls = tls
        self.peer = peer
        self.buf = bytearray()
        self.settings = None
        self.version = 1
        self.streams = {}
        self.last_sid = 0
        self.writes = 0
        self.heart_pending = False
        self.heart_task = None
        self.closing = False
        self.record_sizes = []

    # --- sending --------------------------------------------------------------

    def send(self, *frames):
        if self.closing:
            return
        data = b"".join(frames)
        if self.server.send_waste and self.writes < WASTE_WRITES:
            data = frame(CMD_WASTE, 0, bytes(random.randint(1, 64))) + data
        self.writes += 1
        self.tls.write(data)

    async def send_and_drain(self, *frames):
        self.send(*frames)
        await self.tls.drain()

    # --- reading --------------------------------------------------------------

    async def read_more(self):
        data = await self.tls.read()
        if data and len(self.record_sizes) < self.server.log_records:
            self.record_sizes.append(len(data))
            if len(self.record_sizes) == self.server.log_records:
                log(COMPONENT, f"{self.peer}: first client records (plaintext bytes): {self.record_sizes}")
        self.buf += data
        return bool(data)

    async def read_exact(self, n):
        while len(self.buf) < n:
            if not await self.read_more():
                raise ConnectionError("connection ended")
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    async def authenticate(self):
        async def read_auth():
            digest = await self.read_exact(32)
            (padding_len,) = struct.unpack(">H", await self.read_exact(2))
            await self.read_exact(padding_len)
            return digest
        try:
            digest = await asyncio.wait_for(read_auth(), AUTH_TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError, ProtocolError, ssl.SSLError) as err:
            log(COMPONENT, f"{self.peer}: refused: incomplete authentication ({type(err).__name__})")
            return False
        if not hmac.compare_digest(digest, self.server.password_hash):
            log(COMPONENT, f"{self.peer}: refused: wrong password")
            return False
        return True

    async def run(self):
        cancelled = False
        self.server.sessions.add(self)
        try:
            if not await self.authenticate():
                self.tls.close_notify()
                await drain_and_close(self.tls.reader, self.tls.writer)
                return
            try:
                await self.session_loop()
            except SessionError as err:
                log(COMPONENT, f"{self.peer}: alert: {err}")
                self.send(frame(CMD_ALERT, 0, str(err).encode()))
        except (ConnectionError, OSError, ProtocolError, ssl.SSLError) as err:
            log(COMPONENT, f"{self.peer}: session ends: {err!r}")
        except asyncio.CancelledError:
            cancelled = True
            raise
        finally:
            self.closing = True
            if self.heart_task and self.heart_task is not asyncio.current_task():
                self.heart_task.cancel()
            for stream in list(self.streams.values()):
                await self.drop_stream(stream)
            self.server.sessions.discard(self)
            if self.record_sizes and len(self.record_sizes) < self.server.log_records:
                log(COMPONENT, f"{self.peer}: first client records (plaintext bytes): {self.record_sizes}")
            if not self.tls.writer.is_closing():
                self.tls.close_notify()
                if cancelled:
                    await close_writer(self.tls.writer)
                else:
                    # FIN after our last frame, and the peer's rest read and
                    # dropped, so that no reset overtakes an alert.
                    await drain_and_close(self.tls.reader, self.tls.writer, ALERT_GRACE)

    async def session_loop(self):
        while True:
            while len(self.buf) >= FRAME_HEADER.size:
                cmd, sid, length = FRAME_HEADER.unpack_from(self.buf)
                if len(self.buf) < FRAME_HEADER.size + length:
                    break
                data = bytes(self.buf[FRAME_HEADER.size:FRAME_HEADER.size + length])
                del self.buf[:FRAME_HEADER.size + length]
                await self.on_frame(cmd, sid, data)
            if not await self.read_more():
                if self.buf:
                    log(COMPONENT, f"{self.peer}: session ends inside a frame")
                return

    # --- frames ---------------------------------------------------------------

    async def on_frame(self, cmd, sid, data):
        if cmd == CMD_WASTE:
            return
        if cmd > CMD_SERVER_SETTINGS:
            raise SessionError(f"unknown command {cmd}")
        if cmd in SERVER_ONLY_COMMANDS:
            raise SessionError(f"command {cmd} is sent by servers only")
        if cmd in NO_DATA_COMMANDS and data:
            raise SessionError(f"command {cmd} carries no data")
        if self.settings is None and cmd != CMD_SETTINGS:
            raise SessionError(f"command {cmd} before settings")
        if cmd == CMD_SETTINGS:
            self.on_settings(data)
        elif cmd == CMD_SYN:
            if sid <= self.last_sid:
                raise SessionError(f"stream id {sid} does not rise above {self.last_sid}")
            self.last_sid = sid
            self.streams[sid] = Stream(sid)
        elif cmd == CMD_PSH:
            stream = self.streams.get(sid)
            if stream is not None and data:
                await self.on_data(stream, data)
        elif cmd == CMD_FIN:
            stream = self.streams.get(sid)
            if stream is not None:
                await self.drop_stream(stream)
        elif cmd == CMD_HEART_REQUEST:
            await self.send_and_drain(frame(CMD_HEART_RESPONSE, sid))
        elif cmd == CMD_HEART_RESPONSE:
            self.heart_pending = False

    def on_settings(self, data):
        if self.settings is not None:
            raise SessionError("settings sent twice")
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            raise SessionError("settings are not UTF-8") from None
        settings = {}
        for line in text.split("\n"):
            if line:
                key, _, value = line.partition("=")
                settings[key] = value
        try:
            self.version = int(settings.get("v", "1"))
        except ValueError:
            raise SessionError("settings: v is not a number") from None
        self.settings = settings
        if self.version < self.server.min_version:
            raise SessionError(f"client protocol version {self.version} is too old")
        frames = []
        if self.version >= 2:
            frames.append(frame(CMD_SERVER_SETTINGS, 0, f"v={SERVER_VERSION}".encode()))
        matches = settings.get("padding-md5", "") == self.server.scheme_md5
        if not matches:
            frames.append(frame(CMD_UPDATE_PADDING_SCHEME, 0, self.server.scheme))
        log(COMPONENT, f"{self.peer}: session: client {settings.get('client', '?')!r} v={self.version}, "
                       + ("padding scheme matches" if matches else "padding scheme update sent"))
        if frames:
            self.send(*frames)
        if self.server.heartbeat and self.version >= 2:
            self.heart_task = asyncio.ensure_future(self.heartbeat())

    async def heartbeat(self):
        while not self.closing:
            await asyncio.sleep(self.server.heartbeat)
            if self.closing:
                return
            if self.heart_pending:
                log(COMPONENT, f"{self.peer}: alert: heartbeat not answered")
                self.send(frame(CMD_ALERT, 0, b"heartbeat not answered"))
                self.closing = True
                self.tls.close_notify()
                if self.tls.writer.can_write_eof():
                    self.tls.writer.write_eof()
                # The session loop ends when the client closes, or when we
                # give up waiting for it.
                await asyncio.sleep(ALERT_GRACE)
                self.tls.writer.transport.abort()
                return
            self.heart_pending = True
            await self.send_and_drain(frame(CMD_HEART_REQUEST, 0))

    # --- streams --------------------------------------------------------------

    async def on_data(self, stream, data):
        if stream.state == "udp":
            await self.feed_udp(stream, data)
        elif stream.state == "open":
            try:
                stream.writer.write(data)
                await stream.writer.drain()
            except (ConnectionError, OSError) as err:
                log(COMPONENT, f"{self.peer}: stream {stream.sid}: target: {err!r}")
                await self.drop_stream(stream)
                self.send(frame(CMD_FIN, stream.sid))
        elif stream.state == "connecting":
            stream.pending.append(data)
        else:
            stream.head += data
            try:
                host, port, used = parse_socks_address(stream.head, 0)
            except IndexError:
                return              # more address bytes to come
            except ProtocolError as err:
                self.stream_failed(stream, f"bad address: {err}")
                return
            rest = bytes(stream.head[used:])
            stream.head = bytearray()
            if host == UDP_OVER_TCP_NAME:
                await self.open_udp(stream, rest)
                return
            if rest:
                stream.pending.append(rest)
            stream.state = "connecting"
            stream.task = asyncio.ensure_future(self.serve_stream(stream, host, port))

    def stream_failed(self, stream, reason):
        log(COMPONENT, f"{self.peer}: stream {stream.sid}: {reason}")
        self.streams.pop(stream.sid, None)
        if self.version >= 2:
            self.send(frame(CMD_SYNACK, stream.sid, reason.encode()[:1000]))
        else:
            self.send(frame(CMD_FIN, stream.sid))

    async def serve_stream(self, stream, host, port):
        try:
            t_reader, t_writer = await connect_target(host, port, self.server.allow_remote)
        except PermissionError:
            self.stream_failed(stream, f"target {host}:{port} is not on loopback")
            return
        except (OSError, asyncio.TimeoutError) as err:
            self.stream_failed(stream, f"cannot reach {host}:{port}: {type(err).__name__}")
            return
        if self.streams.get(stream.sid) is not stream or self.closing:
            await close_writer(t_writer)
            return
        stream.writer = t_writer
        if self.version >= 2:
            self.send(frame(CMD_SYNACK, stream.sid))
        if stream.pending:
            t_writer.write(b"".join(stream.pending))
            stream.pending = []
        stream.state = "open"
        try:
            await self.tls.drain()
            while True:
                data = await t_reader.read(READ_SIZE)
                if not data:
                    break
                await self.send_and_drain(frame(CMD_PSH, stream.sid, data))
            if self.streams.get(stream.sid) is stream:
                await self.send_and_drain(frame(CMD_FIN, stream.sid))
        except (ConnectionError, OSError) as err:
            if self.streams.get(stream.sid) is stream and not self.closing:
                log(COMPONENT, f"{self.peer}: stream {stream.sid}: {err!r}")
                self.send(frame(CMD_FIN, stream.sid))
        finally:
            if self.streams.get(stream.sid) is stream:
                del self.streams[stream.sid]
            await close_writer(t_writer)

    # --- UDP over TCP -----------------------------------------------------------

    async def open_udp(self, stream, first):
        if sum(1 for st in self.streams.values() if st.uot is not None) >= MAX_UDP_STREAMS:
            self.stream_failed(stream, f"more than {MAX_UDP_STREAMS} UDP-over-TCP streams")
            return

        def deliver(data):
            if self.closing or self.streams.get(stream.sid) is not stream:
                return False
            if self.tls.backlog() > MAX_UDP_BACKLOG:
                return False
            self.send(*(frame(CMD_PSH, stream.sid, data[i:i + READ_SIZE])
                        for i in range(0, len(data), READ_SIZE)))
            return True

        def stream_log(message):
            log(COMPONENT, f"{self.peer}: stream {stream.sid}: {message}")

        stream.uot = udp_over_tcp.UdpOverTcp(deliver, stream_log, self.server.allow_remote,
                                             self.server.clock)
        stream.state = "udp"
        if self.version >= 2:
            self.send(frame(CMD_SYNACK, stream.sid))
        if first:
            await self.feed_udp(stream, first)

    async def feed_udp(self, stream, data):
        try:
            await stream.uot.feed(data)
        except (ProtocolError, udp_over_tcp.Refused) as err:
            log(COMPONENT, f"{self.peer}: stream {stream.sid}: UDP over TCP ends: {err}")
            stream.uot.buf.clear()
            await self.drop_stream(stream)
            self.send(frame(CMD_FIN, stream.sid))

    async def expire_udp(self, now):
        """Ends the UDP-over-TCP streams without a packet either way for
        longer than the idle time: our fin."""
        for stream in list(self.streams.values()):
            if stream.uot is not None and now - stream.uot.last_active > self.server.udp_idle:
                log(COMPONENT, f"{self.peer}: stream {stream.sid}: UDP over TCP idle, closed")
                await self.drop_stream(stream)
                self.send(frame(CMD_FIN, stream.sid))
        await self.tls.drain()

    async def drop_stream(self, stream):
        self.streams.pop(stream.sid, None)
        if stream.uot is not None:
            if stream.uot.inside_packet() and not self.closing:
                log(COMPONENT, f"{self.peer}: stream {stream.sid}: ends inside a UDP packet")
            stream.uot.close()
        if stream.task and stream.task is not asyncio.current_task():
            stream.task.cancel()
            await asyncio.gather(stream.task, return_exceptions=True)
        await close_writer(stream.writer)


class Server:
    def __init__(self, password, scheme, min_version, heartbeat, send_waste, log_records, allow_remote,
                 udp_idle=60.0, clock=time.monotonic):
        self.password_hash = hashlib.sha256(password).digest()
        self.scheme = scheme
        self.scheme_md5 = hashlib.md5(scheme).hexdigest()
        self.min_version = min_version
        self.heartbeat = heartbeat
        self.send_waste = send_waste
        self.log_records = log_records
        self.allow_remote = allow_remote
        self.udp_idle = udp_idle
        self.clock = clock
        self.sessions = set()
        self.context = None

    async def expire_udp(self):
        now = self.clock()
        for session in list(self.sessions):
            try:
                await session.expire_udp(now)
            except (ConnectionError, OSError):
                pass

    async def sweep_udp(self):
        while True:
            await asyncio.sleep(min(self.udp_idle / 4, 5.0))
            await self.expire_udp()

    async def handle(self, reader, writer):
        peer = writer.get_extra_info("peername")
        peer = f"{peer[0]}:{peer[1]}" if peer else "?"
        tls = RecordTls(self.context, reader, writer)
        try:
            await asyncio.wait_for(tls.handshake(), AUTH_TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError, OSError, ProtocolError, ssl.SSLError) as err:
            log(COMPONENT, f"{peer}: TLS handshake failed: {type(err).__name__}")
            await close_writer(writer)
            return
        await Session(self, tls, peer).run()


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def parse_args(argv):
    p = argparse.ArgumentParser(description="AnyTLS test server")
    p.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default 0)")
    p.add_argument("--cert", required=True, help="PEM certificate chain")
    p.add_argument("--key", required=True, help="PEM private key of the certificate")
    secret = p.add_mutually_exclusive_group(required=True)
    secret.add_argument("--password", help="the password (visible in the process list; prefer --password-file)")
    secret.add_argument("--password-file", help="file holding the password (trailing newline ignored)")
    p.add_argument("--padding-scheme", help="file holding the padding scheme sent to clients "
                                            "(default: the protocol document's default scheme)")
    p.add_argument("--min-version", type=int, default=1,
                   help="refuse clients whose settings name a lower protocol version (default 1)")
    p.add_argument("--heartbeat", type=float, default=0.0,
                   help="send a heart request every S seconds to v2 clients; an unanswered one ends the session (default 0: off)")
    p.add_argument("--send-waste", action="store_true",
                   help="start each of the first 8 writes of a session with a waste frame")
    p.add_argument("--log-records", type=int, default=0,
                   help="log the plaintext sizes of the first N TLS records of each session (default 0)")
    p.add_argument("--udp-idle", type=float, default=60.0,
                   help="a UDP-over-TCP stream without a packet either way for S seconds is closed (default 60)")
    p.add_argument("--allow-remote", action="store_true",
                   help="relay to non-loopback targets too (default: loopback targets only)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    host = check_listen_host(args.listen)
    if args.password_file:
        with open(args.password_file, "rb") as f:
            password = f.read().rstrip(b"\r\n")
    else:
        password = args.password.encode()
    scheme = DEFAULT_PADDING_SCHEME
    if args.padding_scheme:
        with open(args.padding_scheme, "rb") as f:
            scheme = f.read().rstrip(b"\r\n")
        try:
            check_padding_scheme(scheme)
        except (ValueError, UnicodeDecodeError) as err:
            print(f"--padding-scheme: {err}", file=sys.stderr)
            return 2
    if args.heartbeat < 0 or args.log_records < 0:
        print("--heartbeat and --log-records must not be negative", file=sys.stderr)
        return 2
    if not args.udp_idle > 0:
        print("--udp-idle must be above 0", file=sys.stderr)
        return 2
    server = Server(password, scheme, args.min_version, args.heartbeat, args.send_waste,
                    args.log_records, args.allow_remote, args.udp_idle)
    server.context = tls_context(args.cert, args.key)

    async def start():
        listener = await asyncio.start_server(server.handle, host, args.port)
        server.sweeper = asyncio.ensure_future(server.sweep_udp())
        return listener

    return run_server(COMPONENT, start, host)


if __name__ == "__main__":
    sys.exit(main())
