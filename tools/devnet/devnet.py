#!/usr/bin/python3
"""The local Zarn network in one command.

    devnet.py up    --dir STATE [--allow-remote] [--bootstrap] [--governance] [--trojan-nodes N]
                    [--all-transports [--reality-flow xtls-rprx-vision]] [--lead TRANSPORT] ...
    devnet.py down  --dir STATE
    devnet.py chaos --dir STATE stop-node ID | start-node ID | stop-control | start-control |
                                new-pool [--keep-old] | change-node ID [--new-secret] [--sni S] [--country C] | state

`up` starts, on loopback: the control plane (controlplane.py) and the servers
of the nodes its bundles carry — one or more trojan nodes (trojan_server.py),
a VLESS over TLS/WebSocket node (vless_server.py) and a VLESS over gRPC node
(grpc_gun_server.py), and with --all-transports a VLESS node behind REALITY
(reality_server.py; with --reality-flow xtls-rprx-vision it serves, and its
node record names, the Vision flow), a Shadowsocks 2022 node inside ShadowTLS v3
(shadowtls_server.py), both with a cover site of their own (cover_site.py),
and an AnyTLS node (anytls_server.py), each node its own server process —
with a certificate made for the run. Secrets reach the servers through 0600
files only. The servers relay to loopback targets only, unless
--allow-remote. It writes the operator configuration for tavik
(STATE/operator.json) and a description of the run (STATE/devnet.json), prints
"ready", and runs until SIGTERM or Ctrl-C, then stops everything it started.
`down` sends SIGTERM to the `up` running for that folder and waits for it.
`chaos` changes the running network through the chaos listener of `up`
(stop and start a node or the control plane on the same port, a new pool,
new settings for one node), so that a client's recovery can be exercised.

The signing keys and the identity live in STATE and are kept across runs, so
an imported operator configuration stays valid; node passwords, user ids and
the certificate are new on every run.
"""

import argparse
import base64
import ctypes
import datetime
import http.client
import ipaddress
import json
import os
import queue
import re
import secrets
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import zarnsign  # noqa: E402
# A node in the bundle's record order, as a file carries it: the members that
# are always written present even when empty, the optional ones only when set.
from controlplane import wire_node as node_record  # noqa: E402
from devnet_net import log  # noqa: E402

COMPONENT = "devnet"
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0
GRPC_SERVICE = "devnet.Tunnel"
WS_PATH = "/zarn-ws"
SNI = "localhost"
SS_METHOD = "2022-blake3-aes-128-gcm"
SS_KEY_BYTES = 16  # the PSK length of SS_METHOD
# The server of each node transport, in this folder.
NODE_SCRIPTS = {"trojan": "trojan_server.py", "vless-ws": "vless_server.py", "vless-grpc": "grpc_gun_server.py",
                "vless-reality": "reality_server.py", "ss-shadowtls": "shadowtls_server.py",
                "anytls": "anytls_server.py"}
# Transports whose server hides behind a cover site of its own (cover_site.py):
# strangers reach it through the node's port.
COVERED = ("vless-reality", "ss-shadowtls")
# The pool's transports: the default ones, and those --all-transports adds.
DEFAULT_TRANSPORTS = ("trojan", "vless-ws", "vless-grpc")
EXTRA_TRANSPORTS = ("vless-reality", "ss-shadowtls", "anytls")


