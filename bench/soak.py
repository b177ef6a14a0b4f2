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

import csv
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

RSS_GROWTH_LIMIT_KIB = 1024


def parse_args():
    p = h.argument_parser(__doc__)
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
    with open(csv_path) as f:
        minutes_rows = list(csv.DictReader(f))
    fds_seen = [int(r["fds"]) for r in minutes_rows]
    rss_seen = [int(r["rss_kib"]) for r in minutes_rows]
    print(f"  open fds   start {start['fds']}   end {end['fds']}   per-minute min {min(fds_seen)} max {max(fds_seen)}")
    print(f"  RSS per minute: min {min(rss_seen)} KiB, max {max(rss_seen)} KiB")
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

    misses += h.account_delivery(agent, frames, restarts)
    print(f"  per-minute figures: {csv_path}")
    print("soak: " + ("PASS" if not misses else "FAIL: " + "; ".join(misses)))
    return 0 if not misses else 1


if __name__ == "__main__":
    sys.exit(main())
