#!/usr/bin/python3
"""Soak run: tavik connected to the local devnet for a long time while nodes
and the control plane are stopped and started under it.

Started by soak.sh (see there for the command line). It starts, all on
127.0.0.1 and under one work folder:

- the devnet (tools/devnet/devnet.py up) with a pool of several trojan nodes;
- a content server that sends known blobs at a steady pace;
- `tavik --browser` with its own XDG_CONFIG_HOME, ZARN_STATE_DIR and TMPDIR,
  the devnet's operator keys in config.json, the local proxy mode and a free
  proxy port; it is connected through the page's call API (POST /call/<name>
  with the run's token from the "tavik: open" line);
- downloaders that fetch blobs through tavik's local SOCKS proxy without a
  pause and check every completed transfer's length and SHA-256;
- a chaos loop that stops random nodes for a while and now and then the
  control plane (devnet chaos switches, same ports);
- a sampler of tavik's resident memory, open descriptors and status.

At the end it writes report.txt (and prints it): recoveries attempted and
succeeded from tavik's log, the longest time without traffic, transfers
completed, interrupted and corrupted, bytes lost or corrupted in completed
transfers (must be zero), and the memory and descriptor samples.
Exit status: 0 when transfers completed, none of them was wrong and tavik ran
to the end; 1 otherwise; 2 when the run could not be set up.
"""

import argparse
import hashlib
import http.client
import json
import os
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEVNET = os.path.join(ROOT, "tools", "devnet", "devnet.py")
PYTHON = "/usr/bin/python3"

# tavik's log lines that mark recovery.
RECOVERY_STARTED = "tavik: the tunnel carried nothing 3 times — recovering"
RECOVERED_ON = "tavik: recovered on "
RECONNECTED_AROUND = "tavik: reconnected around the tunnel on "
URL_LINE = re.compile(r"^tavik: open (http://127\.0\.0\.1:(\d+))/#token=([0-9a-f]{64})$")

BLOBS = 16
CHUNK = 32 * 1024


def parse_duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (e.g. 30m, 180s, 1h)")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stamp():
    return time.strftime("%Y/%m/%d %H:%M:%S")


class Journal:
    """One line per event in a file of the work folder."""

    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8", buffering=1)
        self.lock = threading.Lock()

    def __call__(self, text):
        with self.lock:
            self.file.write(f"{stamp()} {text}\n")

    def close(self):
        self.file.close()


# --- known content ----------------------------------------------------------

