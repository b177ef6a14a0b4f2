#!/usr/bin/python3
"""Runs the agent against the field simulator and the BlueZ stand-in and prints:

- the time from a sample being assembled (its "sample: [" log line) to its GATT notification
  arriving at the stand-in, median and p99 (the Modbus bus time is not part of it);
- the agent's resident set size at sample 100 and at sample 1000, with 64 sensors.

Usage: bench/ble_latency_footprint.py [BUILD_DIR] (default build/release)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
SAMPLES = 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def utc_seconds(stamp):
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def main():
    work = tempfile.mkdtemp(prefix="tarvane-bench-")
    procs = []
    try:
        with open(os.path.join(work, "bus.conf"), "w") as conf:
            conf.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><listen>unix:path={work}/bus.sock</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/><allow receive_type="error"/>
</policy></busconfig>""")
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={work}/bus.conf", "--nofork", "--print-address"],
                               stdout=subprocess.PIPE, text=True)
        procs.append(bus)
        address = bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, XDG_CONFIG_HOME=f"{work}/xdg")
        env.pop("SPDLOG_LEVEL", None)

        standin = subprocess.Popen(["/usr/bin/python3", f"{ROOT}/tests/support/bluez_standin.py"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        procs.append(standin)
        assert json.loads(standin.stdout.readline())["event"] == "ready"
        sim = subprocess.Popen([f"{BUILD}/tools/tarvane-field-sim", "--link", f"{work}/tty"])
        procs.append(sim)
        while not os.path.exists(f"{work}/tty"):
            time.sleep(0.01)

        os.makedirs(f"{work}/xdg/tarvane-embed")
        for name in ("ca.pem", "client.pem", "client.key"):
            open(f"{work}/{name}", "w").close()
        registers = "".join(f'[[slaves.registers]]\naddress = {i + 1}\nname = "r{i}"\ndata_type = "uint16"\n'
                            for i in range(64))
        with open(f"{work}/xdg/tarvane-embed/config.toml", "w") as config:
            config.write(f"""[serial]
port = "{work}/tty"
baud_rate = 115200
data_bits = 8
stop_bits = 1
parity = "none"
timeout_ms = 500
[polling]
interval_ms = 50
[device]
id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
[cloud]
host = "localhost"
ca_cert = "{work}/ca.pem"
client_cert = "{work}/client.pem"
client_key = "{work}/client.key"
[[slaves]]
id = 1
name = "bench"
{registers}""")
        agent = subprocess.Popen([f"{BUILD}/src/main/tarvane-embed"], stdout=subprocess.PIPE, text=True, env=env)
        procs.append(agent)
        # The stand-in's events are read as they come, so that it never blocks on a full pipe.
        events = []
        reader = threading.Thread(target=lambda: events.extend(json.loads(line) for line in standin.stdout))
        reader.start()

        assembled = {}
        rss = {}
        subscribed = False
        pattern = re.compile(r"^(\S+)\s+INFO tarvane_embed::poll: sample: \[.*\] seq=(\d+) count=64")
        for line in agent.stdout:
            if not subscribed and "gatt application registered" in line:
                standin.stdin.write("start-notify\n")
                standin.stdin.flush()
                subscribed = True
            match = pattern.match(line)
            if match:
                seq = int(match.group(2))
                assembled[seq] = utc_seconds(match.group(1))
                if seq in (100, SAMPLES):
                    rss[seq] = rss_kib(agent.pid)
                if seq >= SAMPLES:
                    break
        agent.terminate()
        agent.wait(timeout=30)
        standin.stdin.close()
        reader.join(timeout=30)
        latencies = []
        for event in events:
            if event["event"] != "notification":
                continue
            seq = int.from_bytes(bytes.fromhex(event["value"][:8]), "little")
            if seq in assembled:
                latencies.append((event["wall"] - assembled[seq]) * 1000.0)
        latencies.sort()
        print(f"sample assembled -> GATT notification at the stand-in ({len(latencies)} notifications)")
        print(f"  median {statistics.median(latencies):.3f} ms   p99 {latencies[int(len(latencies) * 0.99) - 1]:.3f} ms")
        print(f"agent RSS with 64 sensors: sample 100 {rss[100] / 1024:.2f} MiB, sample {SAMPLES} {rss[SAMPLES] / 1024:.2f} MiB")
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
