#!/usr/bin/python3
"""REALITY test server for the devnet, with VLESS behind it.

Written from the protocol's public README (the REALITY project's README, the
server and client settings it documents) and the public discussions of how
the client authenticates. It reads each connection's ClientHello before any
TLS library sees it. A client that proves it knows the server's X25519 public
key gets a TLS 1.3 handshake from this server with a temporary certificate it
can check, then speaks VLESS; every other connection is passed byte for byte
to the cover site (`--dest`), so a stranger sees the cover site and nothing
else.

Usage: reality_server.py --dest 127.0.0.1:8443 --private-key-file key.txt \
           --server-name www.example.test --short-id 0123abcd --uuid UUID \
           [--flow xtls-rprx-vision] [--port 0]

Authentication, in this order (the first failure sends the connection to the
cover site, and the log says which check failed):

1. The ClientHello offers TLS 1.3 (supported_versions holds 0x0304) and its
   legacy session id is 32 bytes long.
2. Its server_name is one of `--server-name` (exact match, no wildcards).
3. The client's X25519 share: the key_share entry of group x25519 (0x001D);
   when there is none, the X25519 half of an X25519MLKEM768 (0x11EC) entry,
   i.e. its last 32 bytes (the hybrid share is the ML-KEM-768 encapsulation
   key followed by the X25519 share). So when a client sends both entries,
   the plain X25519 entry is the one that counts.
4. AuthKey = HKDF-SHA256(secret = X25519(server private key, that share),
   salt = ClientHello random[0:20], info = "REALITY"), 32 bytes; the session
   id is opened with AES-256-GCM under AuthKey (a 32-byte key), nonce =
   random[20:32]: its 32 bytes are 16 bytes of ciphertext and the 16-byte
   tag.
5. Additional data: the ClientHello handshake message exactly as received,
   from its handshake type byte (0x01) and 3-byte length through the end of
   its extensions, without the 5-byte record header, with the 32 bytes of the
   session id field set to zero (the client seals before it writes the
   sealed bytes into the field). If the ClientHello came in several records,
   the message is their bodies joined.
6. The 16 plaintext bytes: [0:3] the client's version x.y.z, [3] reserved
   (not checked), [4:8] Unix time in seconds, big endian, [8:16] the short
   id, zero-padded on the right.
7. Version: within `--min-client-ver` / `--max-client-ver` when given.
8. Time: |server clock - client time| <= `--max-time-diff` milliseconds,
   comparing in milliseconds with the client time taken as whole seconds;
   0 (the default, as in the README) switches the check off.
9. Short id: one of `--short-id` (hex, up to 16 digits, an even count,
   zero-padded to 8 bytes; "" accepts the all-zero id).
10. Replay: a session id that authenticated in the last REPLAY_MEMORY seconds
   (or 2 x max-time-diff, whichever is longer) is refused, so the same
   ClientHello sent twice reaches the cover site the second time.

Authenticated clients:
- TLS 1.3 from Python's ssl (OpenSSL) on memory BIOs fed with the
  ClientHello bytes already read. So the server answers what OpenSSL
  answers: X25519 (OpenSSL 3.0 has no X25519MLKEM768; a client that offers
  only the hybrid share gets a HelloRetryRequest for x25519), the client must
  offer ed25519 (0x0807) in signature_algorithms, and OpenSSL's two
  NewSessionTickets follow the handshake. No ALPN unless `--alpn` is given.
  The record sizes of the cover site are not imitated.
- The certificate: an Ed25519 key made at start; a self-signed certificate
  for it (empty subject and issuer, random serial, valid from one hour
  before the start for a year) whose signature field holds
  HMAC-SHA512(AuthKey, the raw 32-byte Ed25519 public key) instead of a
  signature. A client checks that value; CertificateVerify is a real Ed25519
  signature by that key.
- Then VLESS on the TLS stream: version 0, the 16-byte user id (one of
  `--uuid`), add-ons length and protobuf add-ons (field 1: the flow),
  command, port (u16 BE) before the address, address type 1 IPv4, 2
  domain, 3 IPv6. The TLS records are read one at a time
  (tls_records.RecordTls), as the Vision flow needs.
- Command 1 (TCP) must carry the node's flow, `--flow`: none by default (a
  flow is refused), or "xtls-rprx-vision", which then every TCP request
  must carry (one without it is refused like a wrong user). Without a flow
  the answer is 00 00 (version 0, no add-ons) once the target is connected,
  then the bytes both ways; with Vision, the relay of vision_flow.py (the
  same as vision_server.py's).
- Command 2 (UDP) carries no flow on either kind of node: our reading of
  the public descriptions is that Vision pads and splices TCP streams only,
  and that a client of a Vision user sends its UDP requests as plain VLESS
  (the flow is the client's to drop; the server side stays as it is). So a
  UDP request with an empty flow is served as plain VLESS UDP (00 00, then
  packets of u16 BE length + payload both ways, each one datagram to and
  from the request's target; vless_server.relay_udp), and one that carries
  a flow is refused. We block no UDP port.
- Other commands (3 mux, ...), an unknown user, a flow other than the
  node's, a malformed header, or a target we may not or cannot reach end the
  connection with close_notify and no answer.
- Half closes: the client's close_notify becomes a half close towards the
  target, the target's end of stream our close_notify (Vision: 7. of
  vision_flow.py).

Everyone else: the cover site is dialled only then, gets every byte read so
far and then the rest of the stream, and its answer goes back unchanged,
with half closes passed on. A ClientHello that is not complete within
HELLO_TIMEOUT seconds goes to the cover site with what has arrived.
"""