def write_private(path, data):
    if isinstance(data, str):
        data = data.encode()
    tmp = f"{path}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_json(path, value):
    write_private(path, json.dumps(value, indent=2) + "\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    """A self-signed certificate for localhost and 127.0.0.1, valid for a week;
    returns (certificate path, key path, certificate PEM text)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zarn devnet node")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName(SNI), x509.DNSName("devnet.test"), x509.DNSName("*.devnet.test"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(key, hashes.SHA256()))
    pem = cert.public_bytes(serialization.Encoding.PEM).decode()
    cert_path = os.path.join(folder, "node-cert.pem")
    key_path = os.path.join(folder, "node-key.pem")
    write_private(cert_path, pem)
    write_private(key_path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
    return cert_path, key_path, pem


def reality_keys():
    """A new X25519 key pair for a REALITY node: (private, public), raw bytes in
    base64url without padding."""
    private = x25519.X25519PrivateKey.generate()
    raw = (private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption()),
           private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    return tuple(base64.urlsafe_b64encode(k).rstrip(b"=").decode() for k in raw)


def new_secrets(transport):
    """The members of a node of that transport that are its secrets, new."""
    if transport in ("trojan", "anytls"):
        return {"password": secrets.token_urlsafe(18)}
    if transport == "ss-shadowtls":
        return {"stls_password": secrets.token_urlsafe(18),
                "ss_password": base64.b64encode(secrets.token_bytes(SS_KEY_BYTES)).decode()}
    return {"uuid": str(uuid.uuid4())}


def load_or_make_key(path):
    if os.path.exists(path):
        return zarnsign.load_key(path)
    sk = zarnsign.generate_key()
    zarnsign.save_key(path, sk)
    return sk


def load_or_make_identity(path, identity_id):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            ident = json.load(f)
        if not identity_id or ident.get("id") == identity_id:
            return ident
    ident = {"id": identity_id or "devnet-user", "secret": secrets.token_urlsafe(24)}
    write_json(path, ident)
    return ident


def _die_with_parent():
    # The servers end with us even when we are killed without a chance to stop them.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Child:
    """A server process of ours: it prints "listening 127.0.0.1:<port>" when
    ready, and its standard error goes to <log_dir>/<name>.log."""

    def __init__(self, name, argv, log_dir):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log_file = os.fdopen(os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), "ab")
        # Only the ready line is read from standard output; the servers log on
        # standard error, so a full pipe never blocks them.
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.log_file, preexec_fn=_die_with_parent)
        self.closed = False
        try:
            self.port = self._read_ready_line()
        except KeyboardInterrupt:
            self.stop()
            raise

    def _read_ready_line(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT)
        line = self.proc.stdout.readline().decode(errors="replace") if ready else ""
        m = re.fullmatch(r"listening 127\.0\.0\.1:(\d+)\n", line)
        if not m:
            self.stop()
            raise RuntimeError(f"{self.name} did not start (see {self.log_path})")
        return int(m.group(1))

    def stop(self):
        if self.closed:
            return self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.log_file.close()
        self.closed = True
        return self.proc.returncode


