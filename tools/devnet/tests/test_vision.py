"""The Vision flow end to end, through both servers that serve it: our
Vision client (vision_client.py) over TLS 1.3 -> vision_server.py, and over
REALITY (reality_client.py) -> reality_server.py --flow xtls-rprx-vision;
then a loopback echo target, or a TLS echo target behind a tap."""

import asyncio
import base64
import os
import ssl
import tempfile
import unittest
import uuid

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat

import reality_client as rc
from helpers import EchoServer, ServerProcess, free_port, make_certificate
from tls_client import ClientTls, client_context
from vision_client import CONTINUE, DIRECT, END, VisionClient, records_of, vless_request


class TlsEchoTarget:
    """A TLS echo server behind a tap that records every byte the target
    received and sent on TCP, so the tests can compare them with what the
    client's inner TLS produced and received."""

    def __init__(self, cert, key, maximum=ssl.TLSVersion.TLSv1_3):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.maximum_version = maximum
        self.received = bytearray()     # on the target's TCP side
        self.sent = bytearray()
        self.done = None

    async def start(self):
        self.done = asyncio.get_running_loop().create_future()
        self.echo = await asyncio.start_server(self._echo, "127.0.0.1", 0)
        self.tap = await asyncio.start_server(self._tap, "127.0.0.1", 0)
        self.port = self.tap.sockets[0].getsockname()[1]
        return self

    async def _echo(self, reader, writer):
        try:
            await writer.start_tls(self.ctx)
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError, ssl.SSLError):
            pass        # a tunnel the test made fail on purpose
        finally:
            writer.close()

    async def _tap(self, reader, writer):
        port = self.echo.sockets[0].getsockname()[1]
        e_reader, e_writer = await asyncio.open_connection("127.0.0.1", port)

        async def pipe(src, dst, record):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    record += data
                    dst.write(data)
                    await dst.drain()
                if dst.can_write_eof():
                    dst.write_eof()
            except (ConnectionError, OSError):
                pass

        await asyncio.gather(pipe(reader, e_writer, self.received), pipe(e_reader, writer, self.sent))
        writer.close()
        e_writer.close()
        if not self.done.done():
            self.done.set_result(None)

    async def stop(self):
        for s in (self.tap, self.echo):
            s.close()
            await s.wait_closed()


class InnerTls:
    """The application's own TLS client, carried through the Vision client."""

    def __init__(self, ca_file, maximum=ssl.TLSVersion.TLSv1_3):
        ctx = client_context(ca_file, maximum=maximum)
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self.produced = bytearray()     # every inner byte we handed to the tunnel

    def out(self):
        data = self.outgoing.read()
        self.produced += data
        return data

    async def handshake(self, vision, switch):
        """Runs the inner handshake over the tunnel. The frame carrying our
        first application_data record after the handshake showed TLS 1.3 gets
        command 2 when `switch`, else every handshake frame is command 0."""
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            data = self.out()
            if data:
                await vision.send(data)
            data = await asyncio.wait_for(vision.recv(), 20)
            if data is None:
                raise AssertionError("tunnel closed during the inner handshake")
            self.incoming.write(data)
        data = self.out()
        carries_app_data = any(t == 0x17 for t, _ in records_of(data))
        if switch and self.tls.version() == "TLSv1.3" and carries_app_data:
            await vision.send_frame(DIRECT, data)
        else:
            await vision.send(data)

    async def send(self, vision, payload):
        self.tls.write(payload)
        await vision.send(self.out())

    async def recv_exactly(self, vision, n):
        out = bytearray()
        while len(out) < n:
            try:
                out += self.tls.read(1 << 16)
                continue
            except ssl.SSLWantReadError:
                pass
            data = await asyncio.wait_for(vision.recv(), 20)
            if data is None:
                raise AssertionError(f"tunnel ended after {len(out)} of {n} inner bytes")
            self.incoming.write(data)
        return bytes(out)


