"""Shared machinery of the end-to-end bench commands (footprint, soak, faults).

It runs the real agent binary against the real peers, the way the e2e tests do, on this machine
and without root:

- a private dbus-daemon and the BlueZ stand-in (tests/support/bluez_standin.py) on it,
- tarvane-field-sim on a pseudo-terminal, tools/gga-sim on another one,
- the cloud peer (tests/support/cloud_peer.py) with a PKI made at run time with openssl,
- the agent with a configuration written for the run,

reads every process's output on a thread of its own (so that no child ever blocks on a full
pipe), lets the caller wait for events with a time limit, and reads the agent's counters from
/proc. Every process is started in a session of its own and dies with this one (PR_SET_PDEATHSIG),
and `Harness.close()` stops them all, in reverse order, also after Ctrl-C or an exception.

Python 3 standard library only.
"""

import argparse
import bisect
import ctypes
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
DEVICE_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _child_setup():
    # Runs in the child between fork and exec: if this harness dies, however it dies, the child
    # gets SIGKILL instead of lingering.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Timeout(Exception):
    pass


class Failure(Exception):
    """A step of a bench could not be carried out (a peer did not come up, and so on)."""


def install_signal_handlers():
    """Turns SIGTERM and SIGHUP into the same exception as Ctrl-C, so `finally` blocks clean up.
    A signal this process was started with ignored (nohup) stays ignored."""
    def interrupt(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, interrupt)


def log(*parts):
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%H:%M:%S")
    print(f"[{stamp}]", *parts, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------
# Time stamps

_STAMP = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z$")


def rfc3339_ns(text):
    """Epoch nanoseconds of an RFC 3339 UTC stamp with 0 to 9 fraction digits."""
    m = _STAMP.match(text)
    if not m:
        raise ValueError(f"not a UTC time stamp: {text!r}")
    whole = datetime.datetime(*(int(g) for g in m.groups()[:6]), tzinfo=datetime.timezone.utc)
    frac = (m.group(7) or "").ljust(9, "0")
    return int(whole.timestamp()) * 1_000_000_000 + int(frac)


# --------------------------------------------------------------------------------------------
# Output of a child, read on a thread

class Stream:
    """Items parsed from a child's output lines. `keep` decides what is stored (a soak produces
    millions of log lines); `observe` sees every parsed item, stored or not."""

    def __init__(self, pipe, parse, keep=None, observe=None, name="stream"):
        self.items = []
        self.closed = False
        self._parse = parse
        self._keep = keep or (lambda item: True)
        self._observe = observe
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(pipe,), name=name, daemon=True)
        self._thread.start()

    def _run(self, pipe):
        try:
            for line in pipe:
                item = self._parse(line)
                if item is None:
                    continue
                with self._cond:
                    if self._observe:
                        self._observe(item)
                    if self._keep(item):
                        self.items.append(item)
                    self._cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self.closed = True
                self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.items)

    def find(self, pred, start=0):
        with self._cond:
            return [item for item in self.items[start:] if pred(item)]

    def wait_for(self, pred, timeout, start=0, what="event"):
        """The first stored item from index `start` on that satisfies `pred`, waiting at most
        `timeout` seconds; Timeout otherwise (also when the child's output ends first)."""
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(self.items):
                    item = self.items[index]
                    index += 1
                    if pred(item):
                        return item
                if self.closed:
                    raise Timeout(f"{what}: output ended before it came")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"{what}: not within {timeout:.0f} s")
                self._cond.wait(left)

    def wait_until(self, check, timeout, what="condition"):
        """Waits until `check()` (run under the stream's lock after each item) is true."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not check():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"{what}: not within {timeout:.0f} s")
                self._cond.wait(min(left, 1.0))

    def join(self, timeout=5):
        self._thread.join(timeout)


def parse_json_line(line):
    line = line.strip()
    if not line:
        return None
    try:
        return json.loads(line)
    except ValueError:
        return {"event": "unparsed", "line": line}


# The agent's log: "<UTC time> <LEVEL> <target>: <message> name=value name=\"v a l\"".
_LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT[\d:.]+Z) +([A-Z]+) +(\S+): (.*)$")
_TRAILING_FIELD = re.compile(r' ([A-Za-z_][\w.]*)=("(?:[^"\\]|\\.)*"|[^ "]*)$')


class LogLine:
    __slots__ = ("time", "level", "target", "message", "fields", "text")

    def __init__(self, time_, level, target, message, fields, text):
        self.time, self.level, self.target, self.message, self.fields, self.text = (
            time_, level, target, message, fields, text)

    def __repr__(self):
        return self.text


def parse_log_line(line):
    text = line.rstrip("\n")
    m = _LOG_LINE.match(text)
    if not m:
        return LogLine(None, "", "", text, {}, text)
    rest = m.group(4)
    fields = {}
    while True:
        f = _TRAILING_FIELD.search(rest)
        if not f:
            break
        value = f.group(2)
        if value.startswith('"'):
            value = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        fields[f.group(1)] = value
        rest = rest[:f.start()]
    return LogLine(rfc3339_ns(m.group(1)) / 1e9, m.group(2), m.group(3), rest, fields, text)


# --------------------------------------------------------------------------------------------
# /proc readings of the agent

def proc_cpu_seconds(pid):
    """utime + stime of the whole process (all threads), seconds."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    after_comm = stat[stat.rindex(")") + 2:].split()
    utime, stime = int(after_comm[11]), int(after_comm[12])
    return (utime + stime) / CLK_TCK


