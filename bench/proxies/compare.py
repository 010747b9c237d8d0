#!/usr/bin/python3
"""Side by side: our engine against Debian's own clients for each protocol, on
the same servers on loopback, with the bare loopback copy as the ceiling.

    bench/proxies/run.sh [--mib N]

Servers: trojan (run_type server), ss-server (aes-128-gcm), v2ray (VLESS over
TLS, and over WebSocket with TLS), and the devnet's Python servers for the
transports Debian has no client for: REALITY (with its cover site), AnyTLS,
ShadowTLS v3 with Shadowsocks 2022 behind it, and VLESS with the Vision flow
over TLS 1.3. Clients, each a SOCKS5 proxy on loopback: trojan (run_type
client), ss-local, v2ray, and the engine (one process per row, `proxy_compare
serve`); the engine also runs trojan and VLESS over TLS through our own TLS
client ("utls") next to the same over OpenSSL. The load is `proxy_compare
load`: one stream of N MiB, N MiB over 64 connections, and the round trip of
a small request. Every certificate check stays on: the clients trust the test
certificate. The rows marked "+ inner TLS" carry TLS 1.3 of the load's own
inside the tunnel (`load --inner-tls 1`): Vision copies those records straight
through once the inner handshake is over, plain VLESS over TLS encrypts them
again.

For each row the client process's CPU time (user + system) during each
throughput run is taken from /proc and printed per GiB moved: this figure
does not depend on how fast the server is, so the rows served by the slow
Python servers move fewer bytes (--slow-mib).
"""
import argparse
import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

UUID = "6f1c3a52-9e7b-4c1d-8a20-3b5e7d9f0a41"
NAME = "bench.test"
PYTHON = "/usr/bin/python3"  # Debian's interpreter, with the devnet servers' modules
DEVNET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devnet")
SHORT_ID = "0123abcd"
SS2022_METHOD = "2022-blake3-aes-128-gcm"


def x25519_pair():
    """A fresh X25519 key pair, private and public key in base64url without padding."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    key = X25519PrivateKey.generate()
    raw = serialization.Encoding.Raw
    priv = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    b64 = lambda b: base64.urlsafe_b64encode(b).decode().rstrip("=")
    return b64(priv), b64(pub)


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

    def secret(self, name, text):
        path = self.path(name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text + "\n")
        return path

    def engine(self, name, outbound, tool=None, more=()):
        """The engine as the client: `outbound` is the route's final one, `more`
        are the outbounds it leans on (a detour)."""
        port = free_port()
        doc = {"log": {"level": "error"},
               "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": port}],
               "outbounds": [dict(outbound, tag="out")] + list(more),
               "route": {"final": "out"}}
        self.start(name, [tool or self.tool, "serve", self.config(name + ".json", doc)], port)
        return port

    def load(self, port, mib, pid=None, inner_tls=False):
        argv = [self.tool, "load", "--mib", str(mib), "--inner-tls", str(int(inner_tls))] + \
            (["--socks", str(port)] if port else []) + (["--pid", str(pid)] if pid else [])
        out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=1800)
        return json.loads(out.stdout)


def test_certificate(b):
    """A P-256 certificate for NAME made for this run: its file, its key's file, its PEM text."""
    cert, key = b.path("cert.pem"), b.path("key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + NAME,
                    "-addext", "subjectAltName=DNS:" + NAME], check=True, capture_output=True)
    return cert, key, open(cert).read()


