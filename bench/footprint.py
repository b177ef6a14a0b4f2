#!/usr/bin/python3
"""Footprint of the release agent, end to end with the real peers, in one run:

1. stripped binary size (a stripped copy of the release binary);
2. RSS at idle: both sinks up (BLE central + cloud connected), 5 s poll interval, after warm-up;
3. idle behaviour over 60 s at that 5 s interval: CPU time (target <= 50 ms) and wake-ups
   (voluntary + nonvoluntary context switches summed over all threads, per thread too);
4. CPU time per sample: 10 ms poll interval, both sinks, over a 30 s window: utime+stime delta
   divided by the samples the cloud peer received in that window; once at the default log level
   (about a dozen lines per cycle) and once at SPDLOG_LEVEL=warn;
5. RSS with a full 10000-frame cloud queue: 64 registers, the cloud endpoint unreachable, the
   shortest poll interval; reports how long filling took (each register read costs at least the
   1.75 ms RTU inter-frame gap, so 64 registers take >= 112 ms per sample and the fill takes
   about 25 minutes). --fill-limit bounds it; when the limit is hit the figure is extrapolated
   from the RSS slope and the in-process figure of cloud_drain_bench is quoted if it is built.

usage: bench/footprint.py [--build DIR] [--skip-fill] [--fill-limit MIN] [--keep]
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

IDLE_CPU_TARGET_S = 0.050


def parse_args():
    p = h.argument_parser(__doc__)
    p.add_argument("--build", default=h.default_build(), help="build directory (default build/release)")
    p.add_argument("--idle-seconds", type=float, default=60, help="idle window (default 60)")
    p.add_argument("--busy-seconds", type=float, default=30, help="CPU-per-sample window (default 30)")
    p.add_argument("--skip-fill", action="store_true", help="skip the full-queue measurement")
    p.add_argument("--fill-limit", type=float, default=35, metavar="MIN",
                   help="give up filling the queue after MIN minutes and extrapolate (default 35)")
    p.add_argument("--drain-bench", default=None,
                   help="cloud_drain_bench binary to quote (default: BUILD/bench/cloud_drain_bench if built)")
    p.add_argument("--keep", action="store_true", help="keep the work directory (logs, PKI)")
    return p.parse_args()


def main():
    args = parse_args()
    h.install_signal_handlers()
    h.check_binaries(args.build)
    H = h.Harness("footprint", keep=args.keep)
    try:
        run(args, H)
        return 0
    except (h.Timeout, h.Failure) as exc:
        print(f"footprint: FAILED: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("footprint: interrupted", file=sys.stderr)
        return 130
    finally:
        H.close()
        if args.keep:
            print(f"footprint: work directory kept: {H.work}", file=sys.stderr)


def say(line=""):
    print(line, flush=True)


def thread_switches(pid):
    """{thread name (tid): switches}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                n = sum(int(line.split()[1]) for line in f
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
            out[f"{name}({tid})"] = n
        except OSError:
            pass
    return out


def thread_cpu_ns(pid):
    """On-CPU time summed over the live threads, from schedstat (nanoseconds, finer than ticks)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def smaps_rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out[parts[0][:-1]] = int(parts[1])
    return out


def smaps_breakdown(pid):
    """(mapping, resident KiB, private dirty KiB) per file or kind of memory, largest first."""
    totals = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if parts and "-" in parts[0] and not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anonymous]"
                totals.setdefault(name, [0, 0])
            elif parts and parts[0] == "Rss:":
                totals[name][0] += int(parts[1])
            elif parts and parts[0] == "Private_Dirty:":
                totals[name][1] += int(parts[1])
    return sorted(((n, r, d) for n, (r, d) in totals.items()), key=lambda t: -t[1])


def run(args, H):
    say(f"footprint of {args.build}/src/main/tarvane-embed")

    # 1. Binary size.
    binary = f"{args.build}/src/main/tarvane-embed"
    copy = H.path("tarvane-embed.stripped")
    shutil.copyfile(binary, copy)
    subprocess.run(["strip", copy], check=True, timeout=60)
    say(f"  binary: {os.path.getsize(binary)} bytes as built, stripped {os.path.getsize(copy)} bytes "
        f"({os.path.getsize(copy) / 1024 / 1024:.2f} MiB)")

    H.start_bus()
    bluez = H.start_bluez(central=True)
    H.start_field_sim(args.build, H.path("ttyFIELD"))
    pki = H.make_pki()
    cloud = H.start_cloud(pki)
    config_home = H.path("xdg")
    config = H.path("xdg/tarvane-embed/config.toml")

    # 2 and 3. Idle, 5 s poll interval.
    h.write_config(config, H.path("ttyFIELD"), 5000, [(1, "meter", h.register_table(5))], pki, cloud.port)
    agent = H.start_agent(args.build, config_home)
    agent.wait_log("cloud ws connected", 30)
    agent.wait_log("gatt application registered", 30)
    agent.wait_samples(3, 30)   # warm-up: three cycles through both sinks
    frames_before = len(cloud.frames)
    agent.wait_samples(agent.last_seq + 1, 10)   # start the window right after a cycle
    time.sleep(0.5)
    rss_idle = h.proc_rss_kib(agent.pid)
    before = h.snapshot(agent.pid)
    before_ns = thread_cpu_ns(agent.pid)
    before_threads = thread_switches(agent.pid)
    seq_before = agent.last_seq
    time.sleep(args.idle_seconds)
    after = h.snapshot(agent.pid)
    after_ns = thread_cpu_ns(agent.pid)
    after_threads = thread_switches(agent.pid)
    cycles = agent.last_seq - seq_before
    cpu = after["cpu_s"] - before["cpu_s"]
    wakeups = after["switches"] - before["switches"]
    say(f"  RSS at idle (5 s interval, 5 registers, BLE central + cloud connected, after "
        f"{seq_before} samples): {h.fmt_kib(rss_idle)}; {after['threads']} threads, {after['fds']} fds")
    say(f"  idle {args.idle_seconds:.0f} s at a 5 s interval ({cycles} poll cycles, "
        f"{len(cloud.frames) - frames_before} frames to the cloud):")
    verdict = "meets" if cpu <= IDLE_CPU_TARGET_S else "MISSES"
    say(f"    CPU time utime+stime {cpu * 1000:.0f} ms (clock ticks of {1000 // h.CLK_TCK} ms; schedstat "
        f"{(after_ns - before_ns) / 1e6:.1f} ms) - {verdict} the target of <= {IDLE_CPU_TARGET_S * 1000:.0f} ms")
    say(f"    wake-ups (context switches, all threads): {wakeups} = {wakeups / args.idle_seconds:.1f}/s, "
        f"{wakeups / max(cycles, 1):.1f} per poll cycle")
    per_thread = sorted(((after_threads.get(t, 0) - before_threads.get(t, 0), t) for t in after_threads),
                        reverse=True)
    say("      per thread: " + ", ".join(f"{t} {n}" for n, t in per_thread))
    agent.stop(15)

    # 3b. Steady state with 64 registers at 38400 bit/s, both sinks, 200 ms interval: RSS and the
    # process's own dirty memory (Private_Dirty counts only pages no other process maps, so it does
    # not depend on what else uses the same libraries). The binary's pages are flushed first: a
    # freshly linked file's pages still unwritten in the page cache would count as dirty.
    subprocess.run(["sync"], check=False, timeout=60)
    h.write_config(config, H.path("ttyFIELD"), 200, [(1, "meter", h.register_table(64))], pki, cloud.port,
                   baud=38400)
    agent = H.start_agent(args.build, config_home, write_per_cycle=False)
    agent.wait_log("cloud ws connected", 30)
    agent.wait_log("gatt application registered", 30)
    agent.wait_samples(agent.last_seq + 50, 60)
    rollup = smaps_rollup(agent.pid)
    say(f"  steady state, 64 registers, both sinks, 200 ms interval, after {agent.last_seq} samples: "
        f"RSS {h.fmt_kib(rollup['Rss'])}, Private_Dirty {h.fmt_kib(rollup['Private_Dirty'])}, "
        f"{h.snapshot(agent.pid)['threads']} threads")
    for name, rss, dirty in smaps_breakdown(agent.pid)[:8]:
        say(f"      {rss:6d} KiB resident, {dirty:5d} KiB dirty  {name}")
    agent.stop(15)

    # 4. CPU per sample at 10 ms, at the default log level and with the per-cycle lines off.
    h.write_config(config, H.path("ttyFIELD"), 10, [(1, "meter", h.register_table(4))], pki, cloud.port)
    for level in ("info", "warn"):
        busy(args, H, bluez, cloud, config_home, level)

    if args.skip_fill:
        return
    # 5. Full queue: the cloud endpoint is a port nobody listens on.
    slaves = [(1 + i, f"s{i}", [(a, f"r{j}", t) for j, (a, _, t) in enumerate(h.register_table(16))])
              for i in range(4)]
    h.write_config(config, H.path("ttyFIELD"), 1, slaves, pki, h.free_port())
    agent = H.start_agent(args.build, config_home, name="agent-fill", write_per_cycle=False,
                          env_extra={"SPDLOG_LEVEL": "info,tarvane_embed::sink::cloud::client=debug"})
    agent.wait_samples(1, 30)
    t0 = time.monotonic()
    rss0 = h.proc_rss_kib(agent.pid)
    say(f"  full cloud queue (64 registers on 4 slaves, 1 ms interval, endpoint unreachable): RSS at sample 1 "
        f"{h.fmt_kib(rss0)}")
    points = [(agent.last_seq, rss0)]
    limit = t0 + args.fill_limit * 60
    full = None
    next_report = 1000
    while time.monotonic() < limit:
        try:
            full = agent.wait_log("send queue full", min(5, max(0.1, limit - time.monotonic())))
            break
        except h.Timeout:
            pass
        if not agent.alive():
            raise h.Failure("the agent exited while filling its queue")
        if agent.last_seq >= next_report:
            points.append((agent.last_seq, h.proc_rss_kib(agent.pid)))
            elapsed = time.monotonic() - t0
            h.log(f"footprint: {agent.last_seq} frames queued after {elapsed:.0f} s, RSS {points[-1][1]} KiB")
            next_report += 1000
    if full is not None:
        filled = time.monotonic() - t0
        seq_at_full = agent.last_seq
        time.sleep(1)
        rss_full = h.proc_rss_kib(agent.pid)
        time.sleep(10)
        rss_later = h.proc_rss_kib(agent.pid)
        drops = len(agent.log.find(lambda l: "send queue full" in l.message))
        say(f"    queue full (first 'send queue full' at sample {seq_at_full}) after "
            f"{filled:.0f} s of polling ({seq_at_full / filled:.1f} samples/s)")
        say(f"    RSS with 10000 frames queued: {h.fmt_kib(rss_full)} (+{(rss_full - rss0) / 1024:.2f} MiB over "
            f"sample 1, {(rss_full - rss0) * 1024 / 10000:.0f} bytes per frame); 10 s later, {drops} newer "
            f"samples dropped: {h.fmt_kib(rss_later)}")
    else:
        seq, rss = agent.last_seq, h.proc_rss_kib(agent.pid)
        elapsed = time.monotonic() - t0
        slope = (rss - rss0) / max(seq - 1, 1)
        say(f"    NOT filled within {args.fill_limit:.0f} min: {seq} frames queued after {elapsed:.0f} s "
            f"({seq / elapsed:.1f} samples/s; 10000 would take {10000 / (seq / elapsed) / 60:.0f} min); "
            f"RSS {h.fmt_kib(rss)}, {slope * 1024:.0f} bytes per frame, extrapolated to 10000 frames: "
            f"{h.fmt_kib(int(rss0 + slope * 10000))}")
        quote_drain_bench(args)
    agent.stop(15)


def busy(args, H, bluez, cloud, config_home, level):
    mark = cloud.events.mark()
    agent = H.start_agent(args.build, config_home, name=f"agent-busy-{level}", write_per_cycle=False,
                          env_extra={"SPDLOG_LEVEL": level})
    cloud.wait_event("connected", 30, start=mark)
    # Warm-up; frames are counted at the peer, since at "warn" the agent logs no sample lines.
    first = len(cloud.frames)
    cloud.events.wait_until(lambda: len(cloud.frames) >= first + 300, 30, what="warm-up frames")

    def notifications():
        return len(bluez.events.find(lambda e: e.get("event") == "notification"))
    notes_before = notifications()
    frames_before = len(cloud.frames)
    before = h.snapshot(agent.pid)
    time.sleep(args.busy_seconds)
    after = h.snapshot(agent.pid)
    delivered = len(cloud.frames) - frames_before
    notes = notifications() - notes_before
    cpu = after["cpu_s"] - before["cpu_s"]
    window = after["time"] - before["time"]
    say(f"  CPU per sample (10 ms interval, 4 registers, BLE central + cloud, {window:.0f} s window, "
        f"SPDLOG_LEVEL={level}):")
    say(f"    {delivered} frames received by the cloud peer, {notes} BLE notifications")
    say(f"    utime+stime {cpu:.2f} s -> {cpu / max(delivered, 1) * 1000:.3f} ms per delivered sample "
        f"({cpu / window * 100:.1f}% of one core); {(after['switches'] - before['switches']) / max(delivered, 1):.1f} "
        f"context switches per sample; RSS {h.fmt_kib(after['rss_kib'])}")
    agent.stop(15)


def quote_drain_bench(args):
    bench = args.drain_bench or f"{args.build}/bench/cloud_drain_bench"
    if not os.access(bench, os.X_OK):
        say(f"    (cloud_drain_bench not built at {bench}: configure with -DTARVANE_BUILD_BENCH=ON and build "
            "cloud_drain_bench for the in-process figure)")
        return
    done = subprocess.run([bench], capture_output=True, text=True, timeout=600)
    say("    in-process figure (cloud_drain_bench):")
    for line in done.stdout.splitlines():
        say("      " + line)


if __name__ == "__main__":
    sys.exit(main())
