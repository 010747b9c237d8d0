"""A REALITY + VLESS client for the tests, on tls13_testclient. It shares no
code with reality_server.py: the session id, AuthKey and the certificate
check are computed here from the protocol description.

Knobs for the refusal cases (all default to an honest client):
- server_public: the X25519 public key the client believes in
- short_id (bytes, at most 8), version (x, y, z), timestamp (Unix seconds)
- aad: "zeroed" (the ClientHello with a zeroed session id, as the server
  expects), "record" (the record header in front too), "random-sid" (the
  field holding random bytes instead of zeros)
- tamper: a function applied to the finished ClientHello message
- hybrid: None, "with-x25519" (a hybrid share listed before the X25519 one,
  its X25519 half another key) or "seal-to-hybrid" (same, but the session id
  sealed with the hybrid's X25519 half) or "only" (the hybrid share alone,
  its X25519 half the sealing key)
"""

import asyncio
import hashlib
import hmac
import ipaddress
import os
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tls13_testclient as tls13  # noqa: E402

MLKEM_EK_LEN = 1184


def raw_public(private):
    return private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def vless_request(user, host, port, command=1, addons=b""):
    try:
        ip = ipaddress.ip_address(host)
        addr = (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        addr = b"\x02" + bytes([len(host)]) + host.encode()
    return b"\x00" + user + bytes([len(addons)]) + addons + bytes([command]) + struct.pack(">H", port) + addr


class RealityHello:
    """Builds the ClientHello and remembers the AuthKey it sealed with."""

    def __init__(self, server_public, server_name, short_id=b"", version=(1, 8, 0), timestamp=None,
                 aad="zeroed", hybrid=None, cipher_suites=None, sid_length=32, extra_extensions=()):
        self.server_public = server_public
        self.short_id = short_id
        self.version = version
        self.timestamp = int(time.time()) if timestamp is None else timestamp
        self.aad = aad
        self.sid_length = sid_length
        self.auth_key = None
        key = X25519PrivateKey.generate()
        kw = {"extra_extensions": list(extra_extensions)}
        self.seal_key = key
        if hybrid:
            other = X25519PrivateKey.generate()
            kw["hybrid_share"] = os.urandom(MLKEM_EK_LEN) + raw_public(other)
            if hybrid in ("seal-to-hybrid", "only"):
                self.seal_key = other
            kw["x25519_share"] = hybrid != "only"
        if cipher_suites:
            kw["cipher_suites"] = cipher_suites
        self.hello = tls13.ClientHello(server_name=server_name, key_share_key=key,
                                       session_id=self._seal, **kw)

    def _seal(self, hello):
        shared = self.seal_key.exchange(X25519PublicKey.from_public_bytes(self.server_public))
        self.auth_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=hello.random[:20],
                             info=b"REALITY").derive(shared)
        plain = bytes(self.version) + b"\x00" + struct.pack(">I", self.timestamp) \
            + self.short_id.ljust(8, b"\x00")
        if self.aad == "zeroed":
            aad = hello.encode(session_id=bytes(self.sid_length))
        elif self.aad == "record":
            message = hello.encode(session_id=bytes(self.sid_length))
            aad = struct.pack(">BHH", 22, 0x0301, len(message)) + message
        elif self.aad == "random-sid":
            aad = hello.encode(session_id=os.urandom(self.sid_length))
        else:
            raise ValueError(self.aad)
        sealed = AESGCM(self.auth_key).encrypt(hello.random[20:32], plain, aad)
        return sealed[:self.sid_length] if self.sid_length <= 32 else sealed

    def check_certificate(self, certificates, _server_name):
        """The temporary certificate: an Ed25519 key and, in the signature
        field, HMAC-SHA512(AuthKey, that key)."""
        cert = x509.load_der_x509_certificate(certificates[0])
        key = cert.public_key()
        if not isinstance(key, Ed25519PublicKey):
            raise ValueError("not the temporary certificate: the key is not Ed25519")
        expected = hmac.new(self.auth_key, key.public_bytes(Encoding.Raw, PublicFormat.Raw),
                            hashlib.sha512).digest()
        if not hmac.compare_digest(cert.signature, expected):
            raise ValueError("not the temporary certificate: the signature field is not our HMAC")


