"""The Vision flow of VLESS ("xtls-rprx-vision"): framing and relay, shared by
the devnet servers that serve it (vision_server.py over TLS 1.3,
reality_server.py over REALITY).

Sources: the VLESS protocol page of its project's documentation (request and
response headers, the protobuf add-ons) and the project's public discussions,
pull-request descriptions and release notes on Vision (padding frames with the
user id in the first one, the commands continue / end / direct, padding of the
inner handshake, direct copy of inner TLS 1.3 records without the outer TLS,
only whole inner records before the switch). They leave much open; every
choice below is ours, and a client that follows this text works with us.

The outer TLS is the caller's: TLS 1.3 only, read one record at a time
(tls_records.RecordTls), so we know exactly which TCP bytes were outer TLS and
which are raw.

1. Request, inside the outer TLS, possibly spread over several records:
   version 0 | user id (16) | add-ons length M (1) | add-ons (M) | command (1)
   | port (u16 BE) | address type (1 IPv4 / 2 domain / 3 IPv6) | address.
   The add-ons are a protobuf message: field 1 Flow (string), field 2 Seed
   (bytes, ignored); other fields are skipped (parse_request). The flow runs
   for command 1 (TCP) with Flow "xtls-rprx-vision"; which requests a server
   refuses, and how, is that server's (see its module).

2. Padding frames. After its request header each side sends frames:
     [user id (16), first frame of that direction only]
     command (1) | content length (u16 BE) | padding length (u16 BE)
     | content | padding
   Commands: 0 continue (another frame follows), 1 end (after this frame the
   direction carries plain bytes, still inside the outer TLS), 2 direct (after
   this frame the direction leaves the outer TLS: the next byte on the TCP
   connection is raw). Any other command is a protocol error. The user id of
   the client's first frame must be the request's (else the connection is
   closed). Content and padding may be 0 to 65535 bytes; padding bytes are
   ignored. Frames may span outer records, and a frame may start in the same
   outer record as the request header.

3. Direct. The frame with command 2 must end exactly where an outer TLS record
   ends: the sender writes no more outer TLS in that direction, not even
   close_notify. Bytes after that frame inside the same record are a protocol
   error (connection closed). The receiver gives no more bytes of that
   direction to its outer TLS. Each direction switches on its own; the outer
   TLS stays in use in the other direction until that one switches too.

4. Our answer: as soon as the target is connected we send, in one outer
   record, the response header 00 00 (version 0, no add-ons) and our first
   frame: our user id, command 0, no content, padding (see 6). Then the
   target's bytes follow as frames (cmd 0), plain, or raw:
   - The target's stream counts as TLS when its first bytes are a TLS
     handshake record (16 03 ..), and as inner TLS 1.3 when that record holds
     a ServerHello whose supported_versions extension selects 0x0304.
   - Inner TLS 1.3: we send only whole inner TLS records, each read from the
     target padded in frames of command 0, until the first target record of
     type application_data (0x17) read after the client's uplink carried an
     application_data record (in TLS 1.3 that is the client's Finished). That
     record ends the last padded frame, which has command 2; from the next
     byte on we copy the target's bytes raw to the TCP connection.
   - Anything else (not TLS, TLS 1.2 or older, no ServerHello first): the
     first 4 reads from the target go out as frames, commands 0, 0, 0 and 1,
     then everything is plain inside the outer TLS. Such a stream never
     leaves the outer TLS.

5. What we accept from the client: any number of frames of command 0, then
   either command 1 (plain bytes follow inside the outer TLS) or command 2.
   Command 2 is accepted only when (a) the target's stream was seen to be
   inner TLS 1.3, and (b) the content sent so far ends at an inner TLS record
   boundary; and the raw bytes that follow must keep TLS record framing
   (type 20 to 23, version 03 0x). Anything else closes the connection (a
   non-TLS inner stream must stay inside the outer TLS). The client chooses
   when to switch; a client following our own reading switches with the frame
   that carries its first inner application_data record (its Finished) after
   the ServerHello showed TLS 1.3.

6. Our padding: a frame holds at most 8192 content bytes (a longer read is
   split; only the last piece carries the command). Its padding length is a
   random 0 to 255, plus 900 minus the content length when the content is
   shorter than 900 bytes.

7. Ends: the client's end of its direction (close_notify or TCP FIN, at a
   frame boundary while padded) becomes our half close towards the target;
   the target's end becomes our close_notify and FIN (only a FIN once our
   direction is raw). A connection that ends inside a frame is an error.
"""

