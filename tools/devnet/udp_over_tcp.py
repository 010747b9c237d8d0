"""UDP over TCP, version 2: the server side of one stream, for the devnet.

Source: the public protocol description of the UDP-over-TCP format ("Protocol
details", versions 1 and 2). A proxy protocol opens a stream to the magic
name sp.v2.udp-over-tcp.arpa (any port); the stream then carries, from the
client:

    request, once:  isConnect (u8) | ATYP | address | port (u16 BE)
                    ATYP and address in the SOCKS5 form: 1 IPv4, 3 domain,
                    4 IPv6 (RFC 1928 section 5)
    connect form (isConnect 1), each packet:
                    length (u16 BE) | data
                    every packet goes to the request's destination
    non-connect form (isConnect 0), each packet, version 1's stream format:
                    ATYP | address | port (u16 BE) | length (u16 BE) | data
                    with version 1's address types: 0 IPv4, 1 IPv6,
                    2 domain (a length byte, then the name)

and the answers come back in the same form: length | data (connect), or
version 1's format with the answering address (non-connect).

Our choices where the description leaves room:
- isConnect other than 0 or 1, an unknown address type, an empty domain name
  or a domain that is not ASCII: a protocol error; the stream ends.
- Connect form: the destination must resolve to loopback addresses only
  (unless allow_remote); it is resolved once, to its first address, and the
  stream's one UDP socket is connected to it (so the kernel drops datagrams
  from anyone else). A destination we may not or cannot use ends the stream.
- Non-connect form: the request's destination is read and otherwise unused.
  Each packet's destination is checked the same way, resolved once per
  stream (at most MAX_NAMES names kept); a packet to a destination we may not
  or cannot use is dropped (and logged), and the stream goes on. The stream
  has one unconnected UDP socket per address family, made at the first
  packet of that family. Only answers from an address this stream sent to
  are passed back, with that address (IPv4 as type 0, IPv6 as type 1, never
  a name).
- The sockets bind to the loopback address of their family unless
  allow_remote.
- Answers are dropped (as UDP may drop) when `deliver` says the client side
  is full.
- Packets of 0 bytes are sent as empty datagrams, and empty answers come
  back as packets of 0 bytes.
- `last_active` is the clock at the last packet either way, for the
  caller's idle clean-up.
"""

import asyncio
import ipaddress
import socket

from devnet_net import ProtocolError, parse_socks_address, resolve_datagram_target

MAGIC_NAME = "sp.v2.udp-over-tcp.arpa"
MAX_NAMES = 64
V1_IPV4, V1_IPV6, V1_DOMAIN = 0, 1, 2


class Refused(Exception):
    """The stream's destination may not or cannot be used: the stream ends."""


def parse_v1_address(buf, offset):
    """Version 1's address (0 IPv4, 1 IPv6, 2 domain) and port at offset:
    (host, port, next offset); IndexError while buf is short."""
    atyp = buf[offset]
    offset += 1
    if atyp == V1_IPV4:
        raw, offset = bytes(buf[offset:offset + 4]), offset + 4
        if len(raw) < 4:
            raise IndexError("short address")
        host = str(ipaddress.IPv4Address(raw))
    elif atyp == V1_IPV6:
        raw, offset = bytes(buf[offset:offset + 16]), offset + 16
        if len(raw) < 16:
            raise IndexError("short address")
        host = str(ipaddress.IPv6Address(raw))
    elif atyp == V1_DOMAIN:
        n = buf[offset]
        raw, offset = bytes(buf[offset + 1:offset + 1 + n]), offset + 1 + n
        if len(raw) < n:
            raise IndexError("short address")
        if n == 0:
            raise ProtocolError("empty domain name")
        try:
            host = raw.decode("ascii")
        except UnicodeDecodeError:
            raise ProtocolError("domain name is not ASCII") from None
    else:
        raise ProtocolError(f"unknown address type {atyp} in a packet")
    if offset + 2 > len(buf):
        raise IndexError("short port")
    return host, int.from_bytes(buf[offset:offset + 2], "big"), offset + 2


def v1_address(host, port):
    ip = ipaddress.ip_address(host)
    atyp = V1_IPV4 if ip.version == 4 else V1_IPV6
    return bytes([atyp]) + ip.packed + port.to_bytes(2, "big")


class _Answers(asyncio.DatagramProtocol):
    def __init__(self, relay):
        self.relay = relay

    def datagram_received(self, data, addr):
        self.relay.answer(data, addr)

    def error_received(self, exc):
        self.relay.log(f"UDP: {exc}")


