#!/usr/bin/python3
"""tools/cloud-endpoint against real mutual-TLS clients and its console over HTTP.

Each test starts the tool on free ports with a state directory of its own,
plays a gateway with a certificate the tool issued (aiohttp over TLS), and
looks at what the tool stored, served and sent. Every wait is bounded.
"""

import asyncio
import ctypes
import datetime
import json
import os
import re
import resource
import shutil
import socket
import sqlite3
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import unittest
from pathlib import Path

import aiohttp
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ROOT = Path(__file__).resolve().parents[2]
# CLOUD_ENDPOINT_TOOL runs the tests against another copy of the tool (an older one, say).
TOOL = Path(os.environ.get("CLOUD_ENDPOINT_TOOL", ROOT / "tools" / "cloud-endpoint"))
DEVICE = "67e55044-10b1-426f-9247-bb680e5fe0c8"
OTHER = "0b5d3a8c-1111-4222-8333-944455556666"
WAIT_S = 20


def run_tool(*args):
    return subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True,
                          timeout=WAIT_S)


def client_tls(creds):
    ctx = ssl.create_default_context(cafile=str(creds / "ca.pem"))
    ctx.load_cert_chain(str(creds / "client.pem"), str(creds / "client.key"))
    return ctx


def open_files_limit(n):
    """For a child: an open-file limit that caps are reached under with few connections."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


class Endpoint:
    """The tool running in a child process; its events come on stdout, its log goes to a file."""

    def __init__(self, state, *extra, host="127.0.0.1", nofile=None):
        self.state = state
        self.log_path = Path(str(state) + ".log-%d" % time.monotonic_ns())
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, str(TOOL), "serve", "--state-dir", str(state), "--host", host,
             "--port", "0", "--console-port", "0", "--events", "-", *extra],
            stdout=subprocess.PIPE, stderr=self.log_file, stdin=subprocess.DEVNULL,
            preexec_fn=open_files_limit(nofile) if nofile else None)
        self.events = asyncio.Queue()

    def log(self):
        return self.log_path.read_text(errors="replace")

    async def start(self):
        loop = asyncio.get_running_loop()
        self.reader = loop.create_task(self._pump())
        first = await self.next_event("listening")
        self.port = first["port"]
        self.console = "http://127.0.0.1:%d" % first["console_port"]
        # The console's token, read as any script of its user would: from the state directory.
        self.token = Path(first["console_token_file"]).read_text().strip()
        self.auth = {"Authorization": "Bearer " + self.token}
        return self

    async def _pump(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, self.proc.stdout.readline)
            if not line:
                await self.events.put(None)
                return
            await self.events.put(json.loads(line))

    async def next_event(self, name, match=None, timeout=WAIT_S):
        async def wanted():
            while True:
                e = await self.events.get()
                if e is None:
                    raise AssertionError("the endpoint ended")
                if e["event"] == name and (match is None or match(e)):
                    return e
        return await asyncio.wait_for(wanted(), timeout)

    async def stop(self):
        self.proc.terminate()
        await asyncio.get_running_loop().run_in_executor(None, self.proc.wait, WAIT_S)
        await self.reader
        self.proc.stdout.close()
        self.log_file.close()
        return self.proc.returncode

    async def kill(self):
        self.proc.kill()
        await asyncio.get_running_loop().run_in_executor(None, self.proc.wait, WAIT_S)
        await self.reader
        self.proc.stdout.close()
        self.log_file.close()


class EndpointCase(unittest.IsolatedAsyncioTestCase):
    """A state directory with a device issued, and the tool serving it."""

    extra = ()
    nofile = None

    async def asyncSetUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="cloud-endpoint-test-"))
        self.state = self.dir / "state"
        self.creds = self.dir / "device"
        done = run_tool("issue-device", "--state-dir", str(self.state), "--id", DEVICE.upper(),
                        "--out", str(self.creds))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.endpoint = await Endpoint(self.state, *self.extra, nofile=self.nofile).start()
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.http.close()
        if self.endpoint.proc.poll() is None:
            await self.endpoint.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wss(self):
        return "wss://localhost:%d/devices/telemetry/stream" % self.endpoint.port

    async def console_get(self, path, headers=None, **kw):
        headers = {**self.endpoint.auth, **(headers or {})}
        async with self.http.get(self.endpoint.console + path, headers=headers, **kw) as r:
            return r.status, (await r.json() if r.content_type == "application/json"
                              else await r.text()), r.headers

    async def console_post(self, path, body, headers=None):
        headers = {**self.endpoint.auth, **(headers or {"Content-Type": "application/json"})}
        async with self.http.post(self.endpoint.console + path, data=json.dumps(body),
                                  headers=headers) as r:
            return r.status, await r.json() if r.content_type == "application/json" else None

    def db(self):
        return sqlite3.connect(str(self.state / "frames.sqlite3"))

    async def read_sse(self, response, wanted):
        async def read():
            kind = None
            while True:
                line = (await response.content.readline()).decode()
                if not line:
                    raise AssertionError("event stream ended")
                if line.startswith("event: "):
                    kind = line[7:].strip()
                elif line.startswith("data: ") and kind == wanted:
                    return json.loads(line[6:])
        return await asyncio.wait_for(read(), WAIT_S)

    # ---- OTA


    async def renew(self, cn):
        key = ec.generate_private_key(ec.SECP256R1())
        csr = (x509.CertificateSigningRequestBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
               .sign(key, hashes.SHA256()))
        pem = csr.public_bytes(serialization.Encoding.PEM).decode()
        async with self.http.post("https://localhost:%d/devices/renew" % self.endpoint.port,
                                  data=json.dumps({"csr": pem}), ssl=client_tls(self.creds),
                                  headers={"Content-Type": "application/json"}) as r:
            return r.status, await r.text(), key



class CloudEndpointTest(EndpointCase):
    # ---- lab CA

    async def test_lab_ca_made_once_and_private(self):
        ca = x509.load_pem_x509_certificate((self.state / "ca.pem").read_bytes())
        self.assertTrue(ca.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
        self.assertEqual(stat.S_IMODE(os.stat(self.state / "ca.key").st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.creds / "client.key").st_mode), 0o600)
        device = x509.load_pem_x509_certificate((self.creds / "client.pem").read_bytes())
        self.assertEqual(device.issuer, ca.subject)
        self.assertEqual(device.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                         DEVICE)
        # A second run and a second device keep the same CA.
        self.assertEqual(await self.endpoint.stop(), 0)
        again = run_tool("issue-device", "--state-dir", str(self.state), "--id", OTHER,
                         "--out", str(self.dir / "other"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(x509.load_pem_x509_certificate((self.state / "ca.pem").read_bytes()),
                         ca)

    async def test_given_ca_is_used_and_checked(self):
        given = self.dir / "given"
        run_tool("issue-device", "--state-dir", str(given), "--id", OTHER, "--out",
                 str(self.dir / "x"))
        done = run_tool("issue-device", "--state-dir", str(self.dir / "unused"),
                        "--ca-cert", str(given / "ca.pem"), "--ca-key", str(given / "ca.key"),
                        "--id", DEVICE, "--out", str(self.dir / "y"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse((self.dir / "unused" / "ca.pem").exists())
        self.assertEqual((self.dir / "y" / "ca.pem").read_bytes(), (given / "ca.pem").read_bytes())
        wrong = run_tool("issue-device", "--ca-cert", str(given / "ca.pem"),
                         "--ca-key", str(self.state / "ca.key"), "--id", DEVICE,
                         "--out", str(self.dir / "z"))
        self.assertEqual(wrong.returncode, 2)
        self.assertIn("is not the key of", wrong.stderr)

    async def test_client_from_another_ca_is_refused(self):
        stranger = self.dir / "stranger"
        run_tool("issue-device", "--state-dir", str(self.dir / "elsewhere"), "--id", DEVICE,
                 "--out", str(stranger))
        ctx = ssl.create_default_context(cafile=str(self.creds / "ca.pem"))
        ctx.load_cert_chain(str(stranger / "client.pem"), str(stranger / "client.key"))
        with self.assertRaises((aiohttp.ClientError, ssl.SSLError, ConnectionError)):
            async with self.http.ws_connect(self.wss(), ssl=ctx) as ws:
                await ws.receive(timeout=WAIT_S)
                raise ConnectionError("closed")  # a TLS 1.3 refusal shows up on first read

    # ---- telemetry, storage and the console's view

    async def test_frames_stored_and_shown_live(self):
        async with self.http.get(self.endpoint.console + "/api/events",
                                 headers=self.endpoint.auth) as sse:
            self.assertEqual(sse.headers["Content-Type"], "text/event-stream")
            snapshot = await self.read_sse(sse, "snapshot")
            self.assertEqual(snapshot["devices"], [])
            async with self.http.ws_connect(self.wss(), ssl=client_tls(self.creds)) as ws:
                await self.endpoint.next_event("connected")
                device = await self.read_sse(sse, "device")
                self.assertEqual((device["id"], device["connected"]), (DEVICE, True))
                frames = [
                    '{"type":"telemetry","ts":"2025-03-01T12:00:05.250Z",'
                    '"channels":{"air.temp":21.5,"gps.lat":48.1,"gps.lon":11.5,"bad":null}}',
                    'not json at all',
                    '{"type":"telemetry","ts":"2025-03-01T12:00:07Z","channels":{"air.temp":"hot"}}',
                    '{"type":"telemetry","ts":"2025-03-01T12:00:09Z","channels":{"air.temp":22.0}}',
                ]
                for text in frames:
                    await ws.send_str(text)
                    await self.endpoint.next_event("frame")
                live = await self.read_sse(sse, "frame")
                self.assertEqual(live["channels"], {"air.temp": 21.5, "gps.lat": 48.1,
                                                    "gps.lon": 11.5, "bad": None})
                live = await self.read_sse(sse, "frame")
                self.assertEqual(live["channels"], {"air.temp": 22.0})

                status, state, _ = await self.console_get("/api/state")
                self.assertEqual(status, 200)
                (d,) = state["devices"]
                self.assertEqual((d["id"], d["connected"], d["frames"]), (DEVICE, True, 4))
                self.assertRegex(d["cert_serial"], r"^[0-9A-F]+$")
                self.assertIsNotNone(d["cert_not_after"])
                status, history, _ = await self.console_get(
                    "/api/history", params={"device": DEVICE, "limit": "10"})
                self.assertEqual([f["channels"].get("air.temp") for f in history["frames"]],
                                 [21.5, 22.0])
            await self.endpoint.next_event("disconnected")
            device = await self.read_sse(sse, "device")
            while device["connected"]:
                device = await self.read_sse(sse, "device")
            self.assertIsNotNone(device["since"])

        with self.db() as db:
            rows = db.execute("SELECT device_id, valid, text FROM frames ORDER BY id").fetchall()
            self.assertEqual([(r[0], r[1], r[2]) for r in rows],
                             [(DEVICE, v, t) for v, t in zip((1, 0, 0, 1), frames)])
            (closed,) = db.execute("SELECT closed_at FROM connections").fetchone()
            self.assertIsNotNone(closed)

        # Devices and their counts survive a restart of the tool.
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state).start()
        _, state, _ = await self.console_get("/api/state")
        self.assertEqual([(d["id"], d["frames"], d["connected"]) for d in state["devices"]],
                         [(DEVICE, 4, False)])

    async def test_console_bounds_what_a_device_sends(self):
        names = {str(i) + ("x" * 500): float(i) for i in range(400)}
        hostile = '!<img src=x onerror="alert(1)">'
        names[hostile] = 1.0
        async with self.http.ws_connect(self.wss(), ssl=client_tls(self.creds)) as ws:
            await self.endpoint.next_event("connected")
            await ws.send_str(json.dumps({"type": "telemetry", "ts": "2025-03-01T12:00:00Z",
                                          "channels": names}))
            await self.endpoint.next_event("frame")
        _, history, _ = await self.console_get("/api/history", params={"device": DEVICE})
        (frame,) = history["frames"]
        self.assertEqual(len(frame["channels"]), 300)
        self.assertTrue(all(len(n) <= 120 for n in frame["channels"]))
        self.assertEqual(frame["channels"][hostile], 1.0)
        # Device text reaches the page as JSON data; the page itself never parses it as markup.
        script = (ROOT / "tools/cloud-endpoint-console/console.js").read_text()
        self.assertIsNone(re.search(r"innerHTML|outerHTML|insertAdjacentHTML|document\.write",
                                    script))

    async def test_ota_command_reaches_the_device(self):
        async with self.http.ws_connect(self.wss(), ssl=client_tls(self.creds)) as ws:
            await self.endpoint.next_event("connected")
            update = "D2B3A1C4-0000-4000-8000-00000000ABCD"
            status, answer = await self.console_post("/api/ota", {
                "device": DEVICE, "update_id": update,
                "firmware_version_id": "{a50c2400-53eb-4c61-8f2e-7ee1d1ff85f5}",
                "version": "1.2.0 \"beta\"", "file_url": "https://x/y.bin", "file_hash": "h",
                "file_size": " -5 "})
            self.assertEqual(status, 200, answer)
            msg = await ws.receive(timeout=WAIT_S)
            self.assertEqual(json.loads(msg.data), {
                "type": "ota_command", "update_id": update.lower(),
                "firmware_version_id": "a50c2400-53eb-4c61-8f2e-7ee1d1ff85f5",
                "version": "1.2.0 \"beta\"", "file_url": "https://x/y.bin", "file_hash": "h",
                "file_size": -5})

            # An update id left empty is made up; an absent size is left out.
            status, answer = await self.console_post("/api/ota", {
                "device": DEVICE, "update_id": "",
                "firmware_version_id": "a50c2400-53eb-4c61-8f2e-7ee1d1ff85f5",
                "version": "1", "file_url": "u", "file_hash": "h", "file_size": ""})
            self.assertEqual(status, 200, answer)
            sent = json.loads((await ws.receive(timeout=WAIT_S)).data)
            self.assertRegex(sent["update_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4")
            self.assertNotIn("file_size", sent)

            base = {"device": DEVICE, "update_id": update,
                    "firmware_version_id": "a50c2400-53eb-4c61-8f2e-7ee1d1ff85f5",
                    "version": "1", "file_url": "u", "file_hash": "h"}
            for change, message in (({"firmware_version_id": "nope"}, "UUID"),
                                    ({"version": ""}, "version"),
                                    ({"file_hash": "h" * 3000}, "longer"),
                                    ({"file_size": "2147483648"}, "32 bits"),
                                    ({"file_size": "1.5"}, "whole number"),
                                    ({"device": OTHER}, "not connected")):
                status, answer = await self.console_post("/api/ota", {**base, **change})
                self.assertIn(status, (400, 409), change)
                self.assertIn(message, answer["error"], change)

            # A device that acknowledges has its answer recorded beside the command.
            await ws.send_str(json.dumps({"type": "ota_ack", "update_id": update.lower(),
                                          "status": "installed"}))
            await self.endpoint.next_event("frame")
        _, state, _ = await self.console_get("/api/state")
        acked = [o for o in state["ota"] if o["update_id"] == update.lower()]
        self.assertEqual([o["ack_status"] for o in acked], ["installed"])

    async def test_console_refuses_foreign_hosts_and_cross_site_posts(self):
        status, page, headers = await self.console_get("/")
        self.assertEqual(status, 200)
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        status, _, _ = await self.console_get("/", headers={"Host": "attacker.example:80"})
        self.assertEqual(status, 421)
        body = {"device": DEVICE}
        status, _ = await self.console_post("/api/ota", body, {
            "Content-Type": "application/json", "Origin": "http://attacker.example"})
        self.assertEqual(status, 403)
        status, _ = await self.console_post("/api/ota", body, {"Content-Type": "text/plain"})
        self.assertEqual(status, 415)

    async def test_console_refuses_a_caller_without_its_token(self):
        token = self.endpoint.token
        self.assertGreaterEqual(len(token), 32)
        path = self.state / "console-token"
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertIn("#token=%s" % token, self.endpoint.log())
        ota = {"device": DEVICE, "version": "1", "file_url": "u", "file_hash": "h"}
        wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
        cases = (("no token", {}, ""),
                 ("a wrong token", {"Authorization": "Bearer " + wrong}, ""),
                 ("a token cut short", {"Authorization": "Bearer " + token[:-1]}, ""),
                 ("another scheme", {"Authorization": "Basic " + token}, ""),
                 ("a wrong token in the query", {}, "?token=" + wrong))
        for name, headers, query in cases:
            with self.subTest(name):
                for method, api in (("GET", "/api/state"), ("GET", "/api/events"),
                                    ("GET", "/api/history"), ("POST", "/api/ota")):
                    async with self.http.request(
                            method, self.endpoint.console + api + query, data=json.dumps(ota),
                            headers={"Content-Type": "application/json", **headers}) as r:
                        self.assertEqual(r.status, 401, (method, api))
                        self.assertIn("token", (await r.json())["error"])
        # The page and its script hold nothing of the endpoint: anyone may load them.
        async with self.http.get(self.endpoint.console + "/console.js") as r:
            self.assertEqual(r.status, 200)
        # The token works in the header and, for the event stream, in the query.
        status, _, _ = await self.console_get("/api/state")
        self.assertEqual(status, 200)
        async with self.http.get(self.endpoint.console + "/api/events?token=" + token) as sse:
            self.assertEqual(sse.status, 200)
            await self.read_sse(sse, "snapshot")
        # A restart keeps it, so an open console stays usable.
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state).start()
        self.assertEqual(self.endpoint.token, token)

    # ---- renewal

    async def test_renewal_signed_for_the_new_key(self):
        status, text, key = await self.renew(DEVICE)
        self.assertEqual(status, 200, text)
        answer = json.loads(text)
        cert = x509.load_pem_x509_certificate(answer["cert"].encode())
        self.assertEqual(cert.public_key().public_numbers(), key.public_key().public_numbers())
        ca = x509.load_pem_x509_certificate((self.state / "ca.pem").read_bytes())
        self.assertEqual(cert.issuer, ca.subject)
        self.assertEqual(answer["ca_chain"], [(self.state / "ca.pem").read_text()])
        times = {k: datetime.datetime.strptime(answer[k], "%Y-%m-%dT%H:%M:%SZ")
                 for k in ("not_before", "not_after", "renew_after")}
        self.assertEqual(times["renew_after"] - times["not_before"],
                         (times["not_after"] - times["not_before"]) / 2)
        renewed = await self.endpoint.next_event("renewed")
        self.assertEqual(renewed["serial"], "%X" % cert.serial_number
                         if len("%X" % cert.serial_number) % 2 == 0
                         else "0%X" % cert.serial_number)

        status, text, _ = await self.renew(OTHER)
        self.assertEqual(status, 400)
        self.assertIn("another device", text)
        _, state, _ = await self.console_get("/api/state")
        self.assertEqual([(r["device"], r["refused"] is None) for r in state["renewals"]],
                         [(DEVICE, False), (DEVICE, True)])


# --------------------------------------------------------------------------
# Helpers for the port's limits

def open_idle(port, source, count):
    """TCP connections that never start TLS; as many of count as the port takes."""
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=1,
                                                  source_address=(source, 0)))
        except OSError:
            break
    return socks


def closed_by_peer(sock, timeout=WAIT_S):
    """True once the other end has closed sock (within timeout), False if it stays open."""
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            sock.settimeout(left)
            if not sock.recv(65536):
                return True
    except (ConnectionError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def tls_socket(creds, port, with_cert=True):
    ctx = ssl.create_default_context(cafile=str(creds / "ca.pem"))
    if with_cert:
        ctx.load_cert_chain(str(creds / "client.pem"), str(creds / "client.key"))
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def frame(**channels):
    return json.dumps({"type": "telemetry", "ts": "2025-03-01T12:00:00Z", "channels": channels})


def used_bytes(db_path):
    with sqlite3.connect(str(db_path)) as db:
        (pages,), (free,), (size,) = (db.execute("PRAGMA %s" % p).fetchone()
                                      for p in ("page_count", "freelist_count", "page_size"))
    return (pages - free) * size


def files_size(db_path):
    """The database file and its WAL, as they are on disk."""
    return sum(os.path.getsize(p) for p in (str(db_path), str(db_path) + "-wal")
               if os.path.exists(p))


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class Attacker(threading.Thread):
    """Connections without a certificate from several loopback addresses: it opens them, keeps
    the newest `hold` of them open (silent, or having sent the first bytes of a ClientHello) and
    goes on opening new ones, at most `rate` a second and `most` in all, until stopped."""

    CLIENT_HELLO_START = bytes.fromhex("160301020001")  # a record and a ClientHello, cut short

    def __init__(self, port, sources, hold, rate, most, speak=False):
        super().__init__(daemon=True)
        self.port, self.sources, self.hold = port, sources, hold
        self.rate, self.most, self.speak = rate, most, speak
        self.stopping = threading.Event()
        self.held = []
        self.opened = 0
        self.filled = threading.Event()

    def run(self):
        start = time.monotonic()
        try:
            while self.opened < self.most and not self.stopping.is_set():
                source = self.sources[self.opened % len(self.sources)]
                try:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=2,
                                                    source_address=(source, 0))
                    if self.speak:
                        sock.sendall(self.CLIENT_HELLO_START)
                    self.held.append(sock)
                except OSError:
                    pass
                self.opened += 1
                while len(self.held) > self.hold:
                    self.held.pop(0).close()
                if self.opened >= self.hold:
                    self.filled.set()
                    # Paced from here on: the rate, not the loop's speed.
                    self.stopping.wait(max(0.0, start + self.opened / self.rate
                                           - time.monotonic()))
        finally:
            self.filled.set()
            for sock in self.held:
                sock.close()


def keyupdate_flood(port, creds, limit_s, most):
    """TLS 1.3 KeyUpdates that ask for one back, sent as fast as libssl makes them on a
    connection with the device's certificate, until the endpoint ends the connection, `most` are
    sent or limit_s has passed. Python's ssl cannot send a KeyUpdate, so this is libssl itself.
    Returns (sent, whether the endpoint ended it)."""
    lib = ctypes.CDLL("libssl.so.3")
    vp, cp, ci = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
    for name, result, args in (
            ("TLS_client_method", vp, []), ("SSL_CTX_new", vp, [vp]),
            ("SSL_CTX_ctrl", ctypes.c_long, [vp, ci, ctypes.c_long, vp]),
            ("SSL_CTX_use_certificate_chain_file", ci, [vp, cp]),
            ("SSL_CTX_use_PrivateKey_file", ci, [vp, cp, ci]), ("SSL_new", vp, [vp]),
            ("SSL_set_fd", ci, [vp, ci]), ("SSL_connect", ci, [vp]),
            ("SSL_key_update", ci, [vp, ci]), ("SSL_do_handshake", ci, [vp]),
            ("SSL_free", None, [vp]), ("SSL_CTX_free", None, [vp])):
        function = getattr(lib, name)
        function.restype, function.argtypes = result, args
    ctx = lib.SSL_CTX_new(lib.TLS_client_method())
    lib.SSL_CTX_ctrl(ctx, 123, 0x0304, None)  # SSL_CTX_set_min_proto_version: TLS 1.3
    ssl_conn = None
    sock = socket.create_connection(("127.0.0.1", port), timeout=limit_s)
    try:
        if lib.SSL_CTX_use_certificate_chain_file(ctx, str(creds / "client.pem").encode()) != 1 \
                or lib.SSL_CTX_use_PrivateKey_file(ctx, str(creds / "client.key").encode(),
                                                   1) != 1:
            raise AssertionError("libssl did not take the device's certificate")
        # libssl works the descriptor itself: blocking, with the kernel's time-outs.
        sock.settimeout(None)
        timeval = struct.pack("ll", int(limit_s) + 1, 0)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeval)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeval)
        ssl_conn = lib.SSL_new(ctx)
        lib.SSL_set_fd(ssl_conn, sock.fileno())
        if lib.SSL_connect(ssl_conn) != 1:
            raise AssertionError("the TLS 1.3 handshake failed")
        sent, deadline = 0, time.monotonic() + limit_s
        while sent < most and time.monotonic() < deadline:
            if lib.SSL_key_update(ssl_conn, 1) != 1 or lib.SSL_do_handshake(ssl_conn) != 1:
                return sent, True
            sent += 1
        return sent, False
    finally:
        if ssl_conn is not None:
            lib.SSL_free(ssl_conn)
        sock.close()
        lib.SSL_CTX_free(ctx)


class LockOutTest(EndpointCase):
    """Anyone who reaches the port, without a certificate, against a gateway that has one."""

    nofile = 128

    async def test_idle_connections_do_not_lock_a_device_out(self):
        loop = asyncio.get_running_loop()
        # More connections than the tool has descriptors, none starting TLS, from one address.
        idle = await loop.run_in_executor(None, open_idle, self.endpoint.port, "127.0.0.2", 150)
        try:
            self.assertGreater(len(idle), 16)
            ws = await asyncio.wait_for(
                self.http.ws_connect(self.wss(), ssl=client_tls(self.creds)), WAIT_S / 2)
            await ws.send_str(frame(a=1.0))
            await self.endpoint.next_event("frame")
            await ws.close()
        finally:
            for sock in idle:
                sock.close()
        log = self.endpoint.log()
        self.assertNotIn("Traceback", log)
        self.assertIn("refused a device connection from 127.0.0.2: dropped unverified: 16 "
                      "connections from this address", log)
        self.assertLess(len(log), 20000)


class UnverifiedPoolTest(EndpointCase):
    """Connections without a certificate fill their own pool, never the devices' places."""

    # The attack holds twice the unverified pool: as many as there are places for devices, which
    # would lock every device out if they shared one pool.
    extra = ("--max-unverified", "32", "--max-connections", "64")
    POOL = 32

    async def test_a_device_gets_in_past_twice_the_pool_of_unverified_connections(self):
        loop = asyncio.get_running_loop()
        sources = ["127.0.0.%d" % i for i in range(2, 10)]  # 8 addresses, 16 each at most
        # (what the attacker does once connected, connections it holds)
        cases = (("silent after the TCP connect", False),
                 ("the start of a ClientHello", True))
        for name, speak in cases:
            with self.subTest(name):
                attacker = Attacker(self.endpoint.port, sources, hold=2 * self.POOL, rate=100,
                                    most=2 * self.POOL + 600, speak=speak)
                attacker.start()
                try:
                    self.assertTrue(await loop.run_in_executor(None, attacker.filled.wait,
                                                               WAIT_S))
                    # Held and still coming, the device connects and its frame is stored, each
                    # time within a second.
                    for i in range(3):
                        started = loop.time()
                        marker = frame(attempt=float(i), speak=float(speak))

                        async def connect_and_send():
                            ws = await self.http.ws_connect(self.wss(),
                                                            ssl=client_tls(self.creds))
                            await ws.send_str(marker)
                            await self.endpoint.next_event("frame",
                                                           lambda e: e["data"] == marker)
                            return ws
                        ws = await asyncio.wait_for(connect_and_send(), 1.0)
                        self.assertLess(loop.time() - started, 1.0)
                        await ws.close()
                        await self.endpoint.next_event("disconnected")
                    self.assertTrue(attacker.is_alive(), "the attack ended before the device")
                finally:
                    attacker.stopping.set()
                    await loop.run_in_executor(None, attacker.join, WAIT_S)
        log = self.endpoint.log()
        self.assertIn("dropped unverified", log)
        self.assertNotIn("connections open", log)
        self.assertNotIn("Traceback", log)
        with self.db() as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM frames").fetchone(),
                             (3 * len(cases),))

    async def test_verified_connections_have_their_own_cap(self):
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state, "--max-connections", "2",
                                       "--max-per-device", "4").start()
        first = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        second = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        with self.assertRaises((aiohttp.ClientError, ConnectionError)):
            third = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
            await third.receive(timeout=WAIT_S)
        await self.endpoint.next_event(
            "refused", lambda e: e["reason"] == "the endpoint has 2 verified connections open")
        await first.close()
        await second.close()