class Blobs:
    """BLOBS different pseudo-random blobs of 256 KiB to 4 MiB made from the
    seed, with their digests; transfer i carries blob i % BLOBS, so bytes that
    stray from one transfer into another are caught too."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.data = []
        for _ in range(BLOBS):
            size = rng.randrange(256 * 1024, 4 * 1024 * 1024)
            self.data.append(rng.randbytes(size))
        self.digests = [hashlib.sha256(b).hexdigest() for b in self.data]

    def for_transfer(self, n):
        return self.data[n % BLOBS], self.digests[n % BLOBS]


class ContentServer:
    """GET /blob/<n> sends blob n % BLOBS with a Content-Length, paced at
    `rate` bytes per second per connection; GET /generate_204 answers 204.
    Counts the transfers it sent to the end."""

    def __init__(self, blobs, rate):
        self.blobs = blobs
        self.rate = rate
        self.sent_whole = 0
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                if self.path == "/generate_204":
                    self.send_response(204)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                m = re.fullmatch(r"/blob/(\d+)", self.path)
                if not m:
                    self.send_error(404)
                    return
                data, _ = server.blobs.for_transfer(int(m.group(1)))
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                start = time.monotonic()
                for offset in range(0, len(data), CHUNK):
                    self.wfile.write(data[offset:offset + CHUNK])
                    ahead = (offset + CHUNK) / server.rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
                self.wfile.flush()
                with server.lock:
                    server.sent_whole += 1

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # A transfer cut in the tunnel: the downloader counts it.
                pass

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- downloads through the local proxy --------------------------------------

def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        data = sock.recv(n - len(out))
        if not data:
            raise ConnectionError("closed during the SOCKS exchange")
        out += data
    return out


def socks_connect(proxy, port, timeout):
    """A SOCKS5 tunnel (no authentication) through proxy "host:port" to 127.0.0.1:port."""
    host, proxy_port = proxy.rsplit(":", 1)
    sock = socket.create_connection((host, int(proxy_port)), timeout=timeout)
    try:
        sock.sendall(b"\x05\x01\x00")
        if recv_exactly(sock, 2) != b"\x05\x00":
            raise ConnectionError("the proxy wants authentication")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big"))
        head = recv_exactly(sock, 4)
        if head[1] != 0:
            raise ConnectionError(f"SOCKS reply {head[1]}")
        skip = {1: 4, 4: 16}.get(head[3])
        if skip is None:
            skip = recv_exactly(sock, 1)[0]
        recv_exactly(sock, skip + 2)
        return sock
    except BaseException:
        sock.close()
        raise


class LineQueue(queue.Queue):
    def get(self, block=True, timeout=None):
        line = super().get(block, timeout)
        if line is None:
            raise EOFError()
        return line


def line_reader(stream):
    """The stream's lines in a queue, read by a thread of their own until the
    end (so that the pipe never fills); None marks the end."""
    lines = LineQueue()

    def read():
        try:
            for line in stream:
                lines.put(line)
        except (OSError, ValueError):  # closed by its owner
            pass
        lines.put(None)
    threading.Thread(target=read, daemon=True).start()
    return lines


class Traffic:
    """What the downloaders saw; every member under the lock."""

    def __init__(self, started):
        self.lock = threading.Lock()
        self.started = started
        self.last_progress = started
        self.longest_gap = 0.0
        self.longest_gap_end = started
        self.bytes = 0
        self.completed = 0
        self.interrupted = 0
        self.interrupted_bytes = 0
        self.corrupted = 0
        self.corrupted_bytes = 0
        self.failed_starts = 0
        self.next_id = 0

    def progress(self, n):
        now = time.monotonic()
        with self.lock:
            gap = now - self.last_progress
            if gap > self.longest_gap:
                self.longest_gap, self.longest_gap_end = gap, now
            self.last_progress = now
            self.bytes += n

    def close_gap(self, now):
        with self.lock:
            gap = now - self.last_progress
            if gap > self.longest_gap:
                self.longest_gap, self.longest_gap_end = gap, now

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id


def download_loop(traffic, blobs, proxy_of, content_port, stop, journal, timeout):
    """Fetches blobs one after the other until stop is set."""
    while not stop.is_set():
        proxy = proxy_of()
        n = traffic.new_id()
        want, want_digest = blobs.for_transfer(n)
        got = 0
        digest = hashlib.sha256()
        try:
            sock = socks_connect(proxy, content_port, timeout) if proxy else None
            if sock is None:
                raise ConnectionError("no local proxy")
        except OSError as err:
            with traffic.lock:
                traffic.failed_starts += 1
            journal(f"transfer {n}: no tunnel: {err}")
            stop.wait(0.5)
            continue
        with sock:
            try:
                sock.sendall(f"GET /blob/{n} HTTP/1.1\r\nHost: 127.0.0.1:{content_port}\r\n"
                             "Connection: close\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    data = sock.recv(4096)
                    if not data:
                        raise ConnectionError("closed before the answer's head")
                    head += data
                head, body = head.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                if not lines[0].startswith("HTTP/1.1 200"):
                    raise ConnectionError(f"answer {lines[0]!r}")
                length = next(int(v) for k, _, v in (line.partition(":") for line in lines[1:])
                              if k.strip().lower() == "content-length")
                while True:
                    if body:
                        got += len(body)
                        digest.update(body)
                        traffic.progress(len(body))
                    if stop.is_set() and got < length:
                        raise ConnectionError("the run ended")
                    body = sock.recv(65536)
                    if not body:
                        break
            except (OSError, ValueError, StopIteration) as err:
                if stop.is_set():
                    return  # cut by the end of the run, not by the tunnel
                with traffic.lock:
                    traffic.interrupted += 1
                    traffic.interrupted_bytes += got
                journal(f"transfer {n}: interrupted after {got} of {len(want)} bytes: {err}")
                stop.wait(0.5)
                continue
        # The peer closed: the transfer is complete as far as the client can tell.
        if got < length and stop.is_set():
            return
        if got < length:
            with traffic.lock:
                traffic.interrupted += 1
                traffic.interrupted_bytes += got
            journal(f"transfer {n}: ended early: {got} of {length} bytes")
        elif got != len(want) or length != len(want) or digest.hexdigest() != want_digest:
            with traffic.lock:
                traffic.corrupted += 1
                traffic.corrupted_bytes += max(got, len(want))
            journal(f"transfer {n}: WRONG CONTENT: {got} bytes (want {len(want)}), "
                    f"sha256 {digest.hexdigest()} (want {want_digest})")
        else:
            with traffic.lock:
                traffic.completed += 1


# --- tavik and its call API --------------------------------------------------

class Tavik:
    def __init__(self, binary, work, env, journal):
        self.journal = journal
        self.stderr_path = os.path.join(work, "tavik.stderr")
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([binary, "--browser"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        self.base = self.token = None
        lines = line_reader(self.proc.stdout)
        try:
            while self.token is None:
                m = URL_LINE.match(lines.get(timeout=60).decode(errors="replace").strip())
                if m:
                    self.base, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        except (queue.Empty, EOFError):
            self.stop()
            raise RuntimeError(f"tavik printed no URL line (see {self.stderr_path})") from None

    def call(self, method, args=(), timeout=90):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("POST", f"/call/{method}", body=json.dumps(list(args)).encode(),
                         headers={"X-Tavik-Token": self.token, "Content-Type": "application/json"})
            answer = conn.getresponse()
            raw = answer.read()
            if answer.status != 200:
                raise RuntimeError(f"{method}: HTTP {answer.status} {raw[:300]!r}")
            reply = json.loads(raw)
            return reply.get("result") if isinstance(reply, dict) and "result" in reply else reply
        finally:
            conn.close()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.journal("tavik did not end within 30 s of SIGTERM; killing it")
                self.proc.kill()
                self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()
        return self.proc.returncode


def rss_and_fds(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, StopIteration, ValueError):
        return None, None


# --- the devnet and its chaos switches ---------------------------------------

class Devnet:
    def __init__(self, folder, trojan_nodes, log_path):
        self.folder = folder
        self.log = open(log_path, "ab")
        # Trojan nodes only: their TLS block carries the pinned certificate, so
        # tavik can verify every node of the pool.
        self.proc = subprocess.Popen([PYTHON, DEVNET, "up", "--dir", folder, "--trojan-nodes", str(trojan_nodes),
                                      "--trojan-only"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True)
        try:
            self._wait_ready(folder, log_path)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self, folder, log_path):
        lines = line_reader(self.proc.stdout)
        try:
            while lines.get(timeout=120) != "ready\n":
                pass
        except (queue.Empty, EOFError):
            raise RuntimeError(f"the devnet did not start (see {log_path})") from None
        with open(os.path.join(folder, "devnet.json"), encoding="utf-8") as f:
            description = json.load(f)
        self.chaos_port = int(description["chaos_url"].split("//", 1)[1].split("/", 1)[0].rsplit(":", 1)[1])
        with open(description["operator_config"], encoding="utf-8") as f:
            self.operator = json.load(f)

    def chaos(self, switch, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.chaos_port, timeout=120)
        try:
            if switch == "state":
                conn.request("GET", "/chaos/state")
            else:
                conn.request("POST", f"/chaos/{switch}", body=json.dumps(body or {}).encode(),
                             headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            raw = answer.read()
            if answer.status != 200:
                raise RuntimeError(f"chaos {switch}: {answer.status} {raw[:200]!r}")
            return json.loads(raw)
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log.closed:
            self.proc.stdout.close()
            self.log.close()


def established_ports():
    """Local ports of established IPv4 TCP connections on this machine."""
    ports = set()
    try:
        with open("/proc/net/tcp", encoding="ascii") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "01":
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    except (OSError, StopIteration, ValueError, IndexError):
        pass
    return ports


def chaos_loop(devnet, rng, stop, journal, counts, interval, control_every, pool_every):
    """Stops a node for 10 to 40 seconds, one event after another: two times
    in three a node that carries tavik's traffic right now (a server port with
    established connections), else any running node. Every
    `control_every`-th event stops the control plane for 10 to 30 seconds
    instead; every `pool_every`-th event (0: never) stops every node and
    serves a new pool, so that only the control plane can bring tavik back.
    Everything stopped is started again before it returns."""
    event = 0
    while not stop.wait(rng.uniform(0.5 * interval, 1.5 * interval)):
        event += 1
        try:
            if pool_every and event % pool_every == 0:
                for node in devnet.chaos("state")["nodes"]:
                    if node["running"]:
                        devnet.chaos("stop-node", {"id": node["id"]})
                journal("chaos: every node stopped")
                stop.wait(rng.uniform(5, 20))
                fresh = devnet.chaos("new-pool")
                journal(f"chaos: new pool, generation {fresh['generation']}")
                counts["pools"] += 1
            elif control_every and event % control_every == 0:
                hold = rng.uniform(10, 30)
                devnet.chaos("stop-control")
                journal(f"chaos: control plane stopped for {hold:.0f}s")
                counts["control"] += 1
                stop.wait(hold)
                devnet.chaos("start-control")
                journal("chaos: control plane started")
            else:
                running = [n for n in devnet.chaos("state")["nodes"] if n["running"]]
                busy = established_ports()
                in_use = [n["id"] for n in running if n["port"] in busy]
                node = rng.choice(in_use if in_use and rng.random() < 2 / 3 else [n["id"] for n in running])
                hold = rng.uniform(10, 40)
                devnet.chaos("stop-node", {"id": node})
                journal(f"chaos: {node} stopped for {hold:.0f}s ({'in use' if node in in_use else 'idle'})")
                counts["nodes"] += 1
                stop.wait(hold)
                devnet.chaos("start-node", {"id": node})
                journal(f"chaos: {node} started")
        except (OSError, RuntimeError, ValueError, IndexError) as err:
            journal(f"chaos: {err}")
            counts["errors"] += 1
    # Leave the network whole.
    try:
        if not devnet.chaos("state")["control"]["running"]:
            devnet.chaos("start-control")
        for node in devnet.chaos("state")["nodes"]:
            if not node["running"]:
                devnet.chaos("start-node", {"id": node["id"]})
    except (OSError, RuntimeError, ValueError) as err:
        journal(f"chaos: restoring the network: {err}")


# --- the run -----------------------------------------------------------------

def write_config(path, operator, socks_port):
    """Operator keys into config.json (other settings kept), the local proxy
    mode and the proxy port."""
    try:
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
    except (OSError, ValueError):
        config = {}
    for key in ("control_url", "identity_id", "identity_secret", "signing_pubkey"):
        config[key] = operator[key]
    config["connect_mode"] = "socks"
    config["socks_port"] = socks_port
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(config, f, indent=2)
    os.replace(path + ".tmp", path)


def count_log_lines(path):
    counts = {"attempted": 0, "recovered": 0, "around": 0}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if RECOVERY_STARTED in line:
                    counts["attempted"] += 1
                elif RECOVERED_ON in line:
                    counts["recovered"] += 1
                elif RECONNECTED_AROUND in line:
                    counts["around"] += 1
    except OSError:
        pass
    return counts


def trend(samples, index):
    """(first, last, min, max, change between the means of the first and the
    last quarter after the first fifth) of one sampled column, or None."""
    values = [s[index] for s in samples if s[index] is not None]
    if len(values) < 8:
        return None
    settled = values[len(values) // 5:]
    quarter = max(1, len(settled) // 4)
    early = sum(settled[:quarter]) / quarter
    late = sum(settled[-quarter:]) / quarter
    return values[0], values[-1], min(values), max(values), early, late


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=parse_duration, default=parse_duration("30m"))
    parser.add_argument("--work", help="work folder (default build/soak/run-<UTC time>)")
    parser.add_argument("--tavik", default=os.environ.get("TAVIK_BIN", os.path.join(ROOT, "build", "bin", "tavik")))
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--downloaders", type=int, default=2)
    parser.add_argument("--rate", type=int, default=512 * 1024, help="bytes per second per transfer")
    parser.add_argument("--chaos-interval", type=float, default=30.0, help="mean seconds between chaos events")
    parser.add_argument("--control-every", type=int, default=5, help="every Nth chaos event stops the control plane")
    parser.add_argument("--pool-every", type=int, default=0,
                        help="every Nth chaos event stops every node and serves a new pool (0: never)")
    parser.add_argument("--trojan-nodes", type=int, default=3)
    parser.add_argument("--sample-every", type=float, default=5.0)
    args = parser.parse_args(argv)

    args.tavik = os.path.abspath(args.tavik)
    if not os.access(args.tavik, os.X_OK):
        print(f"soak: {args.tavik} is missing; build the tavik target first", file=sys.stderr)
        return 2
    work = os.path.abspath(args.work or os.path.join(ROOT, "build", "soak",
                                                     "run-" + time.strftime("%Y%m%d-%H%M%S", time.gmtime())))
    for sub in ("config/zarn", "state", "tmp"):
        os.makedirs(os.path.join(work, sub), mode=0o700, exist_ok=True)
    journal = Journal(os.path.join(work, "events.log"))
    journal(f"soak: {args.duration:.0f}s, seed {args.seed}, work {work}")
    print(f"soak: {args.duration:.0f}s, seed {args.seed}, work folder {work}", flush=True)
    rng = random.Random(args.seed)

    def interrupted(_sig, _frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupted)

    blobs = Blobs(args.seed)
    content = ContentServer(blobs, args.rate)
    devnet = tavik = None
    stop = threading.Event()
    threads = []
    samples = []  # (seconds since start, rss KiB, fds, connected, tunnel_check, detail)
    chaos_counts = {"nodes": 0, "control": 0, "pools": 0, "errors": 0}
    exit_note = ""
    try:
        devnet = Devnet(os.path.join(work, "devnet"), args.trojan_nodes, os.path.join(work, "devnet.log"))
        socks_port = free_port()
        write_config(os.path.join(work, "config", "zarn", "config.json"), devnet.operator, socks_port)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
                   ZARN_STATE_DIR=os.path.join(work, "state"), TMPDIR=os.path.join(work, "tmp"),
                   # No internet here: tunnel checks and node tests ask the content server.
                   TAVIK_CHECK_URL=f"http://127.0.0.1:{content.port}/generate_204")
        for name in ("ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"):
            env.pop(name, None)
        tavik = Tavik(args.tavik, work, env, journal)
        journal(f"tavik pid {tavik.proc.pid}, call API {tavik.base}")

        state = tavik.call("Connect")
        journal(f"Connect: connected={state.get('connected')} detail={state.get('detail')!r}")
        deadline = time.monotonic() + 60
        while not (state.get("connected") and state.get("socks")) and time.monotonic() < deadline:
            time.sleep(1)
            state = tavik.call("Status")
        if not (state.get("connected") and state.get("socks")):
            raise RuntimeError(f"tavik did not connect: {state.get('detail')!r}")
        proxy = {"address": state["socks"]}
        journal(f"connected: local proxy {proxy['address']}, {len(state.get('nodes') or [])} node(s)")
        print(f"soak: connected through {proxy['address']}; running", flush=True)

        started = time.monotonic()
        traffic = Traffic(started)
        for _ in range(args.downloaders):
            threads.append(threading.Thread(
                target=download_loop, daemon=True,
                args=(traffic, blobs, lambda: proxy["address"], content.port, stop, journal, 15)))
        threads.append(threading.Thread(target=chaos_loop, daemon=True,
                                        args=(devnet, rng, stop, journal, chaos_counts,
                                              args.chaos_interval, args.control_every, args.pool_every)))
        for t in threads:
            t.start()

        end = started + args.duration
        while time.monotonic() < end:
            time.sleep(min(args.sample_every, max(0.0, end - time.monotonic())))
            now = time.monotonic() - started
            if not tavik.alive():
                exit_note = f"tavik ended with status {tavik.proc.returncode} after {now:.0f}s"
                journal(exit_note)
                break
            rss, fds = rss_and_fds(tavik.proc.pid)
            try:
                st = tavik.call("Status", timeout=30)
                if st.get("socks"):
                    proxy["address"] = st["socks"]
                row = (now, rss, fds, bool(st.get("connected")), st.get("tunnel_check", ""), st.get("detail", ""))
            except (OSError, RuntimeError, ValueError) as err:
                row = (now, rss, fds, None, "", f"status call failed: {err}")
            samples.append(row)
            journal(f"sample: rss={rss}KiB fds={fds} connected={row[3]} check={row[4]!r} detail={row[5]!r}")
        stop.set()
        traffic.close_gap(time.monotonic())
        for t in threads:
            t.join(timeout=120)
        elapsed = time.monotonic() - started
    except (RuntimeError, OSError, KeyboardInterrupt) as err:
        print(f"soak: {err or 'interrupted'}", file=sys.stderr)
        journal(f"stopped early: {err or 'interrupted'}")
        stop.set()
        status = tavik.stop() if tavik is not None else None
        if status is not None and status < 0:
            print(f"soak: tavik ended by signal {-status} (see {os.path.join(work, 'tavik.stderr')})",
                  file=sys.stderr)
        if devnet is not None:
            devnet.stop()
        content.close()
        journal.close()
        return 2

    if tavik.alive():
        try:
            tavik.call("Disconnect", timeout=60)
        except (OSError, RuntimeError, ValueError) as err:
            journal(f"Disconnect: {err}")
    tavik_status = tavik.stop()
    devnet.stop()
    content.close()

    log = count_log_lines(tavik.stderr_path)
    lines = [
        f"soak report — {elapsed:.0f}s of traffic, seed {args.seed}, work folder {work}",
        f"tavik: {exit_note or 'ran to the end'}; exit status after SIGTERM {tavik_status}",
        f"chaos: {chaos_counts['nodes']} node stops, {chaos_counts['control']} control-plane stops, "
        f"{chaos_counts['pools']} whole-pool replacements, "
        f"{chaos_counts['errors']} chaos errors",
        f"recoveries: {log['attempted']} attempted (\"{RECOVERY_STARTED}\"), "
        f"{log['recovered'] + log['around']} succeeded ({log['recovered']} \"recovered on\", "
        f"{log['around']} \"reconnected around the tunnel\")",
        f"longest time without traffic: {traffic.longest_gap:.1f}s "
        f"(ended {traffic.longest_gap_end - started:.0f}s into the run)",
        f"transfers: {traffic.completed} complete and correct, {traffic.interrupted} interrupted "
        f"({traffic.interrupted_bytes} bytes received before the break), {traffic.failed_starts} failed to start; "
        f"{traffic.bytes} bytes received in all; server sent {content.sent_whole} whole",
        f"bytes lost or corrupted in completed transfers: {traffic.corrupted_bytes} "
        f"in {traffic.corrupted} transfer(s) (must be 0)",
    ]
    rss = trend(samples, 1)
    fds = trend(samples, 2)
    if rss:
        growth = rss[5] - rss[4]
        flat = growth < max(8 * 1024, 0.10 * rss[4])
        lines.append(f"tavik RSS: first {rss[0] / 1024:.1f} MiB, last {rss[1] / 1024:.1f} MiB, "
                     f"min {rss[2] / 1024:.1f}, max {rss[3] / 1024:.1f}; settled early mean {rss[4] / 1024:.1f} "
                     f"-> late mean {rss[5] / 1024:.1f} MiB: {'flat' if flat else 'GROWING'}")
    else:
        lines.append("tavik RSS: too few samples")
    if fds:
        flat = fds[5] - fds[4] <= 4
        lines.append(f"tavik open descriptors: first {fds[0]}, last {fds[1]}, min {fds[2]}, max {fds[3]}; "
                     f"settled early mean {fds[4]:.1f} -> late mean {fds[5]:.1f}: {'flat' if flat else 'GROWING'}")
    else:
        lines.append("tavik open descriptors: too few samples")
    connected = [s for s in samples if s[3]]
    checks = {}
    for s in samples:
        checks[s[4] or "(none)"] = checks.get(s[4] or "(none)", 0) + 1
    lines.append(f"status samples: {len(samples)}, connected in {len(connected)}; tunnel_check values {checks}")
    if args.duration < 600:
        lines.append("note: a run under 10 minutes is a smoke; the memory and descriptor trends mean little")
    report = "\n".join(lines) + "\n"
    with open(os.path.join(work, "report.txt"), "w", encoding="utf-8") as f:
        f.write(report)
    journal("report written")
    journal.close()
    print(report, end="")
    good = traffic.corrupted == 0 and not exit_note and traffic.completed > 0
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
