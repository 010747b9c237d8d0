#!/usr/bin/python3
"""The local Zarn network in one command.

    devnet.py up   --dir STATE [--allow-remote] [--bootstrap] [--governance] ...
    devnet.py down --dir STATE

`up` starts, on loopback: the control plane (controlplane.py) and the servers
of the nodes its bundles carry — a trojan node, a VLESS over TLS/WebSocket
node (both Debian's v2ray; with --allow-remote the trojan node is Debian's
trojan), and a VLESS over gRPC node (grpc_gun_server.py) — with a certificate
made for the run. It writes the operator configuration for tavik
(STATE/operator.json) and a description of the run (STATE/devnet.json), prints
"ready", and runs until SIGTERM or Ctrl-C, then stops everything it started.
`down` sends SIGTERM to the `up` running for that folder and waits for it.

The signing keys and the identity live in STATE and are kept across runs, so
an imported operator configuration stays valid; node passwords, user ids and
the certificate are new on every run.
"""

import argparse
import ctypes
import datetime
import http.client
import ipaddress
import json
import os
import re
import secrets
import select
import signal
import socket
import subprocess
import sys
import time
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import zarnsign  # noqa: E402
from devnet_net import log  # noqa: E402

COMPONENT = "devnet"
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0
GRPC_SERVICE = "devnet.Tunnel"
WS_PATH = "/zarn-ws"
SNI = "localhost"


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
                x509.DNSName(SNI), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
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
    def __init__(self, name, argv, log_dir, ready_line=False, port=None):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log_file = os.fdopen(os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.log_file, preexec_fn=_die_with_parent)
        self.port = port
        try:
            if ready_line:
                self.port = self._read_ready_line()
            else:
                self._wait_for_port()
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

    def _wait_for_port(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.3):
                    return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"{self.name} did not start listening on port {self.port} (see {self.log_path})")

    def stop(self):
        if self.proc.stdout.closed:
            return self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log_file.close()
        return self.proc.returncode


def v2ray_config(inbounds, allow_remote):
    """v2ray relays only to loopback unless allow_remote: domain targets are
    resolved for routing, and anything outside loopback goes to a blackhole."""
    rules = []
    if not allow_remote:
        rules = [
            {"type": "field", "ip": ["127.0.0.0/8", "::1/128"], "outboundTag": "direct"},
            {"type": "field", "network": "tcp,udp", "outboundTag": "refuse"},
        ]
    return {
        "log": {"loglevel": "warning", "access": "none"},
        "inbounds": inbounds,
        "outbounds": [{"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole", "tag": "refuse"}],
        "routing": {"domainStrategy": "IPOnDemand", "rules": rules},
    }


def tls_stream(network, cert_path, key_path, extra=None):
    stream = {"network": network, "security": "tls",
              "tlsSettings": {"certificates": [{"certificateFile": cert_path, "keyFile": key_path}]}}
    stream.update(extra or {})
    return stream


def trojan_gfw_config(port, password, cert_path, key_path):
    return {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
        # Where non-trojan traffic would go: the discard port, closed here.
        "remote_addr": "127.0.0.1", "remote_port": 9,
        "password": [password], "log_level": 2,
        "ssl": {"cert": cert_path, "key": key_path, "key_password": "", "alpn": ["http/1.1"],
                "prefer_server_cipher": True, "reuse_session": True, "session_ticket": False,
                "session_timeout": 600, "plain_http_response": "", "curves": "", "dhparam": ""},
        "tcp": {"prefer_ipv4": False, "no_delay": True, "keep_alive": True, "reuse_port": False,
                "fast_open": False, "fast_open_qlen": 20},
    }


