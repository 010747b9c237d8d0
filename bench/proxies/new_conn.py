#!/usr/bin/python3
"""The cost of a new connection through a TLS node, side by side with Debian's
clients: Debian's trojan client and the engine's trojan outbound against
Debian's trojan server, Debian's v2ray client and the engine's VLESS-over-TLS
outbound against Debian's v2ray server, on loopback, certificate checks on.
The engine runs with OpenSSL and with our own TLS 1.3 client ("utls" chrome).

    bench/proxies/new_conn.py --tool build/bin/proxy_compare [--before OLD-proxy_compare]

Each row is the median round trip of 300 small requests, each on a fresh
connection through the client (`proxy_compare fresh`), and the client
process's CPU time per connection; "cold" starts with no session ticket held,
"warm" after one connection that is not counted. Every row starts a fresh
client process. With --before, the engine rows run on an older build too.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

from compare import (NAME, UUID, Bench, debian_servers, test_certificate, trojan_client, v2ray_client_tls,
                     v2ray_socks_client)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="the proxy_compare binary")
    ap.add_argument("--before", help="a proxy_compare binary built from older engine code")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="new-conn-")
    tool = os.path.abspath(args.tool)
    b = Bench(tool, work)
    cert, key, pem = test_certificate(b)
    rows = []
    try:
        ports = debian_servers(b, cert, key)
        tls = {"enabled": True, "server_name": NAME, "certificate": [pem]}
        own = dict(tls, utls={"enabled": True, "fingerprint": "chrome"})
        trojan = {"type": "trojan", "server": "127.0.0.1", "server_port": ports["trojan"], "password": "bench trojan"}
        vless = {"type": "vless", "server": "127.0.0.1", "server_port": ports["vless"], "uuid": UUID}
        v2_stream = {"network": "tcp", "security": "tls", "tlsSettings": v2ray_client_tls(cert)}
        builds = [("after", tool)] + ([("before", os.path.abspath(args.before))] if args.before else [])
        # (protocol, client, build, start: gives the SOCKS5 port of a fresh client process)
        plan = [("trojan", "Debian trojan", "-", lambda: trojan_client(b, ports["trojan"], cert)),
                ("vless tls", "Debian v2ray", "-", lambda: v2ray_socks_client(b, "v2ray-client", ports["vless"],
                                                                                v2_stream))]
        for protocol, outbound in (("trojan", trojan), ("vless tls", vless)):
            for client, block in (("engine OpenSSL", tls), ("engine chrome", own)):
                for build, binary in builds:
                    name = f"engine-{protocol}-{client}-{build}".replace(" ", "_")
                    plan.append((protocol, client, build,
                                 lambda name=name, doc=dict(outbound, tls=block), binary=binary:
                                 b.engine(name, doc, binary)))
        plan.sort(key=lambda row: row[0] != "trojan")
        for protocol, client, build, start in plan:
            for warm in (0, 1):
                port = start()
                proc = b.procs[-1]
                out = subprocess.run([tool, "fresh", "--socks", str(port), "--warm", str(warm),
                                      "--pid", str(proc.pid)], check=True, capture_output=True, text=True,
                                     timeout=600)
                proc.terminate()
                proc.wait(5)
                r = json.loads(out.stdout)
                rows.append((protocol, client, build, "warm" if warm else "cold", r["fresh_us"], r["cpu_us"]))
                print(f"  {protocol} / {client} / {build} / {rows[-1][3]}: {r['fresh_us']:.0f} us, "
                      f"{r['cpu_us']:.0f} cpu us", file=sys.stderr, flush=True)
    finally:
        b.stop_all()
    print("\nmedian round trip of 300 small requests, each on a fresh connection; the client's CPU per connection")
    head = f"{'protocol':<10} {'client':<15} {'build':<7} {'start':<6} {'new conn us':>12} {'client cpu us':>14}"
    print(head)
    print("-" * len(head))
    for protocol, client, build, start, us, cpu in rows:
        print(f"{protocol:<10} {client:<15} {build:<7} {start:<6} {us:>12.0f} {cpu:>14.0f}")
    print(f"logs and configurations: {work}")


if __name__ == "__main__":
    main()
