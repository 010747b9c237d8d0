"""Server-side TLS over an asyncio stream, with the record layer in our hands.

Python's `ssl.SSLObject` runs on two memory BIOs. We cut the peer's TCP bytes
into TLS records ourselves (5-byte header, then the length it names) and hand
the TLS object exactly one whole record at a time, so that:

- every `read()` returns the plaintext of one record, and its size is known;
- at any record boundary we can stop using TLS in one direction: bytes the
  TLS object was never given are still ours (`leave_read()`), and once we
  `leave_write()` nothing the TLS object produces reaches the wire again.

OpenSSL reads a record from its BIO only as far as that record goes (no read
ahead is set), and we never put more than one record into the BIO.
"""

import asyncio
import ssl

from devnet_net import ProtocolError

RECORD_HEADER = 5
# RFC 8446 5.2: a TLSCiphertext fragment is at most 2^14 + 256 bytes.
MAX_CIPHERTEXT = (1 << 14) + 256
MAX_PLAINTEXT = 1 << 14
READ_SIZE = 65536


class RecordTls:
    def __init__(self, context, reader, writer):
        self.reader = reader
        self.writer = writer
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.raw = bytearray()          # TCP bytes not yet given to the TLS object
        self.writing = True             # False once our side left TLS
        self.reading = True             # False once the peer's side left TLS
        self.records_read = 0

    # --- the wire ---------------------------------------------------------

    async def _fill(self, n):
        while len(self.raw) < n:
            data = await self.reader.read(READ_SIZE)
            if not data:
                return False
            self.raw += data
        return True

    async def next_record(self):
        """The peer's next whole TLS record, raw; None when the connection
        ends at a record boundary."""
        if not await self._fill(RECORD_HEADER):
            if self.raw:
                raise ProtocolError("connection ends inside a TLS record header")
            return None
        length = int.from_bytes(self.raw[3:5], "big")
        if length > MAX_CIPHERTEXT:
            raise ProtocolError(f"TLS record of {length} bytes")
        if not await self._fill(RECORD_HEADER + length):
            raise ProtocolError("connection ends inside a TLS record")
        record = bytes(self.raw[:RECORD_HEADER + length])
        del self.raw[:RECORD_HEADER + length]
        return record

    def flush(self):
        """Sends what the TLS object produced (dropped once we left TLS)."""
        data = self.outgoing.read()
        if data and self.writing and not self.writer.is_closing():
            self.writer.write(data)

    # --- TLS ----------------------------------------------------------------

    async def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError:
                self.flush()            # our alert, if any
                raise
            self.flush()
            record = await self.next_record()
            if record is None:
                raise ConnectionError("peer closed during the TLS handshake")
            self.incoming.write(record)
        self.flush()
        await self.writer.drain()

    async def read(self):
        """The plaintext of the peer's next record that carries application
        data (never empty), or b"" at the end of the TLS stream (close_notify,
        or the connection ending at a record boundary)."""
        while True:
            record = await self.next_record()
            if record is None:
                return b""
            self.incoming.write(record)
            self.records_read += 1
            try:
                data = self.tls.read(MAX_PLAINTEXT + 1)
            except ssl.SSLWantReadError:
                self.flush()            # a post-handshake message
                continue
            except ssl.SSLZeroReturnError:
                return b""
            except ssl.SSLError:
                self.flush()
                raise
            self.flush()
            # SSLObject.read answers b"" (it does not raise) once the peer's
            # close_notify was read; OpenSSL skips empty records itself.
            return data

    def write(self, data):
        if not self.writing:
            raise ConnectionError("TLS writing was left")
        self.tls.write(data)
        self.flush()

    async def drain(self):
        await self.writer.drain()

    def close_notify(self):
        """Our close_notify (TLS 1.3: we send no more; the peer may go on)."""
        if not self.writing:
            return
        try:
            self.tls.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError, ValueError):
            pass
        self.flush()

    def backlog(self):
        """Bytes written but not yet handed to the kernel."""
        return self.writer.transport.get_write_buffer_size()

    async def write_eof(self):
        """Our half close: close_notify, then a TCP FIN; reading goes on."""
        self.close_notify()
        try:
            if self.writer.can_write_eof() and not self.writer.is_closing():
                self.writer.write_eof()
            await self.writer.drain()
        except (OSError, ConnectionError):
            pass

    # --- leaving TLS ----------------------------------------------------------

    def leave_write(self):
        """From now on our bytes go to the wire raw; the TLS object is mute."""
        self.flush()
        self.writing = False

    def leave_read(self):
        """From now on the peer's bytes are raw: returns the bytes already
        received that the TLS object never saw; read on with `reader`."""
        self.reading = False
        rest = bytes(self.raw)
        self.raw.clear()
        return rest
