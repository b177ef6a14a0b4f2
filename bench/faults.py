#!/usr/bin/python3
"""Fault injection, end to end: the real agent binary against the real peers. Each scenario says
what survived, what was lost, and whether that is what the agent is allowed to lose.

scenarios:
  serial    the serial adapter unplugged (field sim SIGKILLed, its link removed) in the middle of a
            poll cycle and plugged back on the same path, many times: samples go on with the error
            status while it is away, readings resume after
  cloud     the cloud peer SIGKILLed and restarted on the same port repeatedly while samples flow:
            nothing twice, order kept, reconnect resumes; a frame in flight at a kill may be lost
  blackhole a server that accepts TCP and never answers: the 30 s connection limit, then back-off;
            BLE goes on; then the real peer takes the port over and the queued frames arrive
  bluez     the BlueZ stand-in stopped and started again: the agent keeps running; what the BLE
            side does afterwards is reported
  renew     the renewal endpoint answering slowly, endlessly, or with garbage (a device certificate
            past its midpoint): "device cert renewal failed", files byte-identical, telemetry goes
            on (slow and endless hit the 60 s limit, so each takes about a minute)
  kill-renewal
            SIGKILL at every step of a renewal (a Debug build's TARVANE_TEST_PAUSE_AT_RENEWAL_STEP
            stops the agent there), restart with renewals forbidden: the key, certificate and CA
            files always form a complete old or complete new set, and the restarted agent connects
            with the old serial before "committed" and the new one from "committed" on

Without SCENARIO arguments all of them run. Exit status 1 when a scenario finds something the
agent is not allowed to do, 2 when a scenario could not be carried out.

usage: bench/faults.py [SCENARIO...] [--build DIR] [--debug-build DIR] [--repeat N] [--keep]
"""

import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RENEWAL_STEPS = ["staged key", "staged cert", "staged ca", "committed", "replaced key", "replaced cert",
                 "replaced ca", "done"]


class Verdict:
    def __init__(self, title):
        self.title = title
        self.survived = []
        self.lost = []
        self.notes = []
        self.breaks = []     # what the agent is not allowed to do, but did
        self.findings = []   # behaviour worth reporting that no rule forbids

    def show(self):
        print(f"\n== {self.title}", flush=True)
        for label, lines in (("survived", self.survived), ("lost", self.lost), ("notes", self.notes),
                             ("FINDING", self.findings)):
            for line in lines:
                print(f"  {label}: {line}")
        if self.breaks:
            for line in self.breaks:
                print(f"  NOT ALLOWED: {line}")
        print(f"  allowed: {'yes' if not self.breaks else 'NO'}", flush=True)


# --------------------------------------------------------------------------------------------
# Set-up shared by the scenarios

class Setup:
    def __init__(self, H, build, interval_ms, registers=4, pki_kwargs=None, cloud_kwargs=None, cloud_port=None,
                 slaves=None):
        self.H = H
        self.build = build
        H.start_bus()
        self.bluez = H.start_bluez(central=True)
        self.link = H.path("ttyFIELD")
        self.sim = H.start_field_sim(build, self.link)
        self.pki = H.make_pki(**(pki_kwargs or {}))
        self.frames = []
        self.cloud = None
        if cloud_port is None:
            self.cloud = H.start_cloud(self.pki, frames=self.frames, **(cloud_kwargs or {}))
            cloud_port = self.cloud.port
        self.cloud_port = cloud_port
        self.config_home = H.path("xdg")
        h.write_config(H.path("xdg/tarvane-embed/config.toml"), self.link, interval_ms,
                       slaves or [(1, "meter", h.register_table(registers))], self.pki, cloud_port)

    def agent(self, **kwargs):
        return self.H.start_agent(self.build, self.config_home, **kwargs)

    def notifications(self, bluez=None):
        return len((bluez or self.bluez).events.find(lambda e: e.get("event") == "notification"))


def stop_agent(agent, verdict, limit=30):
    agent.send_signal(signal.SIGTERM)
    try:
        status = agent.proc.wait(limit)
    except Exception:  # noqa: BLE001
        agent.kill()
        status = None
    agent.log.join(10)
    if status != 0:
        verdict.breaks.append(f"the agent's exit status after SIGTERM was {status}")
    return status


