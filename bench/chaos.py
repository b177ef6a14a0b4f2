#!/usr/bin/python3
"""Chaos soak: the real agent, started as its systemd unit starts it, against peers that all
misbehave at random at the same time, from one seed, with the agent's invariants checked over the
whole run and reported as a table at the end.

What misbehaves (each class on its own random clock, all at once):
  slave     tarvane-random-field: a share of the requests answered late, byte by byte, truncated,
            with a bad CRC, as another slave, with noise before or after, twice, as an exception, or
            not at all (--fault-rate); its values encode slave, address and cycle
  line      the serial adapter vanishing (slave process killed, its link removed) and coming back
  cloud     the cloud peer closing with a close frame, dropping TCP without one, a close frame then a
            cut, a stall in reading (then a drop), refusing upgrades with 400 or 502 for a while
  renew     each renewal answered ok, late, refused (403), as garbage, oversized, with a certificate
            from another authority or for another key, with renew_after in the past, slowly or
            endlessly; device certificates live a few minutes, so renewals come every few minutes
  ble       the BlueZ stand-in restarted (org.bluez changes owner), rejecting or never answering
            advertisements, and a stranger on the bus forging NameOwnerChanged signals
  gps       the GPS feed sending garbage, overlong lines, or nothing at all
  kill      SIGKILL at random moments; restarted as Restart=on-failure would, after RestartSec, with
            the credential files checked before every start; a failed renewal is followed by a kill
            (its one-hour deferral would otherwise outlast the short-lived certificate)

Invariants (rows of the final table):
  values      every ok reading is its own register's value of its own cycle
  delivery    every frame the cloud peer received is a sample the agent logged (same channels), in
              order, none twice within one run; samples lost only in flight at a connection's end,
              in the memory queue at a SIGKILL (none of those with --spool) or at the final SIGTERM
  credentials key matches certificate and certificate chains to the CA file: before every start,
              after every renewal, and once every restarted agent is connected
  connected   every start reaches "cloud ws connected" (within 30 s, or 120 s while a cloud or
              renewal fault is on), and the agent is connected again at the end
  watchdog    WATCHDOG=1 at least every half period from READY=1 on; no restart by the watchdog
  footprint   RSS, private dirty memory, descriptors and threads flat over each long run
  log         every WARN or ERROR line explained by a fault active at (or shortly before) its time
  exit        SIGTERM at the end: exit status 0

--acknowledged turns acknowledged delivery on (and the spool with it): the cloud peer then stores
each frame once per (device, id) and acknowledges after its commit, and the delivery row counts what
it stored: a sample lost at a connection's end, or stored twice, breaks it.

--short is the CI form: two fixed seeds, two minutes each. Exit status 1 when an invariant breaks,
2 when the run could not be carried out.

usage: bench/chaos.py [--seed N] [--duration 3m] [--interval-ms 50] [--spool] [--acknowledged] [--short] [--build DIR]
                      [--keep]
"""

import bisect
import collections
import datetime
import json
import os
import random
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

# The field: three slaves, 16- and 32-bit registers. The first register of the first slave stands
# alone at PDU address 60 and is read first in every cycle: the slave starts a cycle there.
FIELD = [
    (1, "meter", [(61, "mark", "uint16"), (1, "a", "uint16"), (2, "b", "uint16"), (5, "c", "uint32"),
                  (10, "d", "uint16")]),
    (2, "soil", [(1, "a", "uint32"), (3, "b", "uint16"), (4, "c", "uint16")]),
    (3, "tank", [(7, "a", "uint16"), (8, "b", "uint32")]),
]
MARKER = (1, 60)
SERIAL_TIMEOUT_MS = 50
WATCHDOG_USEC = 10_000_000
RENEW_VALIDITY_S = 300
# Faults of the slave after which the reading must fail, and those after which it must not.
FAILING = {"late", "trickle_late", "truncated", "silent", "bad_crc", "other_slave", "garbage_before", "exception"}
HARMLESS = {"none", "late_in_time", "trickle_in_time", "garbage_after", "twice"}
RENEW_MODES = [("ok", 4), ("chunked", 1), ("late", 2), ("forbidden", 1), ("garbage", 1), ("oversized", 1),
               ("other-ca", 1), ("past", 1), ("mismatch", 1), ("slow", 0.5), ("endless", 0.5)]
RENEW_FAILING = {"forbidden", "garbage", "oversized", "other-ca", "mismatch", "slow", "endless"}

# Which fault classes may explain each WARN/ERROR line, and for how long after the fault ends.
# "slave" lines are checked against the exchange the slave printed for that very register.
EXPLAIN = [
    (r"^register read failed$", ("slave", "line")),
    (r"^register block refused; reading its registers one by one$", ("slave",)),
    (r"^serial link lost; reopening on the next tick$", ("line",)),
    (r"^serial open failed; emitting error sample$", ("line",)),
    (r"^cloud ws read error$", ("cloud",)),
    (r"^cloud ws send failed; reconnecting$", ("cloud",)),
    (r"^cloud ws connect failed; retrying$", ("cloud",)),
    (r"^device cert renewal failed$", ("renew", "cloud")),
    (r"^cloud ws: cert renewal check failed$", ("renew",)),
    (r"^device cert renew_after out of bounds; clamped$", ("renew-past",)),
    (r"^interrupted cert renewal rolled back$", ("kill",)),
    (r"^cloud spool: damaged frames skipped$", ("kill",)),
    (r"^cloud spool over its size limit; oldest frames dropped$", ("cloud",)),
    # A server that stops reading while the window fits in the socket buffers.
    (r"^cloud ws: frames not acknowledged in time; reconnecting$", ("cloud",)),
    (r"^sink publish failed$", ("ble",)),             # sink=ble only; see explain()
    # At shutdown the BLE sink may still wait on an advertisement BlueZ never answered (up to the
    # call's own limit); the poll loop leaves it after its 10 s. sink=ble only.
    (r"^sink task did not exit within 10s; abandoning$", ("ble",)),
    # The BLE channel holds four samples: a BlueZ that stalls fills it, and so does the burst of
    # error samples when the line vanishes while missed ticks wait to be caught up (every missed
    # tick yields a sample; with the line gone they come at once).
    (r"^channel full; dropping sample for this sink$", ("ble", "line")),
    (r"^ble: BlueZ restarted; registering the GATT application again failed$", ("ble",)),
    # Started while org.bluez has no owner: the agent runs without BLE until its next start.
    (r"^failed to start BLE sink; continuing with cloud only$", ("ble",)),
    # A cycle whose reads time out takes longer than the 50 ms interval: a schedule that far
    # behind starts again from now (the line says so at most every ten minutes).
    (r"^poll cycles outlast the interval; the schedule restarts from now$", ("slave", "line")),
    (r"^gps serial line too long, discarding until next line feed$", ("gps",)),
    # Garbage is not UTF-8; what was queued on the line may meet the reader once more after its
    # 5 s wait and reopen.
    (r"^gps serial read error$", ("gps",)),
]
GRACE_S = {"line": 3.0, "cloud": 8.0, "renew": 5.0, "renew-past": 5.0, "ble": 30.0, "gps": 12.0, "kill": 15.0}


