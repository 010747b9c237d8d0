import asyncio
import hashlib
import os
import subprocess
import tempfile
import unittest

from anytls_client import (ALERT, DEFAULT_SCHEME, FIN, HEART_REQUEST, HEART_RESPONSE, PSH,
                           SERVER_SETTINGS, SETTINGS, SYN, SYNACK, UPDATE_PADDING_SCHEME, WASTE,
                           Session, frame, socks_address)
from helpers import DEVNET, PYTHON, EchoServer, ServerProcess, free_port, make_certificate
from tls_client import ClientTls, client_context

PASSWORD = b"devnet anytls password"
CUSTOM_SCHEME = b"stop=3\n0=10-20\n1=200-300,c,50-60\n2=700-800"
BIG = 4 << 20


class ScriptedTarget:
    """A loopback target that sends `greeting`, then either closes
    (`close_after_greeting`) or reads until its peer closes; `closed` counts
    connections that saw their peer's end."""

    def __init__(self, greeting=b"", close_after_greeting=False):
        self.greeting = greeting
        self.close_after_greeting = close_after_greeting
        self.closed = 0
        self.changed = asyncio.Condition()

    async def start(self):
        self.server = await asyncio.start_server(self._handle, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _handle(self, reader, writer):
        try:
            writer.write(self.greeting)
            await writer.drain()
            if not self.close_after_greeting:
                while await reader.read(65536):
                    pass
        except ConnectionError:
            pass
        finally:
            writer.close()
            async with self.changed:
                self.closed += 1
                self.changed.notify_all()

    async def wait_closed(self, n, timeout=20):
        async def wait():
            async with self.changed:
                await self.changed.wait_for(lambda: self.closed >= n)
        await asyncio.wait_for(wait(), timeout)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


class AnyTlsTestBase(unittest.IsolatedAsyncioTestCase):
    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.tmp.name)
        pw = os.path.join(cls.tmp.name, "password")
        with open(pw, "wb") as f:
            f.write(PASSWORD + b"\n")
        args = []
        for a in cls.server_args:
            if a == "SCHEME_FILE":
                a = os.path.join(cls.tmp.name, "scheme")
                with open(a, "wb") as f:
                    f.write(CUSTOM_SCHEME + b"\n")
            args.append(a)
        cls.server = ServerProcess("anytls_server.py", "--cert", cls.cert, "--key", cls.key,
                                   "--password-file", pw, *args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    async def asyncSetUp(self):
        asyncio.get_running_loop().slow_callback_duration = 10
        self.echo = await EchoServer().start()
        self.sessions = []

    async def asyncTearDown(self):
        for s in self.sessions:
            await s.close()
        await self.echo.stop()

    async def session(self, password=PASSWORD, **kw):
        s = await Session.connect(self.server.port, self.cert, password, **kw)
        self.sessions.append(s)
        return s

    async def echo_round_trip(self, session, data=b"ping"):
        stream = await session.open("127.0.0.1", self.echo.port, data)
        got = await asyncio.wait_for(stream.recv_exactly(len(data)), 20)
        self.assertEqual(got, data)
        await stream.close()
        return stream


class AnyTlsTest(AnyTlsTestBase):
    """Test client -> TLS -> anytls_server.py -> loopback targets."""
    server_args = ("--send-waste", "--log-records", "4")

    async def test_several_streams_at_once_on_one_session(self):
        session = await self.session()
        payloads = [os.urandom(100_000 + 7 * i) for i in range(5)]
        streams = [await session.open("127.0.0.1", self.echo.port) for _ in payloads]

        async def run(stream, data):
            sender = asyncio.ensure_future(stream.send(data))
            got = await stream.recv_exactly(len(data))
            await sender
            return got

        results = await asyncio.wait_for(
            asyncio.gather(*(run(s, p) for s, p in zip(streams, payloads))), 60)
        self.assertEqual(results, payloads)
        self.assertEqual([s.sid for s in streams], [1, 2, 3, 4, 5])
        self.assertEqual([s.synack.result() for s in streams], [None] * 5)
        self.assertEqual(await session.wait_event(SERVER_SETTINGS), b"v=2")
        self.assertEqual(session.count(UPDATE_PADDING_SCHEME), 0)
        self.assertEqual(self.echo.connections, 5)

    async def test_big_transfer(self):
        session = await self.session()
        data = os.urandom(BIG)
        stream = await session.open("127.0.0.1", self.echo.port)
        sender = asyncio.ensure_future(stream.send(data))
        got = await asyncio.wait_for(stream.recv_exactly(BIG), 60)
        await sender
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())

    async def test_stream_ends_and_the_session_is_reused(self):
        session = await self.session()
        watched = await ScriptedTarget().start()
        closing = await ScriptedTarget(b"bye", close_after_greeting=True).start()
        try:
            # Our fin closes the server's connection to the target, and the
            # server does not answer it with a fin.
            stream = await session.open("127.0.0.1", watched.port, b"x")
            await asyncio.wait_for(stream.synack, 20)
            await stream.close()
            await watched.wait_closed(1)
            # The target's end becomes the server's fin.
            stream2 = await session.open("127.0.0.1", closing.port)
            self.assertEqual(await asyncio.wait_for(stream2.recv_all(), 20), b"bye")
            self.assertTrue(stream2.fin)
            # New streams on the same session, one after another.
            for _ in range(3):
                await self.echo_round_trip(session, os.urandom(3000))
            self.assertFalse(stream.fin)
            self.assertEqual(session.count(ALERT), 0)
            self.assertFalse(session.closed.done())
        finally:
            await watched.stop()
            await closing.stop()

    async def test_padding(self):
        """Authentication padding of any length, the padding scheme applied by
        the client (frames cut at any record boundary, waste frames), and
        waste frames anywhere."""
        cases = [
            ("no padding0", dict(padding0=0, pad=False)),
            ("padding0 over several records", dict(padding0=0xFFFF, pad=False)),
            ("default scheme applied", dict(pad=True)),
            ("custom scheme applied", dict(pad=True, scheme=CUSTOM_SCHEME)),
        ]
        for name, kw in cases:
            with self.subTest(name):
                session = await self.session(**kw)
                for _ in range(4):
                    await self.echo_round_trip(session, os.urandom(1500))
                await session.write_packet(frame(WASTE, 0, bytes(300)) + frame(HEART_REQUEST, 0)
                                           + frame(WASTE, 7, b""))
                self.assertEqual(await session.wait_event(HEART_RESPONSE), b"")
                expect_update = kw.get("scheme") == CUSTOM_SCHEME
                await session.wait_event(SERVER_SETTINGS)
                self.assertEqual(session.count(UPDATE_PADDING_SCHEME), int(expect_update))
                if expect_update:
                    self.assertEqual(await session.wait_event(UPDATE_PADDING_SCHEME), DEFAULT_SCHEME)

    async def test_server_logs_record_sizes(self):
        session = await self.session(pad=True)
        await self.echo_round_trip(session)
        # The server logs before it answers our close_notify with its own.
        await session.tls.close_notify()
        await session.wait_closed()
        sizes = session.tls.written[:4]
        # The first write is the authentication: 34 bytes and padding0 from
        # the scheme's "0=30-30"; the second is packet 1, sized 100 to 400.
        self.assertEqual(sizes[0], 64)
        self.assertTrue(100 <= sizes[1] <= 400, sizes)
        self.assertIn(f"first client records (plaintext bytes): {sizes}", self.server.log_text())

    async def test_wrong_password_and_broken_authentication(self):
        async def wrong_password(tls):
            await tls.write(hashlib.sha256(b"not the password").digest() + b"\x00\x00"
                            + frame(SETTINGS, 0, b"v=2"))

        async def cut_short(tls):
            await tls.write(hashlib.sha256(PASSWORD).digest() + b"\x00\x10" + b"\x00" * 4)
            await tls.close_notify()

        async def frames_without_auth(tls):
            await tls.write(frame(SETTINGS, 0, b"v=2\nclient=x\npadding-md5=0") + frame(SYN, 1))
            await tls.close_notify()

        cases = [
            ("wrong password", wrong_password, "refused: wrong password"),
            ("authentication cut short", cut_short, "refused: incomplete authentication"),
            ("frames without authentication", frames_without_auth,
             "refused: (wrong password|incomplete authentication)"),
        ]
        for name, act, logged in cases:
            with self.subTest(name):
                tls = await ClientTls.connect(self.server.port, client_context(self.cert))
                try:
                    await act(tls)
                    # Not one session byte: only the end of the TLS stream.
                    self.assertEqual(await asyncio.wait_for(tls.read_record(), 20), b"")
                finally:
                    await tls.close()
                self.assertRegex(self.server.log_text(), logged)
        self.assertNotIn(PASSWORD.decode(), self.server.log_text())
        self.assertEqual(self.echo.connections, 0)
        await self.echo_round_trip(await self.session())

    async def test_protocol_errors_end_the_session_with_an_alert(self):
        settings = frame(SETTINGS, 0, b"v=2\nclient=devnet-test\npadding-md5=" + hashlib.md5(DEFAULT_SCHEME).hexdigest().encode())
        cases = [
            ("syn before settings", frame(SYN, 1), "command 1 before settings"),
            ("psh before settings", frame(PSH, 1, b"x"), "command 2 before settings"),
            ("settings twice", settings + settings, "settings sent twice"),
            ("version not a number", frame(SETTINGS, 0, b"v=two"), "settings: v is not a number"),
            ("stream id not rising", settings + frame(SYN, 5) + frame(SYN, 5),
             "stream id 5 does not rise above 5"),
            ("stream id 0", settings + frame(SYN, 0), "stream id 0 does not rise above 0"),
            ("unknown command", settings + frame(11, 0), "unknown command 11"),
            ("syn-ack from a client", settings + frame(SYNACK, 1), "command 7 is sent by servers only"),
            ("alert from a client", settings + frame(ALERT, 0, b"x"), "command 5 is sent by servers only"),
            ("data on fin", settings + frame(SYN, 1) + frame(FIN, 1, b"x"), "command 3 carries no data"),
            ("data on syn", settings + frame(SYN, 1, b"x"), "command 1 carries no data"),
        ]
        for name, raw, alert in cases:
            with self.subTest(name):
                session = await self.session(pad=False)
                await session.write_packet(raw)
                self.assertEqual(await session.wait_event(ALERT), alert.encode())
                await session.wait_closed()

    async def test_stream_failures_end_only_their_stream(self):
        closed_port = free_port()
        cases = [
            ("unreachable target", "127.0.0.1", closed_port, None, f"cannot reach 127.0.0.1:{closed_port}"),
            ("target not on loopback", "192.0.2.1", 80, None, "target 192.0.2.1:80 is not on loopback"),
            ("unknown address type", None, None, b"\x09abcdef", "bad address: unknown address type 9"),
        ]
        for version in (2, 1):
            for name, host, port, raw, error in cases:
                with self.subTest(name, version=version):
                    session = await self.session(version=version, pad=False, send_settings="now")
                    if raw is None:
                        stream = await session.open(host, port)
                    else:
                        stream = await session.open_raw(raw)
                    if version >= 2:
                        self.assertTrue((await asyncio.wait_for(stream.synack, 20)).startswith(error))
                    else:
                        self.assertIsNone(await asyncio.wait_for(stream.recv(), 20))
                        self.assertTrue(stream.fin)
                        self.assertFalse(stream.synack.done())
                    await self.echo_round_trip(session)
                    self.assertEqual(session.count(ALERT), 0)

    async def test_version_1_client(self):
        session = await self.session(version=1)
        stream = await self.echo_round_trip(session, b"old client")
        self.assertFalse(stream.synack.done())
        self.assertEqual(session.count(SERVER_SETTINGS), 0)

    async def test_garbage_only_costs_its_own_connection(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.server.port)
        writer.write(os.urandom(2000))
        writer.write_eof()
        try:
            answer = await asyncio.wait_for(reader.read(-1), 20)
        except ConnectionError:
            answer = b""
        writer.close()
        self.assertTrue(answer == b"" or answer[0] == 0x15, answer[:16])
        await self.echo_round_trip(await self.session())