async def connect(port, rhello, tamper=None, verify=True):
    """The TLS session through the REALITY server (raises TLSError when the
    handshake or the certificate check fails). tamper(message) may alter the
    ClientHello message after sealing."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    hello = rhello.hello
    if tamper is not None:
        hello = TamperedHello(hello, tamper)
    client = tls13.Tls13Client(reader, writer, hello,
                               verify=rhello.check_certificate if verify else None)
    try:
        return await client.handshake()
    except BaseException:
        await client.close()
        raise


class TamperedHello:
    """A ClientHello whose encoded message is altered after sealing."""

    def __init__(self, hello, tamper):
        self._hello = hello
        self._tamper = tamper

    def __getattr__(self, name):
        return getattr(self._hello, name)

    def encode(self, session_id=None):
        return self._tamper(self._hello.encode(session_id))

    def record(self):
        return tls13.plaintext_records(tls13.CT_HANDSHAKE, self.encode(), version=0x0301)


async def vless_open(tls, user, host, port, payload=b"", **kw):
    tls.send(vless_request(user, host, port, **kw) + payload)
    await tls.drain()


async def read_vless_response(tls):
    """Reads the 2-byte response header; returns the bytes after it that came
    with it, or None when the stream ended first."""
    buf = b""
    while len(buf) < 2:
        data = await tls.recv()
        if not data:
            return None
        buf += data
    if buf[:2] != b"\x00\x00":
        raise AssertionError(f"VLESS response {buf[:2].hex()}")
    return buf[2:]


class _TappedReader:
    """The stream reader under the TLS client, keeping every byte it gives."""

    def __init__(self, reader, wire_in):
        self.reader = reader
        self.wire_in = wire_in

    async def readexactly(self, n):
        try:
            data = await self.reader.readexactly(n)
        except asyncio.IncompleteReadError as err:
            self.wire_in += err.partial
            raise
        self.wire_in += data
        return data

    async def read(self, n=-1):
        data = await self.reader.read(n)
        self.wire_in += data
        return data


class RecordTls:
    """The TLS session through the REALITY server, with the surface that
    vision_client.VisionClient drives (tls_client.ClientTls's): one record per
    write(), one record's plaintext per read_record(), and leaving TLS at a
    record boundary in either direction. The records are read with
    readexactly, so no byte past a record is ever taken from the socket."""

    def __init__(self, tls, reader, writer, wire_in):
        self.client = tls
        self.reader = reader
        self.writer = writer
        self.wire_in = wire_in          # every byte received on TCP
        self.wire_out = bytearray()     # every byte sent after the handshake
        self.written = []
        self.writing = True

    @classmethod
    async def connect(cls, port, rhello):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        wire_in = bytearray()
        tapped = _TappedReader(reader, wire_in)
        client = tls13.Tls13Client(tapped, writer, rhello.hello, verify=rhello.check_certificate)
        try:
            await client.handshake()
        except BaseException:
            await client.close()
            raise
        return cls(client, tapped, writer, wire_in)

    async def write(self, data):
        if not self.writing:
            raise ConnectionError("TLS writing was left")
        if len(data) > tls13.MAX_PLAINTEXT:
            raise ValueError("one record holds at most 16 KiB")
        self.written.append(len(data))
        self.client.send(data)
        await self.writer.drain()

    def send_raw(self, data):
        self.wire_out += data
        self.writer.write(data)

    async def read_record(self):
        try:
            return await self.client.recv()
        except tls13.TLSError as err:
            raise ConnectionError(str(err)) from None

    async def close_notify(self):
        self.client.close_write()
        await self.writer.drain()

    def leave_write(self):
        self.writing = False

    def leave_read(self):
        return b""

    async def read_raw(self):
        return await self.reader.read(65536)

    async def close(self):
        await self.client.close()
