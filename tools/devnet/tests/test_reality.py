"""reality_server.py end to end: our REALITY client (reality_client.py) ->
reality_server.py -> VLESS -> loopback echo; refused clients -> the cover
site (a TLS 1.3 site, or a recorder that keeps every byte)."""

import asyncio
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import uuid

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat

import reality_client as rc
from helpers import (DEVNET, PYTHON, BackgroundLoop, EchoServer, RecordingServer, ServerProcess,
                     TlsCoverServer, UdpEcho, make_certificate, read_all, wait_for_log)

import sys
sys.path.insert(0, DEVNET)
import tls13_testclient as tls13  # noqa: E402

SNI = "www.cover.test"
VISION = b"\x0a\x10xtls-rprx-vision"      # the add-ons: field 1, the flow
SHORT_ID = bytes.fromhex("0123abcd")
WINDOW_MS = 60_000


def b64url(raw):
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


class RealityTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="reality-test-")
        cert, key = make_certificate(cls.tmp)
        cls.bg = BackgroundLoop()
        cls.cover = cls.bg.run(TlsCoverServer(cert, key).start())
        cls.recorder = cls.bg.run(RecordingServer(os.urandom(5000)).start())
        cls.private = X25519PrivateKey.generate()
        cls.private_b64 = b64url(cls.private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption()))
        cls.public = rc.raw_public(cls.private)
        cls.user = uuid.uuid4()
        key_file = os.path.join(cls.tmp, "reality.key")
        with open(key_file, "w") as f:
            f.write(cls.private_b64 + "\n")
        # The short id and the user id from files, as the devnet gives them;
        # the empty short id still on the command line.
        id_file = os.path.join(cls.tmp, "short-ids")
        with open(id_file, "w") as f:
            f.write(f"\n{SHORT_ID.hex()}\n")
        user_file = os.path.join(cls.tmp, "users")
        with open(user_file, "w") as f:
            f.write(f"{cls.user}\n")
        common = ["--private-key-file", key_file, "--server-name", SNI, "--server-name", "alt.cover.test",
                  "--short-id-file", id_file, "--short-id", "", "--uuid-file", user_file,
                  "--max-time-diff", str(WINDOW_MS), "--min-client-ver", "1.8.0"]
        cls.server = ServerProcess("reality_server.py", "--dest", f"127.0.0.1:{cls.cover.port}", *common)
        cls.rec_server = ServerProcess("reality_server.py", "--dest", f"localhost:{cls.recorder.port}", *common)
        cls.vision_server = ServerProcess("reality_server.py", "--dest", f"127.0.0.1:{cls.cover.port}", *common,
                                          "--flow", "xtls-rprx-vision")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.rec_server.stop()
        cls.vision_server.stop()
        cls.bg.run(cls.cover.stop())
        cls.bg.run(cls.recorder.stop())
        cls.bg.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    async def asyncSetUp(self):
        asyncio.get_running_loop().slow_callback_duration = 10
        self.echo = await EchoServer().start()

    async def asyncTearDown(self):
        await self.echo.stop()

    def hello(self, **kw):
        kw.setdefault("short_id", SHORT_ID)
        return rc.RealityHello(kw.pop("server_public", self.public), kw.pop("server_name", SNI), **kw)

    async def round_trip(self, rhello, payloads, host="127.0.0.1", server=None):
        tls = await rc.connect((server or self.server).port, rhello)
        await rc.vless_open(tls, self.user.bytes, host, self.echo.port, payloads[0])
        for p in payloads[1:]:
            tls.send(p)
        tls.close_write()
        first = await asyncio.wait_for(rc.read_vless_response(tls), 10)
        self.assertIsNotNone(first, "no VLESS response")
        rest = await asyncio.wait_for(tls.recv_all(), 60)
        await tls.close()
        return tls, first + rest

    async def test_authenticated_clients_reach_the_target(self):
        now = int(time.time())
        cases = [
            ("X25519, AES-128-GCM", {"cipher_suites": [tls13.TLS_AES_128_GCM_SHA256]}, {}),
            ("X25519, ChaCha20-Poly1305", {"cipher_suites": [tls13.TLS_CHACHA20_POLY1305_SHA256]}, {}),
            ("hybrid share listed before the X25519 one", {"hybrid": "with-x25519"}, {}),
            ("empty short id", {"short_id": b""}, {}),
            ("the other server name", {"server_name": "alt.cover.test"}, {}),
            ("clock 50 s behind", {"timestamp": now - 50}, {}),
            ("clock 50 s ahead", {"timestamp": now + 50}, {}),
            ("newer client version", {"version": (25, 1, 30)}, {}),
            ("domain target", {}, {"host": "localhost"}),
        ]
        for name, hello_kw, kw in cases:
            with self.subTest(name):
                payloads = [b"ping", os.urandom(70_000), b"end"]
                tls, got = await self.round_trip(self.hello(**hello_kw), payloads, **kw)
                self.assertEqual(got, b"".join(payloads))
                if "cipher_suites" in hello_kw:
                    self.assertEqual(tls.cipher_suite, hello_kw["cipher_suites"][0])
        self.assertEqual(self.cover.connections, 0)

    async def test_16_mib_both_ways(self):
        data = os.urandom(16 << 20)
        tls = await rc.connect(self.server.port, self.hello())
        await rc.vless_open(tls, self.user.bytes, "127.0.0.1", self.echo.port)

        async def send():
            for i in range(0, len(data), 1 << 20):
                tls.send(data[i:i + (1 << 20)])
                await tls.drain()
            tls.close_write()

        sender = asyncio.ensure_future(send())
        first = await asyncio.wait_for(rc.read_vless_response(tls), 10)
        got = first + await asyncio.wait_for(tls.recv_all(), 120)
        await sender
        await tls.close()
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())

    async def stranger_view(self, tls):
        """What a refused client sees: the cover site's certificate, and the
        cover site's answer to its data."""
        certificate = tls.certificates[0]
        tls.send(b"knock")
        answer = await asyncio.wait_for(tls.recv(), 10)
        await tls.close()
        return certificate, answer

    async def test_refused_clients_meet_the_cover_site_as_a_stranger_does(self):
        # A stranger: a plain TLS 1.3 client with a random session id.
        stranger = await tls13.connect(self.server.port, tls13.ClientHello(server_name=SNI))
        expected = await self.stranger_view(stranger)
        self.assertEqual(expected, (self.cover.cert_der, b"cover:knock"))

        def flip_last_byte(message):
            return message[:-1] + bytes([message[-1] ^ 1])

        now = int(time.time())
        cases = [
            ("another server key", {"server_public": rc.raw_public(X25519PrivateKey.generate())},
             None, "does not open"),
            ("unknown short id", {"short_id": bytes.fromhex("0123abce")}, None, "unknown short id"),
            ("client time 2 min behind", {"timestamp": now - 120}, None, "outside the window"),
            ("client time 2 min ahead", {"timestamp": now + 120}, None, "outside the window"),
            ("server name not served", {"server_name": "other.test"}, None, "is not served"),
            ("client version below the minimum", {"version": (1, 7, 9)}, None, "below the minimum"),
            ("session id altered after sealing", {}, "sid", "does not open"),
            ("ClientHello altered after sealing (a GREASE extension's last byte)",
             {"extra_extensions": [(0x0A0A, bytes(4))]}, flip_last_byte, "does not open"),
            ("sealed over the record header too", {"aad": "record"}, None, "does not open"),
            ("sealed with random bytes in the field", {"aad": "random-sid"}, None, "does not open"),
            ("sealed to the hybrid's X25519 half while an X25519 share is present",
             {"hybrid": "seal-to-hybrid"}, None, "does not open"),
            ("16-byte session id", {"sid_length": 16}, None, "session id of 16 bytes"),
        ]
        for name, hello_kw, tamper, reason in cases:
            with self.subTest(name):
                rhello = self.hello(**hello_kw)
                if tamper == "sid":
                    sid = rhello.hello.session_id
                    rhello.hello.session_id = sid[:5] + bytes([sid[5] ^ 0x10]) + sid[6:]
                    tamper = None
                with self.assertRaises(tls13.TLSError) as ctx:
                    await rc.connect(self.server.port, rhello, tamper=tamper)
                self.assertEqual(ctx.exception.alert, tls13.ALERT_BAD_CERTIFICATE)
                tls = await rc.connect(self.server.port, rhello, tamper=tamper, verify=False)
                self.assertEqual(await self.stranger_view(tls), expected)
                self.assertIn(reason, wait_for_log(self.server, reason))
        self.assertEqual(self.echo.connections, 0)

    async def send_raw(self, port, data):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(data)
        await writer.drain()
        writer.write_eof()
        got = await read_all(reader)
        writer.close()
        return got

    async def test_cover_site_gets_and_gives_every_byte(self):
        refused = self.hello(short_id=bytes.fromhex("ffff")).hello.record()
        cases = [
            ("refused ClientHello and more", refused + os.urandom(3000)),
            ("HTTP request", b"GET / HTTP/1.1\r\nHost: www.cover.test\r\n\r\n"),
            ("garbage", os.urandom(20_000)),
            ("a lone handshake byte", b"\x16"),
            ("record header of a huge record", b"\x16\x03\x01\xff\xff" + os.urandom(100)),
            ("nothing at all", b""),
        ]
        for name, data in cases:
            with self.subTest(name):
                before = len(self.recorder.received)
                got = await self.send_raw(self.rec_server.port, data)
                self.assertEqual(got, self.recorder.reply)
                self.assertEqual(len(self.recorder.received), before + 1)
                self.assertEqual(self.recorder.received[-1], data)

    async def test_replayed_client_hello_goes_to_the_cover_site(self):
        raw = self.hello().hello.record()
        before = self.recorder.connections
        first = await self.send_raw(self.rec_server.port, raw)
        self.assertEqual(first[:1], b"\x16", "the authenticated ClientHello gets our ServerHello")
        self.assertEqual(self.recorder.connections, before)
        second = await self.send_raw(self.rec_server.port, raw)
        self.assertEqual(second, self.recorder.reply)
        self.assertEqual(self.recorder.received[-1], raw)
        self.assertIn("replayed session id", wait_for_log(self.rec_server, "replayed session id"))

    async def test_hybrid_share_alone_authenticates_and_gets_a_hello_retry(self):
        raw = self.hello(hybrid="only").hello.record()
        before = self.recorder.connections
        answer = await self.send_raw(self.rec_server.port, raw)
        self.assertEqual(answer[0], 22)
        server_hello = answer[5:5 + struct.unpack(">H", answer[3:5])[0]]
        self.assertEqual(server_hello[0], 2)
        self.assertEqual(server_hello[6:38], tls13.HRR_RANDOM)
        self.assertEqual(self.recorder.connections, before)

    async def test_refused_vless_requests_end_without_an_answer(self):
        cases = [
            ("unknown user", dict(user=uuid.uuid4().bytes), "unknown user"),
            ("a flow in the add-ons", dict(addons=b"\x0a\x09some-flow"), "flow"),
            ("mux command", dict(command=3), "command 3"),
            ("non-loopback target", dict(host="192.0.2.1"), "not on loopback"),
        ]
        for name, kw, reason in cases:
            with self.subTest(name):
                tls = await rc.connect(self.server.port, self.hello())
                user = kw.pop("user", self.user.bytes)
                host = kw.pop("host", "127.0.0.1")
                await rc.vless_open(tls, user, host, self.echo.port, b"payload", **kw)
                self.assertIsNone(await asyncio.wait_for(rc.read_vless_response(tls), 10))
                await tls.close()
                self.assertIn(reason, wait_for_log(self.server, reason))
        self.assertEqual(self.echo.connections, 0)

    async def test_flow_rules_of_both_kinds_of_node(self):
        """TCP requests must carry the node's flow (none, or Vision); UDP
        requests carry none on either node and get plain VLESS UDP."""
        udp = await UdpEcho().start()
        plain, vision = self.server, self.vision_server
        cases = [
            ("no flow, TCP, plain node", plain, b"", 1, "127.0.0.1", "tcp"),
            ("Vision, TCP, plain node", plain, VISION, 1, "127.0.0.1", "VLESS flow 'xtls-rprx-vision' is not supported"),
            ("no flow, UDP, plain node", plain, b"", 2, "127.0.0.1", "udp"),
            ("Vision, UDP, plain node", plain, VISION, 2, "127.0.0.1", "VLESS flow 'xtls-rprx-vision' on a UDP request"),
            ("Vision, TCP, Vision node", vision, VISION, 1, "127.0.0.1", "vision"),
            ("no flow, TCP, Vision node", vision, b"", 1, "127.0.0.1", "VLESS flow '' on TCP"),
            ("no flow, UDP, Vision node", vision, b"", 2, "127.0.0.1", "udp"),
            ("Vision, UDP, Vision node", vision, VISION, 2, "127.0.0.1", "VLESS flow 'xtls-rprx-vision' on a UDP request"),
            ("no flow, UDP beyond loopback", vision, b"", 2, "0.0.0.0", "is not on loopback"),
        ]
        try:
            for name, server, addons, command, host, expect in cases:
                with self.subTest(name):
                    echo_tcp, echo_udp = self.echo.connections, len(udp.received)
                    port = self.echo.port if command == 1 else udp.port
                    payload = b"ping" if command == 1 else b"\x00\x04ping\x00\x03abc"
                    tls = await rc.connect(server.port, self.hello())
                    await rc.vless_open(tls, self.user.bytes, host, port, payload, command=command, addons=addons)
                    first = await asyncio.wait_for(rc.read_vless_response(tls), 10)
                    if expect == "tcp":
                        tls.close_write()
                        self.assertEqual(first + await asyncio.wait_for(tls.recv_all(), 10), b"ping")
                    elif expect == "vision":
                        # The Vision answer: our first frame follows 00 00 and carries the user id.
                        while len(first) < 16:
                            first += await asyncio.wait_for(tls.recv(), 10)
                        self.assertEqual(first[:16], self.user.bytes)
                    elif expect == "udp":
                        want = b"\x00\x09echo:ping\x00\x08echo:abc"
                        while len(first) < len(want):
                            data = await asyncio.wait_for(tls.recv(), 10)
                            self.assertTrue(data, "the UDP relay ended early")
                            first += data
                        self.assertEqual(first, want)
                        self.assertEqual(udp.received[echo_udp:], [b"ping", b"abc"])
                        # The client's end ends the relay: close_notify back.
                        tls.close_write()
                        self.assertEqual(await asyncio.wait_for(tls.recv_all(), 10), b"")
                    else:
                        self.assertIsNone(first)
                        self.assertIn(expect, wait_for_log(server, expect))
                        self.assertEqual((self.echo.connections, len(udp.received)), (echo_tcp, echo_udp))
                    await tls.close()
        finally:
            udp.stop()

    def test_secrets_never_reach_the_log(self):
        for server in (self.server, self.rec_server, self.vision_server):
            text = server.log_text()
            for secret in (self.private_b64, str(self.user), self.user.hex, SHORT_ID.hex()):
                self.assertNotIn(secret, text)