class RefusalTest(EndpointCase):
    """Handshakes that fail are said, with their reason, and the console lists them."""

    extra = ("--handshake-timeout-secs", "1", "--request-timeout-secs", "1")

    async def test_refused_handshakes_are_said_and_listed(self):
        stranger = self.dir / "stranger"
        run_tool("issue-device", "--state-dir", str(self.dir / "elsewhere"), "--id", DEVICE,
                 "--out", str(stranger))
        expired = self.dir / "expired"
        done = run_tool("issue-device", "--state-dir", str(self.state), "--id", DEVICE,
                        "--out", str(expired), "--valid-secs", "1", "--backdate-secs", "120")
        self.assertEqual(done.returncode, 0, done.stderr)

        def context(creds):
            ctx = ssl.create_default_context(cafile=str(self.creds / "ca.pem"))
            if creds is not None:
                ctx.load_cert_chain(str(creds / "client.pem"), str(creds / "client.key"))
            return ctx

        cases = (("no certificate", None, "no client certificate"),
                 ("another authority", stranger, "unable to get local issuer certificate"),
                 ("expired", expired, "certificate has expired"))
        for name, creds, words in cases:
            with self.subTest(name):
                with self.assertRaises((aiohttp.ClientError, ssl.SSLError, ConnectionError,
                                        asyncio.TimeoutError)):
                    async with self.http.ws_connect(self.wss(), ssl=context(creds)) as ws:
                        await ws.receive(timeout=WAIT_S)
                        raise ConnectionError("closed")  # a TLS 1.3 refusal shows on first read
                e = await self.endpoint.next_event("refused", lambda e: words in e["reason"])
                self.assertEqual(e["address"], "127.0.0.1")
                self.assertIn("refused a device connection from 127.0.0.1: %s" % e["reason"],
                              self.endpoint.log())

        # A connection that never starts TLS is closed at the handshake limit.
        loop = asyncio.get_running_loop()
        (idle,) = await loop.run_in_executor(None, open_idle, self.endpoint.port, "127.0.0.1", 1)
        with idle:
            self.assertTrue(await loop.run_in_executor(None, closed_by_peer, idle))
        await self.endpoint.next_event("refused", lambda e: e["reason"] ==
                                       "no TLS handshake within 1 s")
        _, state, _ = await self.console_get("/api/state")
        reasons = [r["reason"] for r in state["refused"]]
        self.assertEqual(reasons[0], "no TLS handshake within 1 s")
        for _, _, words in cases:
            self.assertTrue(any(words in r for r in reasons), (words, reasons))

    async def test_refusals_are_counted_but_logged_ten_a_minute(self):
        loop = asyncio.get_running_loop()

        def plain_http():
            with socket.create_connection(("127.0.0.1", self.endpoint.port), timeout=WAIT_S) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                return closed_by_peer(s)

        for _ in range(30):
            self.assertTrue(await loop.run_in_executor(None, plain_http))
        _, state, _ = await self.console_get("/api/state")
        (entry,) = state["refused"]
        self.assertEqual((entry["reason"], entry["count"]), ("plain HTTP on the TLS port", 30))
        self.assertEqual(self.endpoint.log().count("refused a device connection"), 10)

    async def test_a_request_that_does_not_arrive_ends_its_connection(self):
        loop = asyncio.get_running_loop()
        cases = (("head never ends", b"GET /devices/telemetry/stream HTTP/1.1\r\nHost: x\r\n"),
                 ("body never ends", b"POST /devices/renew HTTP/1.1\r\nHost: x\r\n"
                                     b"Content-Type: application/json\r\n"
                                     b"Content-Length: 1000\r\n\r\n{\"csr\": "),
                 ("nothing after the handshake", b""))
        for name, sent in cases:
            with self.subTest(name):
                def slow():
                    with tls_socket(self.creds, self.endpoint.port) as s:
                        s.sendall(sent)
                        return closed_by_peer(s)
                self.assertTrue(await loop.run_in_executor(None, slow))
                await self.endpoint.next_event(
                    "refused", lambda e: e["reason"] == "no complete request within 1 s")

    async def test_connections_per_device_are_capped(self):
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state, "--max-per-device", "2").start()
        first = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        second = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        with self.assertRaises(aiohttp.WSServerHandshakeError) as refused:
            await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        self.assertEqual(refused.exception.status, 429)
        await first.close()
        await self.endpoint.next_event("disconnected")
        third = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        await third.send_str(frame(a=2.0))
        await self.endpoint.next_event("frame")
        await second.close()
        await third.close()
        bad = run_tool("serve", "--state-dir", str(self.state), "--max-per-device", "1")
        self.assertEqual(bad.returncode, 2)
        self.assertIn("at least 2", bad.stderr)


