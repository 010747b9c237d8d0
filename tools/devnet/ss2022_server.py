#!/usr/bin/python3
"""Shadowsocks TCP server for the devnet: the 2022 edition (BLAKE3 session
subkeys, typed and timestamped headers, salt replay protection) and the
classic AEAD methods. It relays each accepted connection to the target the
client names.

Usage: ss2022_server.py --method 2022-blake3-aes-256-gcm --key-file psk.txt [--port 0]
"""

import argparse
import asyncio
import base64
import hashlib
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

import blake3_pure  # noqa: E402
from devnet_net import (ProtocolError, check_listen_host, close_writer,  # noqa: E402
                        connect_target, drain_and_close, log, parse_socks_address,
                        run_both, run_server)

COMPONENT = "ss-server"
TAG_LEN = 16
SUBKEY_CONTEXT = "shadowsocks 2022 session subkey"

HEADER_TYPE_CLIENT = 0
HEADER_TYPE_SERVER = 1
TIME_WINDOW = 30          # seconds of clock difference a header may show
SALT_MEMORY = 60          # seconds a seen request salt is remembered
MAX_PADDING = 900
HANDSHAKE_TIMEOUT = 60.0


class Method:
    def __init__(self, name, key_len, aead, edition_2022):
        self.name = name
        self.key_len = key_len
        self.salt_len = key_len
        self.aead = aead
        self.edition_2022 = edition_2022
        # The 2022 edition lifts the classic 0x3FFF cap on a chunk's payload.
        self.max_payload = 0xFFFF if edition_2022 else 0x3FFF


METHODS = {m.name: m for m in (
    Method("2022-blake3-aes-128-gcm", 16, AESGCM, True),
    Method("2022-blake3-aes-256-gcm", 32, AESGCM, True),
    Method("2022-blake3-chacha20-poly1305", 32, ChaCha20Poly1305, True),
    Method("aes-128-gcm", 16, AESGCM, False),
    Method("aes-256-gcm", 32, AESGCM, False),
    Method("chacha20-ietf-poly1305", 32, ChaCha20Poly1305, False),
)}


def bytes_to_key(password, key_len):
    """OpenSSL's EVP_BytesToKey with MD5 and no salt: the classic methods'
    way from a password to the master key."""
    out = b""
    prev = b""
    while len(out) < key_len:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:key_len]


def master_key(method, secret):
    if method.edition_2022:
        try:
            key = base64.b64decode(secret, validate=True)
        except ValueError:
            raise SystemExit("the key is not valid base64") from None
        if len(key) != method.key_len:
            raise SystemExit(f"{method.name} needs a {method.key_len}-byte key, got {len(key)} bytes")
        return key
    return bytes_to_key(secret, method.key_len)


def session_subkey(method, key, salt):
    if method.edition_2022:
        return blake3_pure.derive_key(SUBKEY_CONTEXT, key + salt, method.key_len)
    return HKDF(algorithm=hashes.SHA1(), length=method.key_len, salt=salt,
                info=b"ss-subkey").derive(key)


class ChunkCipher:
    """One direction of a stream: AEAD under the session subkey with a 96-bit
    little-endian counter as nonce, incremented after every chunk."""

    def __init__(self, method, subkey):
        self.aead = method.aead(subkey)
        self.counter = 0

    def _nonce(self):
        nonce = self.counter.to_bytes(12, "little")
        self.counter += 1
        return nonce

    def seal(self, plaintext):
        return self.aead.encrypt(self._nonce(), bytes(plaintext), None)

    def open(self, ciphertext):
        return self.aead.decrypt(self._nonce(), bytes(ciphertext), None)


class SaltPool:
    """Request salts seen in the last SALT_MEMORY seconds. An exact set: a
    false positive would refuse an honest client."""

    def __init__(self, clock=time.time):
        self.clock = clock
        self.seen = {}

    def check_and_add(self, salt):
        now = self.clock()
        for old, when in list(self.seen.items()):
            if now - when > SALT_MEMORY:
                del self.seen[old]
        if salt in self.seen:
            return False
        self.seen[salt] = now
        return True


class Refused(Exception):
    """The request failed authentication or validation before any reply."""


