#!/usr/bin/python3
"""The cloud endpoint's console in a real headless Chromium, against the endpoint alone.

It starts tools/cloud-endpoint with a fresh state directory, plays a gateway that sends five
frames a second (channel names and an acknowledgement carrying markup), opens the console without
its token (refused) and with it (the address the endpoint prints), makes connections that are
refused (no client certificate, plain HTTP), and checks in the page: the refused devices are
listed, the device's row stays the same element while its frames count up and a click on it
sticks, cut values show whole on hover, the OTA column says why it stays empty, and no element
came from a device's text. It saves a screenshot. Run it through scripts/browser-test, which
installs Chromium, its WebDriver and Selenium first.

Every wait is bounded; the endpoint is stopped whatever happens.
"""

import argparse
import asyncio
import base64
import json
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import aiohttp
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "cloud-endpoint"
DEVICE_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"
HOSTILE = '<img src=x onerror="document.title=\'owned\'">'


class Failure(Exception):
    pass


def wait_until(check, timeout, what, interval=0.1):
    """Poll the page until check() returns something true; return it."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            result = check()
            if result:
                return result
        except WebDriverException as exc:
            last_error = exc
        time.sleep(interval)
    raise Failure("%s: not within %d s%s" % (what, timeout,
                                             " (%s)" % last_error.msg if last_error else ""))


class Gateway(threading.Thread):
    """A device on its own loop: frames at 5 Hz until stopped."""

    def __init__(self, port, creds):
        super().__init__(daemon=True)
        self.port = port
        self.creds = creds
        self.stopping = threading.Event()
        self.error = None

    def run(self):
        try:
            asyncio.run(self.play())
        except Exception as exc:  # reported by the test
            self.error = exc

    async def play(self):
        ctx = ssl.create_default_context(cafile=str(self.creds / "ca.pem"))
        ctx.load_cert_chain(str(self.creds / "client.pem"), str(self.creds / "client.key"))
        url = "wss://localhost:%d/devices/telemetry/stream" % self.port
        async with aiohttp.ClientSession() as http, http.ws_connect(url, ssl=ctx) as ws:
            await ws.send_str(json.dumps({"type": "ota_ack", "update_id": "x", "status": HOSTILE}))
            i = 0
            while not self.stopping.is_set():
                i += 1
                await ws.send_str(json.dumps({
                    "type": "telemetry", "ts": "2025-03-01T12:00:00Z",
                    "channels": {"air.temp": 20.0 + (i % 10), HOSTILE: float(i)}}))
                await asyncio.sleep(0.2)


def refuse_some(port, creds):
    ctx = ssl.create_default_context(cafile=str(creds / "ca.pem"))
    ctx.check_hostname = False
    for _ in range(2):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw, \
                    ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                s.recv(100)
        except (OSError, ssl.SSLError):
            pass
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            s.recv(100)
        except OSError:
            pass


def run(driver, url, port, creds, shots):
    # Without its token the page says what it needs and shows nothing of the endpoint.
    driver.get(url.split("#", 1)[0])
    wait_until(lambda: driver.find_element(By.ID, "stream-state").text == "no token", 15,
               "the console asking for its token")
    if not driver.find_element(By.ID, "auth-note").is_displayed():
        raise Failure("the console without its token does not say what it needs")
    driver.get("about:blank")  # a load of its own, not a move within the page
    driver.get(url)
    if "token=" in driver.current_url:
        raise Failure("the token stays in the address bar: %s" % driver.current_url)
    wait_until(lambda: driver.find_element(By.ID, "stream-state").text == "live", 15,
               "the console's live stream")
    refuse_some(port, creds)
    wait_until(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#refused tbody tr")) >= 2, 15,
               "two kinds of refused devices listed")
    reasons = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#refused tbody tr")]
    print("endpoint-console-test: refused: %s" % reasons, flush=True)
    for words in ("no client certificate", "plain HTTP on the TLS port"):
        if not any(words in r for r in reasons):
            raise Failure("the refused devices lack %r: %s" % (words, reasons))

    selector = "#devices tbody tr[data-device='%s']" % DEVICE_ID
    row = wait_until(lambda: driver.find_element(By.CSS_SELECTOR, selector), 15, "the device row")
    frames = row.find_elements(By.TAG_NAME, "td")[4]
    first = frames.text
    # The same element while the device sends: a stale element would raise here.
    wait_until(lambda: frames.text != first and int(frames.text) > int(first or 0), 10,
               "the frames count moving on the same row")
    for _ in range(5):
        row.click()
        if "selected" not in row.get_attribute("class"):
            raise Failure("a click on the device row did not select it")
    serial = row.find_elements(By.TAG_NAME, "td")[1]
    if not serial.get_attribute("title") or serial.get_attribute("title") != serial.get_attribute("textContent"):
        raise Failure("the serial's whole value is not on hover: %r" % serial.get_attribute("title"))

    note = driver.find_element(By.ID, "ota-note").text
    if "sends no acknowledgement" not in note:
        raise Failure("the OTA column does not say why it stays empty: %r" % note)
    wait_until(lambda: any(HOSTILE == c.get_attribute("data-channel")
                           for c in driver.find_elements(By.CSS_SELECTOR, "#charts .chart")),
               15, "the hostile channel charted as text")
    if driver.find_elements(By.CSS_SELECTOR, "img") or driver.title == "owned":
        raise Failure("a device's text became an element of the page")

    shots.mkdir(parents=True, exist_ok=True)
    path = shots / "endpoint-console.png"
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    path.write_bytes(base64.b64decode(shot["data"]))
    print("endpoint-console-test: screenshot %s" % path, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shots", default=str(ROOT / "build/debug/browser-test"),
                        help="directory for the screenshot (default %(default)s)")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="endpoint-console-test-"))
    creds = work / "device"
    subprocess.run([sys.executable, str(TOOL), "issue-device", "--state-dir", str(work / "state"),
                    "--id", DEVICE_ID, "--out", str(creds)], check=True, capture_output=True,
                   timeout=30)
    tool = subprocess.Popen([sys.executable, str(TOOL), "serve", "--state-dir", str(work / "state"),
                             "--host", "127.0.0.1", "--port", "0", "--console-port", "0",
                             "--events", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, text=True)
    driver = None
    gateway = None
    status = 1
    try:
        listening = json.loads(tool.stdout.readline() or "{}")
        if listening.get("event") != "listening":
            raise Failure("the endpoint did not start")
        gateway = Gateway(listening["port"], creds)
        gateway.start()
        options = webdriver.ChromeOptions()
        options.binary_location = args.chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1400", "--no-first-run"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(args.chromedriver), options=options)
        driver.set_page_load_timeout(30)
        run(driver, listening["console_url"], listening["port"], creds, Path(args.shots))
        if gateway.error:
            raise Failure("the gateway failed: %s" % gateway.error)
        for entry in driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                raise Failure("the page logged an error: %s" % entry.get("message"))
        print("endpoint-console-test: passed", flush=True)
        status = 0
    except Failure as exc:
        print("endpoint-console-test FAILED: %s" % exc, file=sys.stderr, flush=True)
    finally:
        if driver is not None:
            driver.quit()
        if gateway is not None:
            gateway.stopping.set()
        tool.terminate()
        try:
            tool.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tool.kill()
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
