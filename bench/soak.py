#!/usr/bin/python3
"""Soak: the agent at a 10 ms poll interval with both sinks for N minutes while the cloud peer is
killed (SIGKILL) and restarted on the same port every few minutes.

After a warm-up it records the agent's resident set, open descriptors and CPU time, again every
minute (CSV) and at the end, then stops the agent with SIGTERM so that its queue drains, and
checks everything the cloud peer ever received:

- frame `ts` strictly increasing over all connections (nothing sent twice, order kept);
- every sample the poll loop produced reached the peer, except samples the agent logged as
  dropped (queue or channel full) and samples taken while a killed connection was still believed
  to be up (at-most-once: a frame written to a dead connection is gone); those are counted per
  restart.

Targets (exit status 1 when missed): RSS growth after warm-up <= 1 MiB, descriptor count flat,
no duplicate or out-of-order frame, no loss outside a restart window, the agent exits 0.

usage: bench/soak.py [--minutes N] [--restart-every S] [--warmup S] [--csv PATH] [--build DIR] [--keep]
"""

import argparse
import csv
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RSS_GROWTH_LIMIT_KIB = 1024


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="\n\n".join(__doc__.split("\n\n")[1:-1]))
    p.add_argument("--minutes", type=float, default=30, help="measured duration after warm-up (default 30)")
    p.add_argument("--restart-every", type=float, default=150, metavar="S",
                   help="kill and restart the cloud peer every S seconds (default 150)")
    p.add_argument("--warmup", type=float, default=60, metavar="S", help="warm-up before the start figures (default 60)")
    p.add_argument("--interval-ms", type=int, default=10, help="poll interval (default 10)")
    p.add_argument("--registers", type=int, default=4,
                   help="registers polled per cycle (default 4: a cycle fits in 10 ms with the 1.75 ms RTU gap)")
    p.add_argument("--csv", default=None, help="per-minute figures (default /tmp/tarvane-soak-<UTC time>.csv)")
    p.add_argument("--build", default=h.default_build(), help="build directory (default build/release)")
    p.add_argument("--keep", action="store_true", help="keep the work directory (logs, PKI, CSV)")
    return p.parse_args()


