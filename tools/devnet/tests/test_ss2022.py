import asyncio
import base64
import hashlib
import os
import shutil
import subprocess
import time
import unittest

from helpers import (PYTHON, EchoServer, ServerProcess, expect_refused, free_port,
                     ipv6_loopback_available)
from ss_client import METHODS_2022, Client2022, socks_address

BIG = 64 << 20


class Ss2022Test(unittest.IsolatedAsyncioTestCase):
    """The 2022 edition end to end: test client -> ss2022_server.py -> echo."""

    @classmethod
    def setUpClass(cls):
        cls.servers = {}
        cls.psks = {}
        for method, (key_len, _) in METHODS_2022.items():
            psk = os.urandom(key_len)
            cls.psks[method] = psk
            cls.servers[method] = ServerProcess(
                "ss2022_server.py", "--method", method, "--key", base64.b64encode(psk).decode())

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()

    async def asyncSetUp(self):
        # The test loop runs in debug mode; hashing 64 MiB is not a stall.
        asyncio.get_running_loop().slow_callback_duration = 10
        self.echo = await EchoServer().start()

    async def asyncTearDown(self):
        await self.echo.stop()

    def client(self, method):
        return Client2022(method, self.psks[method])

    async def echo_round_trip(self, method, payloads, host="127.0.0.1", port=None, **kw):
        server = self.servers[method]
        conn = await self.client(method).connect(server.port, host, port or self.echo.port,
                                                 payloads[0], **kw)
        for p in payloads[1:]:
            conn.send(p)
        conn.close_write()
        got = await asyncio.wait_for(conn.recv_all(), 30)
        await conn.close()
        return conn, got

    async def test_small_round_trips_for_every_method(self):
        for method in METHODS_2022:
            with self.subTest(method=method):
                before = time.time()
                conn, got = await self.echo_round_trip(method, [b"hello", b" ", b"world" * 1000])
                self.assertEqual(got, b"hello " + b"world" * 1000)
                self.assertLessEqual(abs(conn.response_timestamp - before), 5)

    async def test_request_forms_accepted(self):
        method = "2022-blake3-aes-256-gcm"
        cases = [
            ("padding and payload", dict(padding=900), [b"abc"]),
            ("padding only, data later", dict(padding=17), [b"", b"later"]),
            ("domain target", dict(host="localhost"), [b"by name"]),
            ("clock 25s behind", dict(timestamp=int(time.time()) - 25), [b"old but fine"]),
            ("clock 25s ahead", dict(timestamp=int(time.time()) + 25), [b"early but fine"]),
        ]
        for name, kw, payloads in cases:
            with self.subTest(name):
                _, got = await self.echo_round_trip(method, payloads, **kw)
                self.assertEqual(got, b"".join(payloads))

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    async def test_ipv6_target(self):
        echo6 = await EchoServer().start("::1")
        try:
            _, got = await self.echo_round_trip("2022-blake3-aes-128-gcm", [b"v6"], host="::1",
                                                port=echo6.port)
            self.assertEqual(got, b"v6")
        finally:
            await echo6.stop()

    async def test_64_mib_both_ways(self):
        method = "2022-blake3-aes-256-gcm"
        data = os.urandom(BIG)
        conn = await self.client(method).connect(self.servers[method].port, "127.0.0.1",
                                                 self.echo.port, data[:1000])

        async def send():
            for i in range(1000, BIG, 1 << 20):
                conn.send(data[i:i + (1 << 20)])
                await conn.drain()
            conn.close_write()

        sender = asyncio.ensure_future(send())
        got = await asyncio.wait_for(conn.recv_all(), 300)
        await sender
        await conn.close()
        self.assertEqual(len(got), BIG)
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())

    async def assert_refused(self, method, raw, reason):
        """Sends raw bytes and expects nothing back, no dial, and the reason in
        the server's log."""
        server = self.servers[method]
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(raw)
        await writer.drain()
        writer.write_eof()
        self.assertEqual(await expect_refused(reader), b"")
        writer.close()
        self.assertEqual(self.echo.connections, 0)
        await asyncio.sleep(0.1)
        self.assertIn(reason, server.log_text())

    async def test_refusals(self):
        method = "2022-blake3-aes-128-gcm"
        good = self.client(method)
        wrong = Client2022(method, bytes(16))
        now = int(time.time())
        target = ("127.0.0.1", self.echo.port)
        cases = [
            ("wrong key", wrong.request(*target, b"x")[1], "chunk failed authentication"),
            ("timestamp 60s old", good.request(*target, b"x", timestamp=now - 60)[1], "outside the 30s window"),
            ("timestamp 60s ahead", good.request(*target, b"x", timestamp=now + 60)[1], "outside the 30s window"),
            ("response type in a request", good.request(*target, b"x", header_type=1)[1], "is not a request"),
            ("no payload, no padding", good.request(*target, b"")[1], "neither payload nor padding"),
            ("padding over 900", good.request(*target, b"x", padding=901)[1], "padding of 901 bytes"),
            ("garbage", os.urandom(3000), "chunk failed authentication"),
            ("a few bytes", b"\x16\x03\x01", "closed inside the request header"),
        ]
        for name, raw, reason in cases:
            with self.subTest(name):
                await self.assert_refused(method, raw, reason)
        # Refused peers cost nothing but their own connection.
        _, got = await self.echo_round_trip(method, [b"still serving"])
        self.assertEqual(got, b"still serving")

    async def test_replayed_salt_is_refused(self):
        method = "2022-blake3-chacha20-poly1305"
        server = self.servers[method]
        salt, raw, _ = self.client(method).request("127.0.0.1", self.echo.port, b"once")
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(raw)
        writer.write_eof()
        self.assertNotEqual(await asyncio.wait_for(reader.read(), 10), b"")
        writer.close()
        self.assertEqual(self.echo.connections, 1)
        await self.assert_refused_again(method, raw)

    async def assert_refused_again(self, method, raw):
        server = self.servers[method]
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(raw)
        writer.write_eof()
        self.assertEqual(await expect_refused(reader), b"")
        writer.close()
        self.assertEqual(self.echo.connections, 1)
        await asyncio.sleep(0.1)
        self.assertIn("replayed salt", server.log_text())

    async def test_broken_chunk_after_the_header_closes_the_connection(self):
        method = "2022-blake3-aes-256-gcm"
        conn = await self.client(method).connect(self.servers[method].port, "127.0.0.1",
                                                 self.echo.port, b"first")
        self.assertEqual(await asyncio.wait_for(conn.recv(), 10), b"first")
        conn.writer.write(os.urandom(200))
        rest = await asyncio.wait_for(conn.reader.read(), 10)
        self.assertEqual(rest, b"")
        await conn.close()

    async def test_non_loopback_target_is_not_dialled(self):
        method = "2022-blake3-aes-256-gcm"
        conn = await self.client(method).connect(self.servers[method].port, "192.0.2.1", 80, b"x")
        self.assertEqual(await expect_refused(conn.reader), b"")
        await conn.close()
        await asyncio.sleep(0.1)
        self.assertIn("not on loopback", self.servers[method].log_text())

    def test_key_never_reaches_the_log(self):
        for method, server in self.servers.items():
            text = server.log_text()
            self.assertNotIn(base64.b64encode(self.psks[method]).decode(), text)


