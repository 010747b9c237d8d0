"""Client side for the control plane and devnet tests: the bundle call, the
admin switches, signature checks built on zarnsign's payloads, and small
trojan and VLESS-over-WebSocket clients."""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import uuid

import nacl.exceptions
import nacl.signing

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import zarnsign  # noqa: E402
from gun_client import H2Client, read_vless_response, vless_request  # noqa: E402

TRANSPORTS = ["vless-reality", "vless-ws", "vless-grpc", "ss-shadowtls", "anytls", "trojan"]


def request(port, method, path, body=None, headers=None, timeout=10):
    """(status, raw body) of one HTTP exchange on 127.0.0.1:port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def fetch(port, body, base="", timeout=10):
    """POST <base>/v1/bundle as the client sends it."""
    return request(port, "POST", f"{base}/v1/bundle", body, {"Content-Type": "application/json"}, timeout)


def admin(port, switch, body=None):
    status, raw = request(port, "POST", f"/admin/{switch}", body or {}, {"Content-Type": "application/json"})
    if status != 200:
        raise AssertionError(f"admin {switch}: {status} {raw!r}")
    return json.loads(raw)


def admin_get(port, what):
    status, raw = request(port, "GET", f"/admin/{what}")
    if status != 200:
        raise AssertionError(f"admin {what}: {status}")
    return json.loads(raw)


def raw_member(raw, key):
    """The exact text of a top-level member of a JSON object, as sent: a
    signed notice must be checked over the bytes received."""
    text = raw.decode("utf-8")
    decoder = json.JSONDecoder()
    i = text.index("{") + 1

    def skip(j):
        while text[j] in " \t\r\n":
            j += 1
        return j
    while True:
        i = skip(i)
        if text[i] == "}":
            raise KeyError(key)
        name, i = decoder.raw_decode(text, i)
        i = skip(i)
        assert text[i] == ":"
        start = skip(i + 1)
        _, end = decoder.raw_decode(text, start)
        if name == key:
            return text[start:end].encode("utf-8")
        i = skip(end)
        if text[i] == ",":
            i += 1


def verify_key(pub_b64):
    return nacl.signing.VerifyKey(base64.b64decode(pub_b64, validate=True))


def signature_ok(pub_b64, message, sig_b64):
    try:
        verify_key(pub_b64).verify(message, base64.b64decode(sig_b64, validate=True))
        return True
    except (nacl.exceptions.BadSignatureError, ValueError):
        return False


def bundle_verifies(raw, pub_b64):
    bundle = zarnsign._load_wire(raw)
    return bool(bundle.get("sig")) and signature_ok(pub_b64, zarnsign.bundle_payload(bundle), bundle["sig"])


def notice_verifies(raw_notice, pub_b64):
    notice = json.loads(raw_notice)
    return bool(notice.get("sig")) and signature_ok(pub_b64, zarnsign.notice_payload(raw_notice), notice["sig"])


def snapshot_verifies(snap, governance_pub_b64):
    payload = zarnsign.snapshot_payload(snap["epoch"], snap["active_signing_pubkey_b64"],
                                        snap.get("gateway_keys") or ())
    return signature_ok(governance_pub_b64, payload, snap["sig"])


# --- node clients --------------------------------------------------------------

class ThreadEcho:
    """An echo server for the blocking clients."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def close(self):
        self.sock.close()


def tls_socket(port, cert_pem, alpn=None, sni="localhost"):
    ctx = ssl.create_default_context(cadata=cert_pem)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname=sni)


def socks_address(host, port):
    import ipaddress
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return b"\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)
    return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed + struct.pack(">H", port)


def recv_exactly(sock, n):
    out = bytearray()
    while len(out) < n:
        data = sock.recv(n - len(out))
        if not data:
            break
        out += data
    return bytes(out)


def trojan_echo(port, cert_pem, password, target_port, payload, host="127.0.0.1", sni="localhost"):
    """Opens a trojan tunnel to host:target_port, sends payload and returns
    as many bytes as came back (up to its length)."""
    with tls_socket(port, cert_pem, sni=sni) as s:
        head = hashlib.sha224(password.encode()).hexdigest().encode() + b"\r\n"
        s.sendall(head + b"\x01" + socks_address(host, target_port) + b"\r\n" + payload)
        return recv_exactly(s, len(payload))


def ws_frame(data, opcode=2):
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def ws_read_frame(sock):
    """(opcode, payload); (None, b"") when the connection ended."""
    head = recv_exactly(sock, 2)
    if len(head) < 2:
        return None, b""
    b0, b1 = head
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exactly(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exactly(sock, 8))[0]
    return b0 & 0x0F, recv_exactly(sock, n)


def vless_ws_echo(port, cert_pem, user_id, path, host, target_port, payload, target="127.0.0.1"):
    """VLESS over TLS and WebSocket to target:target_port; returns the
    relayed bytes after the VLESS response header."""
    with tls_socket(port, cert_pem, alpn=["http/1.1"]) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            data = s.recv(1)
            if not data:
                raise AssertionError(f"no WebSocket answer: {head!r}")
            head += data
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError(f"WebSocket refused: {head!r}")
        request = vless_request(uuid.UUID(user_id).bytes, target, target_port)
        s.sendall(ws_frame(request + payload))
        got = b""
        while len(got) < 2 + len(payload):
            opcode, data = ws_read_frame(s)
            if opcode == 8 or opcode is None:
                break
            got += data
        if got[:2] != b"\x00\x00":
            raise ConnectionError(f"no VLESS answer: {got[:2]!r}")
        return got[2:]


