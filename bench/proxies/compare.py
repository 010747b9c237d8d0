#!/usr/bin/python3
"""Side by side: our engine against Debian's own clients for each protocol, on
the same servers on loopback, with the bare loopback copy as the ceiling.

    bench/proxies/run.sh [--mib N]

Servers: trojan (run_type server), ss-server (aes-128-gcm), v2ray (VLESS over
TLS, and over WebSocket with TLS). Clients, each a SOCKS5 proxy on loopback:
trojan (run_type client), ss-local, v2ray, and the engine (one process per
row, `proxy_compare serve`). The load is `proxy_compare load`: one stream of
N MiB, N MiB over 64 connections, and the round trip of a small request.
Every certificate check stays on: the clients trust the test certificate.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

UUID = "6f1c3a52-9e7b-4c1d-8a20-3b5e7d9f0a41"
NAME = "bench.test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, log, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            raise SystemExit(f"exited early, see {log}:\n" + open(log).read()[-2000:])
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"port {port} never opened, see {log}")


class Bench:
    def __init__(self, tool, work):
        self.tool, self.work, self.procs = tool, work, []

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self, name, argv, port):
        log = self.path(name + ".log")
        p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        wait_port(port, p, log)
        return p

    def config(self, name, doc):
        with open(self.path(name), "w") as f:
            json.dump(doc, f, indent=1)
        return self.path(name)

    def stop_all(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()

    def engine(self, name, outbound, tool=None):
        port = free_port()
        doc = {"log": {"level": "error"},
               "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": port}],
               "outbounds": [dict(outbound, tag="out")],
               "route": {"final": "out"}}
        self.start(name, [tool or self.tool, "serve", self.config(name + ".json", doc)], port)
        return port

    def load(self, port, mib):
        argv = [self.tool, "load", "--mib", str(mib)] + (["--socks", str(port)] if port else [])
        out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=900)
        return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="the proxy_compare binary")
    ap.add_argument("--mib", type=int, default=1024, help="bytes per throughput run, in MiB")
    ap.add_argument("--before", help="a proxy_compare binary built from older engine code: its engine rows "
                                     "run too, as \"engine (before)\", for a before/after on the same run")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="proxy-compare-")
    b = Bench(os.path.abspath(args.tool), work)
    cert, key = b.path("cert.pem"), b.path("key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + NAME,
                    "-addext", "subjectAltName=DNS:" + NAME], check=True, capture_output=True)
    pem = open(cert).read()
    tls = {"enabled": True, "server_name": NAME, "certificate": [pem]}
    rows = []
    try:
        # Servers.
        trojan_port, ss_port, vless_port, ws_port = free_port(), free_port(), free_port(), free_port()
        b.start("trojan-server", ["trojan", "-c", b.config("trojan-server.json", {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": trojan_port,
            "remote_addr": "127.0.0.1", "remote_port": free_port(), "password": ["bench trojan"], "log_level": 2,
            "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]}})], trojan_port)
        b.start("ss-server", ["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", "bench ss",
                              "-m", "aes-128-gcm"], ss_port)
        v2_tls = {"certificates": [{"certificateFile": cert, "keyFile": key}]}
        v2_vless = {"clients": [{"id": UUID}], "decryption": "none"}
        b.start("v2ray-server", ["v2ray", "-config", b.config("v2ray-server.json", {
            "log": {"loglevel": "warning"},
            "inbounds": [
                {"listen": "127.0.0.1", "port": vless_port, "protocol": "vless", "settings": v2_vless,
                 "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": v2_tls}},
                {"listen": "127.0.0.1", "port": ws_port, "protocol": "vless", "settings": v2_vless,
                 "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": v2_tls,
                                    "wsSettings": {"path": "/tunnel"}}}],
            "outbounds": [{"protocol": "freedom"}]})], vless_port)
        wait_port(ws_port, b.procs[-1], b.path("v2ray-server.log"))

        # Clients.
        def debian_trojan():
            port = free_port()
            b.start("trojan-client", ["trojan", "-c", b.config("trojan-client.json", {
                "run_type": "client", "local_addr": "127.0.0.1", "local_port": port,
                "remote_addr": "127.0.0.1", "remote_port": trojan_port, "password": ["bench trojan"],
                "log_level": 2, "ssl": {"verify": True, "verify_hostname": True, "cert": cert, "sni": NAME,
                                        "alpn": ["http/1.1"]}})], port)
            return port

        def ss_local():
            port = free_port()
            b.start("ss-local", ["ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-l", str(port), "-b",
                                 "127.0.0.1", "-k", "bench ss", "-m", "aes-128-gcm"], port)
            return port

        def v2ray_client(name, server_port, stream):
            port = free_port()
            b.start(name, ["v2ray", "-config", b.config(name + ".json", {
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"udp": False}}],
                "outbounds": [{"protocol": "vless",
                               "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port,
                                                       "users": [{"id": UUID, "encryption": "none"}]}]},
                               "streamSettings": stream}]})], port)
            return port

        v2_client_tls = {"serverName": NAME, "certificates": [{"usage": "verify", "certificateFile": cert}]}
        ws_transport = {"type": "ws", "path": "/tunnel", "headers": {"Host": NAME}}
        plan = [
            ("loopback", "bare copy", lambda: 0),
            ("loopback", "engine (direct)", lambda: b.engine("engine-direct", {"type": "direct"})),
            ("trojan", "trojan client", debian_trojan),
            ("trojan", "engine", lambda: b.engine("engine-trojan", {
                "type": "trojan", "server": "127.0.0.1", "server_port": trojan_port, "password": "bench trojan",
                "tls": tls})),
            ("shadowsocks aes-128-gcm", "ss-local", ss_local),
            ("shadowsocks aes-128-gcm", "engine", lambda: b.engine("engine-ss", {
                "type": "shadowsocks", "server": "127.0.0.1", "server_port": ss_port, "method": "aes-128-gcm",
                "password": "bench ss"})),
            ("vless tls", "v2ray client", lambda: v2ray_client("v2ray-client-tls", vless_port, {
                "network": "tcp", "security": "tls", "tlsSettings": v2_client_tls})),
            ("vless tls", "engine", lambda: b.engine("engine-vless", {
                "type": "vless", "server": "127.0.0.1", "server_port": vless_port, "uuid": UUID, "tls": tls})),
            ("vless ws+tls", "v2ray client", lambda: v2ray_client("v2ray-client-ws", ws_port, {
                "network": "ws", "security": "tls", "tlsSettings": v2_client_tls,
                "wsSettings": {"path": "/tunnel", "headers": {"Host": NAME}}})),
            ("vless ws+tls", "engine", lambda: b.engine("engine-vless-ws", {
                "type": "vless", "server": "127.0.0.1", "server_port": ws_port, "uuid": UUID, "tls": tls,
                "transport": ws_transport})),
        ]
        if args.before:
            before = os.path.abspath(args.before)
            with_before = []
            for protocol, client, start in plan:
                with_before.append((protocol, client, start))
                if client.startswith("engine"):
                    def again(start=start):
                        # The same outbound, served by the older build.
                        saved, b.tool = b.tool, before
                        try:
                            return start()
                        finally:
                            b.tool = saved
                    with_before.append((protocol, client.replace("engine", "engine (before)", 1)
                                        if "(" not in client else "engine before (direct)", again))
            plan = with_before
        for protocol, client, start in plan:
            port = start()
            began = time.time()
            print(f"  measuring {protocol} / {client} ...", end="", file=sys.stderr, flush=True)
            rows.append((protocol, client, b.load(port, args.mib)))
            print(f" {time.time() - began:.0f}s", file=sys.stderr, flush=True)
    finally:
        b.stop_all()

    bare = rows[0][2]
    print(f"\n{args.mib} MiB per throughput run; latency is the median round trip of a 64-byte request")
    head = f"{'protocol':<24} {'client':<16} {'1 stream MiB/s':>15} {'64 conns MiB/s':>15} " \
           f"{'new conn us':>12} {'open conn us':>13} {'added us':>9}"
    print(head)
    print("-" * len(head))
    for protocol, client, r in rows:
        print(f"{protocol:<24} {client:<16} {r['one_mibps']:>15.0f} {r['many_mibps']:>15.0f} "
              f"{r['fresh_us']:>12.0f} {r['open_us']:>13.1f} {r['open_us'] - bare['open_us']:>9.1f}")
    eng = next(r for p, c, r in rows if c == "engine (direct)")
    print(f"\nengine (direct) vs bare copy: {100 * eng['one_mibps'] / bare['one_mibps']:.0f}% on one stream, "
          f"{100 * eng['many_mibps'] / bare['many_mibps']:.0f}% on 64 connections")
    print(f"logs and configurations: {work}")


if __name__ == "__main__":
    main()