import argparse
import asyncio
import base64
import binascii
import datetime
import hashlib
import hmac
import os
import shutil
import ssl
import sys
import tempfile
import time
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography import x509  # noqa: E402
from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import (X25519PrivateKey,  # noqa: E402
                                                              X25519PublicKey)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

from devnet_net import (ProtocolError, check_listen_host, close_writer, held,  # noqa: E402
                        connect_target, log, run_both, run_server)
from tls_records import RecordTls  # noqa: E402
from vision_flow import FLOW_VISION, VisionRelay, parse_request  # noqa: E402
from vless_server import Refused as VlessRefused, relay_udp  # noqa: E402
from tls_hello import (GROUP_X25519, GROUP_X25519MLKEM768, MLKEM768_ENCAPSULATION_KEY_LEN,  # noqa: E402
                       Refused, hello_or_cover, pipe)

COMPONENT = "reality-server"
HELLO_TIMEOUT = 30.0
HANDSHAKE_TIMEOUT = 30.0
HEADER_TIMEOUT = 60.0
REPLAY_MEMORY = 120.0
REPLAY_LIMIT = 100_000
INFO = b"REALITY"
VLESS_CMD_TCP = 1
VLESS_CMD_UDP = 2
READ_SIZE = 64 * 1024


def decode_key(text):
    """A raw 32-byte key in base64url, with or without padding."""
    text = text.strip()
    try:
        raw = base64.b64decode(text + "=" * (-len(text) % 4), altchars=b"-_", validate=True)
    except (binascii.Error, ValueError):
        raise SystemExit("the private key is not base64url") from None
    if len(raw) != 32:
        raise SystemExit(f"the private key must be 32 bytes, got {len(raw)}")
    return raw