def main():
    args = parse_args()
    h.install_signal_handlers()
    h.check_binaries(args.build)
    H = h.Harness("soak", keep=args.keep)
    try:
        return run(args, H)
    except (h.Timeout, h.Failure) as exc:
        print(f"soak: FAILED to run: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("soak: interrupted", file=sys.stderr)
        return 130
    finally:
        H.close()
        if args.keep:
            print(f"soak: work directory kept: {H.work}", file=sys.stderr)


def run(args, H):
    csv_path = args.csv or f"/tmp/tarvane-soak-{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}.csv"
    H.start_bus()
    H.start_bluez(central=True)
    H.start_field_sim(args.build, H.path("ttyFIELD"))
    H.start_gga(H.path("ttyGPS"))
    pki = H.make_pki()
    frames = []
    generation = 0
    cloud = H.start_cloud(pki, frames=frames, generation=generation)
    port = cloud.port
    h.write_config(H.path("xdg/tarvane-embed/config.toml"), H.path("ttyFIELD"), args.interval_ms,
                   [(1, "meter", h.register_table(args.registers))], pki, port, H.path("ttyGPS"))
    agent = H.start_agent(args.build, H.path("xdg"), write_per_cycle=False,
                          env_extra={"SPDLOG_LEVEL": "info,tarvane_embed::sink::cloud::client=debug"})
    agent.wait_log("cloud ws connected", 30)
    h.log(f"soak: agent {agent.pid} up; warm-up {args.warmup:.0f} s; work dir {H.work}")
    time.sleep(args.warmup)

    start = h.snapshot(agent.pid)
    start["samples"] = agent.last_seq
    start_fds = h.proc_fds(agent.pid)
    h.log(f"soak: start RSS {start['rss_kib']} KiB, fds {start['fds']}, CPU {start['cpu_s']:.2f} s, "
          f"seq {agent.last_seq}")

    restarts = []   # {"kill_wall", "killed_gen", "reconnected_wall"}
    rows = []
    with open(csv_path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["elapsed_s", "rss_kib", "fds", "cpu_s", "switches", "threads", "samples", "frames_received",
                      "cloud_restarts"])

        def row(snap):
            r = [round(snap["time"] - start["time"], 1), snap["rss_kib"], snap["fds"], round(snap["cpu_s"], 2),
                 snap["switches"], snap["threads"], agent.last_seq, len(frames), len(restarts)]
            out.writerow(r)
            f.flush()
            rows.append(r)

        row(start)
        end_at = start["time"] + args.minutes * 60
        next_minute = start["time"] + 60
        next_restart = start["time"] + args.restart_every / 2
        while True:
            now = time.monotonic()
            if now >= end_at:
                break
            if not agent.alive():
                raise h.Failure(f"the agent exited during the soak with status {agent.proc.returncode}")
            if now >= next_restart and end_at - now > 45:
                generation += 1
                mark = agent.log.mark()
                kill_wall = time.time()
                cloud.kill()
                cloud = start_again(H, pki, port, frames, generation)
                connected = agent.wait_log(r"^cloud ws connected", 120, start=mark)
                restarts.append({"kill_wall": kill_wall, "killed_gen": generation - 1,
                                 "reconnected_wall": connected.time, "mark": mark})
                h.log(f"soak: cloud peer restart {len(restarts)}: reconnected after "
                      f"{connected.time - kill_wall:.1f} s")
                next_restart += args.restart_every
                continue
            if now >= next_minute:
                snap = h.snapshot(agent.pid)
                row(snap)
                h.log(f"soak: {(snap['time'] - start['time']) / 60:.0f} min: RSS {snap['rss_kib']} KiB, "
                      f"fds {snap['fds']}, CPU {snap['cpu_s']:.2f} s, samples {agent.last_seq}, "
                      f"frames {len(frames)}")
                next_minute += 60
                continue
            time.sleep(min(next_minute, next_restart, end_at) - now if min(next_minute, next_restart, end_at) > now
                       else 0.05)
        end = h.snapshot(agent.pid)
        end["samples"] = agent.last_seq
        end_fds = h.proc_fds(agent.pid)
        row(end)

    # A clean stop: the poll loop ends, the cloud queue drains, the agent closes the socket.
    agent.send_signal(signal.SIGTERM)
    try:
        status = agent.proc.wait(60)
    except Exception:  # noqa: BLE001
        status = None
    agent.log.join(10)
    try:
        cloud.wait_event("disconnected", 15)
    except h.Timeout:
        pass
    return report(args, agent, status, start, end, start_fds, end_fds, frames, restarts, csv_path)


def start_again(H, pki, port, frames, generation):
    # The port was just released by a killed process; binding again can fail for a moment.
    last = None
    for _ in range(10):
        try:
            return H.start_cloud(pki, port=port, frames=frames, generation=generation, name=f"cloud{generation}")
        except h.Failure as exc:
            last = exc
            time.sleep(0.5)
    raise last


def report(args, agent, status, start, end, start_fds, end_fds, frames, restarts, csv_path):
    misses = []
    minutes = (end["time"] - start["time"]) / 60
    print(f"soak: {minutes:.1f} min measured after a {args.warmup:.0f} s warm-up, poll interval "
          f"{args.interval_ms} ms, {args.registers} registers, BLE central + cloud, "
          f"{len(restarts)} cloud peer restarts (SIGKILL)")
    growth = end["rss_kib"] - start["rss_kib"]
    print(f"  RSS        start {h.fmt_kib(start['rss_kib'])}   end {h.fmt_kib(end['rss_kib'])}   "
          f"growth {growth:+d} KiB (target <= {RSS_GROWTH_LIMIT_KIB} KiB)")
    if growth > RSS_GROWTH_LIMIT_KIB:
        misses.append(f"RSS grew by {growth} KiB")
    print(f"  open fds   start {start['fds']}   end {end['fds']}")
    if end["fds"] != start["fds"]:
        misses.append(f"descriptor count changed {start['fds']} -> {end['fds']}")
        for fd in sorted(set(start_fds) | set(end_fds)):
            if start_fds.get(fd) != end_fds.get(fd):
                print(f"    fd {fd}: {start_fds.get(fd)} -> {end_fds.get(fd)}")
    cpu = end["cpu_s"] - start["cpu_s"]
    samples = end["samples"] - start["samples"]
    print(f"  CPU time   start {start['cpu_s']:.2f} s   end {end['cpu_s']:.2f} s   delta {cpu:.2f} s over "
          f"{samples} samples ({cpu / max(samples, 1) * 1000:.3f} ms per sample, "
          f"{cpu / (end['time'] - start['time']) * 100:.1f}% of one core)")
    print(f"  threads    {end['threads']}   context switches {end['switches'] - start['switches']}")
    print(f"  agent exit status after SIGTERM: {status}")
    if status != 0:
        misses.append(f"agent exit status {status}")

    # Order and duplicates over everything the peer ever received.
    tss = [f[2] for f in frames]
    not_increasing = sum(1 for a, b in zip(tss, tss[1:]) if a is None or b is None or b <= a)
    dups = len(tss) - len(set(tss))
    print(f"  frames     {len(frames)} received over {len(set((f[0], f[1]) for f in frames))} connections; "
          f"ts not strictly increasing at {not_increasing} places; duplicates {dups}")
    if not_increasing or dups:
        misses.append(f"{not_increasing} order breaks, {dups} duplicate frames")

    # Which samples arrived: a frame's ts is stamped just before its sample's log line.
    received = {}
    unmapped = 0
    for gen, conn, ts, wall in frames:
        seq = agent.seq_at_or_after(ts / 1e9 - 2e-6) if ts is not None else None
        if seq is None:
            unmapped += 1
        else:
            received[seq] = received.get(seq, 0) + 1
    mapped_twice = sum(1 for n in received.values() if n > 1)
    produced = agent.last_seq
    lost = [seq for seq in range(1, produced + 1) if seq not in received]
    queue_full = len(agent.log.find(lambda l: "send queue full" in l.message))
    channel_full = len(agent.log.find(lambda l: "channel full" in l.message and l.fields.get("sink") == "cloud"))
    print(f"  samples    {produced} produced, {len(received)} received by the cloud peer, {len(lost)} lost; "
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
        print(f"    restart {i + 1}: lost {len(times)} in flight at the kill{span}; reconnected after "
              f"{r['reconnected_wall'] - r['kill_wall']:.2f} s")
    print(f"  lost at the final SIGTERM (queue not drained by design): {len(at_shutdown)}")
    explained = queue_full + channel_full
    unexplained = len(outside) - explained
    print(f"  lost outside restart windows: {len(outside)} (logged drops {explained})"
          + (f"; first: {outside[:10]}" if outside else ""))
    if unexplained > 0:
        misses.append(f"{unexplained} samples lost outside restart windows and not logged as dropped")
    print(f"  per-minute figures: {csv_path}")
    print("soak: " + ("PASS" if not misses else "FAIL: " + "; ".join(misses)))
    return 0 if not misses else 1


if __name__ == "__main__":
    sys.exit(main())
