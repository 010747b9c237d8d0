#!/usr/bin/python3
"""The devnet's diagnostics collector: an HTTPS server on loopback that takes
reports (POST /v1/probe) and support uploads (POST /v1/support), records each
one with the peer address it came from, and answers in one of several ways
that tests switch between.

Answer modes (--mode at start, or POST /admin/mode {"mode": ..., "stall_seconds": n,
"address_kept": true|false|null}):
  ok          reports: 204; uploads: 200 {"code", "expires_at", "address_kept"}, where
              address_kept is the upload's include_address unless the admin
              switch fixed it (as a collector does that sees a node's address)
  500         500 with a short text body
  empty_code  200 {"code": "", "expires_at": ...}
  not_json    200 with a body that is not JSON
  stall       waits stall_seconds (default 30) before answering as "ok"
  oversized   200 with a JSON body of --oversized-bytes (default 200000)

Admin (same port):
  GET  /admin/records   {"records": [{"path", "peer", "body", "mode", "at"}]}, oldest first
  POST /admin/clear     forgets the records
  POST /admin/mode      switches the answer mode

TLS: --cert and --key, or --cert-dir, where the devnet's self-signed
certificate (node-cert.pem, node-key.pem; localhost and 127.0.0.1) is made
when missing. Listens on loopback only and prints "listening 127.0.0.1:<port>".
"""

import argparse
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devnet_net import check_listen_host, log  # noqa: E402

COMPONENT = "collector"
MODES = ("ok", "500", "empty_code", "not_json", "stall", "oversized")
BODY_LIMIT = 1 << 20
CODE_LIFETIME = 7 * 24 * 3600


class Collector:
    def __init__(self, mode="ok", stall_seconds=30.0, oversized_bytes=200_000):
        self.lock = threading.Lock()
        self.records = []
        self.mode = mode
        self.stall_seconds = stall_seconds
        self.oversized_bytes = oversized_bytes
        self.address_kept = None  # None: as the upload asks

    def record(self, path, peer, body, mode):
        with self.lock:
            self.records.append({"path": path, "peer": peer, "body": body.decode("utf-8", "replace"),
                                 "mode": mode, "at": int(time.time())})

    def switch(self, body):
        mode = body.get("mode", self.mode)
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        stall = body.get("stall_seconds", self.stall_seconds)
        if not isinstance(stall, (int, float)) or stall < 0:
            raise ValueError("stall_seconds must be a non-negative number")
        kept = body.get("address_kept", self.address_kept)
        if kept is not None and not isinstance(kept, bool):
            raise ValueError("address_kept must be true, false or null")
        with self.lock:
            self.mode = mode
            self.stall_seconds = float(stall)
            self.address_kept = kept
        return {"mode": mode, "stall_seconds": float(stall), "address_kept": kept}

    def snapshot(self):
        with self.lock:
            return self.mode, self.stall_seconds, list(self.records)


def support_answer(upload, kept):
    if kept is None:
        kept = isinstance(upload, dict) and upload.get("include_address") is True
    return {"code": secrets.token_hex(4).upper(), "expires_at": int(time.time()) + CODE_LIFETIME,
            "address_kept": kept}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    collector = None

    def log_message(self, fmt, *args):
        log(COMPONENT, f"{self.client_address[0]} " + fmt % args)

    def send_body(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def send_json(self, status, value):
        self.send_body(status, json.dumps(value).encode())

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > BODY_LIMIT:
            self.send_json(413, {"error": "body too large or length missing"})
            return None
        return self.rfile.read(length)

    def do_GET(self):
        if self.path == "/admin/records":
            _, _, records = self.collector.snapshot()
            return self.send_json(200, {"records": records})
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        body = self.read_body()
        if body is None:
            return
        if self.path == "/admin/clear":
            with self.collector.lock:
                self.collector.records.clear()
            return self.send_json(200, {})
        if self.path == "/admin/mode":
            try:
                return self.send_json(200, self.collector.switch(json.loads(body or b"{}")))
            except (ValueError, AttributeError) as err:
                return self.send_json(400, {"error": str(err)})
        if self.path not in ("/v1/probe", "/v1/support"):
            return self.send_json(404, {"error": "not found"})
        mode, stall, _ = self.collector.snapshot()
        self.collector.record(self.path, self.client_address[0], body, mode)
        self.answer(mode, stall, body)

    def answer(self, mode, stall, body):
        if mode == "stall":
            time.sleep(stall)
            mode = "ok"
        if mode == "500":
            return self.send_body(500, b"collector failure\n", "text/plain")
        if mode == "not_json":
            return self.send_body(200, b"<html>not a code</html>\n", "text/html")
        if mode == "empty_code":
            return self.send_json(200, {"code": "", "expires_at": int(time.time()) + CODE_LIFETIME})
        if mode == "oversized":
            pad = "x" * self.collector.oversized_bytes
            return self.send_json(200, {"code": "BIG", "pad": pad})
        if self.path == "/v1/probe":
            return self.send_body(204, b"")
        try:
            upload = json.loads(body)
        except ValueError:
            upload = None
        self.send_json(200, support_answer(upload, self.collector.address_kept))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        log(COMPONENT, f"connection from port {client_address[1]}: {sys.exc_info()[1]!r}")


def tls_files(args):
    if args.cert and args.key:
        return args.cert, args.key
    if not args.cert_dir:
        raise SystemExit("give --cert and --key, or --cert-dir")
    cert = os.path.join(args.cert_dir, "node-cert.pem")
    key = os.path.join(args.cert_dir, "node-key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        from devnet import make_certificate
        os.makedirs(args.cert_dir, mode=0o700, exist_ok=True)
        cert, key, _ = make_certificate(args.cert_dir)
    return cert, key


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--cert-dir")
    parser.add_argument("--mode", choices=MODES, default="ok")
    parser.add_argument("--stall-seconds", type=float, default=30.0)
    parser.add_argument("--oversized-bytes", type=int, default=200_000)
    args = parser.parse_args(argv)
    check_listen_host(args.listen)
    cert, key = tls_files(args)

    collector = Collector(args.mode, args.stall_seconds, args.oversized_bytes)
    handler = type("CollectorHandler", (Handler,), {"collector": collector})
    server = Server((args.listen, args.port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(f"listening {args.listen}:{server.server_address[1]}", flush=True)
    stop.wait()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