def encode_key(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def public_key_of(private_raw):
    return X25519PrivateKey.from_private_bytes(private_raw).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def parse_short_id(text):
    if len(text) > 16 or len(text) % 2:
        raise SystemExit("a short id has an even number of hex digits, at most 16")
    try:
        raw = bytes.fromhex(text)
    except ValueError:
        raise SystemExit("a short id is hex") from None
    return raw.ljust(8, b"\x00")


def parse_version(text):
    parts = text.split(".")
    try:
        nums = [int(p) for p in parts]
    except ValueError:
        nums = []
    if len(nums) != 3 or any(not 0 <= n <= 255 for n in nums):
        raise SystemExit(f"version {text!r} is not x.y.z")
    return tuple(nums)


def client_x25519_share(hello):
    """The plain x25519 share, else the X25519 half of the hybrid share."""
    shares = hello.key_shares
    for group, key in shares:
        if group == GROUP_X25519 and len(key) == 32:
            return key
    for group, key in shares:
        if group == GROUP_X25519MLKEM768 and len(key) == MLKEM768_ENCAPSULATION_KEY_LEN + 32:
            return key[-32:]
    return None


class ReplayFilter:
    def __init__(self, memory, clock):
        self.memory = memory
        self.clock = clock
        self.seen = {}

    def check_and_add(self, key):
        now = self.clock()
        while self.seen:      # oldest first: a dict keeps insertion order
            oldest, when = next(iter(self.seen.items()))
            if now - when <= self.memory and len(self.seen) < REPLAY_LIMIT:
                break
            del self.seen[oldest]
        if key in self.seen:
            return False
        self.seen[key] = now
        return True


class Server:
    def __init__(self, args, clock=time.time):
        self.private = X25519PrivateKey.from_private_bytes(args.private_key)
        self.server_names = set(args.server_names)
        self.short_ids = set(args.short_ids)
        self.users = set(args.users)
        self.max_time_diff_ms = args.max_time_diff
        self.min_version = args.min_client_ver
        self.max_version = args.max_client_ver
        self.dest_host, self.dest_port = args.dest
        self.alpn = args.alpn
        self.allow_remote = args.allow_remote
        self.flow = args.flow
        self.clock = clock
        self.replays = ReplayFilter(max(REPLAY_MEMORY, 2 * self.max_time_diff_ms / 1000), clock)
        self.tmpdir = tempfile.mkdtemp(prefix="reality-server-")
        self._make_certificate_template()

    def _make_certificate_template(self):
        key = Ed25519PrivateKey.generate()
        self.cert_public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                                         serialization.PublicFormat.Raw)
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([])).issuer_name(x509.Name([]))
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=365))
                .sign(key, None))
        der = cert.public_bytes(serialization.Encoding.DER)
        if not der.endswith(cert.signature) or len(cert.signature) != 64:
            raise RuntimeError("unexpected Ed25519 certificate layout")
        self.cert_prefix = der[:-64]
        self.key_path = os.path.join(self.tmpdir, "key.pem")
        fd = os.open(self.key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    def cleanup(self):
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def context_for(self, auth_key):
        """A TLS 1.3 server context whose certificate carries
        HMAC-SHA512(AuthKey, public key) in its signature field."""
        der = self.cert_prefix + hmac.new(auth_key, self.cert_public, hashlib.sha512).digest()
        fd, path = tempfile.mkstemp(prefix="cert-", suffix=".pem", dir=self.tmpdir)
        try:
            with os.fdopen(fd, "w") as f:
                f.write(ssl.DER_cert_to_PEM_cert(der))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            ctx.maximum_version = ssl.TLSVersion.TLSv1_3
            ctx.load_cert_chain(path, self.key_path)
        finally:
            os.unlink(path)
        if self.alpn:
            ctx.set_alpn_protocols(self.alpn)
        return ctx

    def authenticate(self, hello):
        """AuthKey for a ClientHello that authenticates; raises Refused."""
        if 0x0304 not in hello.supported_versions:
            raise Refused("the ClientHello does not offer TLS 1.3")
        if len(hello.session_id) != 32:
            raise Refused(f"session id of {len(hello.session_id)} bytes")
        if hello.server_name not in self.server_names:
            raise Refused(f"server name {hello.server_name!r} is not served")
        share = client_x25519_share(hello)
        if share is None:
            raise Refused("no X25519 key share")
        try:
            shared = self.private.exchange(X25519PublicKey.from_public_bytes(share))
        except ValueError:
            raise Refused("the X25519 share gives no shared secret") from None
        auth_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=hello.random[:20],
                        info=INFO).derive(shared)
        aad = hello.with_session_id(bytes(32))
        try:
            plain = AESGCM(auth_key).decrypt(hello.random[20:32], hello.session_id, aad)
        except InvalidTag:
            raise Refused("the session id does not open (another key, or an altered ClientHello)") from None
        version = tuple(plain[0:3])
        if self.min_version and version < self.min_version:
            raise Refused(f"client version {'.'.join(map(str, version))} is below the minimum")
        if self.max_version and version > self.max_version:
            raise Refused(f"client version {'.'.join(map(str, version))} is above the maximum")
        stamp = int.from_bytes(plain[4:8], "big")
        if self.max_time_diff_ms:
            diff = abs(self.clock() * 1000 - stamp * 1000)
            if diff > self.max_time_diff_ms:
                raise Refused(f"client time is {diff / 1000:.0f} s off, outside the window")
        if bytes(plain[8:16]) not in self.short_ids:
            raise Refused("unknown short id")
        if not self.replays.check_and_add(hello.session_id):
            raise Refused("replayed session id")
        return auth_key

    async def handle(self, reader, writer):
        peer = writer.get_extra_info("peername")
        peer = f"{peer[0]}:{peer[1]}" if peer else "?"
        buf = bytearray()
        try:
            auth_key = await hello_or_cover(reader, buf, self.authenticate, HELLO_TIMEOUT)
        except Refused as err:
            log(COMPONENT, f"{peer}: to the cover site: {err}")
            await self.cover(reader, writer, buf, peer)
            return
        except (OSError, ConnectionError) as err:
            log(COMPONENT, f"{peer}: {err!r}")
            await close_writer(writer)
            return
        log(COMPONENT, f"{peer}: authenticated")
        await self.serve(reader, writer, bytes(buf), auth_key, peer)

    async def cover(self, reader, writer, buf, peer):
        try:
            d_reader, d_writer = await connect_target(self.dest_host, self.dest_port, self.allow_remote)
        except (OSError, asyncio.TimeoutError) as err:
            log(COMPONENT, f"{peer}: cover site: {err}")
            await close_writer(writer)
            return
        try:
            await run_both(pipe(reader, d_writer, bytes(buf)), pipe(d_reader, writer))
        except (OSError, ConnectionError) as err:
            log(COMPONENT, f"{peer}: cover relay: {err!r}")
        finally:
            await close_writer(d_writer)
            await close_writer(writer)

    async def serve(self, reader, writer, first, auth_key, peer):
        tls = RecordTls(self.context_for(auth_key), reader, writer)
        tls.raw += first            # the ClientHello, read before TLS started
        t_writer = None
        try:
            try:
                await asyncio.wait_for(tls.handshake(), HANDSHAKE_TIMEOUT)
            except (ssl.SSLError, ConnectionError, ProtocolError, asyncio.TimeoutError) as err:
                log(COMPONENT, f"{peer}: TLS handshake: {err}")
                return
            try:
                request, buf = await asyncio.wait_for(self.read_vless(tls), HEADER_TIMEOUT)
            except (ProtocolError, ConnectionError, ssl.SSLError, asyncio.TimeoutError) as err:
                await self.refuse(tls, peer, str(err) or "no VLESS header")
                return
            user, flow, command, host, port, header_len = request
            reason = self.request_refusal(user, flow, command)
            if reason:
                await self.refuse(tls, peer, reason)
                return
            rest = bytes(buf[header_len:])
            if command == VLESS_CMD_UDP:
                try:
                    await relay_udp(tls, host, port, rest, self.allow_remote, COMPONENT, peer)
                except VlessRefused as err:
                    await self.refuse(tls, peer, str(err))
                return
            try:
                t_reader, t_writer = await connect_target(host, port, self.allow_remote)
            except (OSError, asyncio.TimeoutError) as err:
                await self.refuse(tls, peer, f"dial {host}:{port}: {err}")
                return
            if self.flow == FLOW_VISION:
                await VisionRelay(tls, user, peer, COMPONENT).run(rest, t_reader, t_writer)
                return
            tls.write(b"\x00\x00")
            if rest:
                t_writer.write(rest)
            await relay_plain(tls, t_reader, t_writer)
        except (ProtocolError, ssl.SSLError) as err:
            log(COMPONENT, f"{peer}: {err}")
        except (OSError, ConnectionError, asyncio.IncompleteReadError) as err:
            log(COMPONENT, f"{peer}: relay: {err!r}")
        finally:
            await close_writer(t_writer)
            await close_writer(writer)

    def request_refusal(self, user, flow, command):
        """Why a VLESS request is refused, or "" when it is served."""
        if user not in self.users:
            return "unknown user"
        if command == VLESS_CMD_UDP:
            return f"VLESS flow {flow[:40]!r} on a UDP request" if flow else ""
        if command != VLESS_CMD_TCP:
            return f"VLESS command {command} is not supported"
        if flow == self.flow:
            return ""
        if not self.flow:
            return f"VLESS flow {flow[:40]!r} is not supported"
        return f"VLESS flow {flow[:40]!r} on TCP, this node serves {self.flow!r}"

    @staticmethod
    async def refuse(tls, peer, reason):
        """No answer: our close_notify, then the connection ends."""
        log(COMPONENT, f"{peer}: refused: {reason}")
        tls.close_notify()
        try:
            await tls.drain()
        except (OSError, ConnectionError):
            pass

    @staticmethod
    async def read_vless(tls):
        buf = bytearray()
        while True:
            request = parse_request(buf) if buf else None
            if request is not None:
                return request, buf
            data = await tls.read()
            if not data:
                raise ProtocolError("stream ended inside the VLESS header")
            buf += data


