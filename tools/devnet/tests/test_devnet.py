import base64
import json
import os
import select
import socket
import subprocess
import tempfile
import sys
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import cp_client

HERE = os.path.dirname(os.path.abspath(__file__))
DEVNET = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
SCRIPT = os.path.join(DEVNET, "devnet.py")
sys.path.insert(0, DEVNET)
import cover_site  # noqa: E402

# The node of each transport --all-transports adds: the members it fills
# (every other member of the node record is empty or absent).
NEW_NODE_MEMBERS = {
    "vless-reality": {"id", "transport", "addr", "port", "uuid", "sni", "pubkey", "short_id", "country"},
    "ss-shadowtls": {"id", "transport", "addr", "port", "sni", "ss_method", "ss_password", "stls_password",
                     "tls_cert", "country"},
    "anytls": {"id", "transport", "addr", "port", "sni", "password", "tls_cert", "country"},
}
# Members a node record always has, even empty.
ALWAYS = ("id", "transport", "addr", "port", "uuid", "sni", "pubkey", "short_id", "flow", "fingerprint", "country")
# The secret members of a node and the file in run/ its server reads each from.
SECRET_FILES = {
    "trojan": {"password": "secret"},
    "vless-ws": {"uuid": "secret"},
    "vless-grpc": {"uuid": "secret"},
    "vless-reality": {"uuid": "secret", "short_id": "short-id"},
    "ss-shadowtls": {"stls_password": "secret", "ss_password": "ss-key"},
    "anytls": {"password": "secret"},
}


