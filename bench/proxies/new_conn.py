#!/usr/bin/python3
"""The cost of a new connection through a TLS node, with and without a held
session ticket: the engine's trojan and VLESS-over-TLS outbounds (OpenSSL and
our own TLS 1.3 client, "utls" chrome) against the devnet's trojan and VLESS
servers on loopback, certificate checks on.

    bench/proxies/new_conn.py --tool build/bin/proxy_compare [--before OLD-proxy_compare]

Each row is the median of 300 small requests, each on a fresh connection
through the engine (`proxy_compare fresh`); "cold" starts with no ticket held,
"warm" after one connection that is not counted. With --before, the same
rows run on an older build, for a before/after on the same machine.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

from compare import Bench, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVNET = os.path.join(ROOT, "tools", "devnet")
UUID = "6f1c3a52-9e7b-4c1d-8a20-3b5e7d9f0a41"
NAME = "bench.test"


def devnet_server(b, name, argv):
    """Starts a devnet server and returns its port from its `listening` line."""
    log = b.path(name + ".log")
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(DEVNET, argv[0])] + argv[1:], stdout=subprocess.PIPE,
                         stderr=open(log, "w"), stdin=subprocess.DEVNULL, text=True)
    b.procs.append(p)
    line = p.stdout.readline()
    m = re.search(r"listening 127\.0\.0\.1:(\d+)", line)
    if not m:
        raise SystemExit(f"{name} did not start: {line!r}, see {log}")
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="the proxy_compare binary")
    ap.add_argument("--before", help="a proxy_compare binary built from older engine code")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="new-conn-")
    b = Bench(os.path.abspath(args.tool), work)
    cert, key = b.path("cert.pem"), b.path("key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + NAME,
                    "-addext", "subjectAltName=DNS:" + NAME], check=True, capture_output=True)
    pem = open(cert).read()
    rows = []
    try:
        trojan = devnet_server(b, "trojan-server", ["trojan_server.py", "--cert", cert, "--key", key,
                                                     "--password", "bench trojan"])
        vless = devnet_server(b, "vless-server", ["vless_server.py", "--cert", cert, "--key", key, "--uuid", UUID])
        tls = {"enabled": True, "server_name": NAME, "certificate": [pem]}
        own = dict(tls, utls={"enabled": True, "fingerprint": "chrome"})
        outbounds = [
            ("trojan", "OpenSSL", {"type": "trojan", "server": "127.0.0.1", "server_port": trojan,
                                   "password": "bench trojan", "tls": tls}),
            ("trojan", "own, chrome", {"type": "trojan", "server": "127.0.0.1", "server_port": trojan,
                                       "password": "bench trojan", "tls": own}),
            ("vless tls", "OpenSSL", {"type": "vless", "server": "127.0.0.1", "server_port": vless, "uuid": UUID,
                                      "tls": tls}),
            ("vless tls", "own, chrome", {"type": "vless", "server": "127.0.0.1", "server_port": vless,
                                          "uuid": UUID, "tls": own}),
        ]
        builds = [("after", os.path.abspath(args.tool))]
        if args.before:
            builds.insert(0, ("before", os.path.abspath(args.before)))
        for protocol, client, outbound in outbounds:
            for build, tool in builds:
                for warm in (0, 1):
                    # A fresh engine process each time: no ticket from an earlier row.
                    name = f"engine-{protocol}-{client}-{build}-{warm}".replace(" ", "_").replace(",", "")
                    port = b.engine(name, outbound, tool)
                    out = subprocess.run([tool, "fresh", "--socks", str(port), "--warm", str(warm)], check=True,
                                         capture_output=True, text=True, timeout=600)
                    b.procs[-1].terminate()
                    r = json.loads(out.stdout)
                    rows.append((protocol, client, build, "warm" if warm else "cold", r["fresh_us"]))
                    print(f"  {protocol} / {client} / {build} / {rows[-1][3]}: {r['fresh_us']:.0f} us",
                          file=sys.stderr, flush=True)
    finally:
        b.stop_all()
    print("\nnew conn us: median of 300 small requests, each on a fresh connection through the engine")
    head = f"{'protocol':<12} {'TLS client':<14} {'build':<8} {'start':<6} {'new conn us':>12}"
    print(head)
    print("-" * len(head))
    for protocol, client, build, start, us in rows:
        print(f"{protocol:<12} {client:<14} {build:<8} {start:<6} {us:>12.0f}")
    print(f"logs and configurations: {work}")


if __name__ == "__main__":
    main()