def vless_grpc_echo(port, cert_pem, user_id, service, target_port, payload, target="127.0.0.1"):
    """VLESS over TLS, HTTP/2 and gRPC to target:target_port; returns the
    relayed bytes after the VLESS response header."""
    async def run():
        with tempfile.NamedTemporaryFile("w", suffix=".pem") as ca:
            ca.write(cert_pem)
            ca.flush()
            client = await H2Client.connect(port, ca.name)
        try:
            call = client.call(f"/{service}/Tun")
            await call.send_bytes(vless_request(uuid.UUID(user_id).bytes, target, target_port) + payload)
            try:
                got = await asyncio.wait_for(read_vless_response(call), 20)
            except AssertionError as err:
                raise ConnectionError(str(err)) from None
            while len(got) < len(payload):
                data = await asyncio.wait_for(call.recv(), 20)
                if data is None:
                    break
                got += data
            return got
        finally:
            await client.close()
    return asyncio.run(run())


# --- the transports --all-transports adds, through the tests' own clients -----
# Each returns the bytes relayed back from target:target_port; a refusal shows
# as ConnectionError (or AssertionError from the clients' own checks).

def _refused_as_connection_error(run):
    import tls13_testclient as tls13
    try:
        return asyncio.run(run())
    except (tls13.TLSError, EOFError) as err:
        raise ConnectionError(f"{err.__class__.__name__}: {err}") from None


def reality_echo(node, target_port, payload, target="127.0.0.1"):
    """VLESS through a REALITY node: its public key, short id, SNI and user
    id, and the Vision flow when the node names it."""
    import reality_client as rc

    def hello():
        public = base64.urlsafe_b64decode(node["pubkey"] + "=" * (-len(node["pubkey"]) % 4))
        return rc.RealityHello(public, node["sni"], short_id=bytes.fromhex(node["short_id"]))

    async def vision():
        from vision_client import VisionClient
        tls = await asyncio.wait_for(rc.RecordTls.connect(node["port"], hello()), 20)
        try:
            client = await VisionClient.start(tls, uuid.UUID(node["uuid"]).bytes, target, target_port)
        except BaseException:
            await tls.close()
            raise
        try:
            for i in range(0, len(payload), 8192):      # a frame's content is at most 64 KiB
                await client.send(payload[i:i + 8192])
            await client.end_uplink()
            got = await client.recv_all()
            if client.response is None:
                raise ConnectionError("no VLESS answer")
            return got
        finally:
            await client.close()

    async def run():
        if node.get("flow"):
            return await vision()
        tls = await asyncio.wait_for(rc.connect(node["port"], hello()), 20)
        try:
            await rc.vless_open(tls, uuid.UUID(node["uuid"]).bytes, target, target_port, payload)
            tls.close_write()
            first = await asyncio.wait_for(rc.read_vless_response(tls), 20)
            if first is None:
                raise ConnectionError("no VLESS answer")
            return first + await asyncio.wait_for(tls.recv_all(), 20)
        finally:
            await tls.close()
    return _refused_as_connection_error(run)


def shadowtls_echo(node, target_port, payload, target="127.0.0.1"):
    """Shadowsocks 2022 inside ShadowTLS v3 through an ss-shadowtls node: its
    ShadowTLS password, method and key. The handshake must carry the node's
    marks (the cover site alone would not)."""
    import shadowtls_client as sc
    from ss_client import Client2022

    async def run():
        ss = Client2022(node["ss_method"], base64.b64decode(node["ss_password"]))
        conn, _stream, wrapper, pump = await asyncio.wait_for(
            sc.open_ss(node["port"], node["stls_password"].encode(), ss, target, target_port, payload[:1000]), 20)
        try:
            conn.send(payload[1000:])  # the request header holds a small first piece only
            conn.close_write()
            got = await asyncio.wait_for(conn.recv_all(), 20)
        finally:
            await conn.close()
            await asyncio.gather(pump, return_exceptions=True)
        if wrapper.marked == 0:
            raise ConnectionError("the handshake did not come through the ShadowTLS server")
        return got
    return _refused_as_connection_error(run)


def anytls_echo(node, target_port, payload, target="127.0.0.1"):
    """One AnyTLS stream through an anytls node, its certificate verified
    against the node's tls_cert."""
    from anytls_client import Session

    async def run():
        with tempfile.NamedTemporaryFile("w", suffix=".pem") as ca:
            ca.write(node["tls_cert"])
            ca.flush()
            session = await asyncio.wait_for(Session.connect(node["port"], ca.name, node["password"].encode()), 20)
        try:
            stream = await session.open(target, target_port, payload[:1000])
            await stream.send(payload[1000:])  # a frame holds at most 64 KiB
            return await asyncio.wait_for(stream.recv_exactly(len(payload)), 20)
        finally:
            await session.close()
    return _refused_as_connection_error(run)


def node_echo(node, target_port, payload, target="127.0.0.1"):
    """Through any devnet node, chosen by its transport."""
    t = node["transport"]
    if t == "trojan":
        return trojan_echo(node["port"], node["tls_cert"], node["password"], target_port, payload, host=target,
                           sni=node["sni"])
    if t == "vless-ws":
        return vless_ws_echo(node["port"], node["tls_cert"], node["uuid"], node["path"], node["host"],
                             target_port, payload, target=target)
    if t == "vless-grpc":
        return vless_grpc_echo(node["port"], node["tls_cert"], node["uuid"], node["path"], target_port, payload,
                               target=target)
    helpers = {"vless-reality": reality_echo, "ss-shadowtls": shadowtls_echo, "anytls": anytls_echo}
    return helpers[t](node, target_port, payload, target=target)