def processes_naming(text):
    """Pids of running processes whose command line contains text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class DevnetProcess:
    def __init__(self, folder, *extra):
        self.folder = folder
        self.log = open(os.path.join(os.path.dirname(folder), "devnet-up.log"), "ab")
        self.proc = subprocess.Popen([PYTHON, SCRIPT, "up", "--dir", folder, *extra],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        lines = []
        while not lines or lines[-1] != "ready\n":
            ready, _, _ = select.select([self.proc.stdout], [], [], 60) if not lines else ([1], 0, 0)
            line = self.proc.stdout.readline() if ready else ""
            if not line:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError(f"devnet did not come up: {lines}")
            lines.append(line)
        self.lines = lines

    def down(self):
        return subprocess.run([PYTHON, SCRIPT, "down", "--dir", self.folder], timeout=60).returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class DevnetTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "state")
        self.echo = cp_client.ThreadEcho()
        self.nets = []

    def tearDown(self):
        for net in self.nets:
            net.close()
        self.echo.close()
        self.tmp.cleanup()

    def up(self, *extra):
        net = DevnetProcess(self.folder, *extra)
        self.nets.append(net)
        with open(os.path.join(self.folder, "devnet.json")) as f:
            net.description = json.load(f)
        with open(os.path.join(self.folder, "operator.json")) as f:
            net.operator = json.load(f)
        return net

    def fetch_bundle(self, net):
        operator = net.operator
        port = int(operator["control_url"].rsplit(":", 1)[1])
        status, raw = cp_client.fetch(port, {"identity_id": operator["identity_id"],
                                             "secret": operator["identity_secret"],
                                             "supported_transports": cp_client.TRANSPORTS})
        self.assertEqual(status, 200, raw)
        self.assertTrue(cp_client.bundle_verifies(raw, operator["signing_pubkey"]))
        return {n["transport"]: n for n in json.loads(raw)["nodes"]}

    def grpc_echo(self, node, payload):
        return cp_client.vless_grpc_echo(node["port"], node["tls_cert"], node["uuid"], node["path"],
                                         self.echo.port, payload)

    def test_up_serves_bundle_nodes_and_down_stops_everything(self):
        net = self.up()
        operator, description = net.operator, net.description
        self.assertEqual(net.lines[0], f"control {operator['control_url']}\n")
        self.assertEqual(set(operator), {"control_url", "identity_id", "identity_secret", "signing_pubkey"})
        self.assertEqual(os.stat(os.path.join(self.folder, "operator.json")).st_mode & 0o777, 0o600)
        self.assertNotIn(operator["identity_secret"], json.dumps(description))
        nodes = self.fetch_bundle(net)
        self.assertEqual(set(nodes), {"trojan", "vless-ws", "vless-grpc"})
        payload = os.urandom(100000)
        cases = [
            ("trojan to an address", "trojan", payload,
             lambda n, data: cp_client.trojan_echo(n["port"], n["tls_cert"], n["password"], self.echo.port, data)),
            ("trojan to a name", "trojan", b"to localhost",
             lambda n, data: cp_client.trojan_echo(n["port"], n["tls_cert"], n["password"], self.echo.port, data,
                                                   host="localhost")),
            ("vless-ws", "vless-ws", payload,
             lambda n, data: cp_client.vless_ws_echo(n["port"], n["tls_cert"], n["uuid"], n["path"], n["host"],
                                                     self.echo.port, data)),
            ("vless-grpc", "vless-grpc", payload, self.grpc_echo),
        ]
        for name, transport, data, through in cases:
            with self.subTest(name):
                self.assertEqual(through(nodes[transport], data), data)
        self.assertEqual(self.echo.connections, 4)
        ports = [n["port"] for n in nodes.values()] + [int(operator["control_url"].rsplit(":", 1)[1])]
        self.assertEqual(net.down(), 0)
        self.assertEqual(net.proc.wait(30), 0)
        for port in ports:
            self.assertFalse(port_open(port), port)
        self.assertEqual(processes_naming(self.folder), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "devnet.pid")))

    def test_keys_and_identity_survive_a_restart_and_versions_keep_rising(self):
        net = self.up("--bootstrap", "--governance", "--front")
        first = net.operator
        self.assertEqual([n["transport"] for n in first["bootstrap_nodes"]], ["trojan", "vless-ws", "vless-grpc"])
        self.assertEqual(first["front_url"], first["control_url"] + "/front")
        self.assertTrue(net.description["governance_pubkey"])
        port = int(first["control_url"].rsplit(":", 1)[1])
        body = {"identity_id": first["identity_id"], "secret": first["identity_secret"]}
        v1 = json.loads(cp_client.fetch(port, body)[1])["v"]
        self.assertEqual(net.down(), 0)
        net = self.up()
        self.assertEqual((net.operator["identity_id"], net.operator["signing_pubkey"]),
                         (first["identity_id"], first["signing_pubkey"]))
        port = int(net.operator["control_url"].rsplit(":", 1)[1])
        self.assertGreater(json.loads(cp_client.fetch(port, body)[1])["v"], v1)
        self.assertEqual(net.down(), 0)

    def node_command_lines(self):
        """The command lines of the running node servers, by node id."""
        lines = {}
        for pid in processes_naming(self.folder):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
            if "--cert" in argv:
                lines[os.path.basename(argv[1])] = argv
        return lines

    def test_node_servers_are_ours_and_keep_secrets_off_their_command_lines(self):
        for extra, remote in (((), False), (("--allow-remote",), True)):
            with self.subTest(allow_remote=remote):
                net = self.up(*extra)
                nodes = self.fetch_bundle(net)
                argvs = self.node_command_lines()
                self.assertEqual(set(argvs), {"trojan_server.py", "vless_server.py", "grpc_gun_server.py"})
                for argv in argvs.values():
                    self.assertEqual(argv[0], PYTHON)
                    self.assertEqual("--allow-remote" in argv, remote)
                for transport, secret in (("trojan", "password"), ("vless-ws", "uuid"), ("vless-grpc", "uuid")):
                    node = nodes[transport]
                    self.assertFalse(any(node[secret] in a for argv in argvs.values() for a in argv))
                    path = os.path.join(self.folder, "run", f"{node['id']}.secret")
                    self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                    with open(path) as f:
                        self.assertEqual(f.read(), node[secret] + "\n")
                ws = argvs["vless_server.py"]
                self.assertEqual(ws[ws.index("--ws-path") + 1], nodes["vless-ws"]["path"])
                self.assertEqual(ws[ws.index("--ws-host") + 1], nodes["vless-ws"]["host"])
                payload = b"through our own trojan server"
                self.assertEqual(cp_client.trojan_echo(nodes["trojan"]["port"], nodes["trojan"]["tls_cert"],
                                                       nodes["trojan"]["password"], self.echo.port, payload), payload)
                self.assertEqual(net.down(), 0)

    def test_a_trojan_only_pool(self):
        net = self.up("--trojan-only", "--trojan-nodes", "2")
        port = int(net.operator["control_url"].rsplit(":", 1)[1])
        status, raw = cp_client.fetch(port, {"identity_id": net.operator["identity_id"],
                                             "secret": net.operator["identity_secret"]})
        self.assertEqual(status, 200, raw)
        nodes = json.loads(raw)["nodes"]
        self.assertEqual([(n["id"], n["transport"]) for n in nodes],
                         [("devnet-trojan", "trojan"), ("devnet-trojan-2", "trojan")])
        self.assertEqual(len({n["port"] for n in nodes}), 2)
        for node in nodes:
            with self.subTest(node["id"]):
                self.assertEqual(cp_client.trojan_echo(node["port"], node["tls_cert"], node["password"],
                                                       self.echo.port, b"pool"), b"pool")
        self.assertEqual(net.down(), 0)

    def test_nodes_relay_beyond_loopback_only_with_allow_remote(self):
        # Inside a network namespace of the test's own, with a non-loopback
        # address on a veth pair inside it: no address outside the test is touched.
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace")
        ns = f"zarn-devnet-{os.getpid()}"
        if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
            self.skipTest("cannot create a network namespace")
        try:
            probe = subprocess.run(["ip", "netns", "exec", ns, PYTHON, os.path.join(HERE, "guard_probe.py")],
                                   capture_output=True, text=True, timeout=300)
        finally:
            subprocess.run(["ip", "netns", "del", ns], check=True)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        results = json.loads(probe.stdout)
        self.assertEqual(results["guarded"], {t: False for t in cp_client.TRANSPORTS})
        self.assertEqual(results["open"], {t: True for t in cp_client.TRANSPORTS})

    def test_down_while_starting_leaves_nothing_running(self):
        up = subprocess.Popen([PYTHON, SCRIPT, "up", "--dir", self.folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid_file = os.path.join(self.folder, "devnet.pid")
        for _ in range(200):
            if os.path.exists(pid_file):
                break
            time.sleep(0.05)
        self.assertEqual(subprocess.run([PYTHON, SCRIPT, "down", "--dir", self.folder], timeout=60).returncode, 0)
        self.assertIn(up.wait(30), (0, 1))  # 1 when stopped before it was ready
        self.assertEqual(processes_naming(self.folder), [])
        self.assertFalse(os.path.exists(pid_file))

    def test_lead_and_reality_flow_must_fit_the_pool(self):
        cases = [
            ("a REALITY flow without --all-transports", ["--reality-flow", "xtls-rprx-vision"],
             "no vless-reality node"),
            ("an unknown REALITY flow", ["--all-transports", "--reality-flow", "xtls-rprx-direct"],
             "invalid choice"),
            ("anytls without --all-transports", ["--lead", "anytls"], "no such node"),
            ("vless-ws in a trojan-only pool", ["--trojan-only", "--lead", "vless-ws"], "no such node"),
            ("no such transport", ["--lead", "vless"], "invalid choice"),
            ("every transport and trojan only", ["--all-transports", "--trojan-only"], "not allowed with"),
        ]
        for name, extra, message in cases:
            with self.subTest(name):
                run = subprocess.run([PYTHON, SCRIPT, "up", "--dir", self.folder, *extra], timeout=60,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 2)
                self.assertIn(message, run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.folder, "devnet.pid")))

    def test_down_without_up_and_twice_up(self):
        self.assertEqual(subprocess.run([PYTHON, SCRIPT, "down", "--dir", self.folder], timeout=60,
                                        stderr=subprocess.DEVNULL).returncode, 0)
        net = self.up()
        second = subprocess.run([PYTHON, SCRIPT, "up", "--dir", self.folder], timeout=60,
                                capture_output=True, text=True)
        self.assertEqual(second.returncode, 1)
        self.assertIn("already up", second.stderr)
        self.assertEqual(net.down(), 0)


def relays(node, echo_port, data=b"ping"):
    """Whether the node carries data to the echo server and back."""
    try:
        return cp_client.node_echo(node, echo_port, data) == data
    except (OSError, ConnectionError, AssertionError):
        return False


def cover_sites_of(folder):
    return [pid for pid in processes_naming(folder) if pid in processes_naming("cover_site.py")]


class AllTransportsTest(unittest.TestCase):
    """up --all-transports: one node per transport, each answering its
    protocol through the tests' own clients, strangers on the REALITY and
    ShadowTLS ports served by the node's cover site, secrets kept in 0600
    files, off command lines and out of the logs, and the chaos switches on
    the new nodes."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "state")
        self.echo = cp_client.ThreadEcho()
        self.net = None

    def tearDown(self):
        if self.net is not None:
            self.net.close()
        self.echo.close()
        self.tmp.cleanup()

    def up(self, *extra):
        self.net = DevnetProcess(self.folder, "--all-transports", *extra)
        with open(os.path.join(self.folder, "operator.json")) as f:
            self.operator = json.load(f)
        with open(os.path.join(self.folder, "devnet.json")) as f:
            self.description = json.load(f)
        with open(self.description["node_certificate"]) as f:
            self.cert_pem = f.read()

    def bundle_nodes(self):
        port = int(self.operator["control_url"].rsplit(":", 1)[1])
        status, raw = cp_client.fetch(port, {"identity_id": self.operator["identity_id"],
                                             "secret": self.operator["identity_secret"],
                                             "supported_transports": cp_client.TRANSPORTS})
        self.assertEqual(status, 200, raw)
        self.assertTrue(cp_client.bundle_verifies(raw, self.operator["signing_pubkey"]))
        return json.loads(raw)["nodes"]

    def run_file(self, name):
        with open(os.path.join(self.folder, "run", name)) as f:
            return f.read()

    def stranger_sees(self, port):
        """What an ordinary HTTPS client gets from that port: (the server's
        certificate in PEM, the HTTP answer)."""
        import ssl
        with cp_client.tls_socket(port, self.cert_pem) as s:
            cert = ssl.DER_cert_to_PEM_cert(s.getpeercert(binary_form=True))
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            answer = b""
            while data := s.recv(65536):
                answer += data
        return cert, answer

    def check_new_node(self, node):
        t = node["transport"]
        filled = {k for k, v in node.items() if v not in ("", 0)}
        self.assertEqual(filled, NEW_NODE_MEMBERS[t], t)
        self.assertEqual(set(node), set(ALWAYS) | NEW_NODE_MEMBERS[t], t)
        if t == "vless-reality":
            # The public key is the one of the private key the server was given.
            private = base64.urlsafe_b64decode(self.run_file(f"{node['id']}.private-key").strip() + "=")
            public = X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(
                Encoding.Raw, PublicFormat.Raw)
            self.assertEqual(base64.urlsafe_b64decode(node["pubkey"] + "="), public)
            self.assertRegex(node["short_id"], r"^[0-9a-f]{16}$")
        elif t == "ss-shadowtls":
            self.assertEqual(node["ss_method"], "2022-blake3-aes-128-gcm")
            self.assertEqual(len(base64.b64decode(node["ss_password"], validate=True)), 16)
        if "tls_cert" in NEW_NODE_MEMBERS[t]:
            self.assertEqual(node["tls_cert"], self.cert_pem)

    def secrets_of(self, nodes):
        found = [self.operator["identity_secret"]]
        for node in nodes:
            found += [node[member] for member in SECRET_FILES[node["transport"]]]
            if node["transport"] == "vless-reality":
                found.append(self.run_file(f"{node['id']}.private-key").strip())
        return found

    def test_every_transport_answers_its_protocol_and_reality_leads(self):
        self.up("--lead", "vless-reality", "--bootstrap")
        nodes = self.bundle_nodes()
        self.assertEqual([n["transport"] for n in nodes],
                         ["vless-reality", "trojan", "vless-ws", "vless-grpc", "ss-shadowtls", "anytls"])
        self.assertEqual(self.operator["bootstrap_nodes"], nodes)
        self.assertEqual([(n["id"], n["running"]) for n in self.description["nodes"]],
                         [(n["id"], True) for n in nodes])
        for node in nodes[:1] + nodes[4:]:
            with self.subTest(node["transport"]):
                self.check_new_node(node)

        payload = os.urandom(100000)
        for node in nodes:
            with self.subTest(node["transport"]):
                self.assertEqual(cp_client.node_echo(node, self.echo.port, payload), payload)
        self.assertEqual(self.echo.connections, len(nodes))

        by_transport = {n["transport"]: n for n in nodes}
        for transport in ("vless-reality", "ss-shadowtls"):
            with self.subTest(f"a stranger at {transport}"):
                cert, answer = self.stranger_sees(by_transport[transport]["port"])
                self.assertEqual(cert.strip(), self.cert_pem.strip())
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:100])
                self.assertTrue(answer.endswith(cover_site.PAGE))
        self.assertIn("to the cover site", self.run_file("devnet-vless-reality.log"))

        # Secrets: in 0600 files in run/, never on a command line or in a log.
        for node in nodes:
            for member, suffix in SECRET_FILES[node["transport"]].items():
                path = os.path.join(self.folder, "run", f"{node['id']}.{suffix}")
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)
                self.assertEqual(self.run_file(os.path.basename(path)), node[member] + "\n")
        argvs = []
        for pid in processes_naming(self.folder):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argvs.append(f.read().decode())
        self.assertEqual(len(argvs), 1 + len(nodes) + 2 + 1)  # up, nodes, two cover sites, control plane
        logs = [os.path.join(self.folder, "run", n) for n in os.listdir(os.path.join(self.folder, "run"))
                if n.endswith(".log")]
        self.assertEqual(len(logs), len(nodes) + 2 + 1)
        texts = list(argvs)
        for path in logs + [self.net.log.name]:
            with open(path, errors="replace") as f:
                texts.append(f.read())
        for secret in self.secrets_of(nodes):
            self.assertFalse([t[:80] for t in texts if secret in t])

        ports = [n["port"] for n in nodes]
        self.assertEqual(self.net.down(), 0)
        self.assertEqual(self.net.proc.wait(30), 0)
        self.assertFalse([p for p in ports if port_open(p)])
        self.assertEqual(processes_naming(self.folder), [])

    def chaos(self, switch, body):
        port = int(self.description["chaos_url"].rsplit(":", 1)[1].split("/")[0])
        status, raw = cp_client.request(port, "POST", f"/chaos/{switch}", body,
                                        {"Content-Type": "application/json"}, timeout=120)
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def running(self):
        with open(os.path.join(self.folder, "devnet.json")) as f:
            return {n["id"]: n["running"] for n in json.load(f)["nodes"]}

    def test_the_reality_node_with_the_vision_flow(self):
        self.up("--reality-flow", "xtls-rprx-vision")
        node = {n["transport"]: n for n in self.bundle_nodes()}["vless-reality"]
        self.assertEqual(node["flow"], "xtls-rprx-vision")
        payload = os.urandom(100000)
        self.assertEqual(cp_client.node_echo(node, self.echo.port, payload), payload)
        log = f"{node['id']}.log"
        self.assertIn("inner stream: not TLS 1.3", self.run_file(log))
        # The node needs the flow: plain VLESS is refused.
        self.assertFalse(relays(dict(node, flow=""), self.echo.port))
        self.assertIn("VLESS flow '' on TCP", self.run_file(log))
        # A restarted node keeps it.
        self.chaos("change-node", {"id": node["id"], "new_secret": True})
        new = {n["id"]: n for n in self.bundle_nodes()}[node["id"]]
        self.assertNotEqual(new["uuid"], node["uuid"])
        self.assertEqual(new["flow"], "xtls-rprx-vision")
        self.assertTrue(relays(new, self.echo.port))
        self.assertFalse(relays(dict(new, flow=""), self.echo.port))
        self.assertEqual(self.net.down(), 0)

    def test_chaos_switches_on_the_new_nodes(self):
        self.up()
        nodes = self.bundle_nodes()
        # Without --lead the pool keeps its usual order, the new nodes last.
        self.assertEqual([n["id"] for n in nodes],
                         ["devnet-trojan", "devnet-vless-ws", "devnet-vless-grpc", "devnet-vless-reality",
                          "devnet-ss-shadowtls", "devnet-anytls"])
        self.assertEqual(len(cover_sites_of(self.folder)), 2)
        for node in nodes[3:]:
            with self.subTest(f"stop and start {node['id']}"):
                self.chaos("stop-node", {"id": node["id"]})
                self.assertFalse(port_open(node["port"]))
                self.assertFalse(self.running()[node["id"]])
                covers = 1 if node["transport"] in ("vless-reality", "ss-shadowtls") else 2
                self.assertEqual(len(cover_sites_of(self.folder)), covers)
                self.chaos("start-node", {"id": node["id"]})
                self.assertTrue(self.running()[node["id"]])
                self.assertEqual(len(cover_sites_of(self.folder)), 2)
                self.assertTrue(relays(node, self.echo.port), "same port, same secrets")
        self.assertIsNone(self.net.proc.poll(), "nodes stopped on purpose do not end the devnet")

        for node in nodes[3:]:
            with self.subTest(f"new secret for {node['id']}"):
                sni = "n1.devnet.test" if node["transport"] == "vless-reality" else node["sni"]
                answer = self.chaos("change-node", {"id": node["id"], "new_secret": True, "sni": sni})
                self.assertEqual(answer["changed"], ["sni", "secret"])
                new = {n["id"]: n for n in self.bundle_nodes()}[node["id"]]
                members = SECRET_FILES[node["transport"]]
                self.assertTrue(all(new[m] != node[m] for m in members if m != "short_id"))
                self.assertEqual(new["sni"], sni)
                self.assertTrue(relays(new, self.echo.port), "the server took the new secret (and SNI)")
                old = dict(new, **{m: node[m] for m in members})
                self.assertFalse(relays(old, self.echo.port), "the old secret is refused")
        self.assertEqual(self.net.down(), 0)
        self.assertEqual(processes_naming(self.folder), [])


