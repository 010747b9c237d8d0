"""collector.py as a real process: answers per mode, records with the peer,
admin switches, and peers that send garbage."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import unittest

DEVNET = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


class CollectorProcess:
    def __init__(self, folder, *extra):
        self.cert_dir = os.path.join(folder, "tls")
        self.log = open(os.path.join(folder, "collector.log"), "ab")
        self.proc = subprocess.Popen([PYTHON, os.path.join(DEVNET, "collector.py"), "--cert-dir", self.cert_dir, *extra],
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening 127.0.0.1:"):
            raise RuntimeError(f"collector did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])
        self.ctx = ssl.create_default_context(cafile=os.path.join(self.cert_dir, "node-cert.pem"))

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()
        return rc


class CollectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.c = CollectorProcess(cls.tmp.name, "--oversized-bytes", "70000")

    @classmethod
    def tearDownClass(cls):
        assert cls.c.stop() == 0
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.c.request("POST", "/admin/mode", b'{"mode": "ok", "address_kept": null}')[0], 200)

    def last(self):
        status, body = self.c.request("GET", "/admin/records")
        self.assertEqual(status, 200)
        return json.loads(body)["records"][-1]

    def test_answers_per_mode(self):
        cases = [  # mode, path, status, check of the body
            ("ok", "/v1/probe", 204, lambda b: b == b""),
            ("ok", "/v1/support", 200, lambda b: json.loads(b)["code"] != "" and json.loads(b)["address_kept"]),
            ("500", "/v1/probe", 500, lambda b: True),
            ("500", "/v1/support", 500, lambda b: True),
            ("empty_code", "/v1/support", 200, lambda b: json.loads(b)["code"] == ""),
            ("not_json", "/v1/support", 200, lambda b: not b.startswith(b"{")),
            ("oversized", "/v1/support", 200, lambda b: len(b) > 70000),
            ("stall", "/v1/support", 200, lambda b: json.loads(b)["code"] != ""),
        ]
        for mode, path, status, check in cases:
            with self.subTest(mode=mode, path=path):
                self.c.request("POST", "/admin/mode", json.dumps({"mode": mode, "stall_seconds": 0.2}).encode())
                body = b'{"v":1,"include_address":true,"history":[]}'
                got, answer = self.c.request("POST", path, body, {"Content-Type": "application/json"})
                self.assertEqual(got, status)
                self.assertTrue(check(answer), answer[:200])
                rec = self.last()
                self.assertEqual((rec["path"], rec["peer"], rec["body"], rec["mode"]),
                                 (path, "127.0.0.1", body.decode(), mode))

    def test_address_kept_switch(self):
        cases = [(None, True, True), (None, False, False), (False, True, False), (True, False, True)]
        for fixed, include, want in cases:
            with self.subTest(fixed=fixed, include=include):
                self.c.request("POST", "/admin/mode", json.dumps({"address_kept": fixed}).encode())
                body = json.dumps({"include_address": include}).encode()
                _, answer = self.c.request("POST", "/v1/support", body)
                self.assertIs(json.loads(answer)["address_kept"], want)

    def test_bad_requests(self):
        cases = [
            ("POST", "/admin/mode", b'{"mode": "sideways"}', 400),
            ("POST", "/admin/mode", b'{"stall_seconds": -1}', 400),
            ("POST", "/admin/mode", b'{"address_kept": "yes"}', 400),
            ("POST", "/admin/mode", b"not json", 400),
            ("POST", "/v1/elsewhere", b"{}", 404),
            ("GET", "/v1/probe", None, 404),
        ]
        for method, path, body, status in cases:
            with self.subTest(path=path, body=body):
                self.assertEqual(self.c.request(method, path, body)[0], status)
        # A body over the limit is refused without being read.
        status, _ = self.c.request("POST", "/v1/probe", None, {"Content-Length": str(2 << 20)})
        self.assertEqual(status, 413)

    def test_garbage_peer_loses_only_its_own_connection(self):
        for junk in (b"\x00" * 64, b"GET / HTTP/1.1\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", self.c.port), timeout=5) as s:
                s.sendall(junk)
                s.settimeout(5)
                try:
                    s.recv(100)
                except (ConnectionError, socket.timeout):
                    pass
        self.assertEqual(self.c.request("POST", "/v1/probe", b"{}")[0], 204)


if __name__ == "__main__":
    unittest.main()
