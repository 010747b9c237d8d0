import http.client
import json
import os
import re
import select
import signal
import subprocess
import tempfile
import time
import unittest

import cp_client
from cp_client import admin, admin_get, fetch, raw_member, request

import zarnsign

DEVNET = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

NODES = [
    {"id": "n-trojan", "transport": "trojan", "addr": "127.0.0.1", "port": 4431, "password": "pw-1",
     "sni": "localhost", "country": "de"},
    {"id": "n-ws", "transport": "vless-ws", "addr": "127.0.0.1", "port": 4432,
     "uuid": "0b1c6f4e-7c3a-4a51-9d7e-2f1f0f7a9c11", "sni": "localhost", "path": "/ws", "country": "nl"},
    {"id": "n-grpc", "transport": "vless-grpc", "addr": "127.0.0.1", "port": 4433,
     "uuid": "1b1c6f4e-7c3a-4a51-9d7e-2f1f0f7a9c11", "sni": "localhost", "path": "svc", "country": "se"},
]


class ControlPlaneProcess:
    """controlplane.py as a real process; reads its ready lines."""

    def __init__(self, folder, config, *extra):
        self.folder = folder
        self.config_path = os.path.join(folder, "cp.json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.stderr = open(os.path.join(folder, "cp.log"), "ab")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(DEVNET, "controlplane.py"), "--config", self.config_path, *extra],
            stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.port = self._line(r"listening 127\.0\.0\.1:(\d+)")
        self.front_port = self._line(r"front 127\.0\.0\.1:(\d+)", first=False) if "--front-port" in extra else None

    def _line(self, pattern, first=True):
        # The front line follows the first at once, and may already sit in the
        # pipe's read buffer, where select cannot see it.
        ready = select.select([self.proc.stdout], [], [], 20)[0] if first else True
        line = self.proc.stdout.readline() if ready else ""
        m = re.fullmatch(pattern + r"\n", line)
        if not m:
            self.stop()
            raise RuntimeError(f"control plane did not start: {line!r}")
        return int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(15)
        self.proc.stdout.close()
        self.stderr.close()
        return self.proc.returncode


class ControlPlaneTest(unittest.TestCase):
    governance = False

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        self.sk = zarnsign.generate_key()
        zarnsign.save_key(os.path.join(self.folder, "sign.key"), self.sk)
        self.pub = zarnsign.public_b64(self.sk)
        self.gov = zarnsign.generate_key()
        zarnsign.save_key(os.path.join(self.folder, "gov.key"), self.gov)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            self.assertEqual(s.stop(), 0)
        self.tmp.cleanup()

    def config(self, **over):
        config = {
            "signing_key": "sign.key",
            "notice": {"control_url": "{base}/delivered", "front_url": "{front}", "portal_url": "https://portal.test",
                       "platforms": {"desktop": {"recommended_version": "1.4.0", "critical_version": "1.1"}}},
            "nodes": NODES,
            "identities": [
                {"id": "alice", "secret": "alice-secret", "device_limit": 2},
                {"id": "bob", "secret": "bob-secret", "nodes": ["n-ws"],
                 "entitlements": {"split_enabled": False, "tier": "free"}, "node_tiers": {"n-ws": "free"}},
                {"id": "carol", "secret": "carol-secret", "blocked": True},
                {"id": "dave", "secret": "dave-secret", "deleted": True},
            ],
        }
        if self.governance:
            config["governance_key"] = "gov.key"
            config["directory_epoch"] = 5
        config.update(over)
        return config

    def start(self, *extra, **over):
        server = ControlPlaneProcess(self.folder, self.config(**over), *extra)
        self.servers.append(server)
        return server

    def body(self, identity="alice", secret=None, **extra):
        body = {"identity_id": identity, "secret": secret or f"{identity}-secret",
                "supported_transports": cp_client.TRANSPORTS}
        body.update(extra)
        return body

    def ok(self, port, body, base=""):
        status, raw = fetch(port, body, base)
        self.assertEqual(status, 200, raw)
        return raw, json.loads(raw)

    def refusal(self, port, body, want_status, base=""):
        status, raw = fetch(port, body, base)
        self.assertEqual(status, want_status, raw)
        return json.loads(raw) if raw else None


class BundleAnswerTest(ControlPlaneTest):
    def test_signed_bundle_with_notice_and_rising_versions_on_every_channel(self):
        cp = self.start("--front-port", "0")
        seen = []
        for port, base in ((cp.port, ""), (cp.port, "/front"), (cp.port, "/delivered"),
                           (cp.front_port, ""), (cp.port, "")):
            with self.subTest(port=port, base=base):
                raw, bundle = self.ok(port, self.body(), base)
                self.assertTrue(cp_client.bundle_verifies(raw, self.pub))
                self.assertFalse(cp_client.bundle_verifies(raw.replace(b"pw-1", b"pw-2"), self.pub))
                self.assertEqual(bundle["identity_id"], "alice")
                self.assertLessEqual(abs(bundle["iat"] - time.time()), 60)
                self.assertEqual([n["id"] for n in bundle["nodes"]], ["n-trojan", "n-ws", "n-grpc"])
                self.assertEqual(list(bundle["nodes"][0]),
                                 ["id", "transport", "addr", "port", "uuid", "sni", "pubkey", "short_id",
                                  "flow", "fingerprint", "password", "country"])
                notice_raw = raw_member(raw, "service_notice")
                self.assertTrue(cp_client.notice_verifies(notice_raw, self.pub))
                notice = json.loads(notice_raw)
                self.assertEqual(notice["control_url"], f"http://127.0.0.1:{cp.port}/delivered")
                self.assertEqual(notice["front_url"], f"http://127.0.0.1:{cp.front_port}")
                self.assertEqual(notice["portal_url"], "https://portal.test")
                self.assertEqual(notice["platforms"]["desktop"]["recommended_version"], "1.4.0")
                self.assertNotIn("directory_snapshot", bundle)
                self.assertNotIn("install_token", bundle)  # no install id, no token
                seen.append(bundle["v"])
        self.assertEqual(seen, sorted(set(seen)))
        log = admin_get(cp.port, "requests")
        self.assertEqual([r["channel"] for r in log], ["control", "front", "delivered", "front", "control"])

    def test_nodes_follow_identity_selection_and_supported_transports(self):
        cp = self.start()
        _, bundle = self.ok(cp.port, self.body("bob"))
        self.assertEqual([n["id"] for n in bundle["nodes"]], ["n-ws"])
        self.assertEqual(bundle["entitlements"], {"split_enabled": False, "tier": "free"})
        self.assertEqual(bundle["node_tiers"], {"n-ws": "free"})
        _, bundle = self.ok(cp.port, self.body(supported_transports=["trojan", "vless-grpc"]))
        self.assertEqual([n["id"] for n in bundle["nodes"]], ["n-trojan", "n-grpc"])

    def test_refusals(self):
        cp = self.start(min_client_version="1.2")
        cases = [
            ("unknown identity", self.body("mallory"), 404),
            ("wrong secret", self.body(secret="nope"), 404),
            ("blocked identity", self.body("carol"), 404),
            ("client too old", self.body(client_version="1.1.9"), 426),
            ("client too old with v", self.body(client_version="v1.1"), 426),
            ("client new enough", self.body(client_version="v1.2"), 200),
            ("no client version", self.body(), 200),
            ("secret not a string", self.body(secret=5), 400),
            ("install id not a string", self.body(install_id=7), 400),
        ]
        for name, body, want in cases:
            with self.subTest(name):
                status, raw = fetch(cp.port, body)
                self.assertEqual(status, want, raw)
        self.assertEqual(request(cp.port, "POST", "/v1/bundle", b"{not json",
                                 {"Content-Type": "application/json"})[0], 400)
        self.assertEqual(request(cp.port, "GET", "/v1/bundle")[0], 405)
        self.assertEqual(request(cp.port, "POST", "/v2/bundle", b"{}")[0], 404)
        self.assertEqual(request(cp.port, "POST", "/v1/bundle", b"x" * 70000,
                                 {"Content-Type": "application/json"})[0], 413)
        # A refused request does not use up a version.
        _, bundle = self.ok(cp.port, self.body())
        self.assertEqual(bundle["v"], 3)

    def test_deleted_account_gets_a_signed_notice(self):
        cp = self.start()
        answer = self.refusal(cp.port, self.body("dave", install_id="a" * 32), 403)
        self.assertEqual(answer["error"], "account_deleted")
        _, raw = fetch(cp.port, self.body("dave"))
        notice_raw = raw_member(raw, "service_notice")
        self.assertTrue(cp_client.notice_verifies(notice_raw, self.pub))
        notice = json.loads(notice_raw)
        self.assertEqual(notice["action"], "account_deleted")
        self.assertEqual(notice["identity_id"], "dave")
        self.assertLessEqual(abs(notice["issued_at"] - time.time()), 60)
        # Deleting and restoring at run time.
        admin(cp.port, "account", {"identity": "alice", "deleted": True})
        self.assertEqual(self.refusal(cp.port, self.body(), 403)["error"], "account_deleted")
        admin(cp.port, "account", {"identity": "alice", "deleted": False})
        self.ok(cp.port, self.body())


class DeviceTest(ControlPlaneTest):
    def test_install_token_round_trip(self):
        cp = self.start()
        install = "0123456789abcdef0123456789abcdef"
        _, first = self.ok(cp.port, self.body(install_id=install, install_label="macOS"))
        token = first["install_token"]
        self.assertGreaterEqual(len(token), 16)
        _, again = self.ok(cp.port, self.body(install_id=install, install_token=token))
        self.assertEqual(again["install_token"], token)
        self.assertGreater(again["v"], first["v"])
        for wrong in ("", token + "x"):
            with self.subTest(token=wrong):
                answer = self.refusal(cp.port, self.body(install_id=install, install_token=wrong), 403)
                self.assertEqual(answer, {"error": "install_token_mismatch"})
        # The owner takes the install back by reclaiming: a new token.
        _, reclaimed = self.ok(cp.port, self.body(install_id=install, install_reclaim=True))
        self.assertNotEqual(reclaimed["install_token"], token)
        self.refusal(cp.port, self.body(install_id=install, install_token=token), 403)
        self.ok(cp.port, self.body(install_id=install, install_token=reclaimed["install_token"]))
        log = admin_get(cp.port, "requests")
        self.assertEqual([r.get("token_ok") for r in log], [None, True, False, False, False, False, True])
        self.assertEqual(log[0]["install_label"], "macOS")
        self.assertNotIn(token, json.dumps(log))
        self.assertNotIn("alice-secret", json.dumps(log))

    def test_newest_install_displaces_the_oldest(self):
        cp = self.start()
        tokens = {}
        for install in ("a" * 32, "b" * 32, "c" * 32):  # device limit 2
            _, bundle = self.ok(cp.port, self.body(install_id=install))
            tokens[install] = bundle["install_token"]
        answer = self.refusal(cp.port, self.body(install_id="a" * 32, install_token=tokens["a" * 32]), 403)
        self.assertEqual(answer["error"], "device_displaced")
        _, raw = fetch(cp.port, self.body(install_id="a" * 32, install_token=tokens["a" * 32]))
        notice_raw = raw_member(raw, "service_notice")
        self.assertTrue(cp_client.notice_verifies(notice_raw, self.pub))
        notice = json.loads(notice_raw)
        self.assertEqual((notice["action"], notice["identity_id"], notice["install_id"], notice["device_limit"]),
                         ("displaced", "alice", "a" * 32, 2))
        self.assertLessEqual(abs(notice["issued_at"] - time.time()), 60)
        # The same displacement is reported with the same time, so a client acts on it once.
        self.assertEqual(json.loads(raw_member(fetch(cp.port, self.body(install_id="a" * 32))[1],
                                               "service_notice"))["issued_at"], notice["issued_at"])
        for install in ("b" * 32, "c" * 32):
            self.ok(cp.port, self.body(install_id=install, install_token=tokens[install]))
        # Reclaiming brings a back and displaces b, now the oldest.
        _, back = self.ok(cp.port, self.body(install_id="a" * 32, install_reclaim=True))
        self.ok(cp.port, self.body(install_id="a" * 32, install_token=back["install_token"]))
        self.assertEqual(self.refusal(cp.port, self.body(install_id="b" * 32, install_token=tokens["b" * 32]),
                                      403)["error"], "device_displaced")
        devices = admin_get(cp.port, "state")["accounts"]["alice"]["devices"]
        self.assertEqual({d["install_id"]: bool(d["displaced_at"]) for d in devices},
                         {"a" * 32: False, "b" * 32: True, "c" * 32: False})

    def test_versions_devices_and_rotated_key_survive_a_restart(self):
        state = os.path.join(self.folder, "state.json")
        cp = self.start("--state", state)
        _, first = self.ok(cp.port, self.body(install_id="d" * 32))
        new_pub = admin(cp.port, "rotate-key")["signing_pubkey"]
        self.assertEqual(os.stat(state).st_mode & 0o777, 0o600)
        self.assertEqual(cp.stop(), 0)
        self.servers.remove(cp)
        cp = self.start("--state", state)
        raw, again = self.ok(cp.port, self.body(install_id="d" * 32, install_token=first["install_token"]))
        self.assertGreater(again["v"], first["v"])
        self.assertTrue(cp_client.bundle_verifies(raw, new_pub))


class SwitchTest(ControlPlaneTest):
    def test_forced_answers_counted_and_per_channel(self):
        cp = self.start()
        install = "e" * 32
        cases = [(403, "device_displaced"), (403, "account_deleted"), (403, "something_else"), (404, ""),
                 (426, ""), (429, ""), (500, ""), (503, "")]
        for status, error in cases:
            with self.subTest(status=status, error=error):
                admin(cp.port, "answer", {"status": status, "error": error, "count": 1})
                got = self.refusal(cp.port, self.body(install_id=install), status)
                if error in ("device_displaced", "account_deleted"):
                    self.assertEqual(got["error"], error)
                    want_action = "displaced" if error == "device_displaced" else error
                    self.assertEqual(got["service_notice"]["action"], want_action)
                elif status == 403:
                    self.assertEqual(got, {"error": error})
                else:
                    self.assertIsNone(got)
                self.ok(cp.port, self.body())  # count 1: used up
        # A switch bound to one channel leaves the others alone, until switched off.
        admin(cp.port, "answer", {"status": 429, "channel": "control"})
        for _ in range(2):
            self.refusal(cp.port, self.body(), 429)
        self.ok(cp.port, self.body(), base="/front")
        admin(cp.port, "answer", {"off": True})
        self.ok(cp.port, self.body())

    def test_forced_account_notices(self):
        cp = self.start()
        admin(cp.port, "answer", {"status": 403, "error": "device_displaced", "count": 1})
        _, raw = fetch(cp.port, self.body(install_id="f" * 32))
        notice_raw = raw_member(raw, "service_notice")
        self.assertTrue(cp_client.notice_verifies(notice_raw, self.pub))
        notice = json.loads(notice_raw)
        self.assertEqual((notice["action"], notice["install_id"], notice["device_limit"]),
                         ("displaced", "f" * 32, 2))
        # Notices a client must not act on: stale, signed by another key, unsigned.
        cases = [({"issued_at": 1000}, True, 1000), ({"notice_key": "foreign"}, False, None),
                 ({"notice_key": "none"}, False, None)]
        for extra, verifies, issued_at in cases:
            with self.subTest(extra=extra):
                admin(cp.port, "answer", dict(extra, status=403, error="account_deleted", count=1))
                _, raw = fetch(cp.port, self.body())
                notice_raw = raw_member(raw, "service_notice")
                self.assertEqual(cp_client.notice_verifies(notice_raw, self.pub), verifies)
                notice = json.loads(notice_raw)
                self.assertEqual(notice["action"], "account_deleted")
                if issued_at is not None:
                    self.assertEqual(notice["issued_at"], issued_at)
                self.assertEqual("sig" in notice, extra.get("notice_key") != "none")

    def test_tampered_bundles(self):
        cp = self.start()
        cases = [
            ("bad_signature", lambda b, raw: self.assertFalse(cp_client.bundle_verifies(raw, self.pub))),
            ("foreign_key", lambda b, raw: self.assertFalse(cp_client.bundle_verifies(raw, self.pub))),
            ("wrong_identity", lambda b, raw: (self.assertTrue(cp_client.bundle_verifies(raw, self.pub)),
                                               self.assertEqual(b["identity_id"], "someone-else"))),
            ("stale", lambda b, raw: (self.assertTrue(cp_client.bundle_verifies(raw, self.pub)),
                                      self.assertLess(b["iat"] + 259200, time.time()))),
        ]
        last = 0
        for mode, check in cases:
            with self.subTest(mode):
                admin(cp.port, "tamper", {"mode": mode, "count": 1})
                raw, bundle = self.ok(cp.port, self.body())
                check(bundle, raw)
                self.assertGreater(bundle["v"], last)
                raw, sound = self.ok(cp.port, self.body())
                self.assertTrue(cp_client.bundle_verifies(raw, self.pub))
                self.assertEqual(sound["identity_id"], "alice")
                last = sound["v"]
        # Rollback replays the last sound bundle, never a tampered one.
        admin(cp.port, "tamper", {"mode": "stale", "count": 1})
        self.ok(cp.port, self.body())
        admin(cp.port, "rollback", {"count": 1})
        raw, replayed = self.ok(cp.port, self.body())
        self.assertTrue(cp_client.bundle_verifies(raw, self.pub))
        self.assertLess(replayed["v"], last)

    def test_stall_and_drop(self):
        cp = self.start()
        admin(cp.port, "stall", {"seconds": 3, "count": 1})
        with self.assertRaises(TimeoutError):
            fetch(cp.port, self.body(), timeout=1)
        self.ok(cp.port, self.body())
        admin(cp.port, "drop", {"count": 1})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            fetch(cp.port, self.body())
        admin(cp.port, "drop", {"count": 1, "mode": "reset"})
        with self.assertRaises(ConnectionResetError):
            fetch(cp.port, self.body())
        self.ok(cp.port, self.body())
        admin(cp.port, "stall", {"seconds": 30})
        admin(cp.port, "reset")
        self.ok(cp.port, self.body())
        self.assertEqual(admin_get(cp.port, "state")["faults"], {})

    def test_rollback_serves_the_previous_bundle_again(self):
        cp = self.start()
        admin(cp.port, "rollback", {"count": 1})
        older, _ = self.ok(cp.port, self.body())
        newer, latest = self.ok(cp.port, self.body())
        replay, replayed = self.ok(cp.port, self.body())
        self.assertEqual(replay, older)
        self.assertLess(replayed["v"], latest["v"])
        self.assertTrue(cp_client.bundle_verifies(replay, self.pub))
        _, fresh = self.ok(cp.port, self.body())
        self.assertGreater(fresh["v"], latest["v"])

    def test_node_pool_changes(self):
        cp = self.start()
        moved = dict(NODES[0], port=5555)
        admin(cp.port, "nodes", {"nodes": [moved, NODES[2]]})
        raw, bundle = self.ok(cp.port, self.body())
        self.assertEqual([(n["id"], n["port"]) for n in bundle["nodes"]], [("n-trojan", 5555), ("n-grpc", 4433)])
        self.assertTrue(cp_client.bundle_verifies(raw, self.pub))
        admin(cp.port, "nodes", {"identity": "alice", "node_ids": ["n-grpc"]})
        self.assertEqual([n["id"] for n in self.ok(cp.port, self.body())[1]["nodes"]], ["n-grpc"])
        for bad in ({"nodes": [{"id": "x"}]}, {"nodes": [NODES[0], NODES[0]]}, {"identity": "nobody"}):
            with self.subTest(bad=bad):
                status, _ = request(cp.port, "POST", "/admin/nodes", bad, {"Content-Type": "application/json"})
                self.assertEqual(status, 400)

    def test_version_switch(self):
        cp = self.start(first_version=40)
        self.assertEqual(self.ok(cp.port, self.body())[1]["v"], 40)
        admin(cp.port, "version", {"identity": "alice", "next": 40})
        self.assertEqual([self.ok(cp.port, self.body())[1]["v"] for _ in range(2)], [40, 41])
        self.assertEqual(self.ok(cp.port, self.body("bob"))[1]["v"], 40)
        for bad in ({"identity": "alice", "next": 0}, {"identity": "nobody", "next": 3}, {"identity": "alice"}):
            with self.subTest(bad=bad):
                status, _ = request(cp.port, "POST", "/admin/version", bad, {"Content-Type": "application/json"})
                self.assertEqual(status, 400)

    def test_notice_and_min_version_switches(self):
        cp = self.start()
        admin(cp.port, "notice", {"platforms": {"desktop": {"critical_version": "2.0", "critical_reason": "fix"}},
                                  "portal_url": None})
        raw, _ = self.ok(cp.port, self.body())
        notice = json.loads(raw_member(raw, "service_notice"))
        self.assertEqual(notice["platforms"], {"desktop": {"critical_version": "2.0", "critical_reason": "fix"}})
        self.assertNotIn("portal_url", notice)
        admin(cp.port, "min-version", {"version": "3.0.0"})
        self.refusal(cp.port, self.body(client_version="2.9.9"), 426)
        self.ok(cp.port, self.body(client_version="3.0"))

    def test_admin_calls_are_guarded(self):
        cp = self.start()
        cases = [
            ("no JSON content type", {"Content-Type": "text/plain"}, 403),
            ("a web page's origin", {"Content-Type": "application/json", "Origin": "http://evil.test"}, 403),
            ("plain JSON call", {"Content-Type": "application/json"}, 200),
        ]
        for name, headers, want in cases:
            with self.subTest(name):
                self.assertEqual(request(cp.port, "POST", "/admin/reset", b"{}", headers)[0], want)
        self.assertEqual(request(cp.port, "POST", "/admin/nope", b"{}", {"Content-Type": "application/json"})[0], 404)
        self.assertEqual(request(cp.port, "POST", "/admin/answer", b'{"status": 7}',
                                 {"Content-Type": "application/json"})[0], 400)

    def test_rotation_without_governance_breaks_the_pinned_key(self):
        cp = self.start()
        raw, _ = self.ok(cp.port, self.body())
        self.assertTrue(cp_client.bundle_verifies(raw, self.pub))
        new_pub = admin(cp.port, "rotate-key")["signing_pubkey"]
        self.assertNotEqual(new_pub, self.pub)
        self.assertEqual(admin_get(cp.port, "state")["signing_pubkey"], new_pub)
        raw, _ = self.ok(cp.port, self.body())
        self.assertFalse(cp_client.bundle_verifies(raw, self.pub))
        self.assertTrue(cp_client.bundle_verifies(raw, new_pub))
        self.assertTrue(cp_client.notice_verifies(raw_member(raw, "service_notice"), new_pub))


class GovernanceTest(ControlPlaneTest):
    governance = True

    def test_snapshots_attest_the_signing_key_across_rotations(self):
        cp = self.start()
        gov_pub = zarnsign.public_b64(self.gov)
        self.assertEqual(admin_get(cp.port, "state")["governance_pubkey"], gov_pub)
        active, epoch = self.pub, 5
        for rotation in range(3):
            with self.subTest(rotation=rotation):
                raw, bundle = self.ok(cp.port, self.body())
                snap = bundle["directory_snapshot"]
                self.assertEqual((snap["epoch"], snap["active_signing_pubkey_b64"], bundle["directory_epoch"]),
                                 (epoch, active, epoch))
                self.assertTrue(cp_client.snapshot_verifies(snap, gov_pub))
                self.assertFalse(cp_client.snapshot_verifies(dict(snap, epoch=epoch + 1), gov_pub))
                self.assertTrue(cp_client.bundle_verifies(raw, snap["active_signing_pubkey_b64"]))
                rotated = admin(cp.port, "rotate-key")
                self.assertEqual(rotated["epoch"], epoch + 1)
                active, epoch = rotated["signing_pubkey"], rotated["epoch"]

    def test_bundle_without_snapshot(self):
        cp = self.start()
        admin(cp.port, "tamper", {"mode": "no_snapshot", "count": 1})
        raw, bundle = self.ok(cp.port, self.body())
        self.assertNotIn("directory_snapshot", bundle)
        self.assertTrue(cp_client.bundle_verifies(raw, self.pub))
        self.assertIn("directory_snapshot", self.ok(cp.port, self.body())[1])

    def test_rollback_replays_an_older_epoch(self):
        cp = self.start()
        self.ok(cp.port, self.body())
        admin(cp.port, "rotate-key")
        self.ok(cp.port, self.body())
        admin(cp.port, "rollback", {"count": 1})
        _, replayed = self.ok(cp.port, self.body())
        self.assertEqual(replayed["directory_snapshot"]["epoch"], 5)


if __name__ == "__main__":
    unittest.main()
