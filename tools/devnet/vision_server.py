#!/usr/bin/python3
"""VLESS with the flow "xtls-rprx-vision" over TLS 1.3: a devnet test server.

The Vision reading this server follows (frames, when each direction leaves
the outer TLS, ends) is written down in vision_flow.py, which holds the code
too; reality_server.py serves the same flow behind REALITY.

Outer TLS: TLS 1.3 only (a client offering less fails the handshake); any
ALPN or none. We read the client's TLS records one by one, so we know exactly
which TCP bytes were outer TLS and which are raw.

Requests: we serve only Flow "xtls-rprx-vision" and command 1 (TCP). A wrong
version, user id, flow or command, or a malformed header, is refused without
one byte of answer: our close_notify and FIN at once, then the client's bytes
are read and dropped until it closes (at most 30 s). A target we may not or
cannot reach is refused the same way.

Not implemented: UDP and mux commands, fallbacks, Seed.

Usage: vision_server.py --cert cert.pem --key key.pem --uuid UUID [--port 0]
"""

import argparse
import asyncio
import os
import ssl
import sys
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from devnet_net import (ProtocolError, check_listen_host, close_writer,  # noqa: E402
                        connect_target, drain_and_close, log, run_server)
from tls_records import RecordTls  # noqa: E402
from vision_flow import FLOW_VISION, VLESS_CMD_TCP, VisionRelay, parse_request  # noqa: E402

COMPONENT = "vision-server"
HEADER_TIMEOUT = 60.0


class Connection:
    def __init__(self, server, tls, peer):
        self.server = server
        self.tls = tls
        self.peer = peer

    async def refuse(self, reason):
        log(COMPONENT, f"{self.peer}: refused: {reason}")
        self.tls.close_notify()
        await drain_and_close(self.tls.reader, self.tls.writer)

    async def run(self):
        buf = bytearray()
        request = None

        async def read_header():
            nonlocal request
            while request is None:
                data = await self.tls.read()
                if not data:
                    raise ConnectionError("connection ended inside the VLESS header")
                buf.extend(data)
                request = parse_request(buf)

        try:
            await asyncio.wait_for(read_header(), HEADER_TIMEOUT)
        except asyncio.TimeoutError:
            await self.refuse("no VLESS header")
            return
        except (ProtocolError, ConnectionError, ssl.SSLError) as err:
            await self.refuse(f"bad VLESS header: {err}")
            return
        user, flow, command, host, port, header_len = request
        if user != self.server.user:
            await self.refuse("unknown user")
            return
        if flow != FLOW_VISION:
            await self.refuse(f"flow {flow!r} is not served")
            return
        if command != VLESS_CMD_TCP:
            await self.refuse(f"VLESS command {command} is not served")
            return
        try:
            t_reader, t_writer = await connect_target(host, port, self.server.allow_remote)
        except PermissionError:
            await self.refuse(f"target {host}:{port} is not on loopback")
            return
        except (OSError, asyncio.TimeoutError) as err:
            await self.refuse(f"cannot reach {host}:{port}: {type(err).__name__}")
            return
        try:
            relay = VisionRelay(self.tls, self.server.user, self.peer, COMPONENT)
            await relay.run(bytes(buf[header_len:]), t_reader, t_writer)
        except (ProtocolError, ConnectionError, OSError, ssl.SSLError) as err:
            log(COMPONENT, f"{self.peer}: {err}")
        finally:
            await close_writer(t_writer)
            await close_writer(self.tls.writer)


class Server:
    def __init__(self, user, allow_remote):
        self.user = user
        self.allow_remote = allow_remote
        self.context = None

    async def handle(self, reader, writer):
        peer = writer.get_extra_info("peername")
        peer = f"{peer[0]}:{peer[1]}" if peer else "?"
        tls = RecordTls(self.context, reader, writer)
        try:
            await asyncio.wait_for(tls.handshake(), HEADER_TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError, OSError, ProtocolError, ssl.SSLError) as err:
            log(COMPONENT, f"{peer}: TLS handshake failed: {type(err).__name__}")
            await close_writer(writer)
            return
        await Connection(self, tls, peer).run()


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    return ctx


def parse_args(argv):
    p = argparse.ArgumentParser(description="VLESS + xtls-rprx-vision over TLS 1.3 test server")
    p.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default 0)")
    p.add_argument("--cert", required=True, help="PEM certificate chain")
    p.add_argument("--key", required=True, help="PEM private key of the certificate")
    p.add_argument("--uuid", required=True, help="the VLESS user id accepted")
    p.add_argument("--allow-remote", action="store_true",
                   help="relay to non-loopback targets too (default: loopback targets only)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    host = check_listen_host(args.listen)
    try:
        user = uuidlib.UUID(args.uuid).bytes
    except ValueError:
        raise SystemExit("--uuid is not a UUID") from None
    server = Server(user, args.allow_remote)
    server.context = tls_context(args.cert, args.key)

    async def start():
        return await asyncio.start_server(server.handle, host, args.port)

    return run_server(COMPONENT, start, host)


if __name__ == "__main__":
    sys.exit(main())