def debian_servers(b, cert, key):
    """Debian's servers on loopback: trojan, ss-server (aes-128-gcm) and v2ray
    (VLESS over TLS, and over WebSocket with TLS at /tunnel); their ports."""
    ports = {"trojan": free_port(), "ss": free_port(), "vless": free_port(), "ws": free_port()}
    b.start("trojan-server", ["trojan", "-c", b.config("trojan-server.json", {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": ports["trojan"],
        "remote_addr": "127.0.0.1", "remote_port": free_port(), "password": ["bench trojan"], "log_level": 2,
        "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]}})], ports["trojan"])
    b.start("ss-server", ["ss-server", "-s", "127.0.0.1", "-p", str(ports["ss"]), "-k", "bench ss",
                          "-m", "aes-128-gcm"], ports["ss"])
    v2_tls = {"certificates": [{"certificateFile": cert, "keyFile": key}]}
    v2_vless = {"clients": [{"id": UUID}], "decryption": "none"}
    b.start("v2ray-server", ["v2ray", "-config", b.config("v2ray-server.json", {
        "log": {"loglevel": "warning"},
        "inbounds": [
            {"listen": "127.0.0.1", "port": ports["vless"], "protocol": "vless", "settings": v2_vless,
             "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": v2_tls}},
            {"listen": "127.0.0.1", "port": ports["ws"], "protocol": "vless", "settings": v2_vless,
             "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": v2_tls,
                                "wsSettings": {"path": "/tunnel"}}}],
        "outbounds": [{"protocol": "freedom"}]})], ports["vless"])
    wait_port(ports["ws"], b.procs[-1], b.path("v2ray-server.log"))
    return ports


def trojan_client(b, server_port, cert):
    """Debian's trojan as a client (SOCKS5 on loopback), checking the test certificate; its port."""
    port = free_port()
    b.start("trojan-client", ["trojan", "-c", b.config("trojan-client.json", {
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": server_port, "password": ["bench trojan"],
        "log_level": 2, "ssl": {"verify": True, "verify_hostname": True, "cert": cert, "sni": NAME,
                                "alpn": ["http/1.1"]}})], port)
    return port


def ss_local_client(b, server_port):
    port = free_port()
    b.start("ss-local", ["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(port), "-b",
                         "127.0.0.1", "-k", "bench ss", "-m", "aes-128-gcm"], port)
    return port


def v2ray_client_tls(cert):
    return {"serverName": NAME, "certificates": [{"usage": "verify", "certificateFile": cert}]}


def v2ray_socks_client(b, name, server_port, stream):
    """Debian's v2ray as a VLESS client with the given stream settings (SOCKS5 on loopback); its port."""
    port = free_port()
    b.start(name, ["v2ray", "-config", b.config(name + ".json", {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"udp": False}}],
        "outbounds": [{"protocol": "vless",
                       "settings": {"vnext": [{"address": "127.0.0.1", "port": server_port,
                                               "users": [{"id": UUID, "encryption": "none"}]}]},
                       "streamSettings": stream}]})], port)
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="the proxy_compare binary")
    ap.add_argument("--mib", type=int, default=1024, help="bytes per throughput run, in MiB")
    ap.add_argument("--slow-mib", type=int, default=128,
                    help="bytes per throughput run for the rows served by the devnet's Python servers, in MiB")
    ap.add_argument("--only", action="append", default=[],
                    help="run only the rows whose protocol contains this text (repeatable; the bare copy always runs)")
    ap.add_argument("--before", help="a proxy_compare binary built from older engine code: its engine rows "
                                     "run too, as \"engine (before)\", for a before/after on the same run")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="proxy-compare-")
    b = Bench(os.path.abspath(args.tool), work)
    cert, key, pem = test_certificate(b)
    tls = {"enabled": True, "server_name": NAME, "certificate": [pem]}
    rows = []
    try:
        ports = debian_servers(b, cert, key)
        trojan_port, ss_port, vless_port, ws_port = ports["trojan"], ports["ss"], ports["vless"], ports["ws"]

        def debian_trojan():
            return trojan_client(b, trojan_port, cert)

        def ss_local():
            return ss_local_client(b, ss_port)

        def v2ray_client(name, server_port, stream):
            return v2ray_socks_client(b, name, server_port, stream)

        v2_client_tls = v2ray_client_tls(cert)
        ws_transport = {"type": "ws", "path": "/tunnel", "headers": {"Host": NAME}}
        utls = dict(tls, utls={"enabled": True, "fingerprint": "chrome"})

        # The devnet's Python servers, started when a row first needs one.
        started = {}

        def devnet(name, argv):
            if name not in started:
                port = free_port()
                b.start(name, [PYTHON, os.path.join(DEVNET, argv[0]), "--port", str(port)] + argv[1:], port)
                started[name] = port
            return started[name]

        def cover():
            return devnet("cover-site", ["cover_site.py", "--cert", cert, "--key", key])

        reality_key, reality_pub = x25519_pair()

        def reality_server():
            return devnet("reality-server", [
                "reality_server.py", "--dest", f"127.0.0.1:{cover()}", "--server-name", NAME,
                "--private-key-file", b.secret("reality.key", reality_key), "--short-id", SHORT_ID,
                "--uuid", UUID, "--max-time-diff", "60000"])

        def anytls_server():
            return devnet("anytls-server", ["anytls_server.py", "--cert", cert, "--key", key,
                                            "--password-file", b.secret("anytls.pw", "bench anytls")])

        ss2022_key = base64.b64encode(os.urandom(16)).decode()

        def shadowtls_server():
            return devnet("shadowtls-server", [
                "shadowtls_server.py", "--handshake", f"127.0.0.1:{cover()}",
                "--password-file", b.secret("shadowtls.pw", "bench shadowtls"), "--method", SS2022_METHOD,
                "--key-file", b.secret("ss2022.psk", ss2022_key)])

        def vision_server():
            return devnet("vision-server", ["vision_server.py", "--cert", cert, "--key", key, "--uuid", UUID])

        def engine_vision():
            return b.engine("engine-vision", {"type": "vless", "server": "127.0.0.1", "server_port": vision_server(),
                                              "uuid": UUID, "flow": "xtls-rprx-vision", "tls": tls})

        def engine_reality():
            reality = {"enabled": True, "server_name": NAME, "utls": {"enabled": True, "fingerprint": "chrome"},
                       "reality": {"enabled": True, "public_key": reality_pub, "short_id": SHORT_ID}}
            return b.engine("engine-reality", {"type": "vless", "server": "127.0.0.1", "server_port": reality_server(),
                                               "uuid": UUID, "tls": reality})

        def engine_shadowtls():
            port = shadowtls_server()
            return b.engine("engine-shadowtls", {
                "type": "shadowsocks", "method": SS2022_METHOD, "password": ss2022_key, "detour": "stls"}, more=[{
                    "type": "shadowtls", "tag": "stls", "server": "127.0.0.1", "server_port": port, "version": 3,
                    "password": "bench shadowtls", "tls": utls}])

        # (protocol, client, start: gives the SOCKS5 port, served by a Python server)
        plan = [
            ("loopback", "bare copy", lambda: 0, False),
            ("loopback", "engine (direct)", lambda: b.engine("engine-direct", {"type": "direct"}), False),
            ("trojan", "trojan client", debian_trojan, False),
            ("trojan", "engine", lambda: b.engine("engine-trojan", {
                "type": "trojan", "server": "127.0.0.1", "server_port": trojan_port, "password": "bench trojan",
                "tls": tls}), False),
            ("trojan", "engine (utls)", lambda: b.engine("engine-trojan-utls", {
                "type": "trojan", "server": "127.0.0.1", "server_port": trojan_port, "password": "bench trojan",
                "tls": utls}), False),
            ("shadowsocks aes-128-gcm", "ss-local", ss_local, False),
            ("shadowsocks aes-128-gcm", "engine", lambda: b.engine("engine-ss", {
                "type": "shadowsocks", "server": "127.0.0.1", "server_port": ss_port, "method": "aes-128-gcm",
                "password": "bench ss"}), False),
            ("vless tls", "v2ray client", lambda: v2ray_client("v2ray-client-tls", vless_port, {
                "network": "tcp", "security": "tls", "tlsSettings": v2_client_tls}), False),
            ("vless tls", "engine", lambda: b.engine("engine-vless", {
                "type": "vless", "server": "127.0.0.1", "server_port": vless_port, "uuid": UUID, "tls": tls}), False),
            ("vless tls", "engine (utls)", lambda: b.engine("engine-vless-utls", {
                "type": "vless", "server": "127.0.0.1", "server_port": vless_port, "uuid": UUID, "tls": utls}),
             False),
            ("vless ws+tls", "v2ray client", lambda: v2ray_client("v2ray-client-ws", ws_port, {
                "network": "ws", "security": "tls", "tlsSettings": v2_client_tls,
                "wsSettings": {"path": "/tunnel", "headers": {"Host": NAME}}}), False),
            ("vless ws+tls", "engine", lambda: b.engine("engine-vless-ws", {
                "type": "vless", "server": "127.0.0.1", "server_port": ws_port, "uuid": UUID, "tls": tls,
                "transport": ws_transport}), False),
            ("vless reality (py)", "engine", engine_reality, True),
            ("anytls (py)", "engine", lambda: b.engine("engine-anytls", {
                "type": "anytls", "server": "127.0.0.1", "server_port": anytls_server(), "password": "bench anytls",
                "tls": tls}), True),
            ("shadowtls v3+ss2022 (py)", "engine", engine_shadowtls, True),
            ("vless vision tls (py)", "engine", engine_vision, True),
            # TLS 1.3 inside the tunnel, where Vision switches to its direct copy.
            ("vless tls + inner TLS", "engine (utls)", lambda: b.engine("engine-vless-utls-inner", {
                "type": "vless", "server": "127.0.0.1", "server_port": vless_port, "uuid": UUID, "tls": utls}),
             False),
            ("vless vision tls (py) + inner TLS", "engine", engine_vision, True),
        ]
        if args.only:
            plan = [row for row in plan if row[1] == "bare copy" or any(o in row[0] for o in args.only)]
        if args.before:
            before = os.path.abspath(args.before)
            with_before = []
            for protocol, client, start, slow in plan:
                with_before.append((protocol, client, start, slow))
                if client.startswith("engine"):
                    def again(start=start):
                        # The same outbound, served by the older build.
                        saved, b.tool = b.tool, before
                        try:
                            return start()
                        finally:
                            b.tool = saved
                    with_before.append((protocol, client.replace("engine", "engine (before)", 1)
                                        if "(" not in client else client.replace("engine (", "engine before (", 1),
                                        again, slow))
            plan = with_before
        for protocol, client, start, slow in plan:
            count = len(b.procs)
            port = start()
            # The client is the last process started for its row (none for the bare copy).
            pid = b.procs[-1].pid if port and len(b.procs) > count else None
            mib = args.slow_mib if slow else args.mib
            began = time.time()
            print(f"  measuring {protocol} / {client} ...", end="", file=sys.stderr, flush=True)
            rows.append((protocol, client, mib, b.load(port, mib, pid, inner_tls="inner TLS" in protocol)))
            print(f" {time.time() - began:.0f}s", file=sys.stderr, flush=True)
    finally:
        b.stop_all()

    bare = rows[0][3]
    print(f"\n{args.mib} MiB per throughput run ({args.slow_mib} MiB for the rows served by Python, marked py); "
          "latency is the median round trip of a 64-byte request; cpu-s/GiB is the client process's user + system "
          "CPU time per GiB moved")
    head = f"{'protocol':<33} {'client':<22} {'MiB':>5} {'1 stream MiB/s':>15} {'64 conns MiB/s':>15} " \
           f"{'1 stream cpu-s/GiB':>19} {'64 conns cpu-s/GiB':>19} " \
           f"{'new conn us':>12} {'open conn us':>13} {'added us':>9}"
    print(head)
    print("-" * len(head))

    def per_gib(cpu_s, mib):
        return f"{cpu_s / (mib / 1024):>19.2f}" if cpu_s is not None and cpu_s >= 0 and mib else f"{'-':>19}"

    for protocol, client, mib, r in rows:
        print(f"{protocol:<33} {client:<22} {mib:>5} {r['one_mibps']:>15.0f} {r['many_mibps']:>15.0f} "
              f"{per_gib(r.get('one_cpu_s'), mib)} {per_gib(r.get('many_cpu_s'), mib)} "
              f"{r['fresh_us']:>12.0f} {r['open_us']:>13.1f} {r['open_us'] - bare['open_us']:>9.1f}")
    eng = next((r for p, c, m, r in rows if c == "engine (direct)"), None)
    if eng:
        print(f"\nengine (direct) vs bare copy: {100 * eng['one_mibps'] / bare['one_mibps']:.0f}% on one stream, "
              f"{100 * eng['many_mibps'] / bare['many_mibps']:.0f}% on 64 connections")
    print(f"logs and configurations: {work}")


if __name__ == "__main__":
    main()