def loss_lines(agent, frames, restarts, verdict):
    lines = []
    stats = {}
    breaks = h.account_delivery(agent, frames, restarts, say=lines.append, stats=stats)
    verdict.notes += [line.strip() for line in lines]
    verdict.breaks += breaks
    return stats


# --------------------------------------------------------------------------------------------
# (a) serial adapter unplugged and replugged mid-cycle

def scenario_serial(args, H):
    v = Verdict(f"serial adapter unplugged mid-cycle and replugged, {args.repeat} times")
    regs = h.register_table(20)
    s = Setup(H, args.build, 100, slaves=[(1, "meter", regs)])
    agent = s.agent()
    agent.wait_log("cloud ws connected", 30)
    agent.wait_samples(10, 30)
    pid = agent.pid
    target = regs[10][1]   # the 11th of 20 reads: the middle of a cycle
    resumes, away_errors, interrupted = [], [], []
    for i in range(args.repeat):
        fired = threading.Event()
        state = {}

        def on_read(name, sim=s.sim):
            if name == target and not fired.is_set():
                sim.send_signal(signal.SIGKILL)
                state["seq"] = agent.last_seq + 1
                state["reads"] = agent.reads
                fired.set()
        agent.read_hook = on_read
        if not fired.wait(15):
            raise h.Timeout("no poll cycle reached its middle")
        agent.read_hook = None
        s.sim.proc.wait(5)
        if os.path.islink(s.link):
            os.unlink(s.link)   # the device node goes with the adapter
        errors0 = agent.error_samples
        agent.log.wait_until(lambda: agent.error_samples >= errors0 + 3, 30, what="error samples while unplugged")
        time.sleep(random.uniform(0, 1.0))
        away_errors.append(agent.error_samples - errors0)
        ok0 = agent.ok_samples
        replugged = time.monotonic()
        s.sim = H.start_field_sim(args.build, s.link, name=f"field-sim{i + 1}")
        agent.log.wait_until(lambda: agent.ok_samples > ok0, 30, what="readings after the replug")
        resumes.append(time.monotonic() - replugged)
        interrupted.append(state["seq"])
    time.sleep(1)
    alive = agent.alive() and agent.pid == pid
    seq_end = agent.last_seq
    # The sample of each interrupted cycle: what did it carry?
    cut = agent.log.find(lambda l: "serial" in l.message or "modbus" in l.message or "register read failed" in l.message)
    kinds = {}
    for line in cut:
        kinds[line.message] = kinds.get(line.message, 0) + 1
    stop_agent(agent, v)
    missing = [i + 1 for i, t in enumerate(agent.sample_times) if t is None]
    v.survived.append(f"the agent process (pid unchanged, alive after {args.repeat} unplugs: {alive}); "
                      f"{seq_end} samples with consecutive seq numbers (gaps: {len(missing)})")
    v.survived.append(f"readings resumed after every replug: {len(resumes)}/{args.repeat}, "
                      f"{min(resumes):.2f} / {statistics.median(resumes):.2f} / {max(resumes):.2f} s "
                      "(min / median / max from replug to the first sample with readings)")
    v.survived.append(f"{agent.ok_samples} samples with readings, {agent.error_samples} error samples; "
                      f"cloud frames {len(s.frames)}, BLE notifications {s.notifications()}")
    cut_ok = [agent.sample_ok[q - 1] for q in interrupted if q - 1 < len(agent.sample_ok)]
    v.lost.append(f"the interrupted cycles: {cut_ok.count(False)} of {len(cut_ok)} became serial_error samples "
                  "(the link loss is seen at the next request; the readings already taken in that cycle are "
                  "dropped with it)")
    v.lost.append(f"readings while unplugged: error samples per outage {away_errors} (serial open fails "
                  "until the device is back; these samples still reach both sinks)")
    v.notes.append("agent lines about the link: " + "; ".join(f"{k!r} x{n}" for k, n in sorted(kinds.items())))
    if not alive:
        v.breaks.append("the agent died")
    if missing:
        v.breaks.append(f"sample seq numbers missing: {missing[:10]}")
    if len(resumes) != args.repeat:
        v.breaks.append("readings did not resume after a replug")
    loss_lines(agent, s.frames, [], v)
    return v