class ServerCommandLineTest(unittest.TestCase):
    def test_sigterm_exits_cleanly(self):
        server = ServerProcess("ss2022_server.py", "--method", "2022-blake3-aes-128-gcm",
                               "--key", base64.b64encode(bytes(16)).decode())
        self.assertEqual(server.stop(), 0)

    def test_bad_arguments_are_refused(self):
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "ss2022_server.py")
        cases = [
            ("key of the wrong size", ["--method", "2022-blake3-aes-256-gcm",
                                       "--key", base64.b64encode(bytes(16)).decode()]),
            ("key not base64", ["--method", "2022-blake3-aes-128-gcm", "--key", "not*base64"]),
            ("listen beyond loopback", ["--method", "aes-128-gcm", "--key", "pw",
                                        "--listen", "0.0.0.0"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                run = subprocess.run([PYTHON, script, *args], capture_output=True, text=True,
                                     timeout=30)
                self.assertNotEqual(run.returncode, 0)
                self.assertNotIn("listening", run.stdout)


@unittest.skipUnless(shutil.which("ss-local"), "ss-local is not installed")
class ClassicAeadTest(unittest.IsolatedAsyncioTestCase):
    """The classic AEAD methods against Debian's ss-local as the client:
    SOCKS5 -> ss-local -> ss2022_server.py -> echo."""

    PASSWORD = "devnet-classic-password"

    async def asyncSetUp(self):
        # The test loop runs in debug mode; hashing 64 MiB is not a stall.
        asyncio.get_running_loop().slow_callback_duration = 10
        self.echo = await EchoServer().start()

    async def asyncTearDown(self):
        await self.echo.stop()

    async def through_ss_local(self, method, server_password, client_password, data):
        server = ServerProcess("ss2022_server.py", "--method", method, "--key", server_password)
        local_port = free_port()
        local = subprocess.Popen(["ss-local", "-s", "127.0.0.1", "-p", str(server.port),
                                  "-b", "127.0.0.1", "-l", str(local_port),
                                  "-k", client_password, "-m", method],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    reader, writer = await asyncio.open_connection("127.0.0.1", local_port)
                    break
                except OSError:
                    await asyncio.sleep(0.05)
            else:
                self.fail("ss-local did not start")
            writer.write(b"\x05\x01\x00")
            self.assertEqual(await reader.readexactly(2), b"\x05\x00")
            writer.write(b"\x05\x01\x00" + socks_address("127.0.0.1", self.echo.port))
            reply = await reader.readexactly(10)
            self.assertEqual(reply[:2], b"\x05\x00")

            # ss-local ends the whole connection at the client's half close,
            # so the echo is read back in full before closing.
            async def send():
                for i in range(0, len(data), 1 << 20):
                    writer.write(data[i:i + (1 << 20)])
                    await writer.drain()

            sender = asyncio.ensure_future(send())
            try:
                got = await asyncio.wait_for(reader.readexactly(len(data)), 120)
            except asyncio.IncompleteReadError as err:
                got = err.partial
            sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)
            writer.close()
            await asyncio.sleep(0.1)
            return got, server.log_text()
        finally:
            local.terminate()
            local.wait()
            self.assertEqual(server.stop(), 0)

    async def test_methods_through_ss_local(self):
        data = os.urandom(4 << 20)
        for method in ("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"):
            with self.subTest(method=method):
                got, _ = await self.through_ss_local(method, self.PASSWORD, self.PASSWORD, data)
                self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())

    async def test_wrong_password_is_refused(self):
        got, log = await self.through_ss_local("aes-256-gcm", self.PASSWORD, "another password",
                                               b"knock knock")
        self.assertEqual(got, b"")
        self.assertEqual(self.echo.connections, 0)
        self.assertIn("chunk failed authentication", log)


if __name__ == "__main__":
    unittest.main()
