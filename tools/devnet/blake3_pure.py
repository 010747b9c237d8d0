"""BLAKE3 in pure Python: hash, keyed_hash and derive_key with extendable output.

Written from the BLAKE3 paper for the devnet servers, which only hash a few
dozen bytes per connection (session subkeys), so clarity wins over speed.
Checked against the published test vectors by tests/test_blake3.py.
"""

OUT_LEN = 32
KEY_LEN = 32
BLOCK_LEN = 64
CHUNK_LEN = 1024

CHUNK_START = 1 << 0
CHUNK_END = 1 << 1
PARENT = 1 << 2
ROOT = 1 << 3
KEYED_HASH = 1 << 4
DERIVE_KEY_CONTEXT = 1 << 5
DERIVE_KEY_MATERIAL = 1 << 6

IV = (
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
)

MSG_PERMUTATION = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)

MASK = 0xFFFFFFFF


def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & MASK


def _g(s, a, b, c, d, mx, my):
    s[a] = (s[a] + s[b] + mx) & MASK
    s[d] = _rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK
    s[b] = _rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + my) & MASK
    s[d] = _rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK
    s[b] = _rotr(s[b] ^ s[c], 7)


def _round(s, m):
    # Columns, then diagonals.
    _g(s, 0, 4, 8, 12, m[0], m[1])
    _g(s, 1, 5, 9, 13, m[2], m[3])
    _g(s, 2, 6, 10, 14, m[4], m[5])
    _g(s, 3, 7, 11, 15, m[6], m[7])
    _g(s, 0, 5, 10, 15, m[8], m[9])
    _g(s, 1, 6, 11, 12, m[10], m[11])
    _g(s, 2, 7, 8, 13, m[12], m[13])
    _g(s, 3, 4, 9, 14, m[14], m[15])


def compress(cv, block_words, counter, block_len, flags):
    """The compression function; returns all 16 output words."""
    s = [
        cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
        IV[0], IV[1], IV[2], IV[3],
        counter & MASK, (counter >> 32) & MASK, block_len, flags,
    ]
    m = list(block_words)
    for r in range(7):
        _round(s, m)
        if r < 6:
            m = [m[i] for i in MSG_PERMUTATION]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


def _words(block):
    """A block of up to 64 bytes as 16 little-endian words, zero padded."""
    block = block.ljust(BLOCK_LEN, b"\0")
    return [int.from_bytes(block[i:i + 4], "little") for i in range(0, BLOCK_LEN, 4)]


class _Output:
    """The inputs of a compression that is not done yet: either it yields a
    chaining value for the node above, or, at the root, any number of bytes."""

    def __init__(self, cv, block_words, counter, block_len, flags):
        self.cv = cv
        self.block_words = block_words
        self.counter = counter
        self.block_len = block_len
        self.flags = flags

    def chaining_value(self):
        return compress(self.cv, self.block_words, self.counter, self.block_len, self.flags)[:8]

    def root_bytes(self, length):
        out = bytearray()
        block_counter = 0
        while len(out) < length:
            words = compress(self.cv, self.block_words, block_counter, self.block_len, self.flags | ROOT)
            for w in words:
                out += w.to_bytes(4, "little")
            block_counter += 1
        return bytes(out[:length])


def _chunk_output(key_words, chunk, chunk_counter, flags):
    """Compresses all blocks of one chunk (at most 1024 bytes) but the last."""
    cv = list(key_words)
    blocks = [chunk[i:i + BLOCK_LEN] for i in range(0, len(chunk), BLOCK_LEN)] or [b""]
    for index, block in enumerate(blocks):
        block_flags = flags
        if index == 0:
            block_flags |= CHUNK_START
        if index == len(blocks) - 1:
            return _Output(cv, _words(block), chunk_counter, len(block), block_flags | CHUNK_END)
        cv = compress(cv, _words(block), chunk_counter, BLOCK_LEN, block_flags)[:8]
    raise AssertionError("unreachable")


def _parent_output(left_cv, right_cv, key_words, flags):
    return _Output(list(key_words), list(left_cv) + list(right_cv), 0, BLOCK_LEN, flags | PARENT)


def _hash(data, key_words, flags, length):
    data = bytes(data)
    chunks = [data[i:i + CHUNK_LEN] for i in range(0, len(data), CHUNK_LEN)] or [b""]
    # The tree is built left to right with a stack of subtree chaining values:
    # after chunk n (counting from 1) as many merges happen as n has trailing
    # zero bits. The last chunk is kept as an output so that it, or the parent
    # above it, can be finalised as the root.
    stack = []
    for counter, chunk in enumerate(chunks[:-1]):
        cv = _chunk_output(key_words, chunk, counter, flags).chaining_value()
        total = counter + 1
        while total & 1 == 0:
            cv = _parent_output(stack.pop(), cv, key_words, flags).chaining_value()
            total >>= 1
        stack.append(cv)
    output = _chunk_output(key_words, chunks[-1], len(chunks) - 1, flags)
    while stack:
        output = _parent_output(stack.pop(), output.chaining_value(), key_words, flags)
    return output.root_bytes(length)


def _key_words(key):
    if len(key) != KEY_LEN:
        raise ValueError("BLAKE3 keys are 32 bytes")
    return [int.from_bytes(key[i:i + 4], "little") for i in range(0, KEY_LEN, 4)]


def hash(data, length=OUT_LEN):  # noqa: A001 - the mode's name in the paper
    return _hash(data, IV, 0, length)


def keyed_hash(key, data, length=OUT_LEN):
    return _hash(data, _key_words(key), KEYED_HASH, length)


def derive_key(context, key_material, length=OUT_LEN):
    """derive_key(context string, key material): the context is hashed first and
    its 32-byte result keys the hash of the material."""
    if isinstance(context, str):
        context = context.encode("utf-8")
    context_key = _hash(context, IV, DERIVE_KEY_CONTEXT, KEY_LEN)
    return _hash(key_material, _key_words(context_key), DERIVE_KEY_MATERIAL, length)
