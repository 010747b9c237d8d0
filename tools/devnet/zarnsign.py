#!/usr/bin/python3
"""Signing side of the Zarn formats: keys, canonical payloads and signatures for
bundles, service notices and directory snapshots.

A second implementation, kept apart from the client's C++ code, so that tests
cross-check the exact bytes both sides sign. Run it with Debian's /usr/bin/python3
(it needs python3-nacl).

As a library:
    sk = generate_key()
    bundle = sign_bundle({"v": 1, "iat": now, "identity_id": "id-1", "nodes": [...]}, sk)
    wire = encode_json(bundle)

From the command line:
    zarnsign.py keygen KEYFILE
    zarnsign.py pubkey KEYFILE
    zarnsign.py sign-bundle KEYFILE < bundle.json > signed.json
    zarnsign.py sign-notice KEYFILE < notice.json > signed-notice.json
    zarnsign.py snapshot GOVKEYFILE EPOCH ACTIVE_PUB_B64 [GATEWAY_KEY ...]
    zarnsign.py payload bundle|notice < file
"""

import base64
import json
import math
import os
import re
import sys

import nacl.signing

# ---------------------------------------------------------------------------
# Values
#
# Strings may be given as str (Unicode text) or bytes (any bytes, including
# sequences that are not UTF-8). Numbers may be int, float, or Num, which keeps
# the literal text of a number exactly as written.


class Num:
    """A JSON number kept as its literal text ("1.50", "1e400", "-0")."""

    _GRAMMAR = re.compile(rb"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\Z")

    def __init__(self, text):
        if isinstance(text, str):
            text = text.encode("ascii")
        if not self._GRAMMAR.match(text):
            raise ValueError("not a JSON number: %r" % text)
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Num) and other.text == self.text

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return "Num(%r)" % self.text.decode()


def _as_bytes(s):
    if isinstance(s, bytes):
        return s
    # Lone surrogates in a str become the bytes they would have in UTF-16's
    # generalised UTF-8; those bytes are not valid UTF-8.
    return s.encode("utf-8", "surrogatepass")


# ---------------------------------------------------------------------------
# Canonical JSON

_SHORT_ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x0C: b"\\f", 0x0A: b"\\n", 0x0D: b"\\r", 0x09: b"\\t"}


def _utf8_length(lead):
    if 0xC0 <= lead <= 0xDF:
        return 2
    if 0xE0 <= lead <= 0xEF:
        return 3
    if 0xF0 <= lead <= 0xF7:
        return 4
    return 0


def canonical_string(s):
    """A string in canonical form: only the fixed escapes; every byte that is not
    part of a well-formed UTF-8 sequence becomes \\ufffd on its own."""
    data = _as_bytes(s)
    out = bytearray(b'"')
    i = 0
    while i < len(data):
        c = data[i]
        if c < 0x80:
            if c in _SHORT_ESCAPES:
                out += _SHORT_ESCAPES[c]
            elif c < 0x20:
                out += b"\\u%04x" % c
            else:
                out.append(c)
            i += 1
            continue
        n = _utf8_length(c)
        seq = data[i:i + n]
        try:
            ch = seq.decode("utf-8") if n and len(seq) == n else None
        except UnicodeDecodeError:
            ch = None
        if ch is None:
            out += b"\\ufffd"
            i += 1
        elif ch == "\u2028":
            out += b"\\u2028"
            i += n
        elif ch == "\u2029":
            out += b"\\u2029"
            i += n
        else:
            out += seq
            i += n
    out += b'"'
    return bytes(out)


def ecma_number(x):
    """The text ECMAScript's Number::toString gives for a finite double."""
    if isinstance(x, bool) or not isinstance(x, float):
        x = float(x)
    if math.isnan(x) or math.isinf(x):
        raise ValueError("number out of range for a double")
    if x == 0:
        return "0"
    sign = "-" if x < 0 else ""
    text = repr(abs(x))  # the shortest digits that read back to x
    mantissa, _, exponent = text.partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    point = len(whole) + (int(exponent) if exponent else 0)  # value = 0.<digits> * 10**point
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    k, n = len(digits), point
    if k <= n <= 21:
        body = digits + "0" * (n - k)
    elif 0 < n <= 21:
        body = digits[:n] + "." + digits[n:]
    elif -6 < n <= 0:
        body = "0." + "0" * (-n) + digits
    else:
        e = n - 1
        body = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("+" if e >= 0 else "-") + str(abs(e))
    return sign + body