def proc_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()[0]


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def proc_rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def proc_fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def proc_fds(pid):
    """fd -> what it points at."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def proc_context_switches(pid):
    """Voluntary + nonvoluntary context switches summed over every thread (the wake-ups)."""
    total = 0
    threads = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
            threads += 1
        except OSError:
            pass  # the thread ended meanwhile
    return total, threads


def snapshot(pid):
    switches, threads = proc_context_switches(pid)
    return {"time": time.monotonic(), "cpu_s": proc_cpu_seconds(pid), "rss_kib": proc_rss_kib(pid),
            "fds": proc_fd_count(pid), "switches": switches, "threads": threads}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --------------------------------------------------------------------------------------------
# Children

class Child:
    def __init__(self, harness, name, argv, stdin=subprocess.DEVNULL, stdout=None, stderr=None, env=None):
        self.name = name
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, env=env, text=True,
                                     start_new_session=True, preexec_fn=_child_setup)
        self.pid = self.proc.pid
        harness._children.append(self)

    def alive(self):
        return self.proc.poll() is None

    def send_signal(self, signum):
        if self.alive():
            try:
                os.kill(self.pid, signum)
            except ProcessLookupError:
                pass

    def stop(self, timeout=10, signum=signal.SIGTERM):
        """Asks the child to stop, waits at most `timeout`, then kills it. Returns its status."""
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        if self.alive():
            self.send_signal(signum)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.poll()

    def kill(self):
        self.send_signal(signal.SIGKILL)
        if self.proc.poll() is None:
            # A stopped process dies of SIGKILL too, but give the kernel a moment.
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        return self.proc.poll()

    def send(self, line):
        """Writes a command line; False when the child has gone (a peer stopped on purpose)."""
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            return False
        return True


class JsonPeer(Child):
    """A peer that prints JSON events on stdout and takes commands on stdin."""

    def __init__(self, harness, name, argv, env=None, keep=None, observe=None, stderr=None):
        super().__init__(harness, name, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                         stderr=stderr if stderr is not None else harness.log_file(name))
        self.events = Stream(self.proc.stdout, parse_json_line, keep=keep, observe=observe, name=name)

    def wait_event(self, event, timeout, start=0, pred=None):
        return self.events.wait_for(lambda e: e.get("event") == event and (pred is None or pred(e)),
                                    timeout, start, what=f"{self.name}: {event}")


_TS = re.compile(r'"ts":"([^"]+)"')


class CloudPeer(JsonPeer):
    """The cloud endpoint. Telemetry text events are kept as (generation, conn, ts_ns, wall)
    tuples in `frames` rather than as whole events; a restarted peer appends to the same list
    under the next generation, since its connection numbers start again at 1."""

    def __init__(self, harness, pki, port=0, renew_mode="ok", validity_secs=3600, frames=None, generation=0,
                 name="cloud"):
        self.frames = frames if frames is not None else []
        self.generation = generation

        def observe(event):
            if event.get("event") == "text":
                m = _TS.search(event.get("data", ""))
                self.frames.append((generation, event["conn"], rfc3339_ns(m.group(1)) if m else None, event["wall"]))

        argv = [PYTHON, f"{ROOT}/tests/support/cloud_peer.py", "--cert", pki.server_cert, "--key", pki.server_key,
                "--ca", pki.ca_cert, "--ca-key", pki.ca_key, "--port", str(port), "--renew-mode", renew_mode,
                "--renew-validity-secs", str(validity_secs)]
        super().__init__(harness, name, argv, keep=lambda e: e.get("event") != "text", observe=observe)
        try:
            self.port = self.wait_event("listening", 15)["port"]
        except Timeout:
            with open(harness.path(f"{name}.stderr")) as f:
                raise Failure(f"{name} did not start: {f.read()[-500:]}") from None


class Agent(Child):
    """The agent. Its log lines are parsed; samples (the "sample: [...] seq=N" summary, or the
    "serial open failed; emitting error sample" line of a sample without one) are counted and their
    log times kept by seq; every other line except the per-cycle ones is stored in `log`. The raw
    log goes to <work>/<name>.log (without the per-cycle lines unless `write_per_cycle`)."""

    # The lines every poll cycle writes; they are counted, not stored.
    PER_CYCLE = re.compile(r"^(sample: \[|poll tick|serial open failed; emitting|opening serial port|read slave|read register|register response|ble publish|registering advert|"
                           r"advert registered)")

    def __init__(self, harness, binary, config_home, env_extra=None, write_per_cycle=True, name="agent"):
        env = dict(os.environ, XDG_CONFIG_HOME=config_home, DBUS_SYSTEM_BUS_ADDRESS=harness.bus_address or "")
        env.pop("SPDLOG_LEVEL", None)
        env.pop("TARVANE_TEST_PAUSE_AT_RENEWAL_STEP", None)
        env.update(env_extra or {})
        self.sample_times = []    # log time of sample seq i at index i - 1 (seq starts at 1)
        self.error_samples = 0    # samples whose every reading carries the serial error
        self.ok_samples = 0       # samples with at least one ok reading
        self.first_sample_seq = None
        self.last_seq = 0
        self.line_count = 0
        out = open(harness.path(f"{name}.log"), "a", buffering=1)
        self._raw = out

        self.reads = 0            # "read register" lines: one per register request
        self.last_read_name = None
        self.read_hook = None     # called with the register name of each "read register" line

        self.tick_seq = 0
        self.sample_ok = []       # per seq: True when the sample had at least one reading

        def record(seq, when, ok):
            if self.first_sample_seq is None:
                self.first_sample_seq = seq
            while len(self.sample_times) < seq - 1:
                self.sample_times.append(None)
                self.sample_ok.append(None)
            if len(self.sample_times) < seq:
                self.sample_times.append(when)
                self.sample_ok.append(ok)
            self.last_seq = max(self.last_seq, seq)
            if ok:
                self.ok_samples += 1
            else:
                self.error_samples += 1

        def observe(line):
            self.line_count += 1
            if line.message == "read register":
                self.reads += 1
                self.last_read_name = line.fields.get("name")
                if self.read_hook:
                    self.read_hook(self.last_read_name)
            elif line.message == "poll tick":
                self.tick_seq = int(line.fields.get("seq", 0))
            elif line.level == "INFO" and line.message.startswith("sample: ["):
                record(int(line.fields.get("seq", 0)), line.time,
                       re.search(r"=[-0-9.]+(?:,|\])", line.message) is not None)
            elif line.message == "serial open failed; emitting error sample":
                # This sample has no summary line (by design); the error line is written just
                # before the sample is stamped, in the cycle of the last tick.
                record(self.tick_seq, line.time, False)

        def keep_line(line):
            per_cycle = Agent.PER_CYCLE.match(line.message) is not None
            if write_per_cycle or not per_cycle:
                out.write(line.text + "\n")
            return not per_cycle

        super().__init__(harness, name, [binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.log = Stream(self.proc.stdout, parse_log_line, keep=keep_line, observe=observe, name=name)

    def wait_log(self, pattern, timeout, start=0, pred=None):
        rx = re.compile(pattern)
        return self.log.wait_for(lambda l: rx.search(l.message) is not None and (pred is None or pred(l)),
                                 timeout, start, what=f"agent log /{pattern}/")

    def wait_samples(self, seq, timeout):
        self.log.wait_until(lambda: self.last_seq >= seq, timeout, what=f"agent sample {seq}")

    def seq_near(self, when_s, tolerance_s=0.002):
        """The sample whose log line is nearest to `when_s` (a frame's ts is stamped a few
        microseconds before its sample's summary line, or just after its open-failure line),
        if one is within `tolerance_s`."""
        view = _TimesView(self.sample_times)
        i = bisect.bisect_left(view, when_s)
        best = None
        for j in (i - 1, i):
            if 0 <= j < len(self.sample_times) and self.sample_times[j] is not None:
                d = abs(self.sample_times[j] - when_s)
                if d <= tolerance_s and (best is None or d < best[0]):
                    best = (d, j + 1)
        return best[1] if best else None


class _TimesView:
    """`sample_times` with gaps (None) read as the previous time, for bisect."""

    def __init__(self, times):
        self.times = times

    def __len__(self):
        return len(self.times)

    def __getitem__(self, i):
        while i >= 0 and self.times[i] is None:
            i -= 1
        return self.times[i] if i >= 0 else 0.0


# --------------------------------------------------------------------------------------------
# PKI

class Pki:
    """An authority, the endpoint's certificate for localhost, and a device certificate with
    CN = the device id, made with the openssl command line."""

    def __init__(self, directory, device_id=DEVICE_ID, not_before_s=-3600, not_after_s=10 * 86400):
        self.dir = directory
        os.makedirs(f"{directory}/issued", exist_ok=True)
        self.ca_cert = f"{directory}/ca.pem"
        self.ca_key = f"{directory}/ca.key"
        self.server_cert = f"{directory}/server.pem"
        self.server_key = f"{directory}/server.key"
        self.client_cert = f"{directory}/client.pem"
        self.client_key = f"{directory}/client.key"
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        with open(f"{directory}/server.ext", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        with open(f"{directory}/index.txt", "w"):
            pass
        with open(f"{directory}/serial", "w") as f:
            f.write("1000\n")
        with open(f"{directory}/ca.cnf", "w") as f:
            f.write("[ca]\ndefault_ca = bench\n[bench]\ndatabase = index.txt\nnew_certs_dir = issued\n"
                    "serial = serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                    "x509_extensions = client\n[any]\ncommonName = supplied\n"
                    "[client]\nextendedKeyUsage = clientAuth\n")
        now = datetime.datetime.now(datetime.timezone.utc)
        start = (now + datetime.timedelta(seconds=not_before_s)).strftime("%Y%m%d%H%M%SZ")
        end = (now + datetime.timedelta(seconds=not_after_s)).strftime("%Y%m%d%H%M%SZ")
        steps = [
            ["openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
             "-subj", "/CN=tarvane bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"],
            ["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out", "server.pem"],
            ["openssl", "req", *ec, "-keyout", "client.key", "-out", "client.csr", "-subj", f"/CN={device_id}"],
            ["openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
             "-in", "client.csr", "-out", "client.pem", "-notext", "-startdate", start, "-enddate", end],
        ]
        for argv in steps:
            done = subprocess.run(argv, cwd=directory, capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                raise Failure(f"openssl failed: {' '.join(argv)}\n{done.stderr}")
        os.chmod(self.client_key, 0o600)

    def client_serial(self):
        return cert_serial(self.client_cert)


def cert_serial(path):
    done = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-serial"], capture_output=True, text=True,
                          timeout=30)
    return done.stdout.strip().partition("=")[2].upper() if done.returncode == 0 else None


def key_matches_cert(key_path, cert_path):
    a = subprocess.run(["openssl", "pkey", "-in", key_path, "-pubout"], capture_output=True, text=True, timeout=30)
    b = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-pubkey"], capture_output=True, text=True,
                       timeout=30)
    return a.returncode == 0 and b.returncode == 0 and a.stdout == b.stdout


def cert_chains_to(cert_path, ca_path):
    done = subprocess.run(["openssl", "verify", "-CAfile", ca_path, cert_path], capture_output=True, text=True,
                          timeout=30)
    return done.returncode == 0


# --------------------------------------------------------------------------------------------
# Configuration

def register_table(count):
    """`count` registers in the field sim's map, cycling over its five values (every slave id
    serves the same map)."""
    kinds = [(1, "voltage", "float32"), (3, "current", "float32"), (5, "energy", "uint32"),
             (11, "moisture", "uint16"), (12, "temp", "int16")]
    return [(kinds[i % 5][0], f"{kinds[i % 5][1]}{i // 5}" if count > 5 else kinds[i % 5][1], kinds[i % 5][2])
            for i in range(count)]


def write_config(path, serial_port, interval_ms, slaves, pki=None, cloud_port=None, gps_port=None,
                 baud=115200, timeout_ms=200, queue_capacity=None, cloud_host="localhost", slave_keys=()):
    """slaves: [(id, name, [(address, name, data_type), ...]), ...]; `slave_keys` are extra
    "key = value" lines for every [[slaves]] table (say "max_block_words = 64")."""
    lines = [
        "[serial]", f'port = "{serial_port}"', f"baud_rate = {baud}", "data_bits = 8", "stop_bits = 1",
        'parity = "none"', f"timeout_ms = {timeout_ms}", 'byte_order = "big_endian"', "",
        "[polling]", f"interval_ms = {interval_ms}", "",
        "[device]", f'id = "{DEVICE_ID}"', 'name = "tarvane-bench"', "",
    ]
    if pki is not None:
        lines += ["[cloud]", f'host = "{cloud_host}"', f"port = {cloud_port}", f'ca_cert = "{pki.ca_cert}"',
                  f'client_cert = "{pki.client_cert}"', f'client_key = "{pki.client_key}"']
        if queue_capacity:
            lines.append(f"queue_capacity = {queue_capacity}")
        lines.append("")
    if gps_port:
        lines += ["[gps]", "enabled = true", f'port = "{gps_port}"', "baud_rate = 9600", ""]
    for slave_id, name, registers in slaves:
        lines += ["[[slaves]]", f"id = {slave_id}", f'name = "{name}"', *slave_keys, ""]
        for address, reg_name, data_type in registers:
            lines += ["[[slaves.registers]]", f"address = {address}", f'name = "{reg_name}"',
                      f'data_type = "{data_type}"', ""]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines))


# --------------------------------------------------------------------------------------------
# The harness

_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={sock}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_type="method_call"/><allow send_type="signal"/>
    <allow send_type="method_return"/><allow send_type="error"/>
    <allow receive_type="method_call"/><allow receive_type="signal"/>
    <allow receive_type="method_return"/><allow receive_type="error"/>
  </policy>
</busconfig>
"""