class CommandLineTest(unittest.TestCase):
    SCRIPT = os.path.join(DEVNET, "reality_server.py")

    def run_script(self, *args):
        return subprocess.run([PYTHON, self.SCRIPT, *args], capture_output=True, text=True, timeout=30)

    def test_sigterm_exits_cleanly(self):
        key = b64url(os.urandom(32))
        server = ServerProcess("reality_server.py", "--dest", "127.0.0.1:9", "--private-key=" + key,
                               "--server-name", SNI, "--short-id", "", "--uuid", str(uuid.uuid4()))
        self.assertEqual(server.stop(), 0)

    def test_show_public_key(self):
        private = X25519PrivateKey.generate()
        raw = private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
        run = self.run_script("--private-key=" + b64url(raw), "--show-public-key")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), b64url(rc.raw_public(private)))

    def test_bad_arguments_are_refused(self):
        good = ["--dest", "127.0.0.1:9", "--private-key=" + b64url(os.urandom(32)),
                "--server-name", SNI, "--short-id", "", "--uuid", str(uuid.uuid4())]
        cases = [
            ("key of 16 bytes", ["--private-key=" + b64url(os.urandom(16))]),
            ("key not base64url", ["--private-key=not*base64"]),
            ("short id too long", ["--short-id", "00112233445566778899"]),
            ("short id of odd length", ["--short-id", "abc"]),
            ("user id not a UUID", ["--uuid", "nobody"]),
            ("listen beyond loopback", ["--listen", "0.0.0.0"]),
            ("version not x.y.z", ["--min-client-ver", "1.8"]),
        ]
        for name, change in cases:
            with self.subTest(name):
                args = list(good)
                flag = change[0].split("=")[0]
                for i, a in enumerate(args):
                    if a.split("=")[0] == flag and flag != "--short-id":
                        del args[i:i + (1 if "=" in a else 2)]
                        break
                run = self.run_script(*args, *change)
                self.assertNotEqual(run.returncode, 0)
                self.assertNotIn("listening", run.stdout)
        run = self.run_script(*[a for a in good if a not in ("--dest", "127.0.0.1:9")])
        self.assertNotEqual(run.returncode, 0)


if __name__ == "__main__":
    unittest.main()
