"""A Shadowsocks client for the tests, written from the protocol description
on its own (it shares only the BLAKE3 module, which has its own vectors)."""

import asyncio
import ipaddress
import os
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import blake3_pure  # noqa: E402

METHODS_2022 = {
    "2022-blake3-aes-128-gcm": (16, AESGCM),
    "2022-blake3-aes-256-gcm": (32, AESGCM),
    "2022-blake3-chacha20-poly1305": (32, ChaCha20Poly1305),
}
TAG = 16
MAX_CHUNK = 0xFFFF


class Counter:
    def __init__(self, aead_cls, key):
        self.aead = aead_cls(key)
        self.n = 0

    def seal(self, data):
        out = self.aead.encrypt(self.n.to_bytes(12, "little"), data, None)
        self.n += 1
        return out

    def open(self, data):
        out = self.aead.decrypt(self.n.to_bytes(12, "little"), data, None)
        self.n += 1
        return out


def socks_address(host, port):
    try:
        ip = ipaddress.ip_address(host)
        raw = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        raw = b"\x03" + bytes([len(host)]) + host.encode()
    return raw + struct.pack(">H", port)


class Client2022:
    def __init__(self, method, psk):
        self.key_len, self.aead_cls = METHODS_2022[method]
        self.psk = psk

    def subkey(self, salt):
        return blake3_pure.derive_key("shadowsocks 2022 session subkey", self.psk + salt, self.key_len)

    def request(self, host, port, payload, *, padding=0, timestamp=None, header_type=0):
        """Salt and both request header chunks; returns (salt, bytes, cipher
        for the chunks that follow)."""
        salt = os.urandom(self.key_len)
        enc = Counter(self.aead_cls, self.subkey(salt))
        var = socks_address(host, port) + struct.pack(">H", padding) + os.urandom(padding) + payload
        stamp = int(time.time()) if timestamp is None else timestamp
        fixed = struct.pack(">BQH", header_type, stamp, len(var))
        return salt, salt + enc.seal(fixed) + enc.seal(var), enc

    async def connect(self, server_port, host, port, payload, **kw):
        reader, writer = await asyncio.open_connection("127.0.0.1", server_port)
        salt, raw, enc = self.request(host, port, payload, **kw)
        writer.write(raw)
        return Conn2022(self, reader, writer, salt, enc)


class Conn2022:
    def __init__(self, client, reader, writer, salt, enc):
        self.client = client
        self.reader = reader
        self.writer = writer
        self.salt = salt
        self.enc = enc
        self.dec = None
        self.response_timestamp = None

    def send(self, data):
        for i in range(0, len(data), MAX_CHUNK):
            piece = data[i:i + MAX_CHUNK]
            self.writer.write(self.enc.seal(struct.pack(">H", len(piece))) + self.enc.seal(piece))

    async def drain(self):
        await self.writer.drain()

    def close_write(self):
        self.writer.write_eof()

    async def recv(self):
        """The next payload chunk, or b"" at the end of the response stream."""
        try:
            if self.dec is None:
                c = self.client
                salt = await self.reader.readexactly(c.key_len)
                self.dec = Counter(c.aead_cls, c.subkey(salt))
                header = self.dec.open(await self.reader.readexactly(1 + 8 + c.key_len + 2 + TAG))
                htype, stamp = struct.unpack_from(">BQ", header)
                if htype != 1:
                    raise AssertionError(f"response header type {htype}")
                if header[9:9 + c.key_len] != self.salt:
                    raise AssertionError("response header names another request salt")
                self.response_timestamp = stamp
                n = int.from_bytes(header[-2:], "big")
            else:
                n = int.from_bytes(self.dec.open(await self.reader.readexactly(2 + TAG)), "big")
            return self.dec.open(await self.reader.readexactly(n + TAG))
        except asyncio.IncompleteReadError as err:
            if err.partial:
                raise
            return b""

    async def recv_all(self):
        out = bytearray()
        while True:
            data = await self.recv()
            if not data:
                return bytes(out)
            out += data

    async def close(self):
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, OSError):
            pass