# --------------------------------------------------------------------------------------------
# (b) cloud peer killed and restarted

def scenario_cloud(args, H):
    v = Verdict(f"cloud peer SIGKILLed and restarted {args.repeat} times at a 10 ms poll interval")
    s = Setup(H, args.build, 10)
    agent = s.agent(write_per_cycle=False)
    agent.wait_log("cloud ws connected", 30)
    agent.wait_samples(200, 30)
    restarts = []
    cloud = s.cloud
    for i in range(args.repeat):
        time.sleep(random.uniform(1.5, 4.0))
        mark = agent.log.mark()
        kill_wall = time.time()
        cloud.kill()
        cloud = restart_cloud(H, s, cloud.port, i + 1)
        connected = agent.wait_log(r"^cloud ws connected", 90, start=mark)
        restarts.append({"kill_wall": kill_wall, "killed_gen": i, "reconnected_wall": connected.time})
    agent.wait_samples(agent.last_seq + 100, 30)
    stop_agent(agent, v)
    try:
        cloud.wait_event("disconnected", 15)
    except h.Timeout:
        pass
    gaps = [r["reconnected_wall"] - r["kill_wall"] for r in restarts]
    v.survived.append(f"reconnected after every kill: {len(restarts)}/{args.repeat}, "
                      f"{min(gaps):.2f} / {statistics.median(gaps):.2f} / {max(gaps):.2f} s (min / median / max)")
    v.survived.append(f"{agent.last_seq} samples polled, {len(s.frames)} frames received, "
                      f"{s.notifications()} BLE notifications")
    stats = loss_lines(agent, s.frames, restarts, v)
    flight = stats["in_flight"]
    v.lost.append(f"{sum(flight)} frames in flight at the kills ({sum(1 for n in flight if n)} of {len(flight)} "
                  f"kills lost any, at most {max(flight, default=0)}): written to the connection as the peer died, "
                  "never retried (at most once: allowed); "
                  f"{stats['at_shutdown']} queued at the final SIGTERM; {stats['outside']} elsewhere")
    return v


def restart_cloud(H, s, port, generation, renew_mode="ok"):
    last = None
    for _ in range(10):
        try:
            return H.start_cloud(s.pki, port=port, frames=s.frames, generation=generation,
                                 renew_mode=renew_mode, name=f"cloud{generation}")
        except h.Failure as exc:
            last = exc
            time.sleep(0.5)
    raise last


# --------------------------------------------------------------------------------------------
# (c) a server that accepts TCP and never answers

class Blackhole:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []   # (wall time, socket)
        self.received = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted.append((time.time(), conn))

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
        for _, conn in self.accepted:
            conn.close()


def scenario_blackhole(args, H):
    v = Verdict("a server that accepts TCP and never answers, then the real peer on that port")
    hole = Blackhole()
    try:
        s = Setup(H, args.build, 200, cloud_port=hole.port)
        agent = s.agent()
        started = time.time()
        failures = []
        mark = 0
        for _ in range(2):
            line = agent.wait_log("cloud ws connect failed", 100, start=mark)
            failures.append(line)
            mark = agent.log.items.index(line) + 1
        # The third attempt comes after the second back-off.
        deadline = time.monotonic() + 10
        while len(hole.accepted) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        window_end = time.time()
        samples = agent.last_seq
        notes = s.notifications()
        accepts = [t for t, _ in hole.accepted]
        limits = [f.time - a for f, a in zip(failures, accepts)]
        backoffs = [b - f.time for f, b in zip(failures, accepts[1:])]
        v.survived.append(f"BLE telemetry went on: {samples} samples, {notes} notifications at the central in "
                          f"{window_end - started:.0f} s")
        v.notes.append(f"connection attempts accepted at +{', +'.join(f'{a - started:.1f}' for a in accepts)} s; "
                       f"each given up after {', '.join(f'{x:.1f}' for x in limits)} s "
                       f"(errors: {', '.join(repr(f.fields.get('error')) for f in failures)}); "
                       f"next attempt {', '.join(f'{b:.1f}' for b in backoffs)} s later "
                       f"(backoff_secs logged: {', '.join(f.fields.get('backoff_secs', '?') for f in failures)})")
        for x in limits:
            if not 29 <= x <= 33:
                v.breaks.append(f"a connection attempt was given up after {x:.1f} s, not 30 s")
        if notes < samples - 5:
            v.breaks.append(f"BLE fell behind: {notes} notifications for {samples} samples")
        # Now the real endpoint takes the port over: the queued frames must all arrive.
        hole.close()
        mark = agent.log.mark()
        cloud = restart_cloud(H, s, hole.port, 0)
        agent.wait_log(r"^cloud ws connected", 90, start=mark)
        produced_at_connect = agent.last_seq
        cloud.events.wait_until(lambda: len(s.frames) >= produced_at_connect, 30, what="queued frames delivered")
        v.survived.append(f"after the real peer took the port: connected, and the {produced_at_connect} frames "
                          "queued meanwhile arrived")
        stop_agent(agent, v)
        loss_lines(agent, s.frames, [], v)
        v.lost.append("nothing expected: the queue (10000 frames) held everything while the server was silent")
    finally:
        hole.close()
    return v