class VisionCases:
    """The flow's cases; a subclass says how to reach its server (connect),
    and which refusals it logs how (REFUSALS: name, request change, log)."""

    REFUSALS = []

    async def asyncSetUp(self):
        asyncio.get_running_loop().slow_callback_duration = 10
        self.echo = await EchoServer().start()
        self.clients = []
        self.targets = []

    async def asyncTearDown(self):
        for c in self.clients:
            await c.close()
        for t in self.targets:
            await t.stop()
        await self.echo.stop()

    async def tls_target(self, **kw):
        target = await TlsEchoTarget(self.cert, self.key, **kw).start()
        self.targets.append(target)
        return target

    async def test_inner_tls13_records_go_raw_both_ways(self):
        for size in (1, 100_000, 1 << 20):
            with self.subTest(size=size):
                target = await self.tls_target()
                vision = await self.connect(target.port)
                inner = InnerTls(self.cert)
                await inner.handshake(vision, switch=True)
                self.assertEqual(vision.up_mode, "raw")
                payload = os.urandom(size)
                sender = asyncio.ensure_future(inner.send(vision, payload))
                self.assertEqual(await inner.recv_exactly(vision, size), payload)
                await sender
                await vision.end_uplink()
                await asyncio.wait_for(vision.ended, 20)
                await asyncio.wait_for(target.done, 20)

                self.assertEqual(vision.response, b"\x00\x00")
                # The server's frames: padded handshake records, then one
                # direct frame; nothing after it in the outer TLS.
                self.assertEqual(vision.down_commands[-1], DIRECT)
                self.assertTrue(all(c == CONTINUE for c in vision.down_commands[:-1]))
                self.assertEqual(vision.down_plain, b"")
                # Uplink: the target received exactly the inner bytes our
                # inner TLS produced, the raw ones included.
                self.assertEqual(bytes(target.received), bytes(inner.produced))
                # Downlink: what the target sent is the frames' content
                # followed by the raw bytes, byte for byte; the raw part is
                # what came off our TCP socket after the direct frame.
                self.assertGreater(len(vision.down_raw), size)
                self.assertEqual(bytes(target.sent), bytes(vision.down_padded + vision.down_raw))
                self.assertEqual(bytes(vision.tls.wire_in[vision.down_raw_offset:]), bytes(vision.down_raw))
                # The raw part starts at an inner record boundary with an
                # application_data record.
                self.assertEqual(vision.down_raw[:3], b"\x17\x03\x03")
                self.assertTrue(all(t == 0x17 for t, _ in records_of(bytes(vision.down_raw))))

    async def test_streams_that_stay_inside_the_outer_tls(self):
        """Not TLS 1.3 inside: the server pads 4 reads, ends the padding with
        command 1 and never leaves the outer TLS."""
        cases = [
            ("plain bytes", None),
            ("inner TLS 1.2", ssl.TLSVersion.TLSv1_2),
        ]
        for name, inner_max in cases:
            with self.subTest(name):
                if inner_max is None:
                    vision = await self.connect()
                    await vision.send(b"ping")
                    self.assertEqual(await vision.recv_exactly(4), b"ping")
                    await vision.send_frame(END)
                    replies = []
                    for i in range(6):
                        msg = f"message {i}".encode()
                        await vision.send(msg)
                        replies.append(await vision.recv_exactly(len(msg)))
                    self.assertEqual(replies, [f"message {i}".encode() for i in range(6)])
                else:
                    target = await self.tls_target(maximum=inner_max)
                    vision = await self.connect(target.port)
                    inner = InnerTls(self.cert, maximum=inner_max)
                    await inner.handshake(vision, switch=True)
                    self.assertEqual(inner.tls.version(), "TLSv1.2")
                    self.assertEqual(vision.up_mode, "padded")
                    await vision.send_frame(END)
                    for i in range(6):
                        msg = os.urandom(3000)
                        await inner.send(vision, msg)
                        self.assertEqual(await inner.recv_exactly(vision, len(msg)), msg)
                await vision.end_uplink()
                await asyncio.wait_for(vision.ended, 20)
                self.assertEqual(vision.down_commands, [CONTINUE, CONTINUE, CONTINUE, CONTINUE, END])
                self.assertEqual(vision.down_raw_offset, None)
                self.assertEqual(vision.down_raw, b"")
                self.assertNotEqual(vision.down_plain, b"")

    async def test_direct_refused(self):
        """A direct switch the server must not follow closes the connection."""
        async def non_tls(vision):
            await vision.send(b"hello")
            await vision.recv_exactly(5)
            await vision.send_frame(DIRECT, b"x")

        async def inside_inner_record(vision):
            inner = InnerTls(self.cert)
            # Run the handshake by hand, and switch with half of the
            # client's Finished flight.
            while True:
                try:
                    inner.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pass
                if data := inner.out():
                    await vision.send(data)
                inner.incoming.write(await asyncio.wait_for(vision.recv(), 20))
            data = inner.out()
            await vision.send_frame(DIRECT, data[:len(data) - 3])
            vision.tls.send_raw(data[len(data) - 3:])

        async def more_bytes_after_direct(vision):
            inner = InnerTls(self.cert)
            while True:
                try:
                    inner.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pass
                if data := inner.out():
                    await vision.send(data)
                inner.incoming.write(await asyncio.wait_for(vision.recv(), 20))
            # The direct frame and a further frame in one outer record.
            await vision.send_frame(DIRECT, inner.out(), extra=b"\x00\x00\x00\x00\x00")

        cases = [
            ("direct on a plain stream", non_tls, False,
             "direct refused: the inner stream is not TLS 1.3"),
            ("direct inside an inner record", inside_inner_record, True,
             "direct refused: the switch falls inside an inner TLS record"),
            ("outer bytes after the direct frame", more_bytes_after_direct, True,
             "bytes after a direct frame in the same outer record"),
        ]
        for name, act, tls_target, logged in cases:
            with self.subTest(name):
                port = (await self.tls_target()).port if tls_target else None
                vision = await self.connect(port)
                await act(vision)
                await asyncio.wait_for(vision.ended, 20)
                await vision.recv_all()         # the connection ends
                self.assertIsNone(await vision.recv())
                self.assertIn(logged, self.server.log_text())

    @staticmethod
    async def frame_header_then_close(vision):
        await vision.tls.write(vision.user + b"\x00\x00\x09\x00\x00")
        await vision.tls.close_notify()

    async def test_broken_frames_close_the_connection(self):
        cases = [
            ("first frame with another user id",
             lambda v: v.send_frame(CONTINUE, b"x", user=uuid.uuid4().bytes),
             "the first frame carries another user id"),
            ("unknown frame command", lambda v: v.send_frame(3, b"x"), "frame command 3"),
            ("stream ends inside a frame", self.frame_header_then_close,
             "client's stream ends inside a frame"),
        ]
        for name, act, logged in cases:
            with self.subTest(name):
                before = self.echo.connections
                vision = await self.connect()
                await act(vision)
                self.assertEqual(await vision.recv_all(), b"")
                self.assertEqual(vision.response, b"\x00\x00")
                self.assertEqual(self.echo.connections, before + 1)
                self.assertIn(logged, self.server.log_text())

    async def test_requests_refused_without_an_answer(self):
        user = self.user
        self.assertTrue(self.REFUSALS)
        for name, kw, logged in self.REFUSALS:
            with self.subTest(name):
                kw = dict(kw)
                request = vless_request(kw.pop("user", user), kw.pop("host", "127.0.0.1"),
                                        kw.pop("port", self.echo.port), **kw)
                vision = await self.connect(request=request,
                                            first=b"\x00" * 16 + b"\x00\x00\x04\x00\x00ping")
                self.assertEqual(await vision.recv_all(), b"")
                self.assertIsNone(vision.response)
                self.assertIn(logged, self.server.log_text())
        self.assertEqual(self.echo.connections, 0)
        self.assertNotIn(str(uuid.UUID(bytes=user)), self.server.log_text())

    async def test_header_and_frames_split_over_records(self):
        vision = await self.connect(request=b"")
        request = vless_request(self.user, "127.0.0.1", self.echo.port)
        frame = self.user + b"\x00\x00\x05\x00\x03hello\x00\x00\x00"
        for b in request + frame:
            await vision.tls.write(bytes([b]))
        self.assertEqual(await vision.recv_exactly(5), b"hello")