def _number_text(value, numbers):
    if isinstance(value, Num):
        if numbers == "literal":
            return value.text.decode("ascii")
        f = float(value.text)
        if math.isinf(f):
            raise ValueError("number %s out of range for a double" % value.text.decode())
        return ecma_number(f)
    if isinstance(value, int):
        return str(value) if numbers == "literal" else ecma_number(float(value))
    return ecma_number(value)


def canonical_json(value, numbers="literal", _depth=0):
    """Canonical JSON bytes. numbers="literal" writes ints and Num literals as
    they are; numbers="double" passes every number through a double."""
    if _depth > 200:
        raise ValueError("value nested too deep")
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, (int, float, Num)):
        return _number_text(value, numbers).encode("ascii")
    if isinstance(value, (str, bytes)):
        return canonical_string(value)
    if isinstance(value, (list, tuple)):
        return b"[" + b",".join(canonical_json(v, numbers, _depth + 1) for v in value) + b"]"
    if isinstance(value, dict):
        items = sorted(((_as_bytes(k), v) for k, v in value.items()), key=lambda kv: kv[0])
        return b"{" + b",".join(
            canonical_string(k) + b":" + canonical_json(v, numbers, _depth + 1) for k, v in items) + b"}"
    raise TypeError("cannot write %r as JSON" % (value,))


# ---------------------------------------------------------------------------
# Wire JSON (what goes into files and HTTP bodies)


def _wire_string(s, ascii_only):
    data = _as_bytes(s)
    out = bytearray(b'"')
    if ascii_only and isinstance(s, str):
        for ch in s:
            cp = ord(ch)
            if cp in _SHORT_ESCAPES:
                out += _SHORT_ESCAPES[cp]
            elif cp < 0x20 or cp >= 0x7F:
                if cp >= 0x10000:
                    cp -= 0x10000
                    out += b"\\u%04X\\u%04x" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF))
                else:
                    out += b"\\u%04x" % cp
            else:
                out.append(cp)
    else:
        for c in data:
            if c in _SHORT_ESCAPES:
                out += _SHORT_ESCAPES[c]
            elif c < 0x20:
                out += b"\\u%04x" % c
            else:
                out.append(c)  # bytes >= 0x80 go out as they are, valid or not
    out += b'"'
    return bytes(out)


def encode_json(value, ascii_only=False, indent=None, _level=0):
    """JSON bytes for the wire, members in the order given. ascii_only writes
    every non-ASCII character of a str as a \\u escape (surrogate pairs above
    U+FFFF); bytes values are always written as they are."""
    nl = b"" if indent is None else b"\n" + b" " * (indent * (_level + 1))
    end = b"" if indent is None else b"\n" + b" " * (indent * _level)
    sep = b":" if indent is None else b": "
    if value is None or value is True or value is False:
        return {None: b"null", True: b"true", False: b"false"}[value]
    if isinstance(value, Num):
        return value.text
    if isinstance(value, int):
        return str(value).encode()
    if isinstance(value, float):
        return ecma_number(value).encode()
    if isinstance(value, (str, bytes)):
        return _wire_string(value, ascii_only)
    if isinstance(value, RawJSON):
        return value.data
    if isinstance(value, (list, tuple)):
        if not value:
            return b"[]"
        return b"[" + b",".join(nl + encode_json(v, ascii_only, indent, _level + 1) for v in value) + end + b"]"
    if isinstance(value, dict):
        if not value:
            return b"{}"
        return b"{" + b",".join(
            nl + _wire_string(k, ascii_only) + sep + encode_json(v, ascii_only, indent, _level + 1)
            for k, v in value.items()) + end + b"}"
    raise TypeError("cannot write %r as JSON" % (value,))


class RawJSON:
    """JSON text placed into a document byte for byte (a signed notice inside a bundle)."""

    def __init__(self, data):
        self.data = data if isinstance(data, bytes) else data.encode()


# ---------------------------------------------------------------------------
# Reading JSON with literal numbers and byte strings