# --------------------------------------------------------------------------------------------
# (d) BlueZ stand-in stopped and restarted

def scenario_bluez(args, H):
    v = Verdict("BlueZ stand-in stopped and started again")
    s = Setup(H, args.build, 200)
    agent = s.agent()
    agent.wait_log("cloud ws connected", 30)
    s.bluez.events.wait_until(lambda: s.notifications() >= 10, 30, what="notifications")
    before = s.notifications()
    mark = agent.log.mark()
    frames0, seq0 = len(s.frames), agent.last_seq
    s.bluez.stop(10)
    time.sleep(5)
    away_lines = agent.log.items[mark:]
    frames_away = len(s.frames) - frames0
    seq_away = agent.last_seq - seq0
    kinds = {}
    for line in away_lines:
        key = f"{line.level} {line.message}"
        kinds[key] = kinds.get(key, 0) + 1
    v.survived.append(f"agent alive while BlueZ was away: {agent.alive()}; cloud frames went on: "
                      f"{frames_away} frames for {seq_away} samples in 5 s")
    example = next((l for l in away_lines if l.level == "WARN"), None)
    v.notes.append(f"{before} notifications before the stop; agent lines while away: "
                   + ("; ".join(f"{k!r} x{n}" for k, n in sorted(kinds.items())) or "none")
                   + (f" (e.g. error={example.fields.get('error')!r})" if example else ""))
    v.lost.append(f"BLE output while BlueZ was away: {seq_away} samples not advertised (allowed: the BLE sink has "
                  "no queue)")
    mark = agent.log.mark()
    bluez2 = H.start_bluez(central=True, name="bluez2")
    restarted_at = time.time()
    registered = None
    try:
        registered = bluez2.wait_event("register_application", args.bluez_wait)
    except h.Timeout:
        pass
    if registered:
        # The central subscribes to the new application; let a few samples show whether it is served.
        try:
            bluez2.events.wait_until(lambda: s.notifications(bluez2) >= 5, 30, what="notifications after the restart")
        except h.Timeout:
            pass
    adverts = bluez2.events.find(lambda e: e.get("event") == "register_advertisement")
    notes2 = s.notifications(bluez2)
    after_lines = agent.log.items[mark:]
    kinds = {}
    for line in after_lines:
        key = f"{line.level} {line.message}"
        kinds[key] = kinds.get(key, 0) + 1
    v.notes.append(f"agent lines in the {args.bluez_wait:.0f} s after the restart: "
                   + ("; ".join(f"{k!r} x{n}" for k, n in sorted(kinds.items())) or "none"))
    if registered:
        v.survived.append(f"the agent registered its GATT application with the new BlueZ "
                          f"{registered['wall'] - restarted_at:.1f} s after it started; {len(adverts)} "
                          f"advertisements and {notes2} notifications followed")
    else:
        if adverts:
            v.survived.append(f"advertisements: the agent registers one per sample again with the new BlueZ "
                              f"({len(adverts)} in {args.bluez_wait:.0f} s, the first "
                              f"{adverts[0]['wall'] - restarted_at:.1f} s after it started)")
        v.lost.append(f"the GATT telemetry service for good: in {args.bluez_wait:.0f} s after BlueZ came back the "
                      f"agent registered no GATT application, so the central gets no characteristic and "
                      f"{notes2} notifications")
        v.findings.append("the agent does not register its GATT application again with a restarted BlueZ: "
                          "notifications and reads of the telemetry characteristic stay unavailable until the "
                          "agent itself is restarted" + (" (advertisements resume; " if adverts else " (")
                          + "cloud telemetry is unaffected)")
    frames1 = len(s.frames)
    time.sleep(2)
    if len(s.frames) <= frames1:
        v.breaks.append("cloud telemetry stopped after the BlueZ restart")
    alive = agent.alive()
    stop_agent(agent, v)
    if not alive:
        v.breaks.append("the agent died when BlueZ went away")
    loss_lines(agent, s.frames, [], v)
    return v