class Server:
    def __init__(self, method, key, allow_remote, clock=time.time):
        self.method = method
        self.key = key
        self.allow_remote = allow_remote
        self.clock = clock
        self.salts = SaltPool(clock)

    async def read_chunk(self, reader, cipher, length):
        data = await reader.readexactly(length + TAG_LEN)
        try:
            return cipher.open(data)
        except InvalidTag:
            raise Refused("chunk failed authentication") from None

    async def read_request(self, reader):
        """Reads and checks the request header; returns the decrypting cipher,
        the request salt, the target and the initial payload."""
        m = self.method
        salt = await reader.readexactly(m.salt_len)
        cipher = ChunkCipher(m, session_subkey(m, self.key, salt))
        if not m.edition_2022:
            n = int.from_bytes(await self.read_chunk(reader, cipher, 2), "big")
            if n == 0 or n > m.max_payload:
                raise Refused(f"bad first chunk length {n}")
            first = await self.read_chunk(reader, cipher, n)
            try:
                host, port, offset = parse_socks_address(first, 0)
            except (IndexError, ProtocolError) as err:
                raise Refused(f"bad target address: {err}") from None
            return cipher, salt, (host, port), first[offset:]

        fixed = await self.read_chunk(reader, cipher, 1 + 8 + 2)
        htype, stamp, var_len = struct.unpack(">BQH", fixed)
        if htype != HEADER_TYPE_CLIENT:
            raise Refused(f"header type {htype} is not a request")
        if abs(self.clock() - stamp) > TIME_WINDOW:
            raise Refused(f"timestamp {stamp} is outside the {TIME_WINDOW}s window")
        if not self.salts.check_and_add(salt):
            raise Refused("replayed salt")
        var = await self.read_chunk(reader, cipher, var_len)
        try:
            host, port, offset = parse_socks_address(var, 0)
            if offset + 2 > len(var):
                raise IndexError("no padding length")
            pad_len = int.from_bytes(var[offset:offset + 2], "big")
            offset += 2
            if pad_len > MAX_PADDING:
                raise ProtocolError(f"padding of {pad_len} bytes")
            if offset + pad_len > len(var):
                raise IndexError("padding runs past the header")
        except (IndexError, ProtocolError) as err:
            raise Refused(f"bad request header: {err}") from None
        payload = var[offset + pad_len:]
        if not payload and pad_len == 0:
            raise Refused("request header with neither payload nor padding")
        return cipher, salt, (host, port), payload

    async def handle(self, reader, writer):
        peer = writer.get_extra_info("peername")
        peer = f"{peer[0]}:{peer[1]}" if peer else "?"
        try:
            cipher, salt, target, payload = await asyncio.wait_for(
                self.read_request(reader), HANDSHAKE_TIMEOUT)
        except asyncio.IncompleteReadError:
            log(COMPONENT, f"{peer}: refused: connection closed inside the request header")
            await drain_and_close(reader, writer)
            return
        except (Refused, asyncio.TimeoutError) as err:
            log(COMPONENT, f"{peer}: refused: {str(err) or 'request header timed out'}")
            await drain_and_close(reader, writer)
            return
        except (OSError, ConnectionError) as err:
            log(COMPONENT, f"{peer}: {err}")
            await close_writer(writer)
            return

        host, port = target
        try:
            t_reader, t_writer = await connect_target(host, port, self.allow_remote)
        except (OSError, asyncio.TimeoutError) as err:
            log(COMPONENT, f"{peer}: dial {host}:{port}: {err}")
            await close_writer(writer)
            return
        try:
            if payload:
                t_writer.write(payload)
            await run_both(
                self.upstream(reader, cipher, t_writer),
                self.downstream(t_reader, writer, salt))
        except (ProtocolError, Refused) as err:
            log(COMPONENT, f"{peer}: {err}")
        except (OSError, ConnectionError, asyncio.IncompleteReadError) as err:
            log(COMPONENT, f"{peer}: relay: {err!r}")
        finally:
            await close_writer(t_writer)
            await close_writer(writer)

    async def upstream(self, reader, cipher, t_writer):
        """Client chunks to the target; the client's end of stream is passed on
        as a half close."""
        while True:
            try:
                head = await reader.readexactly(2 + TAG_LEN)
            except asyncio.IncompleteReadError as err:
                if err.partial:
                    raise ProtocolError("stream ends inside a length chunk") from None
                break
            try:
                n = int.from_bytes(cipher.open(head), "big")
            except InvalidTag:
                raise ProtocolError("length chunk failed authentication") from None
            if n > self.method.max_payload:
                raise ProtocolError(f"chunk length {n} exceeds {self.method.max_payload}")
            try:
                data = cipher.open(await reader.readexactly(n + TAG_LEN))
            except InvalidTag:
                raise ProtocolError("payload chunk failed authentication") from None
            if data:
                t_writer.write(data)
                await t_writer.drain()
        if t_writer.can_write_eof():
            t_writer.write_eof()

    async def downstream(self, t_reader, writer, request_salt):
        m = self.method
        salt = os.urandom(m.salt_len)
        cipher = ChunkCipher(m, session_subkey(m, self.key, salt))
        first = True
        while True:
            data = await t_reader.read(m.max_payload)
            if not data:
                break
            if first and m.edition_2022:
                # The response header doubles as the first length chunk and
                # goes out in one write with the salt and the first payload.
                header = struct.pack(">BQ", HEADER_TYPE_SERVER, int(self.clock())) \
                    + request_salt + struct.pack(">H", len(data))
                out = salt + cipher.seal(header) + cipher.seal(data)
            else:
                out = (salt if first else b"") + cipher.seal(struct.pack(">H", len(data))) \
                    + cipher.seal(data)
            first = False
            writer.write(out)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()


def parse_args(argv):
    p = argparse.ArgumentParser(description="Shadowsocks (2022 edition and classic AEAD) TCP test server")
    p.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default 0)")
    p.add_argument("--method", required=True, choices=sorted(METHODS), help="cipher method")
    secret = p.add_mutually_exclusive_group(required=True)
    secret.add_argument("--key", help="base64 PSK (2022 methods) or password (classic methods)")
    secret.add_argument("--key-file", help="file holding the key or password (trailing newline ignored)")
    p.add_argument("--allow-remote", action="store_true",
                   help="relay to non-loopback targets too (default: loopback targets only)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    host = check_listen_host(args.listen)
    method = METHODS[args.method]
    if args.key_file:
        with open(args.key_file, "rb") as f:
            secret = f.read().rstrip(b"\r\n")
    else:
        secret = args.key.encode()
    server = Server(method, master_key(method, secret), args.allow_remote)

    async def start():
        return await asyncio.start_server(server.handle, host, args.port)

    return run_server(COMPONENT, start, host)


if __name__ == "__main__":
    sys.exit(main())