class StorageTest(EndpointCase):
    """What is kept of every frame, for how long, and what reading it back costs."""

    extra = ("--keep-size", "1MiB")

    async def connect(self):
        ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        await self.endpoint.next_event("connected")
        return ws

    async def test_every_frame_is_stored_and_none_ends_the_endpoint(self):
        marker = frame(ok=1.0)
        # (name, what is sent, the reason stored, whether the WebSocket ends with it)
        cases = (
            ("nested too deeply", "[" * 100000, "nested too deeply", False),
            ("a 400-digit number", '{"type":"telemetry","channels":{"a":1%s}}' % ("0" * 400),
             "too large for a number", False),
            ("a 5000-digit number", '{"type":"telemetry","channels":{"a":%s}}' % ("9" * 5000),
             "not JSON", False),
            ("binary", b"\x00\xffbinary", "binary message", False),
            ("invalid UTF-8", b"\xc3\x28 text", "text that is not UTF-8", True),
            ("oversized", "x" * (1024 * 1024 + 10), "larger than 1048576 bytes", True),
        )
        ws = await self.connect()
        for name, sent, reason, ends in cases:
            with self.subTest(name):
                if isinstance(sent, str):
                    await ws.send_str(sent)
                elif name == "binary":
                    await ws.send_bytes(sent)
                else:
                    await ws._writer.send(sent, binary=False)  # text bytes, unchecked
                await self.endpoint.next_event("frame", lambda e: reason in (e.get("reason") or ""))
                if ends:
                    await self.endpoint.next_event("disconnected")
                    await ws.close()
                    ws = await self.connect()
                await ws.send_str(marker)
                await self.endpoint.next_event("frame", lambda e: e.get("data") == marker)
        await ws.close()
        self.assertEqual(self.endpoint.proc.poll(), None)
        self.assertNotIn("Traceback", self.endpoint.log())
        with self.db() as db:
            rows = db.execute("SELECT valid, reason, length(text), size FROM frames "
                              "WHERE text != ? ORDER BY id", (marker,)).fetchall()
        self.assertEqual([r[1] for r in rows][:len(cases)] and len(rows), len(cases))
        for (name, sent, reason, _), (valid, stored_reason, length, size) in zip(cases, rows):
            self.assertEqual(valid, 0, name)
            self.assertIn(reason, stored_reason, name)
            self.assertLessEqual(length, 64 * 1024, name)
        _, state, _ = await self.console_get("/api/state")
        self.assertEqual(state["devices"][0]["frames"], 2 * len(cases))

    async def test_the_database_keeps_to_its_size_with_the_newest_frames(self):
        ws = await self.connect()
        pad = "p" * 60000
        for i in range(40):
            await ws.send_str(json.dumps({"type": "telemetry", "ts": "2025-03-01T12:00:00Z",
                                          "channels": {"n": float(i)}, "pad": pad}))
            await self.endpoint.next_event("frame")
        await ws.close()
        db_path = self.state / "frames.sqlite3"
        self.assertLessEqual(used_bytes(db_path), 1.25 * 1024 * 1024)
        self.assertLessEqual(os.path.getsize(db_path), 2 * 1024 * 1024)
        _, history, _ = await self.console_get("/api/history",
                                               params={"device": DEVICE, "limit": "2000"})
        kept = [f["channels"]["n"] for f in history["frames"]]
        self.assertEqual(kept[-1], 39.0)
        self.assertNotIn(0.0, kept)
        self.assertEqual(kept, sorted(kept))
        _, state, _ = await self.console_get("/api/state")
        self.assertEqual(state["devices"][0]["frames"], 40)
        self.assertIn("up to 1 MiB", self.endpoint.log())

    async def test_frames_past_their_age_are_deleted(self):
        ws = await self.connect()
        for i in range(3):
            await ws.send_str(frame(n=float(i)))
            await self.endpoint.next_event("frame")
        await ws.close()
        await self.endpoint.next_event("disconnected")
        await self.endpoint.stop()
        with self.db() as db:
            db.execute("UPDATE frames SET received_at = received_at - 8 * 86400 WHERE id <= 2")
        self.endpoint = await Endpoint(self.state).start()
        with self.db() as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM frames").fetchone(), (1,))
        self.assertIn("for 7 days and up to 1 GiB (--keep-days, --keep-size); 2 older frames "
                      "deleted", self.endpoint.log())

    async def test_a_crash_leaves_the_device_disconnected_since_its_last_word(self):
        ws = await self.connect()
        await ws.send_str(frame(a=1.0))
        await self.endpoint.next_event("frame")
        await self.endpoint.kill()
        await ws.close()
        with self.db() as db:
            db.execute("UPDATE connections SET opened_at = opened_at - 3600")
        self.endpoint = await Endpoint(self.state).start()
        _, state, _ = await self.console_get("/api/state")
        (d,) = state["devices"]
        self.assertFalse(d["connected"])
        self.assertGreaterEqual(d["since"], d["last_frame_at"])