async def relay_plain(tls, t_reader, t_writer):
    """Plain VLESS: the client's end of stream becomes a half close towards
    the target, the target's end our close_notify."""

    async def upstream():
        while True:
            data = await tls.read()
            if not data:
                break
            t_writer.write(data)
            await t_writer.drain()
        if t_writer.can_write_eof():
            t_writer.write_eof()

    async def downstream():
        while True:
            data = await t_reader.read(READ_SIZE)
            if not data:
                break
            tls.write(data)
            await tls.drain()
        tls.close_notify()
        await tls.drain()

    await run_both(upstream(), downstream())


def parse_dest(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("expected host:port")
    return host.strip("[]"), int(port)


def read_lines(paths):
    """The non-empty lines of each file, so that secrets stay off the command line."""
    out = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                out += [line.strip() for line in f if line.strip()]
        except (OSError, UnicodeDecodeError) as err:
            raise SystemExit(f"cannot read {path}: {err.__class__.__name__}") from None
    return out


def parse_args(argv):
    p = argparse.ArgumentParser(description="REALITY (TLS 1.3 camouflage) test server with VLESS")
    p.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default 0)")
    p.add_argument("--dest", type=parse_dest, help="cover site host:port (loopback unless --allow-remote)")
    key = p.add_mutually_exclusive_group(required=True)
    key.add_argument("--private-key", help="X25519 private key, raw 32 bytes in base64url")
    key.add_argument("--private-key-file", help="file holding the base64url private key")
    p.add_argument("--server-name", dest="server_names", action="append", default=[],
                   help="a served server name (repeatable)")
    p.add_argument("--short-id", dest="short_ids", action="append", default=[],
                   help="an accepted short id, hex, up to 16 digits; \"\" for the empty one (repeatable)")
    p.add_argument("--short-id-file", dest="short_id_files", action="append", default=[],
                   help="a file with one accepted short id per line, empty lines skipped (repeatable)")
    p.add_argument("--uuid", dest="users", action="append", default=[],
                   help="a VLESS user id (repeatable; visible in the process list, prefer --uuid-file)")
    p.add_argument("--uuid-file", dest="user_files", action="append", default=[],
                   help="a file with one VLESS user id per line, empty lines skipped (repeatable)")
    p.add_argument("--max-time-diff", type=int, default=0,
                   help="allowed clock difference in milliseconds (0: no check, the default)")
    p.add_argument("--min-client-ver", default="", help="lowest client version x.y.z accepted")
    p.add_argument("--max-client-ver", default="", help="highest client version x.y.z accepted")
    p.add_argument("--flow", default="", choices=["", FLOW_VISION],
                   help="the VLESS flow TCP requests must carry: \"\" (the default: none, and a flow "
                        "is refused) or xtls-rprx-vision")
    p.add_argument("--alpn", action="append", default=[], help="ALPN protocol to select (repeatable)")
    p.add_argument("--allow-remote", action="store_true",
                   help="relay to non-loopback targets and cover sites too (default: loopback only)")
    p.add_argument("--show-public-key", action="store_true",
                   help="print the base64url public key of the private key and exit")
    args = p.parse_args(argv)
    if args.private_key_file:
        with open(args.private_key_file, encoding="ascii") as f:
            args.private_key = decode_key(f.read())
    else:
        args.private_key = decode_key(args.private_key)
    if args.show_public_key:
        return args
    args.short_ids += read_lines(args.short_id_files)
    args.users += read_lines(args.user_files)
    if args.dest is None:
        p.error("--dest is required")
    if not args.server_names:
        p.error("at least one --server-name is required")
    if not args.short_ids:
        p.error("at least one --short-id or --short-id-file is required (\"\" for the empty one)")
    if not args.users:
        p.error("at least one --uuid or --uuid-file is required")
    if args.max_time_diff < 0:
        p.error("--max-time-diff must not be negative")
    args.short_ids = [parse_short_id(s) for s in args.short_ids]
    try:
        args.users = [uuidlib.UUID(u).bytes for u in args.users]
    except ValueError:
        raise SystemExit("--uuid is not a UUID") from None
    args.min_client_ver = parse_version(args.min_client_ver) if args.min_client_ver else None
    args.max_client_ver = parse_version(args.max_client_ver) if args.max_client_ver else None
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.show_public_key:
        print(encode_key(public_key_of(args.private_key)))
        return 0
    host = check_listen_host(args.listen)
    server = Server(args)

    async def start():
        return await asyncio.start_server(held(server.handle), host, args.port)

    try:
        return run_server(COMPONENT, start, host)
    finally:
        server.cleanup()


if __name__ == "__main__":
    sys.exit(main())