class NodeServer:
    """One node of the pool and the server process that serves it (and, for
    REALITY and ShadowTLS, the cover site behind it, a process of its own). The
    port is chosen once, so the node can be stopped and started again and the
    bundle that names it stays valid."""

    def __init__(self, entry, run_dir, cert_path, key_path, allow_remote, private_key=""):
        self.entry = entry  # the node as the bundle carries it (secrets included)
        self.run_dir = run_dir
        self.cert_path = cert_path
        self.key_path = key_path
        self.allow_remote = allow_remote
        self.private_key = private_key  # REALITY only; never in the bundle
        self.child = None
        self.cover = None  # the cover site's Child

    @property
    def id(self):
        return self.entry["id"]

    def running(self):
        return self.child is not None and not self.child.closed

    def secret_file(self, suffix, value):
        """A secret goes to the server in a file of its own (mode 0600), never
        on its command line."""
        path = os.path.join(self.run_dir, f"{self.id}.{suffix}")
        write_private(path, value + "\n")
        return path

    def server_args(self, cover_port):
        e = self.entry
        t = e["transport"]
        tls = ["--cert", self.cert_path, "--key", self.key_path]
        if t in ("trojan", "anytls"):
            return tls + ["--password-file", self.secret_file("secret", e["password"])]
        if t == "vless-ws":
            return tls + ["--uuid-file", self.secret_file("secret", e["uuid"]),
                          "--ws-path", e["path"], "--ws-host", e["host"]]
        if t == "vless-grpc":
            return tls + ["--uuid-file", self.secret_file("secret", e["uuid"]), "--service-name", e["path"]]
        if t == "vless-reality":
            return ["--dest", f"127.0.0.1:{cover_port}", "--server-name", e["sni"],
                    "--private-key-file", self.secret_file("private-key", self.private_key),
                    "--short-id-file", self.secret_file("short-id", e["short_id"]),
                    "--uuid-file", self.secret_file("secret", e["uuid"])] \
                + (["--flow", e["flow"]] if e.get("flow") else [])
        if t == "ss-shadowtls":
            return ["--handshake", f"127.0.0.1:{cover_port}", "--method", e["ss_method"],
                    "--password-file", self.secret_file("secret", e["stls_password"]),
                    "--key-file", self.secret_file("ss-key", e["ss_password"])]
        raise ValueError(f"no server for transport {t!r}")

    def start(self):
        if self.running():
            return
        e = self.entry
        cover_port = 0
        if e["transport"] in COVERED:
            self.cover = Child(f"{self.id}-cover", [PYTHON, os.path.join(HERE, "cover_site.py"), "--cert",
                                                    self.cert_path, "--key", self.key_path], self.run_dir)
            cover_port = self.cover.port
        argv = [PYTHON, os.path.join(HERE, NODE_SCRIPTS[e["transport"]]), "--port", str(e["port"]),
                *self.server_args(cover_port)]
        if self.allow_remote:
            argv.append("--allow-remote")
        try:
            self.child = Child(self.id, argv, self.run_dir)
        except (RuntimeError, KeyboardInterrupt):
            if self.cover is not None:
                self.cover.stop()
            raise

    def stop(self):
        if self.child is not None:
            self.child.stop()
        if self.cover is not None:
            self.cover.stop()

    def ended_on_its_own(self):
        """The process of this running node that ended on its own, or None."""
        if not self.running():
            return None
        for child in (self.child, self.cover):
            if child is not None and not child.closed and child.proc.poll() is not None:
                return child
        return None

    def describe(self):
        return {"id": self.id, "transport": self.entry["transport"], "port": self.entry["port"],
                "running": self.running()}