def default_build(kind="release"):
    return os.path.join(ROOT, "build", kind)


class Harness:
    """Owns a work directory and every child started through it. Use as a context manager."""

    def __init__(self, name, keep=False):
        self.work = tempfile.mkdtemp(prefix=f"tarvane-{name}-")
        self.keep = keep
        self._children = []
        self.bus_address = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def log_file(self, name):
        return open(self.path(f"{name}.stderr"), "a")

    def close(self):
        for child in reversed(self._children):
            try:
                if child.proc.poll() is None:
                    # A stopped process (the renewal test seam) must be continued to see SIGTERM.
                    child.send_signal(signal.SIGCONT)
                    child.stop(timeout=5)
            except Exception:  # noqa: BLE001 - cleanup goes on whatever one child does
                child.kill()
        self._children.clear()
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # ---- peers

    def start_bus(self):
        with open(self.path("bus.conf"), "w") as f:
            f.write(_BUS_CONF.format(sock=self.path("bus.sock")))
        bus = Child(self, "dbus-daemon", ["dbus-daemon", f"--config-file={self.path('bus.conf')}", "--nofork",
                                          "--print-address"], stdout=subprocess.PIPE,
                    stderr=self.log_file("dbus-daemon"))
        line = bus.proc.stdout.readline().strip()
        if not line:
            raise Failure("dbus-daemon did not print its address")
        self.bus_address = line
        return bus

    def start_bluez(self, central=True, name="bluez"):
        argv = [PYTHON, f"{ROOT}/tests/support/bluez_standin.py", "--address", self.bus_address]
        if central:
            argv.append("--central")
        peer = JsonPeer(self, name, argv, keep=lambda e: e.get("event") != "advert_property")
        peer.wait_event("ready", 15)
        return peer

    def start_field_sim(self, build, link, update_ms=500, name="field-sim"):
        sim = Child(self, name, [f"{build}/tools/tarvane-field-sim", "--link", link, "--update-ms", str(update_ms)],
                    stderr=self.log_file(name))
        wait_path(link, 10, f"{name} link {link}")
        return sim

    def start_gga(self, link, rate=1):
        gga = Child(self, "gga-sim", [PYTHON, f"{ROOT}/tools/gga-sim", "--link", link, "--rate", str(rate),
                                      "--speed", "8", "--turn", "2"],
                    stdout=subprocess.DEVNULL, stderr=self.log_file("gga-sim"))
        wait_path(link, 10, f"gga-sim link {link}")
        return gga

    def make_pki(self, name="pki", **kwargs):
        return Pki(self.path(name), **kwargs)

    def start_cloud(self, pki, **kwargs):
        return CloudPeer(self, pki, **kwargs)

    def start_agent(self, build, config_home, **kwargs):
        return Agent(self, f"{build}/src/main/tarvane-embed", config_home, **kwargs)


