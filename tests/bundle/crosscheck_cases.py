#!/usr/bin/python3
"""Writes a table of signed bundles and notices, made by the independent signer
in tools/devnet, together with tampered copies, for the C++ side to check.

usage: crosscheck_cases.py OUTDIR

OUTDIR/manifest.json lists every case:
  name, kind ("bundle" | "notice"), file, payload (the signer's canonical payload,
  for good cases), notice_payload (bundles that carry a notice), pinned,
  governance ("" for none), floor, now, expect ("ok" | "reject") and, for
  rejected cases, stage: where the client must refuse it:
    bundles: "decode", "key" (ResolveSigningKey), "dialable"
    notices: "decode", "no_sig", "bad_base64", "signature"
"""

import copy
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devnet"))
import zarnsign as z  # noqa: E402
from zarnsign import Num  # noqa: E402

NOW = 1_700_000_000
OUT = sys.argv[1]
CASES = []


def key(name):
    # Deterministic keys, so a failing case reads the same on every run.
    return z.key_from_seed((name * 32).encode()[:32])


PINNED = key("pinned")
GOV = key("governance")
ROTATED = key("rotated")
OTHER = key("other")


def write(name, data):
    path = os.path.join(OUT, name)
    with open(path, "wb") as f:
        f.write(data)
    return name


def add_bundle(name, wire, *, payload=None, expect="ok", stage="", signer_pub=None, governance="",
               floor=0, now=NOW, notice_payload=None):
    entry = {
        "name": name, "kind": "bundle", "file": write(name + ".json", wire),
        "payload": write(name + ".payload", payload) if payload is not None else "",
        "notice_payload": write(name + ".notice-payload", notice_payload) if notice_payload else "",
        "pinned": signer_pub or z.public_b64(PINNED), "governance": governance, "floor": floor,
        "now": now, "expect": expect, "stage": stage,
    }
    CASES.append(entry)


def add_notice(name, raw, *, expect="ok", stage="", pub=None):
    payload = z.notice_payload(raw) if expect == "ok" else None
    CASES.append({
        "name": name, "kind": "notice", "file": write(name + ".json", raw),
        "payload": write(name + ".payload", payload) if payload is not None else "",
        "notice_payload": "", "pinned": pub or z.public_b64(PINNED), "governance": "", "floor": 0,
        "now": NOW, "expect": expect, "stage": stage,
    })


def good(name, bundle, sk=PINNED, **kw):
    signed = z.sign_bundle(bundle, sk)
    wire_opts = kw.pop("wire", {})
    add_bundle(name, z.encode_json(signed, **wire_opts), payload=z.bundle_payload(signed), **kw)
    return signed


def tampered(name, signed, change, stage="dialable", **kw):
    t = copy.deepcopy(signed)
    change(t)
    add_bundle(name, z.encode_json(t), expect="reject", stage=stage, **kw)


NODES = [
    {"id": "n-reality", "transport": "vless-reality", "addr": "203.0.113.7", "port": 443,
     "uuid": "8f1c1f5e-9a55-4a0c-9b8e-2f3e7a1d0c11", "sni": "www.example.com",
     "pubkey": "Zx3k9Q0vK1mE2b7y5Tq8Rr4Hc6Wn0aLp1sDf2gHj3kA", "short_id": "0a1b2c3d",
     "flow": "xtls-rprx-vision", "fingerprint": "chrome", "country": "de"},
    {"id": "n-ss", "transport": "ss-shadowtls", "addr": "ss.example.net", "port": 8443, "uuid": "",
     "sni": "", "pubkey": "", "short_id": "", "flow": "", "fingerprint": "firefox",
     "ss_method": "2022-blake3-aes-128-gcm", "ss_password": "c2VjcmV0LXNz", "stls_password": "stls-pw",
     "country": "nl"},
    {"id": "n-trojan", "transport": "trojan", "addr": "2001:db8::1", "port": 443, "uuid": "", "sni": "t.example",
     "pubkey": "", "short_id": "", "flow": "", "fingerprint": "", "host": "cdn.example",
     "path": "/ws", "password": "tr0jan", "tls_cert": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
     "country": "fi"},
]


