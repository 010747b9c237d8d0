#!/usr/bin/python3
"""Local Zarn control plane for tests and the demo.

Serves POST /v1/bundle on loopback: checks the identity and its secret,
tracks the devices of each identity (install ids, install tokens, a device
limit with displacement of the oldest device), and answers with a bundle
signed by zarnsign (versions that always rise, a signed service notice, a
directory snapshot when a governance key is configured), or with the refusals
a client must handle (403 with a signed account notice, 404, 426, 429).

The same API is served under three base paths, each a channel of its own:
"" (control), "/front" (front) and "/delivered" (delivered), and, with
--front-port, on a second port as the front channel. Faults are switched on
at run time through /admin/... on the main port (see README.md).

Usage: controlplane.py --config CONFIG.json [--port 0] [--front-port N] [--state STATE.json]
"""

import argparse
import base64
import copy
import hmac
import json
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zarnsign  # noqa: E402
from devnet_net import check_listen_host, log  # noqa: E402

COMPONENT = "controlplane"
MAX_BODY = 64 * 1024
FRESH_WINDOW = 259200  # a client dials a bundle for 72 hours after issue
KEPT_BUNDLES = 8
KEPT_REQUESTS = 1000
CHANNELS = ("control", "front", "delivered")
FAULT_KINDS = ("answer", "stall", "drop", "rollback", "tamper")
TAMPER_MODES = ("bad_signature", "foreign_key", "wrong_identity", "stale", "no_snapshot")
NOTICE_KEYS = ("current", "foreign", "none")
NODE_KEYS = ("id", "transport", "addr", "port", "uuid", "sni", "pubkey", "short_id", "flow",
             "fingerprint", "path", "host", "ss_method", "ss_password", "stls_password",
             "password", "tls_cert", "country")
NODE_OPTIONAL = ("path", "host", "ss_method", "ss_password", "stls_password", "password", "tls_cert")


class ConfigError(Exception):
    pass


class Refusal(Exception):
    """An answer other than 200: status and an optional JSON body."""

    def __init__(self, status, body=None):
        super().__init__(status)
        self.status = status
        self.body = body


def parse_version(text):
    """(major, minor, patch) or None: "v" prefix allowed, two or three parts."""
    if not isinstance(text, str):
        return None
    text = text.strip()
    if text.startswith("v"):
        text = text[1:].strip()
    parts = text.split(".")
    if len(parts) not in (2, 3) or not all(p.isdigit() and p.isascii() for p in parts):
        return None
    nums = [int(p) for p in parts] + [0]
    return tuple(nums[:3])


def wire_node(entry):
    """A node entry in its record order, empty optional members left out."""
    out = {}
    for key in NODE_KEYS:
        value = entry.get(key)
        if key == "port":
            out[key] = int(value or 0)
        elif key in NODE_OPTIONAL:
            if value:
                out[key] = value
        else:
            out[key] = value or ""
    return out


def check_node(entry):
    if not isinstance(entry, dict) or not entry.get("id") or not entry.get("transport"):
        raise ConfigError("every node needs an \"id\" and a \"transport\"")
    unknown = set(entry) - set(NODE_KEYS)
    if unknown:
        raise ConfigError(f"node {entry['id']!r} has unknown members {sorted(unknown)}")
    if not isinstance(entry.get("port", 0), int):
        raise ConfigError(f"node {entry['id']!r}: \"port\" must be an integer")
    return wire_node(entry)