class FairRetentionTest(EndpointCase):
    """One device reconnecting in a loop and filling the database, another sending its frames:
    what retention keeps of each, and what the loop costs."""

    extra = ("--keep-size", "1MiB")

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.other = self.dir / "other"
        done = run_tool("issue-device", "--state-dir", str(self.state), "--id", OTHER,
                        "--out", str(self.other))
        self.assertEqual(done.returncode, 0, done.stderr)

    async def test_a_reconnecting_device_does_not_erase_another_ones_frames(self):
        # The other device's frames: well under its share of the megabyte.
        ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.other))
        await self.endpoint.next_event("connected")
        for i in range(500):
            await ws.send_str(frame(n=float(i)))
        await self.endpoint.next_event("frame", lambda e: e["data"] == frame(n=499.0))
        await ws.close()
        await self.endpoint.next_event("disconnected")

        # The loop: connect and leave, 100 times. Past the burst, it is answered 429.
        statuses = []
        for _ in range(100):
            try:
                loop_ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
                statuses.append(101)
                await loop_ws.close()
            except aiohttp.WSServerHandshakeError as exc:
                statuses.append(exc.status)
        self.assertEqual(statuses[:10], [101] * 10)
        self.assertGreaterEqual(statuses.count(429), 85)
        # Then the same device, let in again, fills the database several times over.
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state, *self.extra).start()
        big = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        pad = "p" * 60000
        for i in range(60):
            await big.send_str(json.dumps({"type": "telemetry", "ts": "2025-03-01T12:00:00Z",
                                           "channels": {"big": float(i)}, "pad": pad}))
            await self.endpoint.next_event("frame")
        await big.close()

        with self.db() as db:
            kept = db.execute("SELECT COUNT(*) FROM frames WHERE device_id = ?",
                              (OTHER,)).fetchone()[0]
            bigs = db.execute("SELECT COUNT(*) FROM frames WHERE device_id = ?",
                              (DEVICE,)).fetchone()[0]
            rows = db.execute("SELECT COUNT(*) FROM connections WHERE device_id = ?",
                              (DEVICE,)).fetchone()[0]
        self.assertEqual(kept, 500)
        self.assertGreater(bigs, 0)
        self.assertLess(bigs, 20)
        self.assertLessEqual(rows, 12)  # the burst, and the connection that filled it
        # The database and its WAL keep to the size together.
        self.assertLessEqual(files_size(self.state / "frames.sqlite3"), 1.25 * 1024 * 1024)
        log = self.endpoint.log()
        self.assertLess(log.count("device %s connected" % DEVICE), 12)

    async def test_the_loops_lines_are_rate_limited_per_device(self):
        await self.endpoint.stop()
        # A burst past the line limit, so that only the line limit holds the log back.
        self.endpoint = await Endpoint(self.state, "--connect-burst", "40").start()
        for _ in range(30):
            ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
            await ws.close()
            await self.endpoint.next_event("disconnected")
        # The other device's connection is still said.
        ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.other))
        await self.endpoint.next_event("connected", lambda e: e["device"] == OTHER)
        await ws.close()
        await self.endpoint.next_event("disconnected", lambda e: e["device"] == OTHER)
        log = self.endpoint.log()
        self.assertEqual(log.count("device %s connected" % DEVICE)
                         + log.count("device %s disconnected" % DEVICE), 10)
        self.assertIn("device %s connected" % OTHER, log)