def parse_duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)\s*(s|m|min|h)?", text.strip())
    if not m:
        raise ValueError(f"not a duration: {text!r}")
    return float(m.group(1)) * {"s": 1, None: 1, "m": 60, "min": 60, "h": 3600}[m.group(2)]


def value_of(slave, pdu, cycle):
    return (slave & 0x3) << 14 | (pdu & 0x3F) << 8 | (cycle & 0xFF)


def expected(slave, address, data_type, cycle):
    pdu = address - 1
    first = value_of(slave, pdu, cycle)
    return float(first) if data_type == "uint16" else float(first * 65536 + value_of(slave, pdu + 1, cycle))


SENSORS = [(f"{name}.{reg}", sid, addr, dt) for sid, name, regs in FIELD for addr, reg, dt in regs]
SENSOR_INDEX = {s[0]: i for i, s in enumerate(SENSORS)}
_READING = re.compile(r"(\d+):([\w.-]+)=([^,\]]+)")


def parse_readings(summary):
    """A sample line's "[0:meter.mark=123.0000, 1:...=timeout]" as a tuple in SENSORS order: a
    float for ok, the status text otherwise."""
    out = [None] * len(SENSORS)
    for _, name, value in _READING.findall(summary):
        i = SENSOR_INDEX.get(name)
        if i is None:
            continue
        try:
            out[i] = float(value)
        except ValueError:
            out[i] = value
    return tuple(out)


# --------------------------------------------------------------------------------------------
# The fault timeline

class Timeline:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []     # dicts: cls, what, start, end (None while on)
        self.counts = collections.Counter()

    def on(self, cls, what, start=None, end=None, grace=None):
        with self.lock:
            f = {"cls": cls, "what": what, "start": start or time.time(), "end": end, "grace": grace}
            self.faults.append(f)
            self.counts[(cls, what)] += 1
            return f

    def off(self, fault, when=None):
        with self.lock:
            fault["end"] = when or time.time()

    def active(self, classes, t, grace=None):
        with self.lock:
            for f in reversed(self.faults):
                if f["cls"] not in classes:
                    continue
                end = f["end"] if f["end"] is not None else float("inf")
                g = grace if grace is not None else f["grace"] if f["grace"] is not None else GRACE_S.get(f["cls"], 5.0)
                if f["start"] - 0.5 <= t <= end + g:
                    return f
        return None


# --------------------------------------------------------------------------------------------
# Peers owned by the soak: the random field and the GPS feed

class RandomField:
    """tarvane-random-field processes, one per appearance of the line; their exchanges kept per
    (slave, pdu) as (wall, fault) for the log check and the marker's (wall, cycle) for the values."""

    def __init__(self, H, build, link, seed, fault_rate):
        self.H, self.build, self.link, self.seed, self.fault_rate = H, build, link, seed, fault_rate
        self.lock = threading.Lock()
        self.by_key = collections.defaultdict(lambda: ([], []))   # (slave, pdu) -> (walls, faults)
        self.markers = ([], [])                                  # walls, cycles
        self.faults = collections.Counter()
        self.generation = 0
        self.child = None

    def start(self):
        self.generation += 1
        argv = [f"{self.build}/tools/tarvane-random-field", "--link", self.link, "--seed",
                str(self.seed * 1000 + self.generation), "--timeout-ms", str(SERIAL_TIMEOUT_MS), "--fault-rate",
                str(self.fault_rate), "--slaves", "1,2,3", "--cycle-on", f"{MARKER[0]}:{MARKER[1]}"]
        self.child = h.Child(self.H, f"random-field{self.generation}", argv, stdout=subprocess.PIPE,
                             stderr=self.H.log_file("random-field"))
        threading.Thread(target=self._read, args=(self.child.proc.stdout,), daemon=True).start()
        h.wait_path(self.link, 10, "random field link")

    def _read(self, pipe):
        for line in pipe:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            key = (e["slave"], e["pdu"])
            with self.lock:
                walls, faults = self.by_key[key]
                walls.append(e["wall"])
                faults.append(e["fault"])
                self.faults[e["fault"]] += 1
                if key == MARKER:
                    self.markers[0].append(e["wall"])
                    self.markers[1].append(e["cycle"])

    def vanish(self):
        self.child.kill()
        if os.path.islink(self.link):
            os.unlink(self.link)

    def exchange_before(self, slave, pdu, t):
        with self.lock:
            walls, faults = self.by_key.get((slave, pdu), ([], []))
            i = bisect.bisect_right(walls, t) - 1
            return (walls[i], faults[i], faults[i - 1] if i > 0 else None) if i >= 0 else None

    def failing_since(self, since, t):
        """A fault that fails its read, of any register, between the two times, or None."""
        with self.lock:
            for walls, faults in self.by_key.values():
                i = bisect.bisect_right(walls, t) - 1
                while i >= 0 and walls[i] >= since:
                    if faults[i] in FAILING:
                        return faults[i]
                    i -= 1
        return None

    def cycle_at(self, t):
        with self.lock:
            i = bisect.bisect_right(self.markers[0], t) - 1
            return (self.markers[0][i], self.markers[1][i]) if i >= 0 else None


def _load_gga():
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("gga_sim", os.path.join(h.ROOT, "tools", "gga-sim"))
    spec = importlib.util.spec_from_loader("gga_sim", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class GpsFeed:
    """GGA sentences at 5 Hz on a pseudo-terminal, with garbage, overlong lines and silences on
    command. Writes never block: what the agent does not read is dropped."""

    def __init__(self, link):
        self.gga = _load_gga()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        os.symlink(os.ttyname(self.slave), link)
        self.link = link
        self.mode = "ok"
        self.mode_until = 0
        self.rng = random.Random(7)
        self.stop = False
        self.written = collections.Counter()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def set(self, mode, seconds):
        self.mode, self.mode_until = mode, time.monotonic() + seconds

    def _write(self, data):
        try:
            os.write(self.master, data)
        except (BlockingIOError, OSError):
            pass

    def _run(self):
        track = self.gga.Track(48.1173, 11.5167, 8.0, 45.0, 2.0)
        while not self.stop:
            time.sleep(0.2)
            track.advance(0.2)
            mode = self.mode if time.monotonic() < self.mode_until else "ok"
            if mode == "silence":
                continue
            if mode == "garbage":
                self._write(bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(10, 200))))
                self.written["garbage"] += 1
                continue
            if mode == "overlong":
                self._write(b"$GPGGA," + b"9" * 9000 + b"\r\n")
                self.written["overlong"] += 1
                self.mode_until = 0
                continue
            now = datetime.datetime.now(datetime.timezone.utc)
            self._write(self.gga.gga("GP", now, track.lat, track.lon, 545.4, 1, 8, 0.9).encode("ascii"))
            self.written["gga"] += 1

    def close(self):
        self.stop = True
        self.thread.join(2)
        for fd in (self.master, self.slave):
            os.close(fd)
        if os.path.islink(self.link):
            os.unlink(self.link)