def base_bundle(**over):
    b = {"v": 41, "iat": NOW - 100, "exp": NOW + 3600, "identity_id": "id-7f3a", "directory_epoch": 3,
         "nodes": copy.deepcopy(NODES),
         "first_contact": {"next_dnstt_domains": ["t.example.org"], "doh_resolvers": ["https://doh.example/dns-query"],
                           "snowflake": {"broker": "https://broker.example/", "ice": ["stun:a.example:3478"],
                                         "weight": Num("1.50")}}}
    b.update(over)
    return b


def main():
    os.makedirs(OUT, exist_ok=True)

    # ---- bundles that must verify --------------------------------------
    plain = good("plain", base_bundle())

    weird = "q\"uote b\\ack /slash \b\f\n\r\t \x01\x1f\x7f <tag> & amp \u2028 \u2029 end"
    good("escapes", base_bundle(identity_id=weird, nodes=[dict(NODES[0], sni=weird, path=weird, country="<&>")]))

    uni = {"identity_id": "ідентичність-é-中文-😀", "nodes": [dict(NODES[1], country="ČZ", password="пароль😀")]}
    good("non_ascii_escaped", base_bundle(**uni), wire={"ascii_only": True})
    good("non_ascii_raw", base_bundle(**uni))

    bad_utf8 = {
        "identity_id": b"id-\xff-\xc0\x80-\xed\xa0\x80-\xe2\x82-\xf4\x90\x80\x80-\xf0\x9f\x98-end",
        "nodes": [dict(NODES[2], password=b"p\xfe\xfd", host=b"\x80lead")],
        "first_contact": {"snowflake": {b"k\xff": b"v\xc3", "ok": "\u00e9"}},
    }
    good("invalid_utf8", base_bundle(**bad_utf8))

    good("big_ints", base_bundle(v=2**63 - 1, iat=NOW - 1, exp=-2**63, directory_epoch=-5,
                                 nodes=[dict(NODES[0], port=2**63 - 1), dict(NODES[1], port=-1)]))

    numbers = {k: Num(v) for k, v in {
        "a": "1.50", "b": "1e21", "c": "1E-7", "d": "-0", "e": "12345678901234567890", "f": "0.1",
        "g": "100", "h": "1e-400", "i": "5e-324", "j": "1.7976931348623157e308",
        "k": "123456789012345678901234567890", "l": "0.000001", "m": "1.5e300", "n": "-2.5E+3",
        "o": "9007199254740993", "p": "0.0000001234", "q": "1e20", "r": "-0.0", "s": "4.35", "t": "0.3",
        "u": "2.2250738585072014e-308", "w": "123e-2", "x": "99999999999999999999", "y": "1e+0",
    }.items()}
    good("snowflake_numbers", base_bundle(first_contact={"snowflake": numbers}))
    good("snowflake_python_floats", base_bundle(first_contact={"snowflake": {"a": 0.1 + 0.2, "b": 1 / 3, "c": -1e-7,
                                                                              "d": 2.0 ** 70, "e": 7}}))

    nested = {"z": [1, [Num("2.50"), {"b": None, "a": True}], "s", []], "a": {"y": {}, "x": [False]},
              "": "empty key", "é": 1, "\u2028": 2, "B": 3, "a\x00": 0, "aa": {"nested": {"deeper": [[[Num("1e2")]]]}}}
    good("snowflake_nested", base_bundle(first_contact={"snowflake": nested}))
    deep = Num("1")
    for i in range(100):
        deep = [deep] if i % 2 else {"d": deep}
    good("snowflake_deep", base_bundle(first_contact={"snowflake": {"deep": deep}}))
    good("snowflake_empty", base_bundle(first_contact={"snowflake": {}}))

    absent = base_bundle()
    del absent["first_contact"]
    s_absent = good("first_contact_absent", absent)
    s_empty = good("first_contact_empty_lists", base_bundle(first_contact={"next_dnstt_domains": [], "doh_resolvers": []}))
    s_null = good("first_contact_nulls", base_bundle(first_contact={"next_dnstt_domains": None, "doh_resolvers": None,
                                                                     "snowflake": None}))
    assert z.bundle_payload(s_absent) == z.bundle_payload(s_empty) == z.bundle_payload(s_null)
    assert s_absent["sig"] == s_empty["sig"]

    good("nodes_empty", base_bundle(nodes=[]))
    no_nodes = base_bundle()
    del no_nodes["nodes"]
    good("nodes_absent", no_nodes)
    good("empty_strings_present", base_bundle(nodes=[dict(NODES[0], sni="", pubkey="", path="", host="", password="")]))

    notice = z.sign_notice({"control_url": "https://cp2.example", "portal_url": "https://portal.example",
                            "recommended_version": "1.4.0", "issued_at": NOW - 5}, PINNED, indent=2)
    extras = base_bundle()
    extras.update({
        "entitlements": {"split_enabled": False, "tier": "paid", "paid_until": NOW + 86400},
        "node_tiers": {"n-reality": "Paid", "n-ss": "free"},
        "zone_list_version": 12,
        "service_notice": z.RawJSON(notice),
        "directory_snapshot": z.make_snapshot(GOV, 9, z.public_b64(ROTATED)),  # ignored without a governance key
        "install_token": "tok-123",
    })
    signed_extras = good("unsigned_members", extras, notice_payload=z.notice_payload(notice))
    assert z.bundle_payload(signed_extras) == z.bundle_payload(plain)

    good("iat_zero_exp_future", base_bundle(iat=0, exp=NOW + 10))
    good("iat_negative_exp_now", base_bundle(iat=-7, exp=NOW))
    good("fresh_to_the_second", base_bundle(iat=NOW - 259200, exp=0))

    pretty = z.sign_bundle(base_bundle(), PINNED)
    reordered = {k: pretty[k] for k in reversed(list(pretty))}
    reordered["unknown_member"] = {"x": [1, 2, {"y": None}]}
    add_bundle("wire_pretty_reordered", z.encode_json(reordered, indent=3, ascii_only=True),
               payload=z.bundle_payload(pretty))

    # The same values written another way on the wire keep the signature.
    same = (z.encode_json(plain).replace(b'"weight":1.50', b'"weight":15e-1')
            .replace(b"www.example.com", b"www\\u002eexample.com").replace(b'"de"', b'"\\u0064e"'))
    add_bundle("wire_equivalent_spellings", same, payload=z.bundle_payload(plain))

    # ---- key rotation through directory snapshots -----------------------
    gov = z.public_b64(GOV)
    snap = z.make_snapshot(GOV, 7, z.public_b64(ROTATED), ["gw-key-2", "gw-key-10", "gw-key-1"])
    rot = good("rotation_gateways", base_bundle(directory_snapshot=snap), sk=ROTATED, governance=gov, floor=7)
    good("rotation_floor_below", base_bundle(directory_snapshot=z.make_snapshot(GOV, 3, z.public_b64(ROTATED))),
         sk=ROTATED, governance=gov, floor=0)

    tampered("rotation_rolled_back", rot, lambda b: None, stage="key", governance=gov, floor=8)
    tampered("rotation_epoch_changed", rot, lambda b: b["directory_snapshot"].update(epoch=8), stage="key",
             governance=gov, floor=7)
    tampered("rotation_gateway_added", rot, lambda b: b["directory_snapshot"]["gateway_keys"].append("gw-key-3"),
             stage="key", governance=gov, floor=7)
    tampered("rotation_gateways_dropped", rot, lambda b: b["directory_snapshot"].pop("gateway_keys"),
             stage="key", governance=gov, floor=7)
    tampered("rotation_no_snapshot", rot, lambda b: b.pop("directory_snapshot"), stage="key", governance=gov, floor=0)
    tampered("rotation_snapshot_unsigned", rot, lambda b: b["directory_snapshot"].update(sig=""), stage="key",
             governance=gov, floor=0)
    pinned_signed = z.sign_bundle(base_bundle(directory_snapshot=snap), PINNED)
    add_bundle("rotation_signed_by_pinned", z.encode_json(pinned_signed), expect="reject", stage="dialable",
               governance=gov, floor=0)
    no_snap = z.sign_bundle(base_bundle(), PINNED)
    add_bundle("rotation_missing_snapshot_pinned_signature", z.encode_json(no_snap), expect="reject", stage="key",
               governance=gov, floor=0)
    other_gov = z.make_snapshot(OTHER, 7, z.public_b64(ROTATED))
    tampered("rotation_snapshot_wrong_governance", rot, lambda b: b.update(directory_snapshot=other_gov), stage="key",
             governance=gov, floor=0)
    bad_attest = z.make_snapshot(GOV, 7, "not-a-key")
    tampered("rotation_attests_invalid_key", rot, lambda b: b.update(directory_snapshot=bad_attest), stage="key",
             governance=gov, floor=0)

    # ---- tampered bundles ------------------------------------------------
    def node(i, **kv):
        return lambda b: b["nodes"][i].update(kv)

    tampered("t_port", plain, node(0, port=444))
    tampered("t_optional_added", plain, node(0, path="/x"))
    tampered("t_optional_removed", plain, lambda b: b["nodes"][2].pop("password"))
    tampered("t_node_order", plain, lambda b: b["nodes"].reverse())
    tampered("t_node_dropped", plain, lambda b: b["nodes"].pop())
    tampered("t_identity", plain, lambda b: b.update(identity_id="id-7f3b"))
    tampered("t_iat", plain, lambda b: b.update(iat=b["iat"] + 1))
    tampered("t_exp", plain, lambda b: b.update(exp=b["exp"] + 1))
    tampered("t_v", plain, lambda b: b.update(v=42))
    tampered("t_epoch", plain, lambda b: b.update(directory_epoch=4))
    tampered("t_dnstt", plain, lambda b: b["first_contact"]["next_dnstt_domains"].append("u.example.org"))
    tampered("t_doh_dropped", plain, lambda b: b["first_contact"].pop("doh_resolvers"))
    tampered("t_snowflake_number", plain, lambda b: b["first_contact"]["snowflake"].update(weight=Num("1.25")))
    tampered("t_snowflake_member", plain, lambda b: b["first_contact"]["snowflake"].update(extra=None))
    tampered("t_snowflake_removed", plain, lambda b: b["first_contact"].pop("snowflake"))
    tampered("t_snowflake_empty_removed", z.sign_bundle(base_bundle(first_contact={"snowflake": {}}), PINNED),
             lambda b: b["first_contact"].pop("snowflake"))
    tampered("t_country_case", plain, node(0, country="DE"))
    tampered("t_fingerprint_empty", plain, node(0, fingerprint=""))
    tampered("t_sig_flipped", plain, lambda b: b.update(sig=b["sig"][:10] + ("A" if b["sig"][10] != "A" else "B")
                                                       + b["sig"][11:]))
    tampered("t_sig_empty", plain, lambda b: b.update(sig=""))
    tampered("t_sig_absent", plain, lambda b: b.pop("sig"))
    tampered("t_sig_newline", plain, lambda b: b.update(sig=b["sig"][:44] + "\n" + b["sig"][44:]))
    tampered("t_sig_unpadded", plain, lambda b: b.update(sig=b["sig"].rstrip("=")))
    tampered("t_sig_truncated", plain, lambda b: b.update(sig=b["sig"][:84]))
    tampered("t_wrong_key", z.sign_bundle(base_bundle(), OTHER), lambda b: None)
    tampered("t_expired", plain, lambda b: None, now=NOW - 100 + 259201)
    tampered("t_expired_exp", z.sign_bundle(base_bundle(iat=0, exp=NOW - 1), PINNED), lambda b: None)
    tampered("t_port_string", plain, node(0, port="443"), stage="decode")
    tampered("t_port_fraction", plain, node(0, port=Num("443.0")), stage="decode")
    tampered("t_v_overflow", plain, lambda b: b.update(v=Num("9223372036854775808")), stage="decode")
    tampered("t_snowflake_array", plain, lambda b: b["first_contact"].update(snowflake=[1]), stage="decode")
    tampered("t_snowflake_overflow", plain, lambda b: b["first_contact"]["snowflake"].update(w=Num("1e400")),
             stage="decode")
    esc = z.sign_bundle(base_bundle(identity_id="a<b"), PINNED)
    tampered("t_unescaped_changed", esc, lambda b: b.update(identity_id="a>b"))
    bad = z.sign_bundle(base_bundle(identity_id=b"id-\xff"), PINNED)
    # U+FFFD itself is a valid character, written as its bytes, unlike a stray byte.
    tampered("t_invalid_byte_vs_replacement", bad, lambda b: b.update(identity_id="id-\ufffd"))

    raw = z.encode_json(plain)
    add_bundle("t_trailing_garbage", raw + b" x", expect="reject", stage="decode")
    add_bundle("t_truncated", raw[:-1], expect="reject", stage="decode")
    add_bundle("t_not_object", b"[" + raw + b"]", expect="reject", stage="decode")

    # ---- service notices -------------------------------------------------
    full = {
        "portal_url": "https://portal.example/a?b=c&d=<e>", "front_url": "https://front.example",
        "control_url": "https://cp.example/", "recommended_version": "v1.3", "critical_version": " 1.1.0 ",
        "reason": "update\tplease", "critical_reason": "security \u2028 fix", "recommended_reason": "",
        "platforms": {"desktop": {"recommended_version": "1.5", "reason": "desktop only"}, "mobile": {}},
        "action": "displaced", "identity_id": "id-7f3a", "install_id": "inst-1", "device_limit": 3,
        "issued_at": NOW - 60,
    }
    n_full = z.sign_notice(full, PINNED)
    add_notice("notice_full", n_full)
    add_notice("notice_pretty_escaped", z.sign_notice(dict(full, reason="ünïcødé 😀"), PINNED, ascii_only=True, indent=4))
    lit = dict(full, weight=Num("1.50"), extra={"z": Num("1e5"), "a": Num("-0"), "big": Num("123456789012345678901234567890"),
                                                  "e": Num("1E+2"), "list": [Num("0.10"), None, True, "s"]})
    n_lit = z.sign_notice(lit, PINNED)
    assert b'"weight":1.50' in z.notice_payload(n_lit)
    add_notice("notice_number_literals", n_lit)
    add_notice("notice_invalid_utf8", z.sign_notice({"reason": b"r\xff\xc3", b"k\xfe": "v", "issued_at": 5}, PINNED))
    add_notice("notice_empty", z.sign_notice({}, PINNED))
    add_notice("notice_trailing_whitespace", n_full + b"\n\t ")
    add_notice("notice_reordered", z.encode_json(dict(reversed(list(json_members(n_full))))))

    add_notice("tn_literal_reformatted", n_lit.replace(b'"weight":1.50', b'"weight":1.5'), expect="reject",
               stage="signature")
    add_notice("tn_issued_at", n_full.replace(b'"issued_at":%d' % (NOW - 60), b'"issued_at":%d' % (NOW - 59)),
               expect="reject", stage="signature")
    add_notice("tn_empty_member_removed", n_full.replace(b'"recommended_reason":"",', b""), expect="reject",
               stage="signature")
    add_notice("tn_platform_changed", n_full.replace(b'"1.5"', b'"1.6"'), expect="reject", stage="signature")
    add_notice("tn_wrong_key", z.sign_notice(full, OTHER), expect="reject", stage="signature")
    add_notice("tn_no_sig", z.encode_json(full), expect="reject", stage="no_sig")
    add_notice("tn_sig_not_base64", z.encode_json(dict(full, sig="%%%%")), expect="reject", stage="bad_base64")
    add_notice("tn_trailing_garbage", n_full + b"{}", expect="reject", stage="decode")
    add_notice("tn_device_limit_string", z.sign_notice(dict(full, device_limit="3"), PINNED), expect="reject",
               stage="decode")
    add_notice("tn_array", b"[" + n_full + b"]", expect="reject", stage="decode")

    with open(os.path.join(OUT, "manifest.json"), "w") as f:
        json.dump(CASES, f, indent=1)
    print("%d cases" % len(CASES))


def json_members(raw):
    """The members of a signed notice, values kept as raw JSON."""
    value = z.read_json_first(raw)
    out = {}
    for k, v in value.items():
        out[k] = z.RawJSON(z.canonical_json(v, numbers="literal"))
    return out.items()


if __name__ == "__main__":
    main()