# --------------------------------------------------------------------------------------------
# (e) renewal endpoint slow, endless, garbage

def scenario_renew(args, H_unused):
    verdicts = []
    for mode in args.renew_modes.split(","):
        with h.Harness(f"faults-renew-{mode}", keep=args.keep) as H:
            verdicts.append(renew_mode(args, H, mode))
    return verdicts


def renew_mode(args, H, mode):
    v = Verdict(f"renewal endpoint in mode '{mode}', device certificate past its midpoint")
    s = Setup(H, args.build, 500, registers=5, pki_kwargs={"not_before_s": -7200, "not_after_s": 3600},
              cloud_kwargs={"renew_mode": mode})
    files = [s.pki.client_key, s.pki.client_cert, s.pki.ca_cert]
    hashes = [h.sha256(f) for f in files]
    listing = sorted(os.listdir(s.pki.dir))
    agent = s.agent()
    request = s.cloud.wait_event("renew_request", 30)
    failed = agent.wait_log("device cert renewal failed", 150)
    took = failed.time - request["wall"]
    notes_during = len(s.bluez.events.find(lambda e: e.get("event") == "notification" and
                                           request["wall"] <= e["wall"] <= failed.time))
    samples_during = sum(1 for t in agent.sample_times if t is not None and request["wall"] <= t <= failed.time)
    frames_during = sum(1 for f in s.frames if request["wall"] <= f[3] <= failed.time)
    connected = agent.wait_log("cloud ws connected", 30)
    agent.wait_samples(agent.last_seq + 6, 30)
    s.cloud.events.wait_until(lambda: len(s.frames) >= agent.last_seq - 2, 30, what="frames after the failure")
    abandoned = s.cloud.events.find(lambda e: e.get("event") == "renew_abandoned")
    stop_agent(agent, v)
    same = [h.sha256(f) for f in files] == hashes
    leftovers = sorted(set(os.listdir(s.pki.dir)) - set(listing))
    v.notes.append(f"renewal request -> 'device cert renewal failed' in {took:.1f} s, error: "
                   f"{failed.fields.get('error')!r}" + (f"; peer: {abandoned[0]}" if abandoned else ""))
    v.survived.append(f"key, certificate and CA byte-identical: {same}; new files left in the directory: "
                      f"{leftovers or 'none'}")
    v.survived.append(f"during the renewal ({took:.0f} s): {samples_during} samples, {notes_during} BLE "
                      f"notifications, {frames_during} cloud frames; connected {connected.time - failed.time:.1f} s "
                      f"after the failure, then {len(s.frames)} frames in all for {agent.last_seq} samples")
    if samples_during and frames_during == 0 and took > 5:
        v.notes.append("cloud frames wait in the queue while the renewal runs: the renewal check comes before "
                       "the connection attempt, so the cloud side is silent for up to the 60 s limit (nothing lost)")
    if not same:
        v.breaks.append("credential files changed after a failed renewal")
    if leftovers:
        v.breaks.append(f"files left behind: {leftovers}")
    if mode in ("slow", "endless") and not 55 <= took <= 70:
        v.breaks.append(f"the renewal was given up after {took:.1f} s, not at the 60 s limit")
    if notes_during < samples_during - 3:
        v.breaks.append(f"BLE stalled during the renewal: {notes_during} notifications for {samples_during} samples")
    loss_lines(agent, s.frames, [], v)
    return v