# --------------------------------------------------------------------------------------------
# The agent as the unit runs it

class NotifyListener:
    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.ready = None
        self.feeds = []
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.sock], [], [], 0.2)
            if not r:
                continue
            text = self.sock.recv(65536).decode("utf-8", "replace")
            now = time.time()
            for assignment in text.split("\n"):
                if assignment == "READY=1" and self.ready is None:
                    self.ready = now
                elif assignment == "WATCHDOG=1":
                    self.feeds.append(now)

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.sock.close()


class Run:
    """One start of the agent: its process, log, notify socket and /proc figures."""

    def __init__(self, soak, number):
        self.soak = soak
        self.number = number
        H = soak.H
        self.notify = NotifyListener(H.path(f"notify{number}.sock"))
        env = dict(os.environ, XDG_CONFIG_HOME=soak.config_home, DBUS_SYSTEM_BUS_ADDRESS=H.bus_address,
                   NOTIFY_SOCKET=self.notify.path, WATCHDOG_USEC=str(WATCHDOG_USEC),
                   SPDLOG_LEVEL="info,tarvane_embed::sink::cloud::client=debug")
        env.pop("TARVANE_TEST_PAUSE_AT_RENEWAL_STEP", None)
        self.samples = []       # (time, seq, readings)
        self.lines = []         # WARN/ERROR and the lines the checks need
        self.connected = []     # times of "cloud ws connected"
        self.queue_drops = 0
        self.queue_drop_times = []  # the cloud sink's "send queue full" lines, in order
        self.figures = []       # (time, rss_kib, dirty_kib, fds, threads)
        self.start = time.time()
        self.end = None
        self.killed = False
        self.status = None
        self.raw = open(H.path(f"agent{number}.log"), "w", buffering=1 << 16)
        self.child = h.Child(H, f"agent{number}", [f"{soak.build}/src/main/tarvane-embed"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env)
        self.pid = self.child.pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for text in self.child.proc.stdout:
            self.raw.write(text)
            line = h.parse_log_line(text)
            m = line.message
            if line.level == "INFO":
                if m.startswith("sample: ["):
                    self.samples.append((line.time, int(line.fields.get("seq", 0)), parse_readings(m)))
                elif m == "cloud ws connected":
                    self.connected.append(line.time)
                    self.lines.append(line)
                elif m.startswith(("device cert renew", "cloud ws", "interrupted")):
                    self.lines.append(line)
            elif line.level in ("WARN", "ERROR"):
                self.lines.append(line)
                self.soak.on_warn(self, line)
                if m == "serial open failed; emitting error sample":
                    self.samples.append((line.time, None, None))
            elif line.level == "DEBUG" and m == "cloud ws send queue full; dropping sample":
                self.queue_drops += 1
                self.queue_drop_times.append(line.time)
            if line.level == "INFO" and m == "device cert renewed":
                self.soak.pending_checks.append(("after renewal", self.number, line.time))
        self.raw.close()

    def alive(self):
        return self.child.alive()

    def measure(self):
        try:
            rss = h.proc_rss_kib(self.pid)
            dirty = 0
            with open(f"/proc/{self.pid}/smaps_rollup") as f:
                for row in f:
                    if row.startswith("Private_Dirty:"):
                        dirty = int(row.split()[1])
            fds = h.proc_fd_count(self.pid)
            threads = len(os.listdir(f"/proc/{self.pid}/task"))
            self.figures.append((time.time(), rss, dirty, fds, threads))
        except (OSError, ValueError, KeyError):
            pass

    def finish(self, status):
        self.status = status
        self.end = time.time()
        self.reader.join(10)
        self.notify.close()


# --------------------------------------------------------------------------------------------
# The soak

class Soak:
    def __init__(self, args, H, seed):
        self.args, self.H, self.seed = args, H, seed
        self.build = args.build
        self.rng = random.Random(seed)
        self.timeline = Timeline()
        self.runs = []
        self.pending_checks = collections.deque()
        self.credential_checks = []    # (when, what, run, ok, detail)
        self.frames = []               # (wall, conn, ts_ns, channels)
        self.ids = set()               # acknowledged delivery: the frame ids stored
        self.duplicates = 0            # frames received again under an id already stored
        self.conn_opened = {}          # conn -> wall
        self.conn_closed = {}          # conn -> wall
        self.renew_requests = []       # (wall, mode)
        self.watchdog_restarts = 0
        self.forced_kill_at = None
        self.notes = []
        self.lock = threading.Lock()

    # ---- set-up

    def setup(self):
        H, args = self.H, self.args
        H.start_bus()
        self.bluez_gen = 1
        self.bluez_down = False  # stopped for a restart that has not come back yet
        self.bluez = H.start_bluez(central=True, name="bluez1")
        self.link = H.path("ttyFIELD")
        self.field = RandomField(H, self.build, self.link, self.seed, args.fault_rate)
        self.field.start()
        self.gps = GpsFeed(H.path("ttyGPS"))
        self.pki = H.make_pki(not_before_s=-(RENEW_VALIDITY_S // 2 - 30), not_after_s=RENEW_VALIDITY_S // 2 + 30)
        self.other = h.Pki(H.path("other-pki"))
        self.renew_mode = self.pick_renew_mode()
        argv = [h.PYTHON, f"{h.ROOT}/tests/support/cloud_peer.py", "--cert", self.pki.server_cert, "--key",
                self.pki.server_key, "--ca", self.pki.ca_cert, "--ca-key", self.pki.ca_key, "--renew-mode",
                self.renew_mode, "--renew-validity-secs", str(RENEW_VALIDITY_S), "--late-renew-secs", "8",
                "--other-ca-cert", self.other.ca_cert, "--other-ca-key", self.other.ca_key]
        self.cloud = h.JsonPeer(H, "cloud", argv, keep=lambda e: e.get("event") != "text", observe=self.on_cloud)
        self.cloud_port = self.cloud.wait_event("listening", 15)["port"]
        self.config_home = H.path("xdg")
        h.write_config(H.path("xdg/tarvane-embed/config.toml"), self.link, args.interval_ms,
                       [(sid, name, regs) for sid, name, regs in FIELD], self.pki, self.cloud_port,
                       gps_port=self.gps.link, timeout_ms=SERIAL_TIMEOUT_MS, queue_capacity=1024)
        if args.spool:
            with open(H.path("xdg/tarvane-embed/config.toml")) as f:
                text = f.read()
            acknowledged = "acknowledged = true\n" if args.acknowledged else ""
            text = text.replace("queue_capacity = 1024\n",
                                f'queue_capacity = 1024\nspool_dir = "{H.path("spool")}"\nspool_max_mib = 64\n'
                                f'{acknowledged}')
            with open(H.path("xdg/tarvane-embed/config.toml"), "w") as f:
                f.write(text)

    def pick_renew_mode(self):
        # Without kills a failed renewal (deferred by an hour) would outlive the certificate.
        menu = [m for m in RENEW_MODES if self.args.kill_every > 0 or m[0] not in RENEW_FAILING]
        modes, weights = zip(*menu)
        return self.rng.choices(modes, weights)[0]

    # ---- observers (reader threads)

    def on_cloud(self, e):
        kind = e.get("event")
        if kind == "text":
            try:
                frame = json.loads(e["data"])
                ts = h.rfc3339_ns(frame["ts"])
                channels = frame.get("channels", {})
            except (ValueError, KeyError):
                ts, channels = None, {}
            # As the store keeps them: once per id.
            if "id" in e:
                if e["id"] in self.ids:
                    self.duplicates += 1
                    return
                self.ids.add(e["id"])
            self.frames.append((e["wall"], e["conn"], ts, channels))
        elif kind == "connected":
            self.conn_opened[e["conn"]] = e["wall"]
        elif kind == "disconnected":
            self.conn_closed[e["conn"]] = e["wall"]
        elif kind == "renew_request":
            mode = e.get("mode")
            self.renew_requests.append((e["wall"], mode))
            if mode in RENEW_FAILING or mode == "late":
                self.timeline.on("renew", mode, start=e["wall"], end=e["wall"] + 90)
            if mode == "past":
                self.timeline.on("renew-past", mode, start=e["wall"], end=e["wall"] + 30)
            # The next request meets another behaviour.
            self.renew_mode = self.pick_renew_mode()
            self.cloud.send(f"renew-mode {self.renew_mode}")

    def on_warn(self, run, line):
        if line.message == "device cert renewal failed":
            # The failure defers the next attempt by an hour, longer than the certificate lives:
            # the next renewal happens at the next start, which comes soon.
            self.renew_mode = "ok"
            self.cloud.send("renew-mode ok")
            self.forced_kill_at = time.time() + self.rng.uniform(10, 40)

    # ---- the agent's life

    def start_agent(self):
        self.check_credentials("before start", len(self.runs) + 1)
        run = Run(self, len(self.runs) + 1)
        self.runs.append(run)
        return run

    def check_credentials(self, what, run_number, lenient=False):
        ok_key = h.key_matches_cert(self.pki.client_key, self.pki.client_cert)
        ok_chain = h.cert_chains_to(self.pki.client_cert, self.pki.ca_cert)
        ok = ok_key and ok_chain
        extras = sorted(f for f in os.listdir(self.pki.dir) if f.startswith(("client", "ca.pem")) and
                        f not in ("client.pem", "client.key", "client.csr", "ca.pem"))
        detail = f"key matches cert {ok_key}, chains to CA {ok_chain}" + (f"; beside them: {extras}" if extras else "")
        # Killed between the commit and the last replacement, the set is finished by the next start.
        if not ok and lenient and extras:
            self.credential_checks.append((time.time(), what, run_number, True, detail + " (finished at start)"))
            return
        self.credential_checks.append((time.time(), what, run_number, ok, detail))

    def kill_agent(self, run, reason):
        self.timeline.on("kill", reason, end=time.time())
        run.killed = True
        run.child.kill()
        run.finish(run.child.proc.poll())

    # ---- fault actions

    def cloud_fault(self):
        kind = self.rng.choice(["close", "close", "drop", "close-abruptly", "close-linger", "stall", "refuse400",
                                "refuse502"])
        if kind.startswith("refuse"):
            seconds = self.rng.uniform(3, 15)
            f = self.timeline.on("cloud", kind)
            self.cloud.send(f"refuse {kind[6:]}")
            return [(time.time() + seconds, lambda: (self.cloud.send("refuse off"), self.timeline.off(f)))]
        if not self.connected_now():
            return []
        f = self.timeline.on("cloud", kind)
        if kind == "close":
            self.cloud.send(f"close latest {self.rng.choice([1000, 1001, 1011])} chaos")
            self.timeline.off(f)
        elif kind == "drop" or kind == "close-abruptly":
            self.cloud.send(f"{kind} latest")
            self.timeline.off(f)
        elif kind == "close-linger":
            seconds = self.rng.uniform(0.5, 4)
            self.cloud.send(f"close-linger latest {seconds:.1f}")
            return [(time.time() + seconds, lambda: self.timeline.off(f))]
        elif kind == "stall":
            # The stalled connection by number: a renewal's trial connection may come after it.
            conn = max(c for c in self.conn_opened if c not in self.conn_closed)
            self.cloud.send(f"stall {conn}")
            return [(time.time() + self.rng.uniform(2, 12), lambda: (self.cloud.send(f"drop {conn}"),
                                                                      self.timeline.off(f)))]
        return []

    def connected_now(self):
        return any(c not in self.conn_closed for c in self.conn_opened)

    def ble_fault(self):
        kind = self.rng.choice(["restart", "reject", "ignore", "forge", "forge"])
        if self.bluez_down:
            # One restart at a time: a second stand-in could not own the name the first still holds.
            return []
        if kind == "forge":
            self.timeline.on("forged", "NameOwnerChanged", end=time.time())
            self.bluez.send("forge-owner-change stranger stranger" if self.rng.random() < 0.5 else
                            f"forge-owner-change - stranger")
            return []
        if kind in ("reject", "ignore"):
            # An unanswered RegisterAdvertisement holds the BLE sink for its 120 s limit.
            f = self.timeline.on("ble", kind, grace=125.0 if kind == "ignore" else None)
            self.bluez.send(f"{kind}-adverts on")
            bluez = self.bluez
            return [(time.time() + self.rng.uniform(3, 15),
                     lambda: (bluez.send(f"{kind}-adverts off") if bluez.alive() else None, self.timeline.off(f)))]
        f = self.timeline.on("ble", "restart")
        self.bluez.kill()
        self.bluez_down = True
        gap = self.rng.uniform(0.5, 5)

        def back():
            self.bluez_gen += 1
            self.bluez = self.H.start_bluez(central=True, name=f"bluez{self.bluez_gen}")
            self.bluez_down = False
            self.timeline.off(f)
        return [(time.time() + gap, back)]

    def line_fault(self):
        f = self.timeline.on("line", "vanished")
        self.field.vanish()

        def back():
            self.field.start()
            self.timeline.off(f)
        return [(time.time() + self.rng.uniform(0.5, 6), back)]

    def gps_fault(self):
        kind = self.rng.choice(["garbage", "overlong", "silence"])
        seconds = {"garbage": self.rng.uniform(1, 5), "overlong": 1, "silence": self.rng.uniform(3, 20)}[kind]
        f = self.timeline.on("gps", kind)
        self.gps.set(kind, seconds)
        return [(time.time() + seconds, lambda: self.timeline.off(f))]

    # ---- main loop

    def run(self):
        args = self.args
        self.setup()
        run = self.start_agent()
        begin = time.time()
        stop_at = begin + args.duration
        quiet_at = stop_at - min(30, args.duration / 4)   # no new faults at the end: it must recover
        rates = {"cloud": 25, "ble": 30, "line": 45, "gps": 25}
        if args.kill_every > 0:
            rates["kill"] = args.kill_every
        next_at = {cls: begin + 10 + self.rng.expovariate(1 / mean) for cls, mean in rates.items()}
        later = []               # (when, action)
        restart_at = None
        last_measure = 0
        log_every = time.time() + 30
        while time.time() < stop_at:
            now = time.time()
            for when, action in [x for x in later if x[0] <= now]:
                later.remove((when, action))
                action()
            if now < quiet_at:
                for cls in list(next_at):
                    if now >= next_at[cls]:
                        next_at[cls] = now + self.rng.expovariate(1 / rates[cls])
                        if cls == "kill":
                            if run is not None and run.alive() and now - run.start > 5:
                                self.kill_agent(run, "random")
                                run, restart_at = None, now + args.restart_sec
                        else:
                            later += getattr(self, f"{cls}_fault")()
            if self.forced_kill_at and now >= self.forced_kill_at:
                self.forced_kill_at = None
                if run is not None and run.alive():
                    self.kill_agent(run, "after a failed renewal")
                    run, restart_at = None, now + args.restart_sec
            if run is not None and not run.alive():
                run.finish(run.child.proc.poll())
                self.notes.append(f"run {run.number} ended by itself with status {run.status}")
                run, restart_at = None, now + args.restart_sec
            if run is not None and run.notify.ready:
                last = run.notify.feeds[-1] if run.notify.feeds else run.notify.ready
                if now - last > WATCHDOG_USEC / 1e6:
                    self.watchdog_restarts += 1
                    self.notes.append(f"run {run.number}: no WATCHDOG=1 for {now - last:.1f} s: watchdog restart")
                    run.child.send_signal(signal.SIGABRT)
                    self.kill_agent(run, "watchdog")
                    run, restart_at = None, now + args.restart_sec
            if run is None and restart_at is not None and now >= restart_at:
                self.check_credentials("after kill", len(self.runs), lenient=True)
                run = self.start_agent()
                restart_at = None
            while self.pending_checks:
                what, number, _ = self.pending_checks.popleft()
                self.check_credentials(what, number)
            if run is not None and now - last_measure >= 5:
                last_measure = now
                run.measure()
            if now >= log_every:
                log_every = now + 30
                h.log(f"chaos seed {self.seed}: {now - begin:.0f}/{args.duration:.0f} s, run {len(self.runs)}, "
                      f"{sum(len(r.samples) for r in self.runs)} samples, {len(self.frames)} frames")
            time.sleep(0.05)
        for when, action in sorted(later, key=lambda x: x[0]):
            action()
        # The end: the agent must be up and connected, then it stops on SIGTERM.
        if run is None:
            self.check_credentials("after kill", len(self.runs), lenient=True)
            run = self.start_agent()
        mark = len(run.connected)
        deadline = time.time() + 90
        while len(run.connected) <= mark and not (run.connected and self.connected_now()) and time.time() < deadline:
            time.sleep(0.2)
        self.final_connected = self.connected_now()
        settle = len(self.frames)
        deadline = time.time() + 10
        while len(self.frames) < settle + 20 and time.time() < deadline:
            time.sleep(0.1)
        self.final_frames = len(self.frames) - settle
        while self.pending_checks:
            what, number, _ = self.pending_checks.popleft()
            self.check_credentials(what, number)
        self.stopped_at = time.time()
        run.child.send_signal(signal.SIGTERM)
        try:
            status = run.child.proc.wait(60)
        except subprocess.TimeoutExpired:
            run.child.kill()
            status = None
        run.finish(status)
        time.sleep(1)
        self.check_credentials("at the end", run.number)


# --------------------------------------------------------------------------------------------
# Checks, after the run

class Row:
    def __init__(self, name):
        self.name, self.checked, self.broken, self.details, self.notes = name, 0, 0, [], []

    def fail(self, text):
        self.broken += 1
        if len(self.details) < 12:
            self.details.append(text)


def check_values(soak):
    row = Row("values")
    for run in soak.runs:
        for t, seq, readings in run.samples:
            if readings is None:
                continue
            mark = soak.field.cycle_at(t)
            for i, value in enumerate(readings):
                if not isinstance(value, float):
                    continue
                row.checked += 1
                name, sid, addr, dt = SENSORS[i]
                if mark is None:
                    row.fail(f"run {run.number} seq {seq}: {name}={value} with no cycle started")
                    continue
                own = expected(sid, addr, dt, mark[1])
                if value != own:
                    row.fail(f"run {run.number} seq {seq} at {t:.3f}: {name}={value:.0f} is not its own {own:.0f} "
                             f"(cycle {mark[1]}); decoded slave {int(value) >> 14 & 3 if dt == 'uint16' else '?'}")
    row.notes.append(f"{row.checked} ok readings checked")
    return row


def explain(soak, run, line, field_faults):
    """The fault that explains a WARN/ERROR line, as text, or None."""
    m = line.message
    t = line.time
    for pattern, classes in EXPLAIN:
        if not re.search(pattern, m):
            continue
        if m in ("sink publish failed", "sink task did not exit within 10s; abandoning") and line.fields.get("sink") != "ble":
            return None
        if m == "channel full; dropping sample for this sink" and line.fields.get("sink") != "ble":
            # The cloud sink's publish never waits; only a burst of error samples outruns its task.
            f = soak.timeline.active(("line",), t)
            return f"{f['cls']} {f['what']}" if f else None
        if m == "poll cycles outlast the interval; the schedule restarts from now":
            try:
                cycle_s = float(line.fields["cycle_ms"]) / 1000
            except (KeyError, ValueError):
                return None
            fault = soak.field.failing_since(t - cycle_s - 1.0, t)
            if fault is not None:
                return f"slave {fault}"
            f = soak.timeline.active(("line",), t)
            return f"{f['cls']} {f['what']}" if f else None
        if m == "register read failed" or m.startswith("register block refused"):
            try:
                sid, addr = int(line.fields["slave_id"]), int(line.fields["address"])
            except (KeyError, ValueError):
                return None
            ex = soak.field.exchange_before(sid, addr - 1, t)
            if ex is not None and t - ex[0] < 2.0 and ex[1] in FAILING:
                field_faults[ex[1]] += 1
                return f"slave {ex[1]}"
            f = soak.timeline.active(("line",), t)
            if f:
                return "line vanished"
            if ex is not None:
                line.fields["_exchange"] = f"this exchange {ex[1]} {t - ex[0]:.3f} s before, previous {ex[2]}"
            return None
        f = soak.timeline.active(classes, t)
        if f:
            return f"{f['cls']} {f['what']}"
        if "kill" in classes and t - run.start < GRACE_S["kill"] and run.number > 1:
            return "kill (previous run)"
        return None
    return None


def check_log(soak):
    row = Row("log")
    explained = collections.Counter()
    unexplained = collections.Counter()
    field_faults = collections.Counter()
    for run in soak.runs:
        for line in run.lines:
            if line.level not in ("WARN", "ERROR"):
                continue
            row.checked += 1
            why = explain(soak, run, line, field_faults)
            if why:
                explained[(line.message, why.split(" ")[0])] += 1
            else:
                unexplained[line.message] += 1
                row.fail(f"run {run.number}: {line.text[:400]}" +
                         (f" [{line.fields['_exchange']}]" if "_exchange" in line.fields else ""))
    for (message, cls), n in sorted(explained.items()):
        row.notes.append(f"explained: {message!r} by {cls} x{n}")
    for message, n in sorted(unexplained.items()):
        row.notes.append(f"UNEXPLAINED: {message!r} x{n}")
    return row


def check_delivery(soak, spool):
    row = Row("delivery")
    acknowledged = soak.args.acknowledged
    samples = []   # (time, run, index in run)
    for run in soak.runs:
        for i, (t, seq, readings) in enumerate(run.samples):
            samples.append((t, run.number, i))
    samples.sort()
    times = [s[0] for s in samples]
    run_of_conn = {}
    for conn, opened in soak.conn_opened.items():
        run_of_conn[conn] = next((r.number for r in soak.runs if r.start - 1 <= opened <= (r.end or 1e18) + 1), None)
    taken = {}
    last_ts = None
    seen_ts = {}
    unmatched = 0
    for wall, conn, ts, channels in soak.frames:
        row.checked += 1
        if ts is None:
            row.fail(f"frame on connection {conn} without a time stamp")
            continue
        run_no = run_of_conn.get(conn)
        if ts in seen_ts:
            if seen_ts[ts] == run_no or acknowledged:
                row.fail(f"frame ts {ts} received twice within run {run_no}" if not acknowledged else
                         f"frame ts {ts} stored twice (runs {seen_ts[ts]} and {run_no})")
            else:
                row.notes.append(f"frame ts {ts} again in run {run_no} (first in run {seen_ts[ts]})")
        elif last_ts is not None and ts <= last_ts:
            row.fail(f"frame ts {ts} after {last_ts}: out of order (connection {conn})")
        seen_ts.setdefault(ts, run_no)
        last_ts = max(ts, last_ts or ts)
        # The sample: the earliest not yet taken whose log line is within 50 ms and whose readings
        # are the frame's channels. Samples alike (a burst of error samples) are interchangeable:
        # taking them in order keeps the ones left over together, at the end of their group.
        t = ts / 1e9
        lo = bisect.bisect_left(times, t - 0.05)
        hi = bisect.bisect_right(times, t + 0.05)
        # One not taken at all goes first: a frame sent again in a later run (after a SIGKILL) must
        # not take an alike sample an earlier run's frame has taken, leaving its own over.
        best = None
        for j in range(lo, hi):
            st, rn, i = samples[j]
            readings = soak.runs[rn - 1].samples[i][2]
            if not same_channels(readings, channels):
                continue
            if (rn, i) in taken:
                if best is None and taken[(rn, i)] != run_no:
                    best = j
                continue
            best = j
            break
        if best is None:
            unmatched += 1
            row.fail(f"frame ts {ts} (connection {conn}) matches no logged sample: {json.dumps(channels)[:200]}")
            continue
        _, rn, i = samples[best]
        taken[(rn, i)] = run_no
    # Losses.
    ends = []   # (from, until): samples taken then may be in flight at a connection's end
    # Per connection, from one pass over the frames: when its last frame came, and the sample
    # times of its first and last frames.
    last_wall, first_ts, last_ts_of = {}, {}, {}
    for wall, conn, ts, _ in soak.frames:
        last_wall[conn] = max(wall, last_wall.get(conn, wall))
        if ts is not None:
            first_ts[conn] = min(ts, first_ts.get(conn, ts))
            last_ts_of[conn] = max(ts, last_ts_of.get(conn, ts))
    for conn, closed in soak.conn_closed.items():
        last = last_wall.get(conn, soak.conn_opened.get(conn, closed))
        rn = run_of_conn.get(conn)
        noticed = closed + 1
        if rn is not None:
            run = soak.runs[rn - 1]
            after = [l.time for l in run.lines if l.time >= closed - 0.05 and l.message.startswith("cloud ws")]
            noticed = min(after + [run.end or closed + 1]) if after else (run.end or closed + 1)
        ends.append((last - 0.2, noticed + 0.2))
        # Frames go out in the order they were made, so samples between the last one this
        # connection delivered and the first one delivered after it ended were taken by the driver
        # before the end: written to the dying connection (a backlog being drained included).
        later = [first_ts[c] for c in first_ts if soak.conn_opened.get(c, 0) >= closed]
        if conn in last_ts_of and later:
            ends.append((last_ts_of[conn] / 1e9, min(later) / 1e9))
    lost = collections.Counter()
    for run in soak.runs:
        drops = [l.time for l in run.lines if l.message == "channel full; dropping sample for this sink"
                 and l.fields.get("sink") == "cloud"]
        last_sent = max((f[0] for f in soak.frames if run_of_conn.get(f[1]) == run.number), default=run.start)
        used_drops = set()
        qi = 0  # the next of the run's queue-full lines not yet matched to a lost sample
        for i, (t, seq, readings) in enumerate(run.samples):
            if (run.number, i) in taken:
                continue
            # Which of a group of alike samples was lost cannot be known; the group's span is where
            # its loss is explained.
            lo_i = hi_i = i
            while lo_i > 0 and alike(run.samples[lo_i - 1], run.samples[lo_i]):
                lo_i -= 1
            while hi_i + 1 < len(run.samples) and alike(run.samples[hi_i], run.samples[hi_i + 1]):
                hi_i += 1
            t_lo, t_hi = run.samples[lo_i][0], run.samples[hi_i][0]
            while qi < len(run.queue_drop_times) and run.queue_drop_times[qi] < t_lo - 0.001:
                qi += 1
            k = bisect.bisect_left(drops, t_lo - 0.001)
            while k < len(drops) and k in used_drops:
                k += 1
            if qi < len(run.queue_drop_times) and run.queue_drop_times[qi] - t_hi < 0.05:
                qi += 1
                lost["dropped at the full cloud queue (logged)"] += 1
                if spool:
                    row.fail(f"run {run.number} seq {seq}: dropped at the full queue with the spool on")
            elif k < len(drops) and drops[k] - t_hi < 0.005:
                used_drops.add(k)
                lost["dropped at the full cloud channel (logged)"] += 1
            elif spool and run.killed and run.end and t >= run.end - 1.2:
                # The spool commits a second apart: the last second's frames may die with it.
                lost["in the spool's last second at a SIGKILL"] += 1
            elif acknowledged and not run.killed and run is soak.runs[-1] and t >= soak.stopped_at - 1:
                # Not acknowledged when the final stop came: kept in the spool for the next start.
                lost["kept in the spool at the final SIGTERM"] += 1
            elif any(a <= t_hi and t_lo <= b for a, b in ends):
                lost["in flight at a connection's end"] += 1
                if acknowledged:
                    row.fail(f"run {run.number} seq {seq}: lost in flight at a connection's end with acknowledged delivery")
            elif run.killed and t >= last_sent - 0.2:
                lost["queued at a SIGKILL"] += 1
                if spool:
                    row.fail(f"run {run.number} seq {seq}: lost at the SIGKILL with the spool on")
            elif not run.killed and run is soak.runs[-1] and t >= soak.stopped_at - 1:
                lost["queued at the final SIGTERM"] += 1
            elif not run.connected or t < run.connected[0]:
                lost["before the run's first connection"] += 1
                if spool or run.killed is False:
                    row.fail(f"run {run.number} seq {seq}: lost before the first connection")
            else:
                lost["elsewhere"] += 1
                # What is around it, to tell a lost frame from a matching that went astray.
                near_frames = sum(1 for f in soak.frames if f[2] is not None and abs(f[2] / 1e9 - t) <= 0.02)
                near_samples = sum(1 for st in times[bisect.bisect_left(times, t - 0.02):bisect.bisect_right(times, t + 0.02)])
                near_drops = sum(1 for d in drops if abs(d - t) <= 0.02)
                row.fail(f"run {run.number} seq {seq} at {t:.3f}: lost outside the allowed windows "
                         f"(within 20 ms: {near_samples} samples, {near_frames} frames, {near_drops} channel drops)")
    drops = sum(r.queue_drops for r in soak.runs)
    produced = sum(len(r.samples) for r in soak.runs)
    row.notes.append(f"{produced} samples, {len(soak.frames)} frames over {len(soak.conn_opened)} connections, "
                     f"{len(taken)} samples received; queue-full drops logged {drops}")
    if acknowledged:
        row.notes.append(f"acknowledged delivery: {len(soak.ids)} frame ids stored, {soak.duplicates} copies "
                         f"received again and discarded")
    for why, n in sorted(lost.items()):
        row.notes.append(f"lost {why}: {n}")
    return row


def alike(a, b):
    """Two samples (time, seq, readings) of one run, 50 ms apart at most, whose frames carry the
    same channels."""
    def carried(readings):
        return () if readings is None else tuple((k, v) for k, v in enumerate(readings) if isinstance(v, float))
    return b[0] - a[0] < 0.05 and carried(a[2]) == carried(b[2])


def same_channels(readings, channels):
    if readings is None:
        return not any(not k.startswith("gps.") for k in channels)
    ours = {SENSORS[i][0]: v for i, v in enumerate(readings) if isinstance(v, float)}
    # The fix's channels come from the GPS reader, not from the sample line.
    channels = {k: v for k, v in channels.items() if not k.startswith("gps.")}
    if set(ours) != set(channels):
        return False
    return all(abs(float(channels[k]) - v) < 1e-6 for k, v in ours.items())


def check_credentials(soak):
    row = Row("credentials")
    for when, what, number, ok, detail in soak.credential_checks:
        row.checked += 1
        if not ok:
            row.fail(f"{what} (run {number}): {detail}")
    renewed = sum(1 for r in soak.runs for l in r.lines if l.message == "device cert renewed")
    row.notes.append(f"{renewed} renewals; renewal requests by mode: "
                     + ", ".join(f"{m} {n}" for m, n in sorted(collections.Counter(m for _, m in soak.renew_requests).items())))
    return row


def check_connected(soak):
    row = Row("connected")
    for run in soak.runs:
        end = run.end or time.time()
        row.checked += 1
        first = run.connected[0] if run.connected else None
        slow = soak.timeline.active(("cloud", "renew"), run.start, grace=0) or any(
            soak.timeline.active(("cloud", "renew"), run.start + k, grace=0) for k in range(0, 30, 2))
        limit = 120 if slow else 30
        if first is not None and first - run.start <= limit:
            continue
        if first is None and end - run.start < limit:
            row.checked -= 1   # killed before it could be expected to connect
            continue
        row.fail(f"run {run.number}: " + (f"connected after {first - run.start:.1f} s" if first else
                                          f"never connected in {end - run.start:.0f} s"))
    row.checked += 1
    if not soak.final_connected or soak.final_frames < 10:
        row.fail(f"at the end: connected {soak.final_connected}, {soak.final_frames} frames in the last 10 s")
    return row


def check_watchdog(soak):
    row = Row("watchdog")
    half = WATCHDOG_USEC / 2e6
    worst = 0
    for run in soak.runs:
        if run.notify.ready is None:
            if run.end and run.end - run.start > 60:
                row.fail(f"run {run.number}: no READY=1 in {run.end - run.start:.0f} s")
            continue
        # The service manager watches the feeds while the unit runs, not while it stops (a stop
        # is bounded by its own time-out): the last start is judged up to the SIGTERM.
        end = run.end
        stopped = getattr(soak, "stopped_at", None)
        if run is soak.runs[-1] and stopped and end and end > stopped:
            end = stopped
        points = [run.notify.ready] + run.notify.feeds + ([end] if end and not run.killed else [])
        for a, b in zip(points, points[1:]):
            row.checked += 1
            worst = max(worst, b - a)
            if b - a > half:
                row.fail(f"run {run.number}: {b - a:.2f} s without WATCHDOG=1 (from {a:.3f})")
    if soak.watchdog_restarts:
        row.fail(f"{soak.watchdog_restarts} restarts by the watchdog")
    row.notes.append(f"longest gap between feeds {worst:.2f} s (limit {half:.1f} s)")
    return row


def check_footprint(soak):
    row = Row("footprint")
    limits = {"rss_kib": 1024, "dirty_kib": 1024, "fds": 2, "threads": 1}
    for run in soak.runs:
        figs = [f for f in run.figures if f[0] - run.start >= 30]
        if len(figs) < 18:
            continue
        third = len(figs) // 3
        first, last = figs[:third], figs[-third:]
        growth = {}
        for k, name in enumerate(("rss_kib", "dirty_kib", "fds", "threads"), start=1):
            growth[name] = statistics.median(f[k] for f in last) - statistics.median(f[k] for f in first)
        row.checked += 1
        row.notes.append(f"run {run.number} ({figs[-1][0] - run.start:.0f} s): growth RSS {growth['rss_kib']:+.0f} KiB, "
                         f"dirty {growth['dirty_kib']:+.0f} KiB, fds {growth['fds']:+.0f}, threads {growth['threads']:+.0f}"
                         f"; last RSS {figs[-1][1]} KiB, fds {figs[-1][3]}, threads {figs[-1][4]}")
        for name, limit in limits.items():
            if growth[name] > limit:
                row.fail(f"run {run.number}: {name} grew by {growth[name]:.0f} (limit {limit})")
    if not row.checked:
        row.notes.append("no run lived long enough to judge growth (needs 120 s)")
    return row


def check_exit(soak):
    row = Row("exit")
    row.checked = 1
    last = soak.runs[-1]
    if last.status != 0:
        row.fail(f"exit status after SIGTERM: {last.status}")
    for note in soak.notes:
        if "ended by itself" in note:
            row.fail(note)
    return row


def report(soak, spool):
    rows = [check_values(soak), check_delivery(soak, spool), check_credentials(soak), check_connected(soak),
            check_watchdog(soak), check_footprint(soak), check_log(soak), check_exit(soak)]
    print(f"\n== chaos seed {soak.seed}: {soak.args.duration:.0f} s at {soak.args.interval_ms} ms"
          f"{', spool on' if spool else ''}{', acknowledged' if soak.args.acknowledged else ''}; "
          f"{len(soak.runs)} starts")
    injected = collections.Counter()
    for f in soak.timeline.faults:
        injected[(f["cls"], f["what"])] += 1
    print("  injected: " + ", ".join(f"{c}/{w} {n}" for (c, w), n in sorted(injected.items())))
    print("  slave exchanges by fault: " + ", ".join(f"{k} {v}" for k, v in sorted(soak.field.faults.items())))
    print("  gps: " + ", ".join(f"{k} {v}" for k, v in sorted(soak.gps.written.items())))
    print(f"\n  | invariant   | result | checked | broken |")
    print(f"  |-------------|--------|---------|--------|")
    for r in rows:
        print(f"  | {r.name:<11} | {'pass' if not r.broken else 'FAIL':<6} | {r.checked:>7} | {r.broken:>6} |")
    for r in rows:
        for note in r.notes[:40]:
            print(f"  {r.name}: {note}")
        for d in r.details:
            print(f"  {r.name}: BROKEN: {d}")
    for note in soak.notes:
        print(f"  note: {note}")
    ticks = [r.samples[-1][0] - r.samples[0][0] for r in soak.runs if len(r.samples) > 1]
    produced = sum(len(r.samples) for r in soak.runs)
    print(f"  samples: {produced} in {sum(ticks):.0f} s of polling ({produced / max(sum(ticks), 1):.1f}/s for "
          f"{1000 / soak.args.interval_ms:.0f} ticks/s)")
    with open(soak.H.path("timeline.json"), "w") as f:
        json.dump({"faults": soak.timeline.faults, "runs": [(r.number, r.start, r.end, r.killed, r.status)
                                                            for r in soak.runs]}, f, indent=0)
    sys.stdout.flush()
    return rows


# --------------------------------------------------------------------------------------------

def parse_args():
    p = h.argument_parser(__doc__)
    p.add_argument("--seed", type=int, action="append", help="seed (repeatable; default 1)")
    p.add_argument("--duration", type=parse_duration, default=180, help="per seed: 90s, 3m, 1h (default 3m)")
    p.add_argument("--interval-ms", type=int, default=50, help="poll interval (default 50)")
    p.add_argument("--spool", action="store_true", help="turn the cloud spool on")
    p.add_argument("--acknowledged", action="store_true", help="acknowledged delivery (turns the spool on too)")
    p.add_argument("--fault-rate", type=float, default=0.12, help="share of slave answers with a fault (default 0.12)")
    p.add_argument("--kill-every", type=float, default=75, metavar="S", help="mean time between SIGKILLs (default 75); 0: no kills, and only renewals that succeed (one long start, for footprint)")
    p.add_argument("--restart-sec", type=float, default=5, help="RestartSec of the unit (default 5)")
    p.add_argument("--short", action="store_true", help="CI form: seeds 1 and 2, two minutes each")
    p.add_argument("--build", default=h.default_build(), help="release build directory (default build/release)")
    p.add_argument("--keep", action="store_true", help="keep the work directories")
    args = p.parse_args()
    if args.short:
        args.seed = args.seed or [1, 2]
        args.duration = 120
        args.kill_every = 50
    args.seed = args.seed or [1]
    if args.acknowledged:
        args.spool = True
    return args


def main():
    args = parse_args()
    h.install_signal_handlers()
    h.check_binaries(args.build, ("src/main/tarvane-embed", "tools/tarvane-random-field"))
    status = 0
    for seed in args.seed:
        H = h.Harness(f"chaos-{seed}", keep=args.keep)
        soak = Soak(args, H, seed)
        try:
            soak.run()
            if args.keep:
                # Every frame the peer received, to read a finding again later.
                with open(H.path("frames.tsv"), "w") as out:
                    for wall, conn, ts, channels in soak.frames:
                        out.write(f"{wall:.6f}\t{conn}\t{ts}\t{json.dumps(channels, sort_keys=True)}\n")
            rows = report(soak, args.spool)
            if any(r.broken for r in rows):
                status = max(status, 1)
        except (h.Timeout, h.Failure) as exc:
            print(f"\n== chaos seed {seed}: could not be carried out: {exc}", flush=True)
            status = 2
        except KeyboardInterrupt:
            print("chaos: interrupted", file=sys.stderr)
            return 130
        finally:
            soak.gps.close() if hasattr(soak, "gps") else None
            H.close()
            if args.keep:
                print(f"  (work directory kept: {H.work})", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