class UdpOverTcp:
    """One stream. feed() takes the client's bytes in order and raises
    ProtocolError or Refused when the stream must end; deliver(bytes) ->
    bool hands answers to the client (False: dropped); close() ends it."""

    def __init__(self, deliver, log, allow_remote, clock):
        self.deliver = deliver
        self.log = log
        self.allow_remote = allow_remote
        self.clock = clock
        self.buf = bytearray()
        self.connect = None             # None until the request is read
        self.destination = None         # connect form: the socket's peer
        self.sockets = {}               # family -> datagram transport
        self.names = {}                 # (host, port) -> (family, sockaddr)
        self.sent_to = set()            # non-connect: (ip, port) sent to
        self.closed = False
        self.last_active = clock()

    # --- client -> targets ----------------------------------------------------

    async def feed(self, data):
        self.buf += data
        if self.connect is None and not await self._request():
            return
        while not self.closed:
            packet = self._next_packet()
            if packet is None:
                return
            host, port, payload = packet
            self.last_active = self.clock()
            await self._send(host, port, payload)

    def inside_packet(self):
        """Whether the bytes fed so far end inside the request or a packet."""
        return bool(self.buf)

    async def _request(self):
        try:
            flag = self.buf[0]
            if flag not in (0, 1):
                raise ProtocolError(f"isConnect {flag}")
            host, port, used = parse_socks_address(self.buf, 1)
        except IndexError:
            return False
        del self.buf[:used]
        self.connect = flag == 1
        if self.connect:
            family, sockaddr = await self._resolve(host, port)
            self.destination = sockaddr
            self.sockets[family] = await self._socket(family, sockaddr)
            self.log(f"UDP over TCP, connect form, to {host}:{port}")
        else:
            self.log("UDP over TCP, non-connect form")
        return True

    def _next_packet(self):
        try:
            if self.connect:
                host, port, offset = None, None, 0
            else:
                host, port, offset = parse_v1_address(self.buf, 0)
            if offset + 2 > len(self.buf):
                return None
            n = int.from_bytes(self.buf[offset:offset + 2], "big")
            if offset + 2 + n > len(self.buf):
                return None
        except IndexError:
            return None
        payload = bytes(self.buf[offset + 2:offset + 2 + n])
        del self.buf[:offset + 2 + n]
        return host, port, payload

    async def _resolve(self, host, port):
        try:
            return await resolve_datagram_target(host, port, self.allow_remote)
        except PermissionError:
            raise Refused(f"UDP target {host}:{port} is not on loopback") from None
        except (OSError, asyncio.TimeoutError) as err:
            raise Refused(f"UDP target {host}:{port}: {type(err).__name__}") from None

    async def _socket(self, family, remote=None):
        """(transport, socket): we keep the socket, as asyncio's transport
        does not send empty datagrams."""
        sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            sock.setblocking(False)
            if not self.allow_remote:
                sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
            if remote is not None:
                sock.connect(remote)
            transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
                lambda: _Answers(self), sock=sock)
        except BaseException:
            sock.close()
            raise
        if self.closed:
            transport.close()
        return transport, sock

    async def _send(self, host, port, payload):
        if self.connect:
            self._sendto(self.sockets[self.destination_family()], payload, None)
            return
        key = (host, port)
        target = self.names.get(key)
        if target is None:
            try:
                target = await self._resolve(host, port)
            except Refused as err:
                self.log(f"packet dropped: {err}")
                return
            if len(self.names) >= MAX_NAMES:
                self.names.pop(next(iter(self.names)))
            self.names[key] = target
        family, sockaddr = target
        if family not in self.sockets:
            self.sockets[family] = await self._socket(family)
        self.sent_to.add(tuple(sockaddr[:2]))
        self._sendto(self.sockets[family], payload, sockaddr)

    def destination_family(self):
        return next(iter(self.sockets))

    def _sendto(self, pair, payload, sockaddr):
        if self.closed:
            return
        transport, sock = pair
        try:
            if payload:
                transport.sendto(payload, sockaddr)
            elif sockaddr is None:
                sock.send(b"")
            else:
                sock.sendto(b"", sockaddr)
        except BlockingIOError:
            self.log("UDP: an empty packet dropped (socket busy)")
        except OSError as err:
            self.log(f"UDP: {err}")

    # --- targets -> client ----------------------------------------------------

    def answer(self, data, addr):
        if self.closed or len(data) > 0xFFFF:
            return
        if self.connect:
            out = len(data).to_bytes(2, "big") + data
        else:
            if tuple(addr[:2]) not in self.sent_to:
                return
            out = v1_address(addr[0], addr[1]) + len(data).to_bytes(2, "big") + data
        self.last_active = self.clock()
        self.deliver(out)

    def close(self):
        self.closed = True
        for transport, _ in self.sockets.values():
            transport.close()
        self.sockets.clear()
