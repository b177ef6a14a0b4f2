#!/usr/bin/python3
"""The cloud endpoint's console in a real headless Chromium, during a demo run.

It starts scripts/demo, opens the console URL the demo prints, waits for the
device and its channels to appear and for the values to change, checks the GPS
readout, sends an OTA command from the form and waits for the agent to log it,
and saves a screenshot. Run it through scripts/browser-test, which installs
Chromium, its WebDriver and Selenium first.

Every wait is bounded; the demo is stopped as by Ctrl-C whatever happens.
"""

import argparse
import base64
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = Path(__file__).resolve().parents[2]
DEVICE_ID = "67e55044-10b1-426f-9247-bb680e5fe0c8"   # the demo's device
URL_LINE = re.compile(r"^demo: cloud console: (http://127\.0\.0\.1:\d+/(?:#token=[\w-]+)?)")


class Failure(Exception):
    pass


class Lines:
    """Collects the lines of one stream of a child process, so tests can wait on them."""

    def __init__(self, stream, echo_prefix=None, echo=None):
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self._echo_prefix = echo_prefix
        self._echo = echo
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            if self._echo is not None:
                print(self._echo_prefix + line, file=self._echo, flush=True)
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    found = predicate(line)
                    if found:
                        return found
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise Failure("%s: not seen within %d s" % (what, timeout))
                self.cond.wait(left)


def wait_until(check, timeout, what, interval=0.25):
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


def chart_values(driver):
    values = {}
    for box in driver.find_elements(By.CSS_SELECTOR, "#charts .chart"):
        values[box.get_attribute("data-channel")] = box.find_element(By.CSS_SELECTOR, ".value").text
    return values


def run(driver, demo_out, url, shots):
    driver.get(url)
    wait_until(lambda: driver.find_element(By.ID, "stream-state").text == "live", 15,
               "the console's live stream")

    # The table is redrawn on every update, so the row's text is taken inside the check: an element
    # found there may be gone a moment later.
    row_text = wait_until(lambda: next((t for t in (r.text for r in driver.find_elements(
                                            By.CSS_SELECTOR, f"#devices tbody tr[data-device='{DEVICE_ID}']"))
                                        if "connected since" in t and "disconnected" not in t),
                                       None), 30, "the demo device listed as connected")
    print("browser-test: device row: %s" % row_text, flush=True)

    expected = {"meter.current", "meter.energy", "meter.voltage", "soil.moisture", "soil.temp"}
    wait_until(lambda: expected <= set(chart_values(driver)), 30, "a chart for every demo channel")
    first = chart_values(driver)
    print("browser-test: channels: %s" % first, flush=True)
    changed = wait_until(lambda: [name for name, text in chart_values(driver).items()
                                  if first.get(name) != text], 30, "a channel value changing")
    print("browser-test: values changed on %s" % ", ".join(sorted(changed)), flush=True)

    def position():
        lat, lon = (driver.find_element(By.ID, i).text for i in ("gps-lat", "gps-lon"))
        return (lat, lon) if lat.endswith("°") and lon.endswith("°") else None

    start = wait_until(position, 30, "the GPS position readout")
    wait_until(lambda: position() not in (None, start), 30, "the GPS position moving")
    print("browser-test: GPS readout %s, %s" % (driver.find_element(By.ID, "gps-lat").text,
                                                driver.find_element(By.ID, "gps-lon").text),
          flush=True)

    # The OTA form: a fresh update id is filled in; send it and look for it in the agent's log.
    update_id = driver.find_element(By.ID, "ota-update-id").get_attribute("value")
    if not re.fullmatch(r"[0-9a-f-]{36}", update_id or ""):
        raise Failure("the form's update id %r is not a fresh UUID" % update_id)
    version = driver.find_element(By.ID, "ota-version")
    version.clear()
    version.send_keys("9.9.9-browser")
    driver.find_element(By.ID, "ota-size").send_keys("123456")
    driver.find_element(By.ID, "ota-send").click()
    result = wait_until(lambda: driver.find_element(By.ID, "ota-result").get_attribute("class")
                        in ("ok", "error") and driver.find_element(By.ID, "ota-result"),
                        15, "the form's answer")
    if result.get_attribute("class") != "ok":
        raise Failure("the OTA command was not sent: %s" % result.text)
    logged = demo_out.wait_for(
        lambda line: "ota command received" in line and update_id in line and line, 30,
        "the agent logging the OTA command")
    print("browser-test: agent logged: %s" % logged, flush=True)
    for field in ("version=9.9.9-browser", "file_size=123456"):
        if field not in logged:
            raise Failure("the agent's log line lacks %s" % field)
    wait_until(lambda: any(r.get_attribute("data-update-id") == update_id
                           for r in driver.find_elements(By.CSS_SELECTOR, "#ota tbody tr")),
               10, "the OTA command listed on the page")

    wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "#renewals tbody tr"), 60,
               "a renewal listed on the page")

    shots.mkdir(parents=True, exist_ok=True)
    path = shots / "console.png"
    # The whole page, not only the window: the renewals are below the fold.
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    path.write_bytes(base64.b64decode(shot["data"]))
    print("browser-test: screenshot %s" % path, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shots", default=str(ROOT / "build/debug/browser-test"),
                        help="directory for the screenshot (default %(default)s)")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--verbose", action="store_true", help="echo the demo's output")
    args = parser.parse_args()

    demo = subprocess.Popen([str(ROOT / "scripts/demo")], cwd=ROOT, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    echo = sys.stderr if args.verbose else None
    demo_out = Lines(demo.stdout, "agent: ", echo)
    demo_err = Lines(demo.stderr, "", echo)
    driver = None
    status = 1
    try:
        # The first run builds the agent; later ones start in seconds.
        url = demo_err.wait_for(lambda line: (URL_LINE.match(line) or [None, None])[1], 600,
                                "the demo printing the console's URL")
        print("browser-test: console at %s" % url, flush=True)
        options = webdriver.ChromeOptions()
        options.binary_location = args.chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1000", "--no-first-run"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(args.chromedriver), options=options)
        driver.set_page_load_timeout(30)
        run(driver, demo_out, url, Path(args.shots))
        for entry in driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                raise Failure("the page logged an error: %s" % entry.get("message"))
        print("browser-test: passed", flush=True)
        status = 0
    except Failure as exc:
        print("browser-test FAILED: %s" % exc, file=sys.stderr, flush=True)
        if not args.verbose:
            for line in demo_err.lines[-20:]:
                print("  demo: %s" % line, file=sys.stderr)
    finally:
        if driver is not None:
            try:
                if status != 0:
                    Path(args.shots).mkdir(parents=True, exist_ok=True)
                    driver.save_screenshot(str(Path(args.shots) / "console-failed.png"))
            except WebDriverException:
                pass
            driver.quit()
        # As Ctrl-C would: the demo stops the agent and everything it started.
        try:
            os.killpg(demo.pid, signal.SIGINT)
            demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        except ProcessLookupError:
            pass
    return status


if __name__ == "__main__":
    sys.exit(main())