class _Reader:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def fail(self, what):
        raise ValueError("json: %s at offset %d" % (what, self.i))

    def space(self):
        while self.i < len(self.d) and self.d[self.i] in b" \t\r\n":
            self.i += 1

    def value(self, depth=0):
        if depth > 128:
            self.fail("nesting too deep")
        self.space()
        if self.i >= len(self.d):
            self.fail("unexpected end")
        c = self.d[self.i:self.i + 1]
        if c == b"{":
            self.i += 1
            obj = {}
            self.space()
            if self.d[self.i:self.i + 1] == b"}":
                self.i += 1
                return obj
            while True:
                self.space()
                if self.d[self.i:self.i + 1] != b'"':
                    self.fail("expected a key")
                key = self.string()
                self.space()
                if self.d[self.i:self.i + 1] != b":":
                    self.fail("expected ':'")
                self.i += 1
                obj[key] = self.value(depth + 1)  # a repeated key: the last one stays
                self.space()
                c = self.d[self.i:self.i + 1]
                self.i += 1
                if c == b"}":
                    return obj
                if c != b",":
                    self.fail("expected ',' or '}'")
        if c == b"[":
            self.i += 1
            arr = []
            self.space()
            if self.d[self.i:self.i + 1] == b"]":
                self.i += 1
                return arr
            while True:
                arr.append(self.value(depth + 1))
                self.space()
                c = self.d[self.i:self.i + 1]
                self.i += 1
                if c == b"]":
                    return arr
                if c != b",":
                    self.fail("expected ',' or ']'")
        if c == b'"':
            return self.string()
        for word, val in ((b"true", True), (b"false", False), (b"null", None)):
            if self.d.startswith(word, self.i):
                self.i += len(word)
                return val
        m = re.compile(rb"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?").match(self.d, self.i)
        if not m or m.end() == self.i:
            self.fail("invalid value")
        self.i = m.end()
        return Num(m.group(0))

    def string(self):
        self.i += 1
        out = bytearray()
        while True:
            if self.i >= len(self.d):
                self.fail("unterminated string")
            c = self.d[self.i]
            self.i += 1
            if c == 0x22:
                return bytes(out)
            if c < 0x20:
                self.fail("control character in string")
            if c != 0x5C:
                out.append(c)
                continue
            e = self.d[self.i:self.i + 1]
            self.i += 1
            simple = {b'"': b'"', b"\\": b"\\", b"/": b"/", b"b": b"\b", b"f": b"\f", b"n": b"\n",
                      b"r": b"\r", b"t": b"\t"}
            if e in simple:
                out += simple[e]
                continue
            if e != b"u":
                self.fail("invalid escape")
            cp = self.hex4()
            if 0xD800 <= cp < 0xDC00 and self.d[self.i:self.i + 2] == b"\\u":
                save = self.i
                self.i += 2
                lo = self.hex4()
                if 0xDC00 <= lo < 0xE000:
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)
                else:
                    self.i = save
            if 0xD800 <= cp < 0xE000:
                cp = 0xFFFD  # a surrogate without its partner
            out += chr(cp).encode("utf-8")

    def hex4(self):
        h = self.d[self.i:self.i + 4]
        if len(h) != 4 or not re.fullmatch(rb"[0-9a-fA-F]{4}", h):
            self.fail("invalid \\u escape")
        self.i += 4
        return int(h, 16)