class DevnetChaosTest(unittest.TestCase):
    """The chaos switches of a running devnet: servers stopped and started on
    their ports, the control plane restarted, a new pool, one node changed."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "state")
        self.echo = cp_client.ThreadEcho()
        self.net = DevnetProcess(self.folder, "--trojan-nodes", "3")
        with open(os.path.join(self.folder, "operator.json")) as f:
            self.operator = json.load(f)
        self.control_port = int(self.operator["control_url"].rsplit(":", 1)[1])

    def tearDown(self):
        self.net.close()
        self.echo.close()
        self.tmp.cleanup()

    def chaos(self, switch, body=None, headers=None):
        with open(os.path.join(self.folder, "devnet.json")) as f:
            port = int(json.load(f)["chaos_url"].rsplit(":", 1)[1].split("/")[0])
        status, raw = cp_client.request(port, "POST", f"/chaos/{switch}", body or {},
                                        headers if headers is not None else {"Content-Type": "application/json"},
                                        timeout=120)
        return status, json.loads(raw)

    def bundle(self):
        status, raw = cp_client.fetch(self.control_port, {"identity_id": self.operator["identity_id"],
                                                          "secret": self.operator["identity_secret"],
                                                          "supported_transports": cp_client.TRANSPORTS})
        self.assertEqual(status, 200, raw)
        self.assertTrue(cp_client.bundle_verifies(raw, self.operator["signing_pubkey"]))
        return json.loads(raw)

    def relays(self, node, sni=None):
        """Whether the node carries a payload to the echo server and back."""
        data = os.urandom(20000)
        try:
            if node["transport"] == "trojan":
                got = cp_client.trojan_echo(node["port"], node["tls_cert"], node["password"], self.echo.port, data,
                                            sni=sni or node["sni"])
            elif node["transport"] == "vless-ws":
                got = cp_client.vless_ws_echo(node["port"], node["tls_cert"], node["uuid"], node["path"],
                                              node["host"], self.echo.port, data)
            else:
                got = cp_client.vless_grpc_echo(node["port"], node["tls_cert"], node["uuid"], node["path"],
                                                self.echo.port, data)
        except (OSError, ConnectionError, AssertionError):
            return False
        return got == data

    def running(self):
        with open(os.path.join(self.folder, "devnet.json")) as f:
            return {n["id"]: n["running"] for n in json.load(f)["nodes"]}

    def test_a_stopped_node_comes_back_on_its_port_while_the_others_serve(self):
        nodes = {n["id"]: n for n in self.bundle()["nodes"]}
        self.assertEqual(list(nodes), ["devnet-trojan", "devnet-trojan-2", "devnet-trojan-3",
                                       "devnet-vless-ws", "devnet-vless-grpc"])
        # Every trojan node can be verified with the pinned certificate it carries.
        self.assertTrue(all(self.relays(n) for n in nodes.values()))

        self.assertEqual(self.chaos("stop-node", {"id": "devnet-trojan-2"})[0], 200)
        self.assertFalse(port_open(nodes["devnet-trojan-2"]["port"]))
        self.assertEqual(self.running()["devnet-trojan-2"], False)
        self.assertEqual([i for i, n in nodes.items() if self.relays(n)],
                         ["devnet-trojan", "devnet-trojan-3", "devnet-vless-ws", "devnet-vless-grpc"])
        time.sleep(0.5)
        self.assertIsNone(self.net.proc.poll(), "a node stopped on purpose does not end the devnet")

        self.assertEqual(self.chaos("start-node", {"id": "devnet-trojan-2"})[0], 200)
        self.assertTrue(self.relays(nodes["devnet-trojan-2"]), "same port, same password")
        self.assertEqual(self.running()["devnet-trojan-2"], True)
        # The grpc node is a server of its own too.
        self.chaos("stop-node", {"id": "devnet-vless-grpc"})
        self.assertFalse(self.relays(nodes["devnet-vless-grpc"]))
        self.chaos("start-node", {"id": "devnet-vless-grpc"})
        self.assertTrue(self.relays(nodes["devnet-vless-grpc"]))

    def test_control_plane_restarts_on_its_port_and_keeps_a_changed_pool(self):
        before = self.bundle()
        status, changed = self.chaos("change-node", {"id": "devnet-trojan", "new_secret": True,
                                                     "sni": "n1.devnet.test"})
        self.assertEqual((status, changed["changed"]), (200, ["sni", "secret"]))
        self.assertEqual(self.chaos("stop-control")[0], 200)
        self.assertFalse(port_open(self.control_port))
        time.sleep(0.5)
        self.assertIsNone(self.net.proc.poll())
        # The command-line form of the same switches.
        out = subprocess.run([PYTHON, SCRIPT, "chaos", "--dir", self.folder, "start-control"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(json.loads(out.stdout), {"port": self.control_port, "running": True})

        after = self.bundle()
        self.assertGreater(after["v"], before["v"])
        old = {n["id"]: n for n in before["nodes"]}
        new = {n["id"]: n for n in after["nodes"]}
        self.assertEqual(list(new), list(old))
        trojan = new["devnet-trojan"]
        self.assertEqual(trojan["sni"], "n1.devnet.test")
        self.assertNotEqual(trojan["password"], old["devnet-trojan"]["password"])
        self.assertEqual(trojan["port"], old["devnet-trojan"]["port"])
        for node_id in list(old)[1:]:
            self.assertEqual(new[node_id], old[node_id], node_id)
        # The server took the new password; the certificate covers the new SNI.
        self.assertTrue(self.relays(trojan))
        self.assertFalse(self.relays(dict(trojan, password=old["devnet-trojan"]["password"])))

    def test_a_new_pool_replaces_a_dead_one_in_a_higher_version(self):
        before = self.bundle()
        for node in before["nodes"]:
            self.chaos("stop-node", {"id": node["id"]})
        self.assertEqual(set(self.running().values()), {False})
        status, answer = self.chaos("new-pool")
        self.assertEqual((status, answer["generation"]), (200, 2))
        after = self.bundle()
        self.assertGreater(after["v"], before["v"])
        self.assertEqual([n["id"] for n in after["nodes"]],
                         [n["id"] + "-g2" for n in before["nodes"]])
        self.assertFalse({n["port"] for n in after["nodes"]} & {n["port"] for n in before["nodes"]})
        self.assertTrue(all(self.relays(n) for n in after["nodes"]))
        self.assertFalse(any(port_open(n["port"]) for n in before["nodes"]))
        # A stop of the devnet ends the new servers as well.
        self.assertEqual(self.net.down(), 0)
        self.assertEqual(self.net.proc.wait(30), 0)
        self.assertFalse(any(port_open(n["port"]) for n in after["nodes"]))
        self.assertEqual(processes_naming(self.folder), [])

    def test_chaos_calls_are_refused_without_json_or_with_a_bad_target(self):
        cases = [
            ("no JSON content type", "stop-control", {}, {"Content-Type": "text/plain"}, 403),
            ("from a web page", "stop-control", {}, {"Content-Type": "application/json",
                                                     "Origin": "http://example.test"}, 403),
            ("unknown switch", "explode", {}, None, 404),
            ("unknown node", "stop-node", {"id": "nope"}, None, 400),
            ("unknown member", "change-node", {"id": "devnet-trojan", "password": "x"}, None, 400),
        ]
        for name, switch, body, headers, want in cases:
            with self.subTest(name):
                self.assertEqual(self.chaos(switch, body, headers)[0], want)
        self.assertTrue(port_open(self.control_port), "nothing was stopped")
        self.assertEqual(set(self.running().values()), {True})


if __name__ == "__main__":
    unittest.main()