def write_private(path, data):
    tmp = f"{path}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class ControlPlane:
    """All state of the control plane; every method takes the lock itself."""

    def __init__(self, config, config_dir, state_path=None, clock=time.time):
        self.lock = threading.Lock()
        self.clock = clock
        self.state_path = state_path
        self.base_url = ""
        self.front_base_url = ""

        def key_from(member):
            path = config.get(member)
            if not path:
                return None
            return zarnsign.load_key(os.path.join(config_dir, path))

        self.signing_key = key_from("signing_key")
        if self.signing_key is None:
            raise ConfigError("\"signing_key\" (a zarnsign key file) is required")
        self.governance_key = key_from("governance_key")
        self.epoch = int(config.get("directory_epoch", 1))
        self.gateway_keys = list(config.get("gateway_keys", []))
        self.min_client_version = config.get("min_client_version", "")
        self.notice = dict(config.get("notice", {}))
        self.first_contact = config.get("first_contact")
        self.zone_list_version = int(config.get("zone_list_version", 0))
        self.pool = [check_node(n) for n in config.get("nodes", [])]
        ids = [n["id"] for n in self.pool]
        if len(set(ids)) != len(ids):
            raise ConfigError("node ids must be unique")
        self.identities = {}
        for ident in config.get("identities", []):
            if not ident.get("id") or not ident.get("secret"):
                raise ConfigError("every identity needs an \"id\" and a \"secret\"")
            for nid in ident.get("nodes") or []:
                if nid not in ids:
                    raise ConfigError(f"identity {ident['id']!r} names unknown node {nid!r}")
            self.identities[ident["id"]] = {
                "secret": ident["secret"],
                "nodes": ident.get("nodes"),  # None: the whole pool
                "device_limit": int(ident.get("device_limit", 0)),  # 0: no limit
                "deleted": bool(ident.get("deleted", False)),
                "deleted_at": 0,
                "blocked": bool(ident.get("blocked", False)),
                "entitlements": ident.get("entitlements"),
                "node_tiers": ident.get("node_tiers"),
            }
        if not self.identities:
            raise ConfigError("at least one identity is required")
        # Per identity: last version, devices, recent signed bundles.
        first = int(config.get("first_version", 1))
        self.accounts = {i: {"v": first - 1, "devices": [], "bundles": []} for i in self.identities}
        self.faults = {}
        self.requests = []
        self.load_state()

    # --- persistence -------------------------------------------------------

    def load_state(self):
        if not self.state_path or not os.path.exists(self.state_path):
            return
        with open(self.state_path, encoding="utf-8") as f:
            state = json.load(f)
        if state.get("signing_seed_b64"):
            self.signing_key = zarnsign.key_from_seed(base64.b64decode(state["signing_seed_b64"]))
        self.epoch = max(self.epoch, int(state.get("epoch", self.epoch)))
        for ident, acct in state.get("accounts", {}).items():
            if ident in self.accounts:
                self.accounts[ident]["v"] = int(acct.get("v", 0))
                self.accounts[ident]["devices"] = acct.get("devices", [])

    def save_state(self):
        """Called with the lock held. Keeps what must outlive a restart for
        clients to go on working: versions, devices and tokens, a rotated
        signing key and the epoch. Account flags come from the configuration
        (and the account switch, until the next restart). Tokens and the
        signing seed are secrets: the file is written with mode 0600."""
        if not self.state_path:
            return
        state = {
            "signing_seed_b64": base64.b64encode(bytes(self.signing_key)).decode(),
            "epoch": self.epoch,
            "accounts": {i: {"v": a["v"], "devices": a["devices"]} for i, a in self.accounts.items()},
        }
        write_private(self.state_path, json.dumps(state, indent=2).encode())

    # --- signing -----------------------------------------------------------

    def signing_pubkey(self):
        return zarnsign.public_b64(self.signing_key)

    def expand(self, text):
        if isinstance(text, str):
            return text.replace("{base}", self.base_url).replace("{front}", self.front_base_url)
        return text

    def signed_notice(self, members, key="current"):
        if key == "none":
            return zarnsign.encode_json(members)
        return zarnsign.sign_notice(members, self.signing_key if key == "current" else zarnsign.generate_key())

    def service_notice(self, now):
        members = {k: self.expand(v) for k, v in self.notice.items() if v not in (None, "", {}, [])}
        if not members:
            return None
        members["issued_at"] = now
        return self.signed_notice(members)

    def account_notice(self, action, identity_id, install_id, device_limit, issued_at, key="current"):
        members = {"action": action, "identity_id": identity_id}
        if install_id:
            members["install_id"] = install_id
        if device_limit:
            members["device_limit"] = device_limit
        members["issued_at"] = issued_at
        return self.signed_notice(members, key)

    def build_bundle(self, identity_id, ident, version, now, transports, tamper=None):
        """The signed bundle; `tamper` spoils it in one way a client must refuse."""
        selection = ident["nodes"]
        nodes = [n for n in self.pool
                 if (selection is None or n["id"] in selection)
                 and (not transports or n["transport"] in transports)]
        iat = now - FRESH_WINDOW - 3600 if tamper == "stale" else now
        bundle = {
            "v": version,
            "iat": iat,
            "exp": iat + FRESH_WINDOW,
            "identity_id": "someone-else" if tamper == "wrong_identity" else identity_id,
            "directory_epoch": self.epoch if self.governance_key else 0,
            "nodes": nodes,
            "first_contact": self.first_contact or {"next_dnstt_domains": [], "doh_resolvers": [],
                                                    "snowflake": None},
        }
        if ident["entitlements"] is not None:
            bundle["entitlements"] = ident["entitlements"]
        if ident["node_tiers"]:
            bundle["node_tiers"] = ident["node_tiers"]
        if self.zone_list_version:
            bundle["zone_list_version"] = self.zone_list_version
        notice = self.service_notice(now)
        if notice is not None:
            bundle["service_notice"] = zarnsign.RawJSON(notice)
        if self.governance_key is not None and tamper != "no_snapshot":
            bundle["directory_snapshot"] = zarnsign.make_snapshot(
                self.governance_key, self.epoch, self.signing_pubkey(), self.gateway_keys)
        signed = zarnsign.sign_bundle(bundle, zarnsign.generate_key() if tamper == "foreign_key" else self.signing_key)
        if tamper == "bad_signature":
            sig = bytearray(base64.b64decode(signed["sig"]))
            sig[0] ^= 0x01
            signed["sig"] = base64.b64encode(bytes(sig)).decode()
        return signed

    # --- faults ------------------------------------------------------------

    def set_fault(self, kind, spec):
        with self.lock:
            if spec.get("off"):
                self.faults.pop(kind, None)
                return {"kind": kind, "off": True}
            channel = spec.get("channel")
            if channel is not None and channel not in CHANNELS:
                raise ValueError(f"unknown channel {channel!r}")
            fault = {"channel": channel, "count": int(spec.get("count", 0))}
            if kind == "answer":
                status = int(spec.get("status", 0))
                if not 100 <= status <= 599:
                    raise ValueError("\"status\" must be an HTTP status")
                fault["status"] = status
                fault["error"] = spec.get("error", "")
                fault["issued_at"] = int(spec.get("issued_at", 0))  # 0: the time of the answer
                fault["notice_key"] = spec.get("notice_key", "current")
                if fault["notice_key"] not in NOTICE_KEYS:
                    raise ValueError(f"\"notice_key\" is one of {', '.join(NOTICE_KEYS)}")
            elif kind == "stall":
                fault["seconds"] = float(spec.get("seconds", 30))
            elif kind == "tamper":
                mode = spec.get("mode", "bad_signature")
                if mode not in TAMPER_MODES:
                    raise ValueError(f"\"mode\" is one of {', '.join(TAMPER_MODES)}")
                fault["mode"] = mode
            elif kind == "drop":
                mode = spec.get("mode", "close")
                if mode not in ("close", "reset"):
                    raise ValueError("\"mode\" is \"close\" or \"reset\"")
                fault["mode"] = mode
            self.faults[kind] = fault
            return dict(fault, kind=kind)

    def take_fault(self, kind, channel):
        """The fault of that kind when it applies to the channel; a counted
        fault is used up by the request that takes it."""
        fault = self.faults.get(kind)
        if fault is None or (fault["channel"] and fault["channel"] != channel):
            return None
        if fault["count"]:
            fault["count"] -= 1
            if fault["count"] == 0:
                del self.faults[kind]
        return fault

    # --- the bundle call ---------------------------------------------------

    def handle_bundle(self, channel, request):
        """Returns (status, body bytes) or raises Refusal. Stalls and drops are
        taken by the HTTP layer before this runs."""
        now = int(self.clock())
        record = {"time": now, "channel": channel}
        with self.lock:
            try:
                status, body = self._bundle_locked(channel, request, now, record)
            except Refusal as refusal:
                record["status"] = refusal.status
                raise
            finally:
                self.requests.append(record)
                del self.requests[:-KEPT_REQUESTS]
            record["status"] = status
            return status, body

    def _bundle_locked(self, channel, req, now, record):
        if not isinstance(req, dict):
            raise Refusal(400, {"error": "bad_request"})
        identity_id = req.get("identity_id")
        secret = req.get("secret")
        install_id = req.get("install_id") or ""
        token = req.get("install_token") or ""
        reclaim = req.get("install_reclaim") is True
        transports = req.get("supported_transports")
        record.update({
            "identity_id": identity_id if isinstance(identity_id, str) else None,
            "install_id": install_id if isinstance(install_id, str) else None,
            "install_label": req.get("install_label"),
            "client_version": req.get("client_version"),
            "install_reclaim": reclaim,
            "supported_transports": transports,
            "keys": list(req.keys()),
            "token_sent": bool(token),
        })
        if not isinstance(identity_id, str) or not isinstance(secret, str) \
                or not isinstance(install_id, str) or not isinstance(token, str) \
                or not (transports is None or (isinstance(transports, list)
                                               and all(isinstance(t, str) for t in transports))):
            raise Refusal(400, {"error": "bad_request"})

        forced = self.take_fault("answer", channel)
        if forced is not None:
            record["fault"] = "answer"
            raise self.forced_refusal(forced, identity_id, install_id, now)

        ident = self.identities.get(identity_id)
        if ident is None or not hmac.compare_digest(ident["secret"].encode(), secret.encode()):
            raise Refusal(404)
        if ident["blocked"]:
            raise Refusal(404)
        if ident["deleted"]:
            notice = self.account_notice("account_deleted", identity_id, "", 0, ident["deleted_at"] or now)
            raise Refusal(403, {"error": "account_deleted", "service_notice": zarnsign.RawJSON(notice)})
        minimum = parse_version(self.min_client_version)
        current = parse_version(req.get("client_version"))
        if minimum is not None and current is not None and current < minimum:
            raise Refusal(426)

        acct = self.accounts[identity_id]
        issued_token = self.admit_device(identity_id, ident, acct, install_id, token, reclaim, now, record)

        # With no earlier bundle to replay, a rollback waits for the next request.
        if len(acct["bundles"]) >= 2 and self.take_fault("rollback", channel) is not None:
            record["fault"] = "rollback"
            old = acct["bundles"][-2]
            record["v"] = old["v"]
            return 200, self.answer_bytes(old, issued_token)

        tamper = self.take_fault("tamper", channel)
        acct["v"] += 1
        bundle = self.build_bundle(identity_id, ident, acct["v"], now,
                                   set(transports) if transports is not None else None,
                                   tamper["mode"] if tamper else None)
        if tamper:
            record["fault"] = "tamper"
        else:  # only sound bundles are replayed by the rollback switch
            acct["bundles"].append(bundle)
            del acct["bundles"][:-KEPT_BUNDLES]
        record["v"] = acct["v"]
        self.save_state()
        return 200, self.answer_bytes(bundle, issued_token)

    @staticmethod
    def answer_bytes(bundle, token):
        body = dict(bundle)
        if token:
            body["install_token"] = token
        return zarnsign.encode_json(body)

    def forced_refusal(self, fault, identity_id, install_id, now):
        status, error = fault["status"], fault["error"]
        if status != 403 or not error:
            return Refusal(status)
        body = {"error": error}
        ident = self.identities.get(identity_id)
        limit = ident["device_limit"] if ident else 0
        issued_at, key = fault["issued_at"] or now, fault["notice_key"]
        if error == "account_deleted":
            body["service_notice"] = zarnsign.RawJSON(
                self.account_notice("account_deleted", identity_id, "", 0, issued_at, key))
        elif error == "device_displaced":
            body["service_notice"] = zarnsign.RawJSON(
                self.account_notice("displaced", identity_id, install_id, limit, issued_at, key))
        return Refusal(403, body)

    def admit_device(self, identity_id, ident, acct, install_id, token, reclaim, now, record):
        """Device bookkeeping for one request; returns the install token to
        send back ("" when the request named no install)."""
        if not install_id:
            return ""
        devices = acct["devices"]
        device = next((d for d in devices if d["install_id"] == install_id), None)
        if device is not None and device["displaced_at"] and not reclaim:
            notice = self.account_notice("displaced", identity_id, install_id,
                                         ident["device_limit"], device["displaced_at"])
            raise Refusal(403, {"error": "device_displaced", "service_notice": zarnsign.RawJSON(notice)})
        if device is not None and not device["displaced_at"]:
            ok = hmac.compare_digest(device["token"].encode(), token.encode())
            record["token_ok"] = ok
            if not ok and not reclaim:
                # The install id is known but its token is not: someone else
                # claims this device. The device's owner gets in again by reclaiming.
                raise Refusal(403, {"error": "install_token_mismatch"})
            if ok:
                device["last_seen"] = now
                return device["token"]
        # A new device, a reclaim, or a displaced device coming back: it
        # becomes the newest device with a fresh token.
        if device is not None:
            devices.remove(device)
        device = {"install_id": install_id, "token": secrets.token_urlsafe(24),
                  "label": str(record.get("install_label") or ""), "since": now,
                  "last_seen": now, "displaced_at": 0}
        devices.append(device)
        record["token_issued"] = True
        limit = ident["device_limit"]
        active = [d for d in devices if not d["displaced_at"]]
        while limit and len(active) > limit:
            oldest = min(active[:-1], key=lambda d: d["since"])
            oldest["displaced_at"] = now
            active.remove(oldest)
            record.setdefault("displaced", []).append(oldest["install_id"])
        self.save_state()
        return device["token"]

    # --- admin -------------------------------------------------------------

    def rotate_key(self):
        with self.lock:
            self.signing_key = zarnsign.generate_key()
            if self.governance_key is not None:
                self.epoch += 1
            self.save_state()
            return {"signing_pubkey": self.signing_pubkey(), "epoch": self.epoch}

    def set_nodes(self, body):
        with self.lock:
            if "nodes" in body:
                pool = [check_node(n) for n in body["nodes"]]
                ids = [n["id"] for n in pool]
                if len(set(ids)) != len(ids):
                    raise ValueError("node ids must be unique")
                self.pool = pool
            if "identity" in body:
                ident = self.identities.get(body["identity"])
                if ident is None:
                    raise ValueError("unknown identity")
                ident["nodes"] = body.get("node_ids")
            return {"nodes": [n["id"] for n in self.pool]}

    def set_account(self, body):
        with self.lock:
            ident = self.identities.get(body.get("identity"))
            if ident is None:
                raise ValueError("unknown identity")
            if "deleted" in body:
                ident["deleted"] = bool(body["deleted"])
                ident["deleted_at"] = int(self.clock()) if ident["deleted"] else 0
            if "blocked" in body:
                ident["blocked"] = bool(body["blocked"])
            if "device_limit" in body:
                ident["device_limit"] = int(body["device_limit"])
            if body.get("forget_devices"):
                self.accounts[body["identity"]]["devices"] = []
            self.save_state()
            return {k: ident[k] for k in ("deleted", "blocked", "device_limit")}

    def set_notice(self, body):
        with self.lock:
            for key, value in body.items():
                if value is None:
                    self.notice.pop(key, None)
                else:
                    self.notice[key] = value
            return dict(self.notice)

    def set_next_version(self, body):
        """Test switch: the next answer to the identity carries version `next`
        (which may repeat or undercut an earlier one), and the rise goes on from there."""
        with self.lock:
            acct = self.accounts.get(body.get("identity"))
            if acct is None:
                raise ValueError("unknown identity")
            nxt = body.get("next")
            if not isinstance(nxt, int) or isinstance(nxt, bool) or nxt < 1:
                raise ValueError("\"next\" must be a positive integer")
            acct["v"] = nxt - 1
            self.save_state()
            return {"next": nxt}

    def set_min_version(self, body):
        with self.lock:
            version = body.get("version", "")
            if version and parse_version(version) is None:
                raise ValueError("not a version")
            self.min_client_version = version
            return {"min_client_version": version}

    def reset_faults(self):
        with self.lock:
            self.faults.clear()
            return {"faults": {}}

    def snapshot_state(self):
        with self.lock:
            return {
                "base_url": self.base_url,
                "front_url": self.front_base_url,
                "signing_pubkey": self.signing_pubkey(),
                "governance_pubkey": zarnsign.public_b64(self.governance_key) if self.governance_key else "",
                "directory_epoch": self.epoch,
                "min_client_version": self.min_client_version,
                "faults": copy.deepcopy(self.faults),
                "nodes": [n["id"] for n in self.pool],
                "accounts": {
                    i: {"v": a["v"],
                        "deleted": self.identities[i]["deleted"],
                        "blocked": self.identities[i]["blocked"],
                        "device_limit": self.identities[i]["device_limit"],
                        "devices": [{k: d[k] for k in ("install_id", "label", "since", "last_seen", "displaced_at")}
                                    for d in a["devices"]]}
                    for i, a in self.accounts.items()},
            }

    def recent_requests(self):
        with self.lock:
            return copy.deepcopy(self.requests)