class VisionTest(VisionCases, unittest.IsolatedAsyncioTestCase):
    """Test client -> outer TLS 1.3 -> vision_server.py -> target."""

    REFUSALS = [
        ("wrong user id", dict(user=uuid.uuid4().bytes), "unknown user"),
        ("no flow", dict(flow=""), "flow '' is not served"),
        ("another flow", dict(flow="xtls-rprx-direct"), "flow 'xtls-rprx-direct' is not served"),
        ("UDP command", dict(command=2), "VLESS command 2 is not served"),
        ("VLESS version 1", dict(version=1), "bad VLESS header"),
        ("target not on loopback", dict(host="192.0.2.1", port=80), "is not on loopback"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.tmp.name)
        cls.user = uuid.uuid4().bytes
        cls.server = ServerProcess("vision_server.py", "--cert", cls.cert, "--key", cls.key,
                                   "--uuid", str(uuid.UUID(bytes=cls.user)))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    async def connect(self, port=None, **kw):
        client = await VisionClient.connect(self.server.port, self.cert, self.user, "127.0.0.1",
                                            port or self.echo.port, **kw)
        self.clients.append(client)
        return client

    async def test_outer_tls_below_1_3_is_refused(self):
        ctx = client_context(self.cert, maximum=ssl.TLSVersion.TLSv1_2)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            tls = await ClientTls.connect(self.server.port, ctx)
            await tls.close()
        self.assertIn("TLS handshake failed", self.server.log_text())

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
        vision = await self.connect()
        await vision.send(b"still here")
        self.assertEqual(await vision.recv_exactly(10), b"still here")



class RealityVisionTest(VisionCases, unittest.IsolatedAsyncioTestCase):
    """Test client -> REALITY -> reality_server.py --flow xtls-rprx-vision ->
    target: the same flow, the same cases."""

    SNI = "www.cover.test"
    SHORT_ID = bytes.fromhex("5eed")
    REFUSALS = [
        ("wrong user id", dict(user=uuid.uuid4().bytes), "unknown user"),
        ("no flow", dict(flow=""), "VLESS flow '' on TCP"),
        ("another flow", dict(flow="xtls-rprx-direct"), "VLESS flow 'xtls-rprx-direct' on TCP"),
        ("UDP command with the flow", dict(command=2), "VLESS flow 'xtls-rprx-vision' on a UDP request"),
        ("mux command", dict(command=3, flow=""), "VLESS command 3 is not supported"),
        ("VLESS version 1", dict(version=1), "VLESS version 1"),
        ("target not on loopback", dict(host="192.0.2.1", port=80), "is not on loopback"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.tmp.name)     # the inner TLS target's
        cls.user = uuid.uuid4().bytes
        private = X25519PrivateKey.generate()
        cls.public = rc.raw_public(private)
        key_file = os.path.join(cls.tmp.name, "reality.key")
        with open(key_file, "w") as f:
            raw = private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
            f.write(base64.urlsafe_b64encode(raw).decode().rstrip("=") + "\n")
        # Every client here authenticates: nothing listens at the cover port.
        cls.server = ServerProcess("reality_server.py", "--dest", f"127.0.0.1:{free_port()}",
                                   "--private-key-file", key_file, "--server-name", cls.SNI,
                                   "--short-id", cls.SHORT_ID.hex(), "--uuid", str(uuid.UUID(bytes=cls.user)),
                                   "--flow", "xtls-rprx-vision")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    async def connect(self, port=None, **kw):
        rhello = rc.RealityHello(self.public, self.SNI, short_id=self.SHORT_ID)
        tls = await rc.RecordTls.connect(self.server.port, rhello)
        try:
            client = await VisionClient.start(tls, self.user, "127.0.0.1", port or self.echo.port, **kw)
        except BaseException:
            await tls.close()
            raise
        self.clients.append(client)
        return client


class VisionCommandLineTest(unittest.TestCase):
    def test_sigterm_exits_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = make_certificate(tmp)
            server = ServerProcess("vision_server.py", "--cert", cert, "--key", key,
                                   "--uuid", str(uuid.uuid4()))
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