class Devnet:
    def __init__(self, args):
        self.args = args
        self.dir = os.path.abspath(args.dir)
        self.run_dir = os.path.join(self.dir, "run")
        self.children = []

    def start(self):
        args = self.args
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        os.chmod(self.dir, 0o700)
        load_or_make_key(os.path.join(self.dir, "signing.key"))
        governance = load_or_make_key(os.path.join(self.dir, "governance.key")) if args.governance else None
        ident = load_or_make_identity(os.path.join(self.dir, "identity.json"), args.identity)
        cert_path, key_path, cert_pem = make_certificate(self.run_dir)
        nodes = self.start_nodes(cert_path, key_path, cert_pem)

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
        cp_path = os.path.join(self.run_dir, "controlplane.json")
        write_json(cp_path, cp_config)
        argv = [PYTHON, os.path.join(HERE, "controlplane.py"), "--config", cp_path,
                "--state", os.path.join(self.dir, "controlplane-state.json"), "--port", str(args.port)]
        control = Child("controlplane", argv, self.run_dir, ready_line=True)
        self.children.append(control)
        control_url = f"http://127.0.0.1:{control.port}"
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
            operator["bootstrap_nodes"] = nodes
        operator_path = os.path.abspath(args.operator_config or os.path.join(self.dir, "operator.json"))
        write_json(operator_path, operator)
        self.control_url = control_url
        self.operator_path = operator_path

        description = {
            "pid": os.getpid(),
            "control_url": control_url,
            "admin_url": f"{control_url}/admin",
            "front_url": f"{control_url}/front",
            "delivered_url": f"{control_url}/delivered",
            "operator_config": operator_path,
            "signing_pubkey": state["signing_pubkey"],
            "governance_pubkey": state["governance_pubkey"],
            "node_certificate": cert_path,
            "nodes": [{"id": n["id"], "transport": n["transport"], "port": n["port"]} for n in nodes],
            "allow_remote": args.allow_remote,
        }
        write_json(os.path.join(self.dir, "devnet.json"), description)

    def start_nodes(self, cert_path, key_path, cert_pem):
        args = self.args
        trojan_port, ws_port = free_port(), free_port()
        trojan_password = secrets.token_urlsafe(18)
        ws_user, grpc_user = str(uuid.uuid4()), str(uuid.uuid4())
        common = {"addr": "127.0.0.1", "sni": SNI, "fingerprint": args.fingerprint, "tls_cert": cert_pem}
        nodes = [
            dict(common, id="devnet-trojan", transport="trojan", port=trojan_port,
                 password=trojan_password, country="de"),
            dict(common, id="devnet-vless-ws", transport="vless-ws", port=ws_port,
                 uuid=ws_user, path=WS_PATH, host=SNI, country="nl"),
        ]

        inbounds = [{
            "tag": "vless-ws", "listen": "127.0.0.1", "port": ws_port, "protocol": "vless",
            "settings": {"clients": [{"id": ws_user}], "decryption": "none"},
            "streamSettings": tls_stream("ws", cert_path, key_path, {"wsSettings": {"path": WS_PATH}}),
        }]
        if args.allow_remote:
            # Debian's trojan server cannot be held to loopback targets, so it
            # serves the trojan node only when remote targets are allowed anyway.
            path = os.path.join(self.run_dir, "trojan.json")
            write_json(path, trojan_gfw_config(trojan_port, trojan_password, cert_path, key_path))
            self.children.append(Child("trojan", ["/usr/bin/trojan", "-c", path], self.run_dir, port=trojan_port))
        else:
            inbounds.append({
                "tag": "trojan", "listen": "127.0.0.1", "port": trojan_port, "protocol": "trojan",
                "settings": {"clients": [{"password": trojan_password}]},
                "streamSettings": tls_stream("tcp", cert_path, key_path),
            })
        path = os.path.join(self.run_dir, "v2ray.json")
        write_json(path, v2ray_config(inbounds, args.allow_remote))
        v2ray = Child("v2ray", ["/usr/bin/v2ray", "-config", path], self.run_dir, port=ws_port)
        self.children.append(v2ray)
        if not args.allow_remote:
            v2ray.port = trojan_port
            v2ray._wait_for_port()

        argv = [PYTHON, os.path.join(HERE, "grpc_gun_server.py"), "--cert", cert_path, "--key", key_path,
                "--uuid", grpc_user, "--service-name", GRPC_SERVICE, "--port", "0"]
        if args.allow_remote:
            argv.append("--allow-remote")
        gun = Child("grpc-gun", argv, self.run_dir, ready_line=True)
        self.children.append(gun)
        nodes.append(dict(common, id="devnet-vless-grpc", transport="vless-grpc", port=gun.port,
                          uuid=grpc_user, path=GRPC_SERVICE, country="se"))
        return nodes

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
        for child in reversed(self.children):
            child.stop()
        self.children = []
        for name in ("devnet.pid", "devnet.json"):
            try:
                os.unlink(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass

    def wait(self):
        """Until SIGTERM/SIGINT, or until a server ends on its own (then 1)."""
        stop = {"signal": None}

        def on_signal(sig, _frame):
            stop["signal"] = sig
        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
        while stop["signal"] is None:
            for child in self.children:
                if child.proc.poll() is not None:
                    log(COMPONENT, f"{child.name} ended with status {child.proc.returncode}; stopping")
                    return 1
            time.sleep(0.2)
        return 0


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
    p_down = sub.add_parser("down", help="stop the devnet started for this folder")
    p_down.add_argument("--dir", required=True)
    args = parser.parse_args(argv)
    if args.command == "up":
        os.makedirs(args.dir, mode=0o700, exist_ok=True)
        return up(args)
    return down(args)


if __name__ == "__main__":
    sys.exit(main())
