#!/usr/bin/python3
"""tools/cloud-endpoint against real mutual-TLS clients and its console over HTTP.

Each test starts the tool on free ports with a state directory of its own,
plays a gateway with a certificate the tool issued (aiohttp over TLS), and
looks at what the tool stored, served and sent. Every wait is bounded.
"""

import asyncio
import datetime
import json
import os
import re
import shutil
import sqlite3
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import aiohttp
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "cloud-endpoint"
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


class Endpoint:
    """The tool running in a child process; its events come on stdout."""

    def __init__(self, state, *extra):
        self.state = state
        self.proc = subprocess.Popen(
            [sys.executable, str(TOOL), "serve", "--state-dir", str(state), "--host", "127.0.0.1",
             "--port", "0", "--console-port", "0", "--events", "-", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.events = asyncio.Queue()

    async def start(self):
        loop = asyncio.get_running_loop()
        self.reader = loop.create_task(self._pump())
        first = await self.next_event("listening")
        self.port = first["port"]
        self.console = "http://127.0.0.1:%d" % first["console_port"]
        return self

    async def _pump(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, self.proc.stdout.readline)
            if not line:
                await self.events.put(None)
                return
            await self.events.put(json.loads(line))

    async def next_event(self, name):
        while True:
            e = await asyncio.wait_for(self.events.get(), WAIT_S)
            if e is None:
                raise AssertionError("the endpoint ended")
            if e["event"] == name:
                return e

    async def stop(self):
        self.proc.terminate()
        await asyncio.get_running_loop().run_in_executor(None, self.proc.wait, WAIT_S)
        await self.reader
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class CloudEndpointTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="cloud-endpoint-test-"))
        self.state = self.dir / "state"
        self.creds = self.dir / "device"
        done = run_tool("issue-device", "--state-dir", str(self.state), "--id", DEVICE.upper(),
                        "--out", str(self.creds))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.endpoint = await Endpoint(self.state).start()
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.http.close()
        if self.endpoint.proc.poll() is None:
            await self.endpoint.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wss(self):
        return "wss://localhost:%d/devices/telemetry/stream" % self.endpoint.port

    async def console_get(self, path, **kw):
        async with self.http.get(self.endpoint.console + path, **kw) as r:
            return r.status, (await r.json() if r.content_type == "application/json"
                              else await r.text()), r.headers

    async def console_post(self, path, body, headers=None):
        async with self.http.post(self.endpoint.console + path, data=json.dumps(body),
                                  headers=headers or {"Content-Type": "application/json"}) as r:
            return r.status, await r.json() if r.content_type == "application/json" else None

    def db(self):
        return sqlite3.connect(str(self.state / "frames.sqlite3"))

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
        async with self.http.get(self.endpoint.console + "/api/events") as sse:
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

    # ---- renewal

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


if __name__ == "__main__":
    unittest.main()