class AnyTlsCustomServerTest(AnyTlsTestBase):
    """A server with its own padding scheme, a heartbeat and v2 clients only."""
    server_args = ("--padding-scheme", "SCHEME_FILE", "--heartbeat", "0.2", "--min-version", "2")

    async def test_padding_scheme_is_sent_until_the_client_uses_it(self):
        first = await self.session(send_settings="now")
        await first.wait_event(SERVER_SETTINGS)
        scheme = await first.wait_event(UPDATE_PADDING_SCHEME)
        self.assertEqual(scheme, CUSTOM_SCHEME)
        await self.echo_round_trip(first)
        # The next session pads with the scheme it was given and names its MD5.
        second = await self.session(scheme=scheme, send_settings="now")
        await second.wait_event(SERVER_SETTINGS)
        await self.echo_round_trip(second)
        self.assertEqual(second.count(UPDATE_PADDING_SCHEME), 0)

    async def test_heartbeats(self):
        answering = await self.session(send_settings="now")
        silent = await self.session(send_settings="now")
        silent.answer_heartbeats = False
        self.assertEqual(await silent.wait_event(ALERT), b"heartbeat not answered")
        await silent.wait_closed()
        self.assertEqual(silent.count(HEART_REQUEST), 1)
        # A third request comes only when the first two were answered.
        await answering.wait_count(HEART_REQUEST, 3)
        await self.echo_round_trip(answering)
        self.assertEqual(answering.count(ALERT), 0)

    async def test_old_client_refused_with_an_alert(self):
        session = await self.session(version=1, send_settings="now")
        self.assertEqual(await session.wait_event(ALERT), b"client protocol version 1 is too old")
        await session.wait_closed()


class AnyTlsCommandLineTest(unittest.TestCase):
    def test_sigterm_exits_cleanly_and_bad_schemes_are_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp)
            server = ServerProcess("anytls_server.py", "--cert", cert, "--key", key, "--password", "x")
            self.assertEqual(server.stop(), 0)
            bad = os.path.join(tmp, "scheme")
            for text in (b"0=30-30", b"stop=8\n1=400", b"stop=8\n1=5-3", b"stop=x"):
                with self.subTest(text):
                    with open(bad, "wb") as f:
                        f.write(text)
                    proc = subprocess.run([PYTHON, os.path.join(DEVNET, "anytls_server.py"),
                                           "--cert", cert, "--key", key, "--password", "x",
                                           "--padding-scheme", bad], capture_output=True, timeout=20)
                    self.assertEqual(proc.returncode, 2)


if __name__ == "__main__":
    unittest.main()