import random
import struct

from devnet_net import ProtocolError, log, parse_host, read_varint, run_both

FLOW_VISION = "xtls-rprx-vision"
VLESS_VERSION = 0
VLESS_CMD_TCP = 1

CMD_CONTINUE = 0
CMD_END = 1
CMD_DIRECT = 2
FRAME_HEADER = struct.Struct(">BHH")
MAX_CONTENT = 8192
PAD_TARGET = 900
NON_TLS_PADDED_READS = 4

TLS_HANDSHAKE = 0x16
TLS_APPLICATION_DATA = 0x17
TLS13 = 0x0304
EXT_SUPPORTED_VERSIONS = 43
READ_SIZE = 32 * 1024


# --- VLESS request ----------------------------------------------------------


def parse_addons(data):
    """The Flow (field 1) of the add-ons message; "" when absent."""
    flow = ""
    offset = 0
    while offset < len(data):
        key, offset = read_varint(data, offset)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, offset = read_varint(data, offset)
        elif wire == 1:
            offset += 8
        elif wire == 2:
            n, offset = read_varint(data, offset)
            if offset + n > len(data):
                raise ProtocolError("add-ons field runs past the add-ons")
            if field == 1:
                try:
                    flow = bytes(data[offset:offset + n]).decode("utf-8")
                except UnicodeDecodeError:
                    raise ProtocolError("flow is not UTF-8") from None
            offset += n
        elif wire == 5:
            offset += 4
        else:
            raise ProtocolError(f"add-ons wire type {wire}")
        if offset > len(data):
            raise ProtocolError("add-ons field runs past the add-ons")
    return flow


def parse_request(buf):
    """(user, flow, command, host, port, header length), or None while buf
    holds only part of the header."""
    try:
        if buf[0] != VLESS_VERSION:
            raise ProtocolError(f"VLESS version {buf[0]}")
        if len(buf) < 18:
            return None
        user = bytes(buf[1:17])
        end = 18 + buf[17]
        if len(buf) < end + 4:
            return None
        flow = parse_addons(bytes(buf[18:end]))
        command = buf[end]
        port = int.from_bytes(buf[end + 1:end + 3], "big")
        host, offset = parse_host(buf, end + 3, 2, 3)
        return user, flow, command, host, port, offset
    except IndexError:
        return None


# --- inner TLS ---------------------------------------------------------------

class RecordTrack:
    """Follows TLS record framing over a byte stream (headers only)."""

    def __init__(self):
        self.header = bytearray()
        self.left = 0
        self.valid = True
        self.records = 0
        self.application_data_seen = False

    def feed(self, data):
        i = 0
        while i < len(data) and self.valid:
            if self.left:
                take = min(self.left, len(data) - i)
                self.left -= take
                i += take
                continue
            need = 5 - len(self.header)
            self.header += data[i:i + need]
            i += need
            if len(self.header) < 5:
                break
            ctype, major = self.header[0], self.header[1]
            if not 20 <= ctype <= 23 or major != 3:
                self.valid = False
                break
            self.left = int.from_bytes(self.header[3:5], "big")
            self.records += 1
            if ctype == TLS_APPLICATION_DATA:
                self.application_data_seen = True
            self.header.clear()

    def at_boundary(self):
        return self.valid and not self.header and not self.left


def server_hello_version(record):
    """The version a ServerHello record selects: supported_versions when
    present, else legacy_version; None when the record is no ServerHello."""
    body = record[5:]
    try:
        if record[0] != TLS_HANDSHAKE or body[0] != 2:
            return None
        off = 4
        legacy = int.from_bytes(body[off:off + 2], "big")
        off += 2 + 32
        off += 1 + body[off]                 # session id
        off += 2 + 1                         # cipher suite, compression
        if off + 2 > len(body):
            return legacy
        end = off + 2 + int.from_bytes(body[off:off + 2], "big")
        off += 2
        while off + 4 <= end:
            ext = int.from_bytes(body[off:off + 2], "big")
            n = int.from_bytes(body[off + 2:off + 4], "big")
            if ext == EXT_SUPPORTED_VERSIONS and n == 2:
                return int.from_bytes(body[off + 4:off + 6], "big")
            off += 4 + n
        return legacy
    except IndexError:
        return None