def wait_path(path, timeout, what):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise Timeout(f"{what} did not appear within {timeout} s")
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_binaries(build, what=("src/main/tarvane-embed", "tools/tarvane-field-sim")):
    missing = [p for p in what if not os.access(os.path.join(build, p), os.X_OK)]
    if missing:
        raise Failure(f"missing in {build}: {', '.join(missing)} (build them: ninja -C {build} "
                      "tarvane-embed tarvane-field-sim)")


def fmt_kib(kib):
    return f"{kib / 1024:.2f} MiB ({kib} KiB)"


# --------------------------------------------------------------------------------------------
# Delivery to the cloud

def account_delivery(agent, frames, restarts, say=print, stats=None):
    """Checks everything the cloud peer received against the samples the agent produced, after
    the agent has stopped. `frames`: (generation, conn, ts_ns, wall) as CloudPeer keeps them;
    `restarts`: {"kill_wall", "killed_gen", "reconnected_wall"} per peer kill. Prints what arrived
    and what was lost, and returns the rule breaks found (empty when all is as allowed):

    - frame ts strictly increasing over all connections (nothing twice, order kept);
    - a lost sample is allowed when it was logged as dropped (queue or channel full), was taken
      while a killed connection still looked alive (between the killed peer's last frame and the
      reconnect: at most once, a frame written to a dead connection is gone), or was still queued
      at the final SIGTERM (the driver is cancelled, not drained).

    `stats`, when given, receives the counts: produced, received, lost, in_flight (per restart),
    at_shutdown, outside.
    """
    misses = []
    # Order and duplicates over everything the peer ever received.
    tss = [f[2] for f in frames]
    not_increasing = sum(1 for a, b in zip(tss, tss[1:]) if a is None or b is None or b <= a)
    dups = len(tss) - len(set(tss))
    say(f"  frames     {len(frames)} received over {len(set((f[0], f[1]) for f in frames))} connections; "
          f"ts not strictly increasing at {not_increasing} places; duplicates {dups}")
    if not_increasing or dups:
        misses.append(f"{not_increasing} order breaks, {dups} duplicate frames")

    # Which samples arrived: a frame's ts is stamped a few microseconds from its sample's log line.
    seqs = [agent.seq_near(ts / 1e9) if ts is not None else None for _, _, ts, _ in frames]
    # A thread preempted between stamping and logging puts the line further off. Frames arrive in
    # sample order, so such a frame belongs to a sample between its neighbours' samples: the one
    # not yet taken whose log time is nearest.
    taken = set(s for s in seqs if s is not None)
    for i, seq in enumerate(seqs):
        if seq is not None or frames[i][2] is None:
            continue
        before = next((s for s in reversed(seqs[:i]) if s is not None), 0)
        after = next((s for s in seqs[i + 1:] if s is not None), agent.last_seq + 1)
        ts_s = frames[i][2] / 1e9
        candidates = [c for c in range(before + 1, after) if c not in taken and c - 1 < len(agent.sample_times)
                      and agent.sample_times[c - 1] is not None and abs(agent.sample_times[c - 1] - ts_s) < 1.0]
        if candidates:
            seqs[i] = min(candidates, key=lambda c: abs(agent.sample_times[c - 1] - ts_s))
            taken.add(seqs[i])
    received = {}
    unmapped = 0
    for seq in seqs:
        if seq is None:
            unmapped += 1
        else:
            received[seq] = received.get(seq, 0) + 1
    mapped_twice = sum(1 for n in received.values() if n > 1)
    produced = agent.last_seq
    lost = [seq for seq in range(1, produced + 1) if seq not in received]
    queue_full = len(agent.log.find(lambda l: "send queue full" in l.message))
    channel_full = len(agent.log.find(lambda l: "channel full" in l.message and l.fields.get("sink") == "cloud"))
    say(f"  samples    {produced} produced, {len(received)} received by the cloud peer, {len(lost)} lost; "
          f"logged drops: queue full {queue_full}, cloud channel full {channel_full}; "
          f"unmatched frames {unmapped}, samples matched twice {mapped_twice}")
    if unmapped or mapped_twice:
        misses.append(f"{unmapped} frames matched no sample, {mapped_twice} samples matched twice")

    # A loss is allowed when the sample was taken while a killed connection was still thought to be
    # up: after the killed peer's last received frame and before the agent logged that it was
    # reconnecting (or had reconnected).
    windows = []
    for r in restarts:
        last_before = max((f[3] for f in frames if f[0] == r["killed_gen"]), default=r["kill_wall"])
        noticed = agent.log.find(lambda l: l.time is not None and l.time >= r["kill_wall"] and
                                 ("cloud ws" in l.message and ("failed" in l.message or "connected" in l.message
                                                               or "closed" in l.message)))
        until = min([l.time for l in noticed] + [r["reconnected_wall"]])
        windows.append((last_before, until, r))
    per_restart = [[] for _ in windows]
    outside = []
    at_shutdown = []
    # The shutdown cancels the driver without draining its queue: what was still queued when the
    # agent got SIGTERM is lost by design.
    last_frame_wall = max((f[3] for f in frames), default=0.0)
    for seq in lost:
        t = agent.sample_times[seq - 1] if seq - 1 < len(agent.sample_times) else None
        hit = None
        for i, (lo, hi, _) in enumerate(windows):
            if t is not None and lo - 0.05 <= t <= hi + 0.05:
                hit = i
                break
        if hit is not None:
            per_restart[hit].append(t)
        elif t is not None and t >= last_frame_wall - 0.05 and seq > max(received, default=0):
            at_shutdown.append(seq)
        else:
            outside.append(seq)
    for i, (lo, hi, r) in enumerate(windows):
        times = per_restart[i]
        span = (f" (taken {min(times) - r['kill_wall']:+.3f} .. {max(times) - r['kill_wall']:+.3f} s from the kill)"
                if times else "")
        say(f"    restart {i + 1}: lost {len(times)} in flight at the kill{span}; reconnected after "
              f"{r['reconnected_wall'] - r['kill_wall']:.2f} s")
    say(f"  lost at the final SIGTERM (queue not drained by design): {len(at_shutdown)}")
    explained = queue_full + channel_full
    unexplained = len(outside) - explained
    say(f"  lost outside restart windows: {len(outside)} (logged drops {explained})"
          + (f"; first: {outside[:10]}" if outside else ""))
    if unexplained > 0:
        misses.append(f"{unexplained} samples lost outside restart windows and not logged as dropped")
    if stats is not None:
        stats.update(produced=produced, received=len(received), lost=len(lost),
                     in_flight=[len(t) for t in per_restart], at_shutdown=len(at_shutdown), outside=len(outside))
    return misses


def argument_parser(doc):
    """A command's parser from its docstring: the first paragraph describes it, the middle ones
    (all but the first and the last) are the help's epilog."""
    paragraphs = doc.split("\n\n")
    return argparse.ArgumentParser(description=paragraphs[0],
                                   formatter_class=argparse.RawDescriptionHelpFormatter,
                                   epilog="\n\n".join(paragraphs[1:-1]))