class Handler(BaseHTTPRequestHandler):
    server_version = "zarn-devnet"
    protocol_version = "HTTP/1.1"

    # Set per listener.
    plane: ControlPlane = None
    default_channel = "control"
    admin = True

    def log_message(self, fmt, *args):
        pass  # one line per answer is logged below, without bodies

    def send_json(self, status, value=None, raw=None):
        body = raw if raw is not None else (b"" if value is None else zarnsign.encode_json(value))
        self.send_response(status)
        if body:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        """The request body, or an HTTP status when it cannot be read."""
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            return 411
        n = int(length)
        if n > MAX_BODY:
            if n <= 16 * MAX_BODY:
                self.rfile.read(n)  # so that the client reads our answer, not a reset
            return 413
        return self.rfile.read(n)

    def route(self):
        """(kind, channel or switch name) for the request path."""
        path = self.path.split("?", 1)[0]
        if path == "/v1/bundle":
            return "bundle", self.default_channel
        if self.default_channel == "control":
            for channel in ("front", "delivered"):
                if path == f"/{channel}/v1/bundle":
                    return "bundle", channel
            if path.startswith("/admin/") and self.admin:
                return "admin", path[len("/admin/"):]
        return None, None

    def do_GET(self):
        kind, name = self.route()
        if kind == "bundle":
            return self.send_json(405)
        if kind == "admin" and name == "state":
            return self.send_json(200, self.plane.snapshot_state())
        if kind == "admin" and name == "requests":
            return self.send_json(200, self.plane.recent_requests())
        self.send_json(404)

    def do_POST(self):
        kind, name = self.route()
        if kind == "bundle":
            return self.post_bundle(name)
        if kind == "admin":
            return self.post_admin(name)
        self.read_body()
        self.send_json(404)

    def post_bundle(self, channel):
        raw = self.read_body()
        if isinstance(raw, int):
            self.close_connection = True
            return self.send_json(raw)
        with self.plane.lock:
            stall = self.plane.take_fault("stall", channel)
            drop = self.plane.take_fault("drop", channel)
        if stall is not None:
            time.sleep(stall["seconds"])
        if drop is not None:
            with self.plane.lock:
                self.plane.requests.append({"time": int(time.time()), "channel": channel, "fault": "drop"})
            return self.drop(drop["mode"])
        try:
            request = json.loads(raw)
        except ValueError:
            request = None
        try:
            status, body = self.plane.handle_bundle(channel, request)
        except Refusal as refusal:
            log(COMPONENT, f"{channel}: {refusal.status}")
            return self.send_json(refusal.status, refusal.body)
        log(COMPONENT, f"{channel}: {status}")
        self.send_json(status, raw=body)

    def drop(self, mode):
        self.close_connection = True
        if mode == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def post_admin(self, name):
        # A web page may post to loopback addresses: demand a JSON content type
        # (which a page cannot send without a preflight we never answer) and
        # refuse any request that names an origin.
        if self.headers.get("Origin") is not None or \
                self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            self.read_body()
            return self.send_json(403, {"error": "admin calls need Content-Type application/json and no Origin"})
        raw = self.read_body()
        if isinstance(raw, int):
            self.close_connection = True
            return self.send_json(raw)
        try:
            body = json.loads(raw or b"{}")
            if not isinstance(body, dict):
                raise ValueError("the body must be a JSON object")
        except ValueError as err:
            return self.send_json(400, {"error": str(err)})
        plane = self.plane
        actions = {kind: (lambda kind=kind: plane.set_fault(kind, body)) for kind in FAULT_KINDS}
        actions.update({
            "reset": plane.reset_faults,
            "rotate-key": plane.rotate_key,
            "nodes": lambda: plane.set_nodes(body),
            "account": lambda: plane.set_account(body),
            "notice": lambda: plane.set_notice(body),
            "min-version": lambda: plane.set_min_version(body),
            "version": lambda: plane.set_next_version(body),
        })
        action = actions.get(name)
        if action is None:
            return self.send_json(404, {"error": f"no switch {name!r}"})
        try:
            result = action()
        except (ValueError, TypeError, ConfigError) as err:
            return self.send_json(400, {"error": str(err)})
        log(COMPONENT, f"admin: {name}")
        self.send_json(200, result)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up during a stall, or a dropped connection: one line, no traceback.
        log(COMPONENT, f"connection from port {client_address[1]}: {sys.exc_info()[1]!r}")