# --------------------------------------------------------------------------------------------
# (f) SIGKILL at every step of a renewal

def file_set(pki):
    files = [pki.client_key, pki.client_cert, pki.ca_cert]
    return [h.sha256(f) if os.path.exists(f) else None for f in files]


def scenario_kill_renewal(args, H):
    v = Verdict("SIGKILL at every step of a renewal, then a restart with renewals forbidden")
    h.check_binaries(args.debug_build, ("src/main/tarvane-embed",))
    H.start_bus()
    H.start_bluez(central=True)
    link = H.path("ttyFIELD")
    H.start_field_sim(args.build, link)
    rows = []
    for i, step in enumerate(RENEWAL_STEPS):
        issuer = pki = h.Pki(H.path(f"pki{i}"), not_before_s=-7200, not_after_s=3600)
        # The device's CA file is the same authority in openssl's text form, so that it differs byte
        # for byte from the chain a renewal writes and an old CA file in a new set would show.
        device = types.SimpleNamespace(client_key=pki.client_key, client_cert=pki.client_cert,
                                       ca_cert=f"{pki.dir}/device-ca.pem", dir=pki.dir)
        with open(device.ca_cert, "w") as f:
            subprocess.run(["openssl", "x509", "-in", pki.ca_cert, "-text"], stdout=f, check=True, timeout=30)
        pki = device
        old_serial = h.cert_serial(pki.client_cert)
        old = file_set(pki)
        before_listing = set(os.listdir(pki.dir))
        cloud = H.start_cloud(issuer, renew_mode="ok", validity_secs=7200, name=f"cloud-{i}")
        home = H.path(f"xdg{i}")
        h.write_config(f"{home}/tarvane-embed/config.toml", link, 1000, [(1, "meter", h.register_table(2))],
                       pki, cloud.port)
        agent = H.start_agent(args.debug_build, home, name=f"agent-{i}",
                              env_extra={"TARVANE_TEST_PAUSE_AT_RENEWAL_STEP": step})
        seam = agent.wait_log("test seam: stopped at renewal step", 90)
        renewed = cloud.wait_event("renewed", 10)
        deadline = time.monotonic() + 5
        while h.proc_state(agent.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.02)
        state = h.proc_state(agent.pid)
        agent.kill()
        at_kill = file_set(pki)
        extras_at_kill = sorted(set(os.listdir(pki.dir)) - before_listing)

        mark = cloud.events.mark()
        cloud.send("renew-mode forbidden")
        cloud.wait_event("renew_mode_set", 10, start=mark)
        again = H.start_agent(args.debug_build, home, name=f"agent-{i}-again")
        conn = cloud.wait_event("connected", 60, start=mark)
        again.wait_log("cloud ws connected", 30)
        recovery = [l.message for l in again.log.find(lambda l: "interrupted cert renewal" in l.message)]
        stop_agent(again, v)
        cloud.stop()
        after = file_set(pki)
        serial_now = h.cert_serial(pki.client_cert)
        matches = h.key_matches_cert(pki.client_key, pki.client_cert)
        chains = h.cert_chains_to(pki.client_cert, pki.ca_cert)
        if after == old:
            kind = "old"
        elif (serial_now == renewed["serial"] and after[0] != old[0] and after[2] != old[2] and matches
              and chains):
            kind = "new"
        else:
            kind = "MIXED"
        expected = "old" if RENEWAL_STEPS.index(step) < RENEWAL_STEPS.index("committed") else "new"
        # What a reader of the directory saw right after the kill, file by file.
        raw = ", ".join(f"{name} {'old' if a == o else 'new' if a == n and kind == 'new' else '?'}"
                        for name, a, o, n in zip(("key", "cert", "ca"), at_kill, old, after))
        extras_after = sorted(set(os.listdir(pki.dir)) - before_listing)
        rows.append((step, raw, state, extras_at_kill, recovery, kind, expected,
                     conn.get("client_serial"), old_serial, renewed["serial"], matches, chains, extras_after))
        if seam.fields.get("step") != step:
            v.breaks.append(f"step {step!r}: the agent stopped at {seam.fields.get('step')!r}")
        if kind != expected:
            v.breaks.append(f"step {step!r}: after the restart the files are a {kind} set, expected {expected}")
        want_serial = old_serial if expected == "old" else renewed["serial"]
        if conn.get("client_serial") != want_serial:
            v.breaks.append(f"step {step!r}: the restarted agent connected with serial {conn.get('client_serial')}, "
                            f"expected {want_serial}")
        if not (matches and chains):
            v.breaks.append(f"step {step!r}: key matches certificate {matches}, certificate chains to CA {chains}")
    for (step, raw, state, extras_at_kill, recovery, kind, expected, conn_serial, old_serial, new_serial, matches,
         chains, extras_after) in rows:
        v.notes.append(f"{step!r:16} stopped (state {state}) and killed; on disk at the kill: {raw}; beside them: "
                       f"{', '.join(extras_at_kill) or 'nothing'}")
        v.survived.append(f"{step!r:16} after restart: {kind} set (expected {expected}); key<->cert {matches}, "
                          f"chains to CA {chains}; connected with serial {conn_serial} (old {old_serial}, "
                          f"new {new_serial}); recovery: {', '.join(recovery) or 'none needed'}; "
                          f"left in the directory: {', '.join(extras_after) or 'nothing'}")
    v.lost.append("the renewal itself when killed before 'committed' (the old set stays; allowed, it is retried); "
                  "nothing else")
    v.notes.append("from 'committed' until 'done' the targets on disk are part old, part new; the commit record "
                   "beside them makes the next start finish the replacement before the files are read. Staged "
                   "files of a process killed before 'committed' stay behind (documented: they can be deleted)")
    return v


