"""UDP over TCP (version 2) through anytls_server.py: the test client's
streams to sp.v2.udp-over-tcp.arpa -> the server's UDP sockets -> loopback
UDP echo servers; the idle clean-up in process with an injected clock."""

import asyncio
import contextlib
import io
import os
import sys
import tempfile
import unittest

import test_anytls
from anytls_client import UOT_NAME, Session, UotAnswers, socks_address, uot_packet, uot_request
from helpers import DEVNET, UdpEcho, first_udp_address, make_certificate, wait_for_log

sys.path.insert(0, DEVNET)
import anytls_server  # noqa: E402

ECHO = UdpEcho.PREFIX


class UotStreams:
    """Opening UDP-over-TCP streams on a session."""

    @staticmethod
    async def open_uot(session, connect, host, port, first=b""):
        stream = await session.open(UOT_NAME, 0, uot_request(connect, host, port) + first)
        return stream, UotAnswers(stream, connect)


class AnyTlsUdpOverTcpTest(UotStreams, test_anytls.AnyTlsTestBase):
    """Test client -> TLS -> anytls_server.py -> UDP echo servers."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.udp = [await UdpEcho().start() for _ in range(2)]

    async def asyncTearDown(self):
        for u in self.udp:
            u.stop()
        await super().asyncTearDown()

    async def test_round_trips_in_both_forms(self):
        a, b = self.udp
        local = first_udp_address("localhost")      # where a datagram for "localhost" goes
        named = await UdpEcho().start(local)
        payloads = [b"one", b"", os.urandom(1400), os.urandom(60000)]
        # (name, client version, connect, request destination, [(packet destination, payload)])
        cases = [
            ("connect form", 2, True, ("127.0.0.1", a.port), [(None, p) for p in payloads]),
            ("connect form, version 1 client", 1, True, ("127.0.0.1", a.port), [(None, b"old")]),
            ("connect form to a name", 2, True, ("localhost", named.port), [(None, b"by name")]),
            ("non-connect form, two targets", 2, False, ("0.0.0.0", 0),
             [(("127.0.0.1", a.port), b"to a"), (("127.0.0.1", b.port), b"to b"),
              (("127.0.0.1", a.port), payloads[3])]),
            ("non-connect form to a name", 2, False, ("127.0.0.1", 9), [(("localhost", named.port), b"by name")]),
        ]
        try:
            for name, version, connect, (host, port), packets in cases:
                with self.subTest(name):
                    for u in (a, b, named):
                        u.received.clear()
                        u.senders.clear()
                    session = await self.session(version=version)
                    # The first packet travels with the request, in the same frame.
                    first, rest = packets[0], packets[1:]
                    stream, answers = await self.open_uot(session, connect, host, port,
                                                          uot_packet(first[1], *(first[0] or ())))
                    for dest, payload in rest:
                        await stream.send(uot_packet(payload, *(dest or ())))
                    got = [await answers.next() for _ in packets]
                    if connect:
                        self.assertEqual(got, [ECHO + p for _, p in packets])
                    else:
                        def numeric(dest):
                            return (local, dest[1]) if dest[0] == "localhost" else dest
                        self.assertEqual(got, [(numeric(d), ECHO + p) for d, p in packets])
                    sent = [p for _, p in packets]
                    self.assertEqual(a.received + b.received + named.received, sent if connect else
                                     [p for d, p in packets if d[1] == a.port]
                                     + [p for d, p in packets if d[1] == b.port]
                                     + [p for d, p in packets if d[1] == named.port])
                    # One socket per stream: every datagram came from one address.
                    self.assertEqual(len(set(a.senders + b.senders + named.senders)), 1)
                    self.assertEqual(stream.synack.done(), version >= 2)
                    await stream.close()
                    await self.echo_round_trip(session)
        finally:
            named.stop()

    async def test_answers_only_from_destinations_sent_to(self):
        a, b = self.udp
        for connect in (True, False):
            with self.subTest(connect=connect):
                session = await self.session()
                dest = None if connect else ("127.0.0.1", a.port)
                stream, answers = await self.open_uot(session, connect, "127.0.0.1", a.port,
                                                      uot_packet(b"first", *(dest or ())))
                self.assertEqual(await answers.next(), ECHO + b"first" if connect
                                 else (("127.0.0.1", a.port), ECHO + b"first"))
                # A stranger (b's socket) writes to the stream's UDP socket.
                b.transport.sendto(b"stranger", a.senders[-1])
                await stream.send(uot_packet(b"second", *(dest or ())))
                self.assertEqual(await answers.next(), ECHO + b"second" if connect
                                 else (("127.0.0.1", a.port), ECHO + b"second"))
                await stream.close()

    async def test_refused_targets(self):
        a, _ = self.udp
        session = await self.session()
        # Connect form: the destination is the stream's; a refused one ends it.
        stream, answers = await self.open_uot(session, True, "0.0.0.0", a.port, uot_packet(b"x"))
        self.assertIsNone(await answers.next())
        self.assertTrue(stream.fin)
        self.assertIsNone(await asyncio.wait_for(stream.synack, 20))    # opened, then ended
        wait_for_log(self.server, f"UDP target 0.0.0.0:{a.port} is not on loopback")
        # Non-connect form: only that packet is dropped.
        stream, answers = await self.open_uot(session, False, "127.0.0.1", 0,
                                              uot_packet(b"dropped", "0.0.0.0", a.port))
        await stream.send(uot_packet(b"kept", "127.0.0.1", a.port))
        self.assertEqual(await answers.next(), (("127.0.0.1", a.port), ECHO + b"kept"))
        self.assertIn("packet dropped", self.server.log_text())
        # 0.0.0.0 would land on this host: nothing got there.
        self.assertEqual(a.received, [b"kept"])
        await self.echo_round_trip(session)

    async def test_a_broken_stream_ends_alone(self):
        a, _ = self.udp
        cases = [
            ("a packet cut short by the client's fin", True, uot_packet(b"whole") + b"\x00\x09cut",
             "close", "ends inside a UDP packet"),
            ("a non-connect packet cut short", False, uot_packet(b"whole", "127.0.0.1", a.port) + b"\x00\x7f",
             "close", "ends inside a UDP packet"),
            ("isConnect 2", None, b"\x02" + socks_address("127.0.0.1", a.port), "fin", "isConnect 2"),
            ("unknown address type in a packet", False, b"\x03\x7f\x00\x00\x01", "fin",
             "unknown address type 3 in a packet"),
        ]
        for name, connect, data, end, logged in cases:
            with self.subTest(name):
                session = await self.session()
                other, other_answers = await self.open_uot(session, True, "127.0.0.1", a.port)
                if connect is None:
                    broken = await session.open(UOT_NAME, 0, data)
                else:
                    broken, answers = await self.open_uot(session, connect, "127.0.0.1", a.port, data)
                    expected = ECHO + b"whole" if connect else (("127.0.0.1", a.port), ECHO + b"whole")
                    if b"whole" in data:
                        self.assertEqual(await answers.next(), expected)
                if end == "close":
                    await broken.close()
                else:
                    self.assertIsNone(await asyncio.wait_for(broken.recv(), 20))
                    self.assertTrue(broken.fin)
                wait_for_log(self.server, logged)
                self.assertIn(logged, self.server.log_text())
                # The session and its other stream go on.
                await other.send(uot_packet(b"still here"))
                self.assertEqual(await other_answers.next(), ECHO + b"still here")
                await self.echo_round_trip(session)

    async def test_udp_streams_of_a_session_are_bounded(self):
        a, _ = self.udp
        session = await self.session()
        limit = anytls_server.MAX_UDP_STREAMS
        streams = [(await self.open_uot(session, True, "127.0.0.1", a.port))[0] for _ in range(limit + 1)]
        results = [await asyncio.wait_for(s.synack, 20) for s in streams]
        self.assertEqual(results[:limit], [None] * limit)
        self.assertEqual(results[limit], f"more than {limit} UDP-over-TCP streams")
        # A closed one makes room.
        await streams[0].close()
        await self.echo_round_trip(session)
        stream, answers = await self.open_uot(session, True, "127.0.0.1", a.port, uot_packet(b"room"))
        self.assertEqual(await answers.next(), ECHO + b"room")


class UdpIdleTest(UotStreams, unittest.IsolatedAsyncioTestCase):
    """anytls_server.Server in process, its clock injected: a stream idle for
    longer than --udp-idle ends with our fin and its socket closes; packets
    either way keep a stream."""

    IDLE = 60.0

    async def asyncSetUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        cert, key = make_certificate(self.tmp.name)
        self.log = io.StringIO()        # the server's log lines, in process
        self.enterContext(contextlib.redirect_stderr(self.log))
        self.now = 1000.0
        self.server = anytls_server.Server(test_anytls.PASSWORD, anytls_server.DEFAULT_PADDING_SCHEME, 1, 0, False,
                                           0, False, udp_idle=self.IDLE, clock=lambda: self.now)
        self.server.context = anytls_server.tls_context(cert, key)
        self.listener = await asyncio.start_server(self.server.handle, "127.0.0.1", 0)
        self.udp = await UdpEcho().start()
        self.session = await Session.connect(self.listener.sockets[0].getsockname()[1], cert,
                                             test_anytls.PASSWORD)

    async def asyncTearDown(self):
        await self.session.close()
        self.listener.close()
        await self.listener.wait_closed()
        self.udp.stop()
        self.tmp.cleanup()

    async def exchange(self, stream, answers, payload):
        await stream.send(uot_packet(payload))
        self.assertEqual(await answers.next(), ECHO + payload)

    async def test_idle_streams_end_and_active_ones_stay(self):
        quiet, quiet_answers = await self.open_uot(self.session, True, "127.0.0.1", self.udp.port)
        busy, busy_answers = await self.open_uot(self.session, True, "127.0.0.1", self.udp.port)
        await self.exchange(quiet, quiet_answers, b"q")
        await self.exchange(busy, busy_answers, b"b")
        (session,) = self.server.sessions
        quiet_relay = session.streams[quiet.sid].uot
        self.now += self.IDLE - 1
        await self.exchange(busy, busy_answers, b"renewed")
        await self.server.expire_udp()
        self.assertEqual(sorted(session.streams), [quiet.sid, busy.sid])
        self.now += 2
        await self.server.expire_udp()
        self.assertEqual(sorted(session.streams), [busy.sid])
        self.assertIsNone(await quiet_answers.next())
        self.assertTrue(quiet.fin)
        self.assertTrue(quiet_relay.closed)
        self.assertEqual(quiet_relay.sockets, {})
        self.assertIn(f"stream {quiet.sid}: UDP over TCP idle, closed", self.log.getvalue())
        self.assertNotIn(f"stream {busy.sid}: UDP over TCP idle", self.log.getvalue())
        await self.exchange(busy, busy_answers, b"still")

    async def test_answers_count_as_activity(self):
        stream, answers = await self.open_uot(self.session, True, "127.0.0.1", self.udp.port)
        await self.exchange(stream, answers, b"one")
        (session,) = self.server.sessions
        self.now += self.IDLE + 1
        # A late datagram from the destination renews the stream.
        self.udp.transport.sendto(b"late", self.udp.senders[-1])
        self.assertEqual(await answers.next(), b"late")
        await self.server.expire_udp()
        self.assertEqual(list(session.streams), [stream.sid])


if __name__ == "__main__":
    unittest.main()