def make_server(plane, port, channel, admin):
    handler = type(f"{channel.title()}Handler", (Handler,),
                   {"plane": plane, "default_channel": channel, "admin": admin})
    server = Server(("127.0.0.1", port), handler)
    server.daemon_threads = True
    return server


def load_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", required=True)
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--front-port", type=int, default=None,
                        help="also serve the API as the front channel on this port (0: a free one)")
    parser.add_argument("--state", help="file that keeps versions, devices and rotated keys across restarts")
    args = parser.parse_args(argv)
    check_listen_host(args.listen)
    try:
        config = load_config(args.config)
        plane = ControlPlane(config, os.path.dirname(os.path.abspath(args.config)), args.state)
    except (OSError, ValueError, KeyError, ConfigError) as err:
        log(COMPONENT, f"config: {err}")
        return 2

    servers = [make_server(plane, args.port, "control", True)]
    port = servers[0].server_address[1]
    plane.base_url = f"http://127.0.0.1:{port}"
    plane.front_base_url = f"{plane.base_url}/front"
    if args.front_port is not None:
        servers.append(make_server(plane, args.front_port, "front", False))
        plane.front_base_url = f"http://127.0.0.1:{servers[1].server_address[1]}"

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    print(f"listening 127.0.0.1:{port}", flush=True)
    if len(servers) > 1:
        print(f"front 127.0.0.1:{servers[1].server_address[1]}", flush=True)
    stop.wait()
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