def read_json_first(data):
    """The first JSON value of data: strings as bytes, numbers as Num, objects
    as dicts with bytes keys."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return _Reader(data).value()


# ---------------------------------------------------------------------------
# Keys and signatures


def generate_key():
    return nacl.signing.SigningKey.generate()


def key_from_seed(seed):
    return nacl.signing.SigningKey(seed)


def public_b64(sk):
    return base64.b64encode(bytes(sk.verify_key)).decode("ascii")


def sign_bytes(sk, message):
    return base64.b64encode(sk.sign(message).signature).decode("ascii")


def save_key(path, sk):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"seed_b64": base64.b64encode(bytes(sk)).decode(), "public_b64": public_b64(sk)}, f)


def load_key(path):
    with open(path) as f:
        return key_from_seed(base64.b64decode(json.load(f)["seed_b64"], validate=True))


# ---------------------------------------------------------------------------
# Bundles

NODE_ALWAYS = ("id", "transport", "addr", "uuid", "sni", "pubkey", "short_id", "flow", "fingerprint", "country")
NODE_WHEN_SET = ("path", "host", "ss_method", "ss_password", "stls_password", "password", "tls_cert")


def _int(v):
    if v is None:
        return 0
    if isinstance(v, Num):
        return int(v.text)
    if isinstance(v, bool) or not isinstance(v, int):
        raise TypeError("want an integer, got %r" % (v,))
    return v


def _numbers_to_float(v):
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, (int, Num)):
        f = float(v.text) if isinstance(v, Num) else float(v)
        if math.isinf(f):
            raise ValueError("snowflake number out of range for a double")
        return f
    if isinstance(v, list):
        return [_numbers_to_float(x) for x in v]
    if isinstance(v, dict):
        return {k: _numbers_to_float(x) for k, x in v.items()}
    return v


def bundle_payload(bundle):
    """The canonical bytes a bundle's "sig" covers, from the bundle as a dict of
    its JSON members."""
    fc = bundle.get("first_contact") or {}
    nodes = []
    for node in bundle.get("nodes") or []:
        node = node or {}
        out = {k: node.get(k) or "" for k in NODE_ALWAYS}
        out["port"] = _int(node.get("port"))
        for k in NODE_WHEN_SET:
            if node.get(k):
                out[k] = node[k]
        nodes.append(out)
    payload = {
        "directory_epoch": _int(bundle.get("directory_epoch")),
        "exp": _int(bundle.get("exp")),
        "first_contact": {
            "doh_resolvers": list(fc.get("doh_resolvers") or []),
            "next_dnstt_domains": list(fc.get("next_dnstt_domains") or []),
            "snowflake": _numbers_to_float(fc.get("snowflake")),
        },
        "iat": _int(bundle.get("iat")),
        "identity_id": bundle.get("identity_id") or "",
        "nodes": nodes,
        "v": _int(bundle.get("v")),
    }
    return canonical_json(payload, numbers="literal")


def sign_bundle(bundle, sk):
    """A copy of the bundle with "sig" set (moved to the end)."""
    out = {k: v for k, v in bundle.items() if k != "sig"}
    out["sig"] = sign_bytes(sk, bundle_payload(out))
    return out


# ---------------------------------------------------------------------------
# Directory snapshots


def snapshot_payload(epoch, active_pub_b64, gateway_keys=()):
    text = "zarn-directory-v1\n%d\n%s" % (epoch, active_pub_b64)
    if gateway_keys:
        keys = sorted(gateway_keys, key=lambda k: k.encode("utf-8"))
        text += "\ngateways\n" + "\n".join(keys)
    return text.encode("utf-8")


def make_snapshot(governance_sk, epoch, active_pub_b64, gateway_keys=()):
    snap = {"active_signing_pubkey_b64": active_pub_b64, "epoch": epoch}
    if gateway_keys:
        snap["gateway_keys"] = list(gateway_keys)
    snap["sig"] = sign_bytes(governance_sk, snapshot_payload(epoch, active_pub_b64, gateway_keys))
    return snap


# ---------------------------------------------------------------------------
# Service notices

NOTICE_PREFIX = b"zarn-notice-v1\n"


def notice_payload(raw):
    """The bytes a notice's "sig" covers, from the notice's raw JSON text."""
    value = read_json_first(raw)
    if not isinstance(value, dict):
        raise ValueError("a service notice must be a JSON object")
    value.pop(b"sig", None)
    return NOTICE_PREFIX + canonical_json(value, numbers="literal")


def sign_notice(notice, sk, ascii_only=False, indent=None):
    """The raw text of a signed notice: the members as given, then "sig"."""
    body = {k: v for k, v in notice.items() if k != "sig"}
    payload = notice_payload(encode_json(body, ascii_only, indent))
    body["sig"] = sign_bytes(sk, payload)
    raw = encode_json(body, ascii_only, indent)
    assert notice_payload(raw) == payload
    return raw


# ---------------------------------------------------------------------------
# Command line


def _load_wire(data):
    """Wire JSON as Python values that keep number literals."""
    def conv(v):
        if isinstance(v, dict):
            return {k.decode("utf-8", "surrogateescape"): conv(x) for k, x in v.items()}
        if isinstance(v, list):
            return [conv(x) for x in v]
        if isinstance(v, bytes):
            try:
                return v.decode("utf-8")
            except UnicodeDecodeError:
                return v
        if isinstance(v, Num) and re.fullmatch(rb"-?[0-9]+", v.text):
            return int(v.text)
        return v
    return conv(read_json_first(data))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    out = sys.stdout.buffer
    if cmd == "keygen" and len(args) == 1:
        sk = generate_key()
        save_key(args[0], sk)
        print(public_b64(sk))
    elif cmd == "pubkey" and len(args) == 1:
        print(public_b64(load_key(args[0])))
    elif cmd == "sign-bundle" and len(args) == 1:
        bundle = _load_wire(sys.stdin.buffer.read())
        out.write(encode_json(sign_bundle(bundle, load_key(args[0]))))
    elif cmd == "sign-notice" and len(args) == 1:
        notice = _load_wire(sys.stdin.buffer.read())
        out.write(sign_notice(notice, load_key(args[0])))
    elif cmd == "snapshot" and len(args) >= 3:
        snap = make_snapshot(load_key(args[0]), int(args[1]), args[2], args[3:])
        out.write(encode_json(snap))
    elif cmd == "payload" and args == ["bundle"]:
        out.write(bundle_payload(_load_wire(sys.stdin.buffer.read())))
    elif cmd == "payload" and args == ["notice"]:
        out.write(notice_payload(sys.stdin.buffer.read()))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