def split_records(buf):
    """Whole TLS records at the start of buf: (list of records, rest)."""
    records = []
    off = 0
    while len(buf) - off >= 5:
        n = int.from_bytes(buf[off + 3:off + 5], "big")
        if len(buf) - off < 5 + n:
            break
        records.append(bytes(buf[off:off + 5 + n]))
        off += 5 + n
    return records, buf[off:]


# --- frames ------------------------------------------------------------------

def padding_length(content_len):
    extra = PAD_TARGET - content_len if content_len < PAD_TARGET else 0
    return random.randrange(256) + extra


def frames(content, command, prefix=b""):
    """content as padded frames: all but the last carry command 0."""
    out = [prefix]
    pieces = [content[i:i + MAX_CONTENT] for i in range(0, len(content), MAX_CONTENT)] or [b""]
    for i, piece in enumerate(pieces):
        cmd = command if i == len(pieces) - 1 else CMD_CONTINUE
        pad = padding_length(len(piece))
        out.append(FRAME_HEADER.pack(cmd, len(piece), pad) + piece + bytes(pad))
    return b"".join(out)


class Unpadder:
    """Reads the client's frames from outer plaintext. feed() returns the
    content bytes and whether a direct frame just ended."""

    def __init__(self, user):
        self.user = user
        self.need_user = True
        self.buf = bytearray()
        self.state = "header"           # header -> content -> padding
        self.command = None
        self.content_left = 0
        self.padding_left = 0
        self.mode = "padded"            # padded -> plain | direct

    def feed(self, data):
        out = bytearray()
        if self.mode == "plain":
            return bytes(data), False
        if self.mode == "direct":
            raise ProtocolError("outer TLS bytes after a direct frame")
        self.buf += data
        while self.buf:
            if self.state == "header":
                need = FRAME_HEADER.size + (16 if self.need_user else 0)
                if len(self.buf) < need:
                    break
                if self.need_user:
                    if bytes(self.buf[:16]) != self.user:
                        raise ProtocolError("the first frame carries another user id")
                    del self.buf[:16]
                    self.need_user = False
                self.command, self.content_left, self.padding_left = FRAME_HEADER.unpack_from(self.buf)
                del self.buf[:FRAME_HEADER.size]
                if self.command > CMD_DIRECT:
                    raise ProtocolError(f"frame command {self.command}")
                self.state = "content"
            if self.state == "content":
                take = min(self.content_left, len(self.buf))
                out += self.buf[:take]
                del self.buf[:take]
                self.content_left -= take
                if self.content_left:
                    break
                self.state = "padding"
            if self.state == "padding":
                take = min(self.padding_left, len(self.buf))
                del self.buf[:take]
                self.padding_left -= take
                if self.padding_left:
                    break
                self.state = "header"
                if self.command == CMD_END:
                    self.mode = "plain"
                    out += self.buf
                    self.buf.clear()
                    break
                if self.command == CMD_DIRECT:
                    self.mode = "direct"
                    if self.buf:
                        raise ProtocolError("bytes after a direct frame in the same outer record")
                    return bytes(out), True
        return bytes(out), False

    def inside_frame(self):
        return self.mode == "padded" and (self.state != "header" or bool(self.buf))


# --- relay ---------------------------------------------------------------------