class ConsoleStreamTest(EndpointCase):
    """What the console's live stream carries, and what a stream that never reads may hold."""

    async def test_a_slow_stream_holds_a_bounded_amount(self):
        # A stream that never reads: a small receive buffer, and nothing read from it.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.settimeout(WAIT_S)
        port = int(self.endpoint.console.rsplit(":", 1)[1])
        slow.connect(("127.0.0.1", port))
        slow.sendall(b"GET /api/events?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                     % (self.endpoint.token.encode(), port))
        async with self.http.get(self.endpoint.console + "/api/events",
                                 headers=self.endpoint.auth) as sse:
            await self.read_sse(sse, "snapshot")
            before = rss_bytes(self.endpoint.proc.pid)
            ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
            await self.endpoint.next_event("connected")
            # Valid frames, stored whole: a ts of a megabyte, and as many channel names as are
            # shown, each as long as is shown.
            long_ts = "2025-03-01T12:00:00Z" + "9" * (1024 * 1024 - 100)
            names = {("%03d" % i) * 40: float(i) for i in range(300)}
            for i in range(40):
                await ws.send_str(json.dumps({"type": "telemetry", "ts": long_ts,
                                              "channels": {"n": float(i)}}))
                await self.endpoint.next_event("frame")
                live = await self.read_sse(sse, "frame")
                self.assertLessEqual(len(live["ts"]), 64)
                self.assertTrue(long_ts.startswith(live["ts"]))
            for i in range(150):
                await ws.send_str(json.dumps({"type": "telemetry", "ts": "t", "channels": names}))
                await self.endpoint.next_event("frame")
                await self.read_sse(sse, "frame")
            await ws.close()
            grown = rss_bytes(self.endpoint.proc.pid) - before
        # About 6 MB was sent to the slow stream: past what it may hold, it was ended.
        loop = asyncio.get_running_loop()
        self.assertTrue(await loop.run_in_executor(None, closed_by_peer, slow))
        slow.close()
        self.assertLess(grown, 32 * 1024 * 1024)
        _, history, _ = await self.console_get("/api/history", params={"device": DEVICE,
                                                                        "limit": "50"})
        self.assertTrue(all(len(f["ts"]) <= 64 for f in history["frames"]))
        with self.db() as db:
            (stored,) = db.execute("SELECT MAX(length(text)) FROM frames").fetchone()
        self.assertGreater(stored, 1024 * 1024 - 100)


class ControlTrafficTest(EndpointCase):
    """What a connection may cause beyond its data: TLS KeyUpdates, WebSocket pings."""

    async def console_latencies(self, stop, at_least=8):
        took = []
        while not stop.is_set() or len(took) < at_least:
            started = time.monotonic()
            status, _, _ = await asyncio.wait_for(self.console_get("/api/state"), WAIT_S)
            self.assertEqual(status, 200)
            took.append(time.monotonic() - started)
        return took

    async def test_a_keyupdate_flood_ends_its_connection(self):
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        watch = asyncio.ensure_future(self.console_latencies(stop))
        try:
            floods = [loop.run_in_executor(None, keyupdate_flood, self.endpoint.port,
                                           self.creds, 5.0, 300000) for _ in range(4)]
            results = await asyncio.gather(*floods)
        finally:
            stop.set()
            took = await watch
        for sent, ended in results:
            self.assertTrue(ended, "a flood of %d KeyUpdates went on" % sent)
            self.assertLess(sent, 50000)
        # The console goes on answering through the floods (each ends within its budget).
        took.sort()
        self.assertLess(took[len(took) // 2], 0.5, took)
        self.assertLess(took[-1], 2.0, took)
        await self.endpoint.next_event("control_flood",
                                       lambda e: "TLS records without data" in e["reason"])
        self.assertIn("ended a connection of %s" % DEVICE, self.endpoint.log())
        # The device itself still gets in and is heard.
        async with self.http.ws_connect(self.wss(), ssl=client_tls(self.creds)) as ws:
            await ws.send_str(frame(a=1.0))
            await self.endpoint.next_event("frame")

    async def test_a_ping_flood_ends_its_websocket(self):
        ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds), autoping=False)
        await self.endpoint.next_event("connected")
        # Each ping as soon as the last one's pong is in: thousands a second on loopback.
        pongs = 0
        for _ in range(2000):
            try:
                await ws.ping(b"x")
            except ConnectionError:
                break
            msg = await ws.receive(timeout=WAIT_S)
            if msg.type != aiohttp.WSMsgType.PONG:
                break
            pongs += 1
        self.assertEqual(msg.type, aiohttp.WSMsgType.CLOSE, msg)
        self.assertEqual(msg.data, 1008)
        self.assertGreaterEqual(pongs, 10)   # pings within the budget are answered
        self.assertLessEqual(pongs, 40)
        await self.endpoint.next_event("control_flood",
                                       lambda e: "WebSocket pings" in e["reason"])
        await ws.close()


class LibraryLogTest(EndpointCase):
    async def test_malformed_requests_are_one_line_each_and_rate_limited(self):
        loop = asyncio.get_running_loop()
        cases = (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n",
                 b"\x00\x01 not a request\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: x\r\na header without its colon\r\n\r\n")

        def malformed(request):
            with tls_socket(self.creds, self.endpoint.port) as s:
                s.sendall(request)
                answer = s.recv(100)
                closed_by_peer(s)
                return answer

        for i in range(60):
            answer = await loop.run_in_executor(None, malformed, cases[i % len(cases)])
            self.assertTrue(answer.startswith(b"HTTP/1."), answer)
        # A request that is whole goes on being answered.
        status, text, _ = await self.renew(DEVICE)
        self.assertIn(status, (200, 429), text)
        log = self.endpoint.log()
        self.assertNotIn("Traceback", log)
        lines = [line for line in log.splitlines() if "aiohttp" in line]
        self.assertEqual(len(lines), 10, lines)
        self.assertTrue(all("Error handling request" in line for line in lines), lines)
        self.assertLess(len(log), 20000)


class FileModeTest(unittest.IsolatedAsyncioTestCase):
    """Files with frame text are the owner's only, wherever they are and whatever was there."""

    async def test_frame_text_is_written_0600(self):
        work = Path(tempfile.mkdtemp(prefix="cloud-endpoint-test-"))
        self.addCleanup(shutil.rmtree, work, True)
        state = work / "state"
        state.mkdir(mode=0o755)
        os.chmod(state, 0o755)
        events = work / "events.jsonl"
        old_events = work / "old-events.jsonl"
        old_events.write_text("")
        os.chmod(old_events, 0o644)
        creds = work / "device"
        self.assertEqual(run_tool("issue-device", "--state-dir", str(state), "--id", DEVICE,
                                  "--out", str(creds)).returncode, 0)
        loop = asyncio.get_running_loop()
        for target in (events, old_events):
            with self.subTest(target.name):
                old = os.umask(0o022)
                try:
                    proc = subprocess.Popen(
                        [sys.executable, str(TOOL), "serve", "--state-dir", str(state), "--host",
                         "127.0.0.1", "--port", "0", "--console-port", "0", "--events",
                         str(target), "--events-max-size", "2KiB"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        stdin=subprocess.DEVNULL)
                finally:
                    os.umask(old)
                try:
                    listening = await asyncio.wait_for(
                        loop.run_in_executor(None, wait_for_line, target, '"listening"'), WAIT_S)
                    port = json.loads(listening)["port"]
                    async with aiohttp.ClientSession() as http:
                        async with http.ws_connect(
                                "wss://localhost:%d/devices/telemetry/stream" % port,
                                ssl=client_tls(creds)) as ws:
                            for i in range(20):  # past the rotation size
                                await ws.send_str(frame(n=float(i), pad=float(i)))
                            await asyncio.wait_for(loop.run_in_executor(
                                None, wait_for_line, target, 'n\\": 19.0'), WAIT_S)
                finally:
                    proc.terminate()
                    await loop.run_in_executor(None, proc.wait, WAIT_S)
                for path in (state / "frames.sqlite3", state / "frames.sqlite3-wal",
                             state / "console-token", target, Path(str(target) + ".1")):
                    if path.name.endswith("-wal") and not path.exists():
                        continue
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        # A database made readable by someone else is made the owner's again.
        os.chmod(state / "frames.sqlite3", 0o644)
        again = work / "again.jsonl"
        proc = subprocess.Popen([sys.executable, str(TOOL), "serve", "--state-dir", str(state),
                                 "--host", "127.0.0.1", "--port", "0", "--console-port", "0",
                                 "--events", str(again)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            await asyncio.wait_for(loop.run_in_executor(
                None, wait_for_line, again, '"listening"'), WAIT_S)
        finally:
            proc.terminate()
            await loop.run_in_executor(None, proc.wait, WAIT_S)
        self.assertEqual(stat.S_IMODE(os.stat(state / "frames.sqlite3").st_mode), 0o600)


def wait_for_line(path, words, nth=1, timeout=WAIT_S):
    """The nth line of path holding words, once written (polled: a file has no event to wait
    on), within timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            found = [line for line in Path(path).read_text().splitlines() if words in line]
        except FileNotFoundError:
            found = []
        if len(found) >= nth:
            return found[nth - 1]
        time.sleep(0.02)
    raise AssertionError("no line with %r in %s within %d s" % (words, path, timeout))


class HistoryTest(EndpointCase):
    async def connect(self):
        ws = await self.http.ws_connect(self.wss(), ssl=client_tls(self.creds))
        await self.endpoint.next_event("connected")
        return ws

    async def test_history_of_large_frames_holds_up_nothing(self):
        ws = await self.connect()
        # Frames near the message limit, of many channels: costly to decode again.
        channels = {"channel.%05d" % i: float(i) for i in range(40000)}
        for i in range(80):
            channels["channel.00000"] = float(i)
            await ws.send_str(json.dumps({"type": "telemetry", "ts": "2025-03-01T12:00:00Z",
                                          "channels": channels}))
            await self.endpoint.next_event("frame")
        await ws.close()
        history = asyncio.ensure_future(self.console_get(
            "/api/history", params={"device": DEVICE, "limit": "2000"}))
        # The rest of the console goes on answering while the history is served.
        while not history.done():
            status, _, _ = await asyncio.wait_for(self.console_get("/api/state"), 0.5)
            self.assertEqual(status, 200)
        _, answer, _ = await history
        self.assertEqual([f["channels"]["channel.00000"] for f in answer["frames"]],
                         [float(i) for i in range(80)])
        self.assertEqual(len(answer["frames"][-1]["channels"]), 300)


class RenewalLimitTest(EndpointCase):
    """Renewal bodies read whole, refused when they should be, and not signed without end."""

    def csr(self, cn=DEVICE, spoil_signature=False):
        key = ec.generate_private_key(ec.SECP256R1())
        csr = (x509.CertificateSigningRequestBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
               .sign(key, hashes.SHA256()))
        der = bytearray(csr.public_bytes(serialization.Encoding.DER))
        if spoil_signature:
            der[-1] ^= 0x01  # the last byte of the signature's s value
        return x509.load_der_x509_csr(bytes(der)).public_bytes(serialization.Encoding.PEM).decode()

    async def post(self, body):
        # One context, so the client's pool reuses its connection as a gateway would.
        if not hasattr(self, "tls"):
            self.tls = client_tls(self.creds)
        async with self.http.post("https://localhost:%d/devices/renew" % self.endpoint.port,
                                  data=body, ssl=self.tls,
                                  headers={"Content-Type": "application/json"}) as r:
            return r.status, await r.text(), r.headers

    async def test_a_body_in_two_pieces_is_read_whole(self):
        body = json.dumps({"csr": self.csr()}).encode()
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", self.endpoint.port, ssl=client_tls(self.creds),
            server_hostname="localhost")
        writer.write(b"POST /devices/renew HTTP/1.1\r\nHost: localhost\r\n"
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % len(body) + body[:len(body) // 2])
        await writer.drain()
        await asyncio.sleep(0.05)  # the gap between the pieces the endpoint must wait through
        writer.write(body[len(body) // 2:])
        await writer.drain()
        status_line = await asyncio.wait_for(reader.readline(), WAIT_S)
        writer.close()
        self.assertEqual(status_line.split()[1], b"200", status_line)
        await self.endpoint.next_event("renewed")

    async def test_refusals_are_answered_and_recorded(self):
        cases = (("a body over 64 KiB", json.dumps({"csr": self.csr(), "pad": "x" * 70000}),
                  413, "larger than 65536 bytes"),
                 ("a wrong signature", json.dumps({"csr": self.csr(spoil_signature=True)}),
                  400, "signature is wrong"),
                 ("not JSON", "{", 400, "not JSON"))
        for name, body, status, words in cases:
            with self.subTest(name):
                got, text, _ = await self.post(body)
                self.assertEqual(got, status, text)
                self.assertIn(words, text)
                e = await self.endpoint.next_event("renew_refused")
                self.assertIn(words, e["reason"])
        _, state, _ = await self.console_get("/api/state")
        self.assertEqual(len([r for r in state["renewals"] if r["refused"]]), len(cases))

    async def test_renewals_are_limited_per_device(self):
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state, "--renew-burst", "2",
                                       "--renew-interval-secs", "600").start()
        statuses = []
        for _ in range(5):
            status, text, headers = await self.post(json.dumps({"csr": self.csr()}))
            statuses.append(status)
        self.assertEqual(statuses, [200, 200, 429, 429, 429])
        self.assertGreater(int(headers["Retry-After"]), 500)
        self.assertIn("more than 2 renewals in a row", text)
        _, state, _ = await self.console_get("/api/state")
        # One refusal of the kind is recorded per interval; the signed ones stay listed.
        self.assertEqual([r["refused"] is None for r in state["renewals"]], [False, True, True])


class FirstUseTest(EndpointCase):
    """What a first-time integrator is told, and whether it works as told."""

    def printed_config(self, output):
        table = output.split("config.toml:\n", 1)[1]
        lines = [line[2:] for line in table.splitlines() if line.startswith("  ")]
        return tomllib.loads("\n".join(lines))

    async def test_issue_device_prints_a_complete_cloud_table(self):
        for name, extra, host, port in (("defaults", (), None, 8443),
                                        ("given", ("--host", "10.9.8.7", "--port", "9443"),
                                         "10.9.8.7", 9443)):
            with self.subTest(name):
                out = self.dir / ("creds-" + name)
                done = run_tool("issue-device", "--state-dir", str(self.state), "--id", OTHER,
                                "--out", str(out), *extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                config = self.printed_config(done.stdout)
                self.assertEqual(config["device"]["id"], OTHER)
                cloud = config["cloud"]
                self.assertEqual(set(cloud), {"host", "port", "ca_cert", "client_cert",
                                              "client_key"})
                self.assertTrue(cloud["host"])
                if host:
                    self.assertEqual(cloud["host"], host)
                    # This endpoint's certificate does not name it, and it is said.
                    self.assertIn("does not name 10.9.8.7", done.stdout)
                self.assertEqual(cloud["port"], port)
                for key in ("ca_cert", "client_cert", "client_key"):
                    self.assertTrue(Path(cloud[key]).is_file(), key)

    async def test_the_endpoint_is_reachable_at_the_addresses_it_prints(self):
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state, host="127.0.0.2").start()
        url = "wss://127.0.0.2:%d/devices/telemetry/stream" % self.endpoint.port
        self.assertIn(url, self.endpoint.log())
        # Verified against the address, as a gateway with cloud.host = "127.0.0.2" does.
        async with self.http.ws_connect(url, ssl=client_tls(self.creds)) as ws:
            await self.endpoint.next_event("connected")
            await ws.close()
        await self.endpoint.stop()

        self.endpoint = await Endpoint(self.state, host="0.0.0.0").start()
        log = self.endpoint.log()
        self.assertNotIn("0.0.0.0", log)
        self.assertIn("wss://127.0.0.1:%d/devices/telemetry/stream" % self.endpoint.port, log)
        await self.endpoint.stop()

        # A certificate for other names: the mismatch is said at start.
        self.endpoint = await Endpoint(self.dir / "named", "--server-name", "gw.example",
                                       host="127.0.0.2").start()
        self.assertIn("does not name 127.0.0.2", self.endpoint.log())
        self.assertIn("certificate verify failed", self.endpoint.log())



# --------------------------------------------------------------------------
# Acknowledged delivery

ACK = "tarvane.ack.v1"


def tele(number, **channels):
    """A telemetry frame as a gateway sends it with acknowledged delivery: the id last."""
    return json.dumps({"type": "telemetry", "ts": "2027-01-05T03:10:00.123Z",
                       "channels": channels or {"a.t": 1.5}, "id": number})


def upgrade(creds, port, offered):
    """One WebSocket upgrade written by hand, offering the Sec-WebSocket-Protocol header
    `offered` (None: no header): the status and the answer's headers (lower-case name -> list of
    values)."""
    lines = ["GET /devices/telemetry/stream HTTP/1.1", "Host: localhost:%d" % port,
             "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if offered is not None:
        lines.append("Sec-WebSocket-Protocol: " + offered)
    with tls_socket(creds, port) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
    status, *fields = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    headers = {}
    for field in fields:
        name, _, value = field.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(status.split()[1]), headers


class AckCase(EndpointCase):
    """A gateway with acknowledged delivery, played by hand: its frames, the acks it gets back,
    and what a separate reader of the database sees."""

    extra = ("--connect-burst", "100")

    async def connect(self, creds=None, acknowledged=True, device=DEVICE, **kw):
        ws = await self.http.ws_connect(self.wss(), ssl=client_tls(creds or self.creds),
                                        protocols=(ACK,) if acknowledged else (), **kw)
        self.assertEqual(ws.protocol, ACK if acknowledged else None)
        connected = await self.endpoint.next_event("connected", lambda e: e["device"] == device)
        self.assertIs(connected["acknowledged"], acknowledged)
        return ws

    async def next_ack(self, ws):
        msg = await ws.receive(timeout=WAIT_S)
        self.assertEqual(msg.type, aiohttp.WSMsgType.TEXT, msg)
        ack = json.loads(msg.data)
        self.assertEqual(list(ack), ["type", "id"], ack)
        self.assertEqual(ack["type"], "ack")
        return ack["id"]

    async def acked(self, ws, numbers):
        """Send frames with these ids (one at a time) and take the ack of each."""
        for n in numbers:
            await ws.send_str(tele(n))
            self.assertEqual(await self.next_ack(ws), n)

    def stored_ids(self, device=DEVICE):
        with self.db() as db:
            return [r[0] for r in db.execute(
                "SELECT frame_id FROM frames WHERE device_id = ? AND frame_id IS NOT NULL "
                "ORDER BY id", (device,))]

    async def device_summary(self, device=DEVICE):
        _, state, _ = await self.console_get("/api/state")
        return next(d for d in state["devices"] if d["id"] == device)

    async def restart(self):
        await self.endpoint.stop()
        self.endpoint = await Endpoint(self.state, *self.extra).start()


class AckNegotiationTest(AckCase):
    async def test_the_subprotocol_is_selected_only_when_offered(self):
        loop = asyncio.get_running_loop()
        # (offered, selected)
        cases = ((None, None),
                 (ACK, ACK),
                 ("chat, superchat", None),
                 ("chat, " + ACK, ACK),
                 ("tarvane.ack.v2", None),
                 ("tarvane.ack", None))
        plain_headers = None
        for offered, selected in cases:
            with self.subTest(offered=offered):
                status, headers = await loop.run_in_executor(
                    None, upgrade, self.creds, self.endpoint.port, offered)
                self.assertEqual(status, 101)
                self.assertEqual(headers.get("sec-websocket-protocol"),
                                 None if selected is None else [selected])
                e = await self.endpoint.next_event("connected")
                self.assertIs(e["acknowledged"], selected is not None)
                await self.endpoint.next_event("disconnected")
                names = set(headers) - {"date"}
                if selected is None:
                    # Without it, the answer is the one every client had before.
                    plain_headers = plain_headers or names
                    self.assertEqual(names, plain_headers)
                else:
                    self.assertEqual(names - {"sec-websocket-protocol"}, plain_headers)
        with self.db() as db:
            self.assertEqual([r[0] for r in db.execute(
                "SELECT acknowledged FROM connections ORDER BY id")],
                [int(selected is not None) for _, selected in cases])

    async def test_without_the_subprotocol_frames_are_stored_as_before(self):
        ws = await self.connect(acknowledged=False, autoping=False)
        sent = [tele(1), tele(1), tele(0), frame(a=2.0)]
        for text in sent:
            await ws.send_str(text)
        await ws.ping(b"after the frames")
        # Frames are handled in order, each before the next message: what comes first after
        # them is the pong, so nothing was sent for the frames.
        msg = await ws.receive(timeout=WAIT_S)
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.PONG, b"after the frames"))
        await ws.close()
        await self.endpoint.next_event("disconnected")
        with self.db() as db:
            rows = db.execute("SELECT text, valid, reason, frame_id FROM frames "
                              "ORDER BY id").fetchall()
        self.assertEqual(rows, [(t, 1, None, None) for t in sent])
        d = await self.device_summary()
        self.assertEqual((d["frames"], d["duplicates"], d["acknowledged"]), (4, 0, False))


class AckDeliveryTest(AckCase):
    async def test_a_frame_sent_again_is_stored_once(self):
        first = await self.connect()
        for n in range(1, 6):
            await first.send_str(tele(n, a=float(n)))
        self.assertEqual([await self.next_ack(first) for _ in range(5)], [1, 2, 3, 4, 5])
        # A second connection of the device while the first is still open (a gateway that
        # lost the acks of 3 to 5 there): they are sent again, with other contents, then new
        # frames.
        second = await self.connect()
        for n in (3, 4, 5, 6, 7):
            await second.send_str(tele(n, a=100.0 + n))
        self.assertEqual([await self.next_ack(second) for _ in range(5)], [3, 4, 5, 6, 7])
        duplicates = [(await self.endpoint.next_event("duplicate"))["id"] for _ in range(3)]
        self.assertEqual(duplicates, [3, 4, 5])
        # Another device's ids are its own.
        other = self.dir / "other"
        self.assertEqual(run_tool("issue-device", "--state-dir", str(self.state), "--id", OTHER,
                                  "--out", str(other)).returncode, 0)
        ws = await self.connect(other, device=OTHER)
        await self.acked(ws, [3, 4])
        await ws.close()
        await first.close()
        await second.close()
        with self.db() as db:
            kept = db.execute("SELECT frame_id, text FROM frames WHERE device_id = ? "
                              "ORDER BY id", (DEVICE,)).fetchall()
        # The first copy stays; the ones sent again are discarded.
        self.assertEqual(kept, [(n, tele(n, a=float(n) if n <= 5 else 100.0 + n))
                                for n in range(1, 8)])
        self.assertEqual(self.stored_ids(OTHER), [3, 4])
        d = await self.device_summary()
        self.assertEqual((d["frames"], d["duplicates"]), (7, 3))
        self.assertEqual((await self.device_summary(OTHER))["duplicates"], 0)

        # After a restart, the ids stored are still known, and so is the count.
        await self.restart()
        async with self.http.get(self.endpoint.console + "/api/events",
                                 headers=self.endpoint.auth) as sse:
            snapshot = await self.read_sse(sse, "snapshot")
            (d,) = [d for d in snapshot["devices"] if d["id"] == DEVICE]
            self.assertEqual((d["duplicates"], d["acknowledged"]), (3, True))
            ws = await self.connect()
            await self.acked(ws, [7, 8])
            live = await self.read_sse(sse, "device")
            while live["id"] != DEVICE or live["duplicates"] != 4:
                live = await self.read_sse(sse, "device")
            await ws.close()
            e = await self.endpoint.next_event("disconnected")
            self.assertEqual((e["acknowledged"], e["acked_id"], e["duplicates"]), (True, 8, 1))
            # A device whose newest connection has no acknowledged delivery is shown so.
            plain = await self.connect(acknowledged=False)
            await plain.close()
            live = await self.read_sse(sse, "device")
            while live["id"] != DEVICE or live["acknowledged"] is not False:
                live = await self.read_sse(sse, "device")
        self.assertEqual(self.stored_ids(), [1, 2, 3, 4, 5, 6, 7, 8])
        self.assertIn("acknowledged up to id 8, 1 duplicates discarded", self.endpoint.log())

    async def test_acks_are_cumulative_and_never_ahead_of_the_store(self):
        # Ids with gaps, as ids made of a time are, up to the largest there is.
        numbers = [1, 2, 1000] + [1796706600123000 + 250000 * i for i in range(300)] \
            + [2 ** 53 - 2, 2 ** 53 - 1]
        ws = await self.connect()
        reader = sqlite3.connect(str(self.state / "frames.sqlite3"))
        self.addCleanup(reader.close)
        acks = []

        async def take_acks():
            while not acks or acks[-1] != numbers[-1]:
                n = await self.next_ack(ws)
                # What a separate reader of the file sees, at once: every frame up to the ack.
                (count,) = reader.execute(
                    "SELECT COUNT(*) FROM frames WHERE device_id = ? AND frame_id <= ?",
                    (DEVICE, n)).fetchone()
                self.assertEqual(count, len([m for m in numbers if m <= n]), n)
                acks.append(n)
        taking = asyncio.ensure_future(take_acks())
        for n in numbers:
            await ws.send_str(tele(n))
        await asyncio.wait_for(taking, WAIT_S)
        await ws.close()
        self.assertEqual(acks, sorted(set(acks)))      # forward only, each once
        self.assertLessEqual(set(acks), set(numbers))  # only ids that were sent
        self.assertEqual(self.stored_ids(), numbers)

    async def test_an_ack_waits_for_the_commit_and_a_failed_one_is_never_acknowledged(self):
        ws = await self.connect()
        await self.acked(ws, [1])
        # The test holds the database's write lock: the endpoint's commit of 2 waits for it,
        # then fails (its busy time-out).
        lock = sqlite3.connect(str(self.state / "frames.sqlite3"), isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
        try:
            await ws.send_str(tele(2))
            await ws.send_str(tele(3))
            # Whatever comes first must not be an ack: 2 is not stored, nor is 3.
            msg = await ws.receive(timeout=WAIT_S)
            self.assertEqual(msg.type, aiohttp.WSMsgType.CLOSE, msg)
            self.assertEqual(msg.data, 1011)
            self.assertEqual(self.stored_ids(), [1])
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        await ws.close()
        e = await self.endpoint.next_event("disconnected")
        self.assertEqual(e["acked_id"], 1)
        self.assertIn("a frame could not be handled: OperationalError", self.endpoint.log())
        # The gateway sends them again on its next connection.
        ws = await self.connect()
        await self.acked(ws, [2, 3])
        await ws.close()
        self.assertEqual(self.stored_ids(), [1, 2, 3])

    async def test_bad_ids_are_refused_and_never_acknowledged(self):
        ws = await self.connect()
        last = 10
        await self.acked(ws, [last])
        good = json.loads(tele(1))
        # (name, frame, stored valid, reason stored, acknowledged with this id)
        cases = (
            ("zero", tele(0), 0, "protocol error: id is not from 1", None),
            ("negative", tele(-11), 0, "protocol error: id is not from 1", None),
            ("2^53", tele(2 ** 53), 0, "protocol error: id is not from 1", None),
            ("30 digits", tele(10 ** 30), 0, "protocol error: id is not from 1", None),
            ("a float", tele(11.0), 0, "protocol error: id is not an integer", None),
            ("a string", tele("11"), 0, "protocol error: id is not an integer", None),
            ("true", tele(True), 0, "protocol error: id is not an integer", None),
            ("null", tele(None), 0, "protocol error: id is not an integer", None),
            ("the last id again", "same", 0, "is not above the connection's last id", None),
            ("below the last id", "below", 0, "is not above the connection's last id", None),
            # Frames without an id are stored as before, and are not acknowledged.
            ("no id", frame(a=1.0), 1, None, None),
            ("not JSON", 'not JSON, "id": 99', 0, "not JSON", None),
            # An id that is right is acknowledged, whatever the console can read of the frame.
            ("channels unreadable", "unreadable", 0, "channel value is not a number", "next"),
        )
        for name, text, valid, reason, acknowledged in cases:
            with self.subTest(name):
                if text == "same":
                    text = tele(last)
                elif text == "below":
                    text = tele(last - 3)
                elif text == "unreadable":
                    last += 1
                    text = json.dumps({**good, "channels": {"a": "hot"}, "id": last})
                await ws.send_str(text)
                await ws.send_str(tele(last + 1))
                expected = [last, last + 1] if acknowledged else [last + 1]
                self.assertEqual([await self.next_ack(ws) for _ in expected], expected)
                last += 1
                with self.db() as db:
                    row, after = db.execute(
                        "SELECT text, valid, reason, frame_id FROM frames "
                        "ORDER BY id DESC LIMIT 2").fetchall()[::-1]
                self.assertEqual(after[3], last)
                self.assertEqual(row[:2], (text, valid))
                if reason is None:
                    self.assertIsNone(row[2])
                else:
                    self.assertIn(reason, row[2])
                self.assertEqual(row[3], last - 1 if acknowledged else None)
        await ws.close()
        ids = self.stored_ids()
        self.assertEqual(ids, sorted(set(ids)))
        self.assertEqual((await self.device_summary())["duplicates"], 0)


class AckRetentionTest(AckCase):
    """Retention deletes frames; a frame sent again after its first copy went is still known."""

    extra = ("--connect-burst", "100", "--keep-size", "1MiB")

    async def test_a_frame_deleted_by_retention_is_not_stored_again(self):
        ws = await self.connect()
        pad = "p" * 60000
        for n in range(1, 41):
            await ws.send_str(json.dumps({**json.loads(tele(n)), "pad": pad, "id": n}))
            self.assertEqual(await self.next_ack(ws), n)
        await ws.close()
        kept = self.stored_ids()
        self.assertEqual(kept[-1], 40)
        self.assertNotIn(1, kept)   # the size limit took the oldest
        # The gateway sends all of them again: each is acknowledged, none is stored.
        ws = await self.connect()
        for n in range(1, 41):
            await ws.send_str(json.dumps({**json.loads(tele(n)), "pad": pad, "id": n}))
            self.assertEqual(await self.next_ack(ws), n)
        await self.acked(ws, [41])
        await ws.close()
        await self.endpoint.next_event("disconnected", lambda e: e["acked_id"] == 41)
        self.assertEqual(self.stored_ids(), [n for n in kept if n in self.stored_ids()] + [41])
        self.assertEqual((await self.device_summary())["duplicates"], 40)

    async def test_a_frame_deleted_for_its_age_is_not_stored_again(self):
        ws = await self.connect()
        await self.acked(ws, [1, 2, 3, 4])
        await ws.close()
        await self.endpoint.next_event("disconnected")
        await self.endpoint.stop()
        with self.db() as db:
            db.execute("UPDATE frames SET received_at = received_at - 8 * 86400 "
                       "WHERE frame_id <= 2")
        self.endpoint = await Endpoint(self.state, *self.extra).start()
        self.assertEqual(self.stored_ids(), [3, 4])
        ws = await self.connect()
        for n in (1, 2, 3, 4, 5):
            await ws.send_str(tele(n))
        self.assertEqual([await self.next_ack(ws) for _ in range(5)], [1, 2, 3, 4, 5])
        await ws.close()
        self.assertEqual(self.stored_ids(), [3, 4, 5])
        self.assertEqual((await self.device_summary())["duplicates"], 4)


if __name__ == "__main__":
    unittest.main()