class Devnet:
    def __init__(self, args):
        self.args = args
        self.dir = os.path.abspath(args.dir)
        self.run_dir = os.path.join(self.dir, "run")
        self.nodes = []  # NodeServer, in pool order
        self.control = None  # the control plane's Child
        self.control_port = 0
        self.chaos_server = None  # the chaos listener
        self.generation = 1
        # Held by every change to the running network (chaos calls, the watch loop).
        self.lock = threading.RLock()
        self.calls = queue.Queue()  # chaos calls for the main thread

    def start(self):
        args = self.args
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        os.chmod(self.dir, 0o700)
        load_or_make_key(os.path.join(self.dir, "signing.key"))
        governance = load_or_make_key(os.path.join(self.dir, "governance.key")) if args.governance else None
        ident = load_or_make_identity(os.path.join(self.dir, "identity.json"), args.identity)
        self.cert_path, self.key_path, self.cert_pem = make_certificate(self.run_dir)
        self.nodes = self.make_pool()
        for node in self.nodes:
            node.start()
        nodes = [n.entry for n in self.nodes]

        cp_config = {
            "signing_key": "../signing.key",
            "directory_epoch": 1,
            "notice": {"portal_url": "{base}/portal"},
            "nodes": nodes,
            "identities": [{"id": ident["id"], "secret": ident["secret"], "device_limit": args.device_limit}],
        }
        if governance is not None:
            cp_config["governance_key"] = "../governance.key"
        desktop = {k: v for k, v in (("recommended_version", args.recommended_version),
                                     ("critical_version", args.critical_version)) if v}
        if desktop:
            cp_config["notice"]["platforms"] = {"desktop": desktop}
        if args.front:
            cp_config["notice"]["front_url"] = "{front}"
        if args.deliver:
            cp_config["notice"]["control_url"] = "{base}/delivered"
        self.cp_config = cp_config
        self.cp_path = os.path.join(self.run_dir, "controlplane.json")
        write_json(self.cp_path, cp_config)
        self.control_port = args.port
        self.start_control()
        control_url = f"http://127.0.0.1:{self.control_port}"
        state = self.admin_state(control_url)

        operator = {
            "control_url": control_url,
            "identity_id": ident["id"],
            "identity_secret": ident["secret"],
            "signing_pubkey": state["signing_pubkey"],
        }
        if args.front:
            operator["front_url"] = f"{control_url}/front"
        if args.bootstrap:
            operator["bootstrap_nodes"] = [node_record(n) for n in nodes]
        operator_path = os.path.abspath(args.operator_config or os.path.join(self.dir, "operator.json"))
        write_json(operator_path, operator)
        self.control_url = control_url
        self.operator_path = operator_path
        self.chaos_server = start_chaos_listener(self)
        self.description = {
            "pid": os.getpid(),
            "control_url": control_url,
            "admin_url": f"{control_url}/admin",
            "front_url": f"{control_url}/front",
            "delivered_url": f"{control_url}/delivered",
            "chaos_url": f"http://127.0.0.1:{self.chaos_server.server_address[1]}/chaos",
            "operator_config": operator_path,
            "signing_pubkey": state["signing_pubkey"],
            "governance_pubkey": state["governance_pubkey"],
            "node_certificate": self.cert_path,
            "allow_remote": args.allow_remote,
        }
        self.write_description()

    def write_description(self):
        self.description["nodes"] = [n.describe() for n in self.nodes]
        self.description["control_running"] = self.control_running()
        write_json(os.path.join(self.dir, "devnet.json"), self.description)

    def make_pool(self):
        """Fresh nodes on new ports with new secrets. The first generation
        keeps the plain ids; later ones end in "-g<generation>". The nodes of
        the --lead transport come first."""
        args = self.args
        suffix = "" if self.generation == 1 else f"-g{self.generation}"
        common = {"addr": "127.0.0.1", "sni": SNI, "fingerprint": args.fingerprint, "tls_cert": self.cert_pem}
        entries = []
        for i in range(args.trojan_nodes):
            number = "" if i == 0 else f"-{i + 1}"
            entries.append(dict(common, id=f"devnet-trojan{number}{suffix}", transport="trojan",
                                port=free_port(), password=secrets.token_urlsafe(18), country="de"))
        if not args.trojan_only:
            entries.append(dict(common, id=f"devnet-vless-ws{suffix}", transport="vless-ws", port=free_port(),
                                uuid=str(uuid.uuid4()), path=WS_PATH, host=SNI, country="nl"))
            entries.append(dict(common, id=f"devnet-vless-grpc{suffix}", transport="vless-grpc", port=free_port(),
                                uuid=str(uuid.uuid4()), path=GRPC_SERVICE, country="se"))
        private_keys = {}
        if args.all_transports:
            private, public = reality_keys()
            # REALITY presents a certificate made by its server, so the node carries none.
            reality = node_record(dict(id=f"devnet-vless-reality{suffix}", transport="vless-reality",
                                       addr="127.0.0.1", port=free_port(), sni=SNI, pubkey=public,
                                       short_id=secrets.token_hex(8), flow=args.reality_flow,
                                       fingerprint=args.fingerprint, country="fi",
                                       **new_secrets("vless-reality")))
            private_keys[reality["id"]] = private
            entries.append(reality)
            # The ShadowTLS handshake is the cover site's, with the run's certificate.
            entries.append(node_record(dict(common, id=f"devnet-ss-shadowtls{suffix}", transport="ss-shadowtls",
                                            port=free_port(), ss_method=SS_METHOD, country="ch",
                                            **new_secrets("ss-shadowtls"))))
            entries.append(node_record(dict(common, id=f"devnet-anytls{suffix}", transport="anytls",
                                            port=free_port(), country="at", **new_secrets("anytls"))))
        if args.lead:
            entries.sort(key=lambda e: e["transport"] != args.lead)
        return [NodeServer(e, self.run_dir, self.cert_path, self.key_path, args.allow_remote,
                           private_keys.get(e["id"], "")) for e in entries]

    # --- chaos: the running network changes under a connected client ------

    def control_running(self):
        return self.control is not None and not self.control.closed

    def start_control(self):
        if self.control_running():
            return
        argv = [PYTHON, os.path.join(HERE, "controlplane.py"), "--config", self.cp_path,
                "--state", os.path.join(self.dir, "controlplane-state.json"), "--port", str(self.control_port)]
        self.control = Child("controlplane", argv, self.run_dir)
        self.control_port = self.control.port

    def node(self, node_id):
        for node in self.nodes:
            if node.id == node_id:
                return node
        raise ValueError(f"no node {node_id!r}")

    def stop_node(self, node_id):
        node = self.node(node_id)
        node.stop()
        log(COMPONENT, f"chaos: {node_id} stopped")
        return node.describe()

    def start_node(self, node_id):
        node = self.node(node_id)
        node.start()
        log(COMPONENT, f"chaos: {node_id} started")
        return node.describe()

    def stop_control(self):
        if self.control is not None:
            self.control.stop()
        log(COMPONENT, "chaos: control plane stopped")
        return {"port": self.control_port, "running": False}

    def restart_control(self):
        self.start_control()
        log(COMPONENT, "chaos: control plane started")
        return {"port": self.control_port, "running": True}

    def publish_pool(self):
        """The pool goes into the control plane's configuration (so that a
        restart keeps it) and, when it runs, into the running control plane;
        its next bundle carries it with a higher version."""
        pool = [n.entry for n in self.nodes]
        self.cp_config["nodes"] = pool
        write_json(self.cp_path, self.cp_config)
        if self.control_running():
            admin_post(self.control_port, "nodes", {"nodes": pool})

    def new_pool(self, keep_old=False):
        old = self.nodes
        self.generation += 1
        fresh = self.make_pool()
        try:
            for node in fresh:
                node.start()
        except RuntimeError:
            for node in fresh:
                node.stop()
            self.generation -= 1
            raise
        if not keep_old:
            for node in old:
                node.stop()
        self.nodes = fresh
        self.publish_pool()
        log(COMPONENT, f"chaos: new pool (generation {self.generation})")
        return {"generation": self.generation, "nodes": [n.describe() for n in fresh],
                "stopped": [] if keep_old else [n.id for n in old]}

    def change_node(self, body):
        """New settings for one node; the others keep theirs. "new_secret"
        gives it a new password (trojan, anytls), user id (vless) or ShadowTLS
        password and Shadowsocks key (ss-shadowtls) and restarts its server
        with it; "sni", "country", "fingerprint" are plain members (a REALITY
        server is restarted to serve the new SNI)."""
        node = self.node(body.get("id"))
        unknown = set(body) - {"id", "new_secret", "sni", "country", "fingerprint"}
        if unknown:
            raise ValueError(f"unknown members {sorted(unknown)}")
        entry = dict(node.entry)
        for key in ("sni", "country", "fingerprint"):
            if key in body:
                if not isinstance(body[key], str):
                    raise ValueError(f"{key!r} must be a string")
                entry[key] = body[key]
        changed = [k for k in ("sni", "country", "fingerprint") if k in body]
        if body.get("new_secret"):
            entry.update(new_secrets(entry["transport"]))
            changed.append("secret")
        node.entry = entry
        # A REALITY server serves only the names it was started with.
        restart = body.get("new_secret") or (entry["transport"] == "vless-reality" and "sni" in body)
        if restart and node.running():
            node.stop()
            node.start()
        self.publish_pool()
        log(COMPONENT, f"chaos: {node.id} changed ({', '.join(changed) or 'nothing'})")
        return dict(node.describe(), changed=changed)

    def chaos(self, name, body):
        """One chaos switch, performed by the main thread (the servers are its
        children: they get SIGTERM when the thread that started them ends, see
        _die_with_parent). Returns the JSON answer or raises what it raised."""
        done = {"event": threading.Event()}
        self.calls.put((name, body, done))
        done["event"].wait()
        if "error" in done:
            raise done["error"]
        return done["result"]

    def serve_calls(self, timeout):
        """Performs the chaos calls waiting, or waits up to timeout for one."""
        try:
            name, body, done = self.calls.get(timeout=timeout)
        except queue.Empty:
            return
        try:
            done["result"] = self.perform(name, body)
        except (LookupError, ValueError, RuntimeError, OSError, TypeError) as err:
            done["error"] = err
        finally:
            done["event"].set()

    def perform(self, name, body):
        actions = {
            "stop-node": lambda: self.stop_node(body.get("id")),
            "start-node": lambda: self.start_node(body.get("id")),
            "stop-control": self.stop_control,
            "start-control": self.restart_control,
            "new-pool": lambda: self.new_pool(bool(body.get("keep_old", False))),
            "change-node": lambda: self.change_node(body),
        }
        action = actions.get(name)
        if action is None:
            raise LookupError(name)
        with self.lock:
            result = action()
            self.write_description()
            return result

    def state(self):
        with self.lock:
            return {"generation": self.generation,
                    "control": {"port": self.control_port, "running": self.control_running()},
                    "nodes": [n.describe() for n in self.nodes]}

    @staticmethod
    def admin_state(control_url):
        # http.client, not urllib: a proxy named in the environment must not see this.
        conn = http.client.HTTPConnection("127.0.0.1", int(control_url.rsplit(":", 1)[1]), timeout=10)
        try:
            conn.request("GET", "/admin/state")
            answer = conn.getresponse()
            if answer.status != 200:
                raise RuntimeError(f"control plane state: status {answer.status}")
            return json.loads(answer.read())
        finally:
            conn.close()

    def stop(self):
        if self.chaos_server is not None:
            self.chaos_server.shutdown()
            self.chaos_server.server_close()
            self.chaos_server = None
        while not self.calls.empty():  # callers still waiting get an answer
            _, _, done = self.calls.get()
            done["error"] = RuntimeError("the devnet is stopping")
            done["event"].set()
        with self.lock:
            if self.control is not None:
                self.control.stop()
            for node in reversed(self.nodes):
                node.stop()
        for name in ("devnet.pid", "devnet.json"):
            try:
                os.unlink(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass

    def wait(self):
        """Until SIGTERM/SIGINT, or until a server ends on its own (then 1);
        servers stopped through the chaos switches do not count."""
        stop = {"signal": None}

        def on_signal(sig, _frame):
            stop["signal"] = sig
        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
        while stop["signal"] is None:
            with self.lock:
                ended = [c for c in (n.ended_on_its_own() for n in self.nodes) if c is not None]
                if self.control_running() and self.control.proc.poll() is not None:
                    ended.append(self.control)
            for child in ended:
                log(COMPONENT, f"{child.name} ended with status {child.proc.returncode}; stopping")
                return 1
            self.serve_calls(0.2)
        return 0


def admin_post(port, switch, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("POST", f"/admin/{switch}", body=json.dumps(body).encode(),
                     headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        raw = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"control plane {switch}: status {answer.status} {raw[:200]!r}")
        return json.loads(raw)
    finally:
        conn.close()


class ChaosHandler(BaseHTTPRequestHandler):
    """POST /chaos/<switch> with a JSON object body; GET /chaos/state. As with
    the control plane's admin calls, a JSON content type is required and an
    Origin header refused, so that a web page cannot drive them."""

    server_version = "zarn-devnet"
    protocol_version = "HTTP/1.1"
    net = None

    def log_message(self, fmt, *args):
        pass

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/chaos/state":
            return self.send_json(200, self.net.state())
        self.send_json(404, {"error": "not found"})

    def do_POST(self):
        length = self.headers.get("Content-Length", "")
        if not length.isdigit() or int(length) > 64 * 1024:
            self.close_connection = True
            return self.send_json(411 if not length.isdigit() else 413, {"error": "bad length"})
        raw = self.rfile.read(int(length))
        if self.headers.get("Origin") is not None or \
                self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return self.send_json(403, {"error": "chaos calls need Content-Type application/json and no Origin"})
        if not self.path.startswith("/chaos/"):
            return self.send_json(404, {"error": "not found"})
        try:
            body = json.loads(raw or b"{}")
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
            result = self.net.chaos(self.path[len("/chaos/"):], body)
        except LookupError:
            return self.send_json(404, {"error": f"no switch {self.path[len('/chaos/'):]!r}"})
        except (ValueError, TypeError) as err:
            return self.send_json(400, {"error": str(err)})
        except (RuntimeError, OSError) as err:
            return self.send_json(500, {"error": str(err)})
        self.send_json(200, result)


def start_chaos_listener(net):
    handler = type("BoundChaosHandler", (ChaosHandler,), {"net": net})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def up(args):
    pid = read_pid(args.dir)
    if pid is not None and is_our_up(pid, args.dir):
        log(COMPONENT, f"a devnet is already up for {args.dir} (pid {pid})")
        return 1
    net = Devnet(args)
    # A SIGTERM that arrives while starting stops the start cleanly.
    def interrupt(_sig, _frame):
        raise KeyboardInterrupt("interrupted")
    signal.signal(signal.SIGTERM, interrupt)
    try:
        # Written first, so that `down` can stop a devnet that is still starting.
        write_private(os.path.join(net.dir, "devnet.pid"), f"{os.getpid()}\n")
        net.start()
    except (RuntimeError, OSError, KeyboardInterrupt) as err:
        log(COMPONENT, f"start: {err}")
        net.stop()
        return 1
    print(f"control {net.control_url}", flush=True)
    print(f"operator-config {net.operator_path}", flush=True)
    print("ready", flush=True)
    try:
        status = net.wait()
    finally:
        net.stop()
    log(COMPONENT, "stopped")
    return status


def read_pid(folder):
    try:
        with open(os.path.join(folder, "devnet.pid"), encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def is_our_up(pid, folder):
    """Only a running `devnet.py up` for this very folder is ever signalled."""
    if not running(pid):
        return False
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return False
    if not any(a.endswith("devnet.py") for a in argv) or "up" not in argv:
        return False
    try:
        cwd = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        cwd = "/"
    want = os.path.realpath(folder)
    for i, a in enumerate(argv[:-1]):
        if a == "--dir" and os.path.realpath(os.path.join(cwd, argv[i + 1])) == want:
            return True
    return any(a.startswith("--dir=") and os.path.realpath(os.path.join(cwd, a[6:])) == want for a in argv)


def running(pid):
    """False once the process is gone or has exited (a zombie waiting for its
    parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def down(args):
    pid = read_pid(args.dir)
    if pid is None or not is_our_up(pid, args.dir):
        log(COMPONENT, f"no devnet is up for {args.dir}")
        return 0
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 3 * STOP_TIMEOUT
    while time.monotonic() < deadline:
        if not running(pid):
            return 0
        time.sleep(0.1)
    log(COMPONENT, f"devnet (pid {pid}) did not stop")
    return 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p_up = sub.add_parser("up", help="start the devnet and run until SIGTERM or Ctrl-C")
    p_up.add_argument("--dir", required=True, help="state folder (keys, identity, configs, logs)")
    p_up.add_argument("--port", type=int, default=0, help="control plane port (0: a free one)")
    p_up.add_argument("--allow-remote", action="store_true",
                      help="let the nodes relay to any address (the demo needs it to browse real sites)")
    p_up.add_argument("--bootstrap", action="store_true",
                      help="put the nodes into the operator configuration as bootstrap nodes")
    p_up.add_argument("--governance", action="store_true",
                      help="sign directory snapshots with a governance key (STATE/governance.key)")
    p_up.add_argument("--front", action="store_true",
                      help="put the front URL (control URL + /front) into the operator configuration and notice")
    p_up.add_argument("--identity", default="", help="identity id (default devnet-user)")
    p_up.add_argument("--device-limit", type=int, default=3)
    p_up.add_argument("--fingerprint", default="", help="TLS fingerprint name put into the nodes")
    p_up.add_argument("--deliver", action="store_true",
                      help="deliver a control URL (control URL + /delivered) in the signed service notice")
    p_up.add_argument("--recommended-version", default="", help="recommended version for the platform \"desktop\"")
    p_up.add_argument("--critical-version", default="", help="critical version for the platform \"desktop\"")
    p_up.add_argument("--operator-config", help="where to write the operator configuration (default STATE/operator.json)")
    p_up.add_argument("--trojan-nodes", type=int, default=1, choices=range(1, 10), metavar="N",
                      help="trojan nodes in the pool (default 1)")
    pool = p_up.add_mutually_exclusive_group()
    pool.add_argument("--trojan-only", action="store_true",
                      help="no vless nodes: a pool whose every node a client verifies by the pinned certificate")
    pool.add_argument("--all-transports", action="store_true",
                      help="also a vless-reality, an ss-shadowtls and an anytls node")
    p_up.add_argument("--reality-flow", default="", choices=["", "xtls-rprx-vision"],
                      help="the VLESS flow of the vless-reality node (needs --all-transports; default none)")
    p_up.add_argument("--lead", choices=DEFAULT_TRANSPORTS + EXTRA_TRANSPORTS, metavar="TRANSPORT",
                      help="put that transport's nodes first in the node list (and the bootstrap nodes)")
    p_down = sub.add_parser("down", help="stop the devnet started for this folder")
    p_down.add_argument("--dir", required=True)
    p_chaos = sub.add_parser("chaos", help="change the running devnet for this folder (see README.md)")
    p_chaos.add_argument("--dir", required=True)
    p_chaos.add_argument("switch", choices=["state", "stop-node", "start-node", "stop-control", "start-control",
                                            "new-pool", "change-node"])
    p_chaos.add_argument("id", nargs="?", help="node id (stop-node, start-node, change-node)")
    p_chaos.add_argument("--keep-old", action="store_true", help="new-pool: keep the old nodes running")
    p_chaos.add_argument("--new-secret", action="store_true", help="change-node: a new password or user id")
    p_chaos.add_argument("--sni", help="change-node: a new SNI (the certificate covers names under devnet.test)")
    p_chaos.add_argument("--country", help="change-node: a new country")
    args = parser.parse_args(argv)
    if args.command == "up" and args.reality_flow and "vless-reality" not in pool_transports(args):
        parser.error("--reality-flow: the pool has no vless-reality node (see --all-transports)")
    if args.command == "up" and args.lead and args.lead not in pool_transports(args):
        parser.error(f"--lead {args.lead}: the pool has no such node (see --all-transports, --trojan-only)")
    if args.command == "up":
        os.makedirs(args.dir, mode=0o700, exist_ok=True)
        return up(args)
    if args.command == "chaos":
        return chaos(args)
    return down(args)


def pool_transports(args):
    if args.trojan_only:
        return ("trojan",)
    return DEFAULT_TRANSPORTS + (EXTRA_TRANSPORTS if args.all_transports else ())


def chaos(args):
    """A thin client of the chaos listener of the `up` running for --dir;
    prints its JSON answer."""
    try:
        with open(os.path.join(args.dir, "devnet.json"), encoding="utf-8") as f:
            chaos_url = json.load(f)["chaos_url"]
    except (OSError, ValueError, KeyError):
        log(COMPONENT, f"no devnet is up for {args.dir}")
        return 1
    port = int(chaos_url.split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
    body = {}
    if args.switch in ("stop-node", "start-node", "change-node"):
        if not args.id:
            log(COMPONENT, f"{args.switch} needs a node id")
            return 2
        body["id"] = args.id
    if args.switch == "new-pool" and args.keep_old:
        body["keep_old"] = True
    if args.switch == "change-node":
        if args.new_secret:
            body["new_secret"] = True
        for key in ("sni", "country"):
            if getattr(args, key) is not None:
                body[key] = getattr(args, key)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        if args.switch == "state":
            conn.request("GET", "/chaos/state")
        else:
            conn.request("POST", f"/chaos/{args.switch}", body=json.dumps(body).encode(),
                         headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        raw = answer.read().decode(errors="replace")
    except OSError as err:
        log(COMPONENT, f"chaos {args.switch}: {err}")
        return 1
    finally:
        conn.close()
    print(raw, flush=True)
    return 0 if answer.status == 200 else 1


if __name__ == "__main__":
    sys.exit(main())