class VisionRelay:
    """One connection once its VLESS request was accepted and the target
    connected: sends the response header and our first frame, then relays
    both directions as 2. to 7. above say. `tls` is a RecordTls; raises
    ProtocolError (and the errors of the streams) when the peer breaks the
    flow."""

    def __init__(self, tls, user, peer, component):
        self.tls = tls
        self.user = user
        self.peer = peer
        self.component = component
        self.inner_tls13 = False
        self.up_track = RecordTrack()

    async def run(self, first, t_reader, t_writer):
        """first: the client's bytes that followed the request header."""
        self.tls.write(bytes([VLESS_VERSION, 0]) + frames(b"", CMD_CONTINUE, self.user))
        await self.tls.drain()
        await run_both(self.uplink(first, t_writer), self.downlink(t_reader))

    # --- client -> target ---------------------------------------------------

    async def uplink(self, first, t_writer):
        unpadder = Unpadder(self.user)

        async def relay(data):
            self.up_track.feed(data)
            if data:
                t_writer.write(data)
                await t_writer.drain()

        data = first
        while True:
            content, direct = unpadder.feed(data)
            await relay(content)
            if direct:
                break
            data = await self.tls.read()
            if not data:
                if unpadder.inside_frame():
                    raise ProtocolError("client's stream ends inside a frame")
                if t_writer.can_write_eof():
                    t_writer.write_eof()
                return
        # Direct: the rest of this direction is raw inner TLS.
        if not self.inner_tls13:
            raise ProtocolError("direct refused: the inner stream is not TLS 1.3")
        if not self.up_track.at_boundary():
            raise ProtocolError("direct refused: the switch falls inside an inner TLS record")
        log(self.component, f"{self.peer}: uplink goes raw")
        data = self.tls.leave_read()
        while True:
            if data:
                self.up_track.feed(data)
                if not self.up_track.valid:
                    raise ProtocolError("raw uplink bytes are not TLS records")
                t_writer.write(data)
                await t_writer.drain()
            data = await self.tls.reader.read(READ_SIZE)
            if not data:
                break
        if t_writer.can_write_eof():
            t_writer.write_eof()

    # --- target -> client ---------------------------------------------------

    async def send(self, data):
        self.tls.write(data)
        await self.tls.drain()

    async def downlink(self, t_reader):
        buf = bytearray()
        kind = None                     # "tls13" or "other" once known
        padded_reads = 0
        raw = False
        mode = "padded"                 # padded -> plain (other) | raw (tls13)
        while True:
            data = await t_reader.read(READ_SIZE)
            if not data:
                break
            if raw:
                self.tls.writer.write(data)
                await self.tls.writer.drain()
                continue
            if mode == "plain":
                await self.send(data)
                continue
            buf += data
            if kind is None:
                if len(buf) < 5 and buf[:1] == bytes([TLS_HANDSHAKE]):
                    continue
                kind = "other"
                if buf[0] == TLS_HANDSHAKE and buf[1] == 3:
                    records, _ = split_records(buf)
                    if not records:
                        kind = None
                        continue
                    if server_hello_version(records[0]) == TLS13:
                        kind = "tls13"
                        self.inner_tls13 = True
                log(self.component, f"{self.peer}: inner stream: {'TLS 1.3' if kind == 'tls13' else 'not TLS 1.3'}")
            if kind == "other":
                padded_reads += 1
                command = CMD_END if padded_reads >= NON_TLS_PADDED_READS else CMD_CONTINUE
                await self.send(frames(bytes(buf), command))
                buf.clear()
                if command == CMD_END:
                    mode = "plain"
                continue
            records, rest = split_records(buf)
            if not records:
                continue
            content = bytearray()
            switch = None
            for i, record in enumerate(records):
                content += record
                if record[0] == TLS_APPLICATION_DATA and self.up_track.application_data_seen:
                    switch = i
                    break
            if switch is None:
                await self.send(frames(bytes(content), CMD_CONTINUE))
                buf = bytearray(rest)
                continue
            # The direct frame ends its outer record: nothing of ours goes
            # through the outer TLS after it.
            self.tls.write(frames(bytes(content), CMD_DIRECT))
            self.tls.leave_write()
            raw = True
            log(self.component, f"{self.peer}: downlink goes raw")
            tail = b"".join(records[switch + 1:]) + bytes(rest)
            buf = bytearray()
            if tail:
                self.tls.writer.write(tail)
            await self.tls.writer.drain()
        # The target ended.
        if not raw and mode == "padded" and buf:
            await self.send(frames(bytes(buf), CMD_CONTINUE))
        if not raw:
            self.tls.close_notify()
        if self.tls.writer.can_write_eof():
            self.tls.writer.write_eof()