SCENARIOS = {
    "serial": scenario_serial,
    "cloud": scenario_cloud,
    "blackhole": scenario_blackhole,
    "bluez": scenario_bluez,
    "renew": scenario_renew,
    "kill-renewal": scenario_kill_renewal,
}


def parse_args():
    p = h.argument_parser(__doc__)
    p.add_argument("scenarios", nargs="*", metavar="SCENARIO", help="any of: " + ", ".join(SCENARIOS))
    p.add_argument("--build", default=h.default_build(), help="release build directory (default build/release)")
    p.add_argument("--debug-build", default=h.default_build("debug"),
                   help="Debug build with the renewal test hook, for kill-renewal (default build/debug)")
    p.add_argument("--repeat", type=int, default=10, help="unplugs / cloud kills (default 10)")
    p.add_argument("--bluez-wait", type=float, default=20,
                   help="how long to watch for re-registration after BlueZ restarts (default 20 s)")
    p.add_argument("--renew-modes", default="garbage,slow,endless",
                   help="renewal modes the renew scenario plays (default garbage,slow,endless)")
    p.add_argument("--keep", action="store_true", help="keep the work directories (logs, PKI)")
    args = p.parse_args()
    for name in args.scenarios:
        if name not in SCENARIOS:
            p.error(f"unknown scenario {name!r}; known: {', '.join(SCENARIOS)}")
    args.scenarios = args.scenarios or list(SCENARIOS)
    return args


def main():
    args = parse_args()
    h.install_signal_handlers()
    h.check_binaries(args.build)
    status = 0
    for name in args.scenarios:
        h.log(f"faults: scenario {name}")
        H = h.Harness(f"faults-{name}", keep=args.keep)
        try:
            result = SCENARIOS[name](args, H)
            for verdict in result if isinstance(result, list) else [result]:
                verdict.show()
                if verdict.breaks:
                    status = max(status, 1)
        except (h.Timeout, h.Failure) as exc:
            print(f"\n== {name}: could not be carried out: {exc}", flush=True)
            status = 2
        except KeyboardInterrupt:
            print("faults: interrupted", file=sys.stderr)
            H.close()
            return 130
        finally:
            H.close()
            if args.keep:
                print(f"  (work directory kept: {H.work})", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
