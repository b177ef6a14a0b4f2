#!/usr/bin/python3
"""Poll path of the release agent against the reference bound, side by side on one machine.

The bound is the plain blocking libmodbus loop of shared/bench (modbus-floor.c) polling its own
fast pty slave (mbslave.c): 64 single-register reads at 38400 baud, 1.75 ms gap, every 200 ms.
The agent polls a second slave of the same kind with the same registers, both sinks up (BLE
central and cloud connected), default log level, 200 ms interval. Both run at the same time over
the same windows, so both see the same machine; only the ratios hold from run to run.

Reported per window: CPU per 64-register cycle of each (utime+stime over the window divided by
the requests its slave logged over 64), their ratio, and the per-register spacing (median of the
intervals under 50 ms between consecutive requests, over the 1.75 ms gap). A second phase runs
the agent with 2 registers to split its cost into a fixed part per sample and a marginal part per
register (the bound keeps running beside it as a yardstick for the machine's mood).

With --compare DIR a second agent (another build, say the previous release) runs beside the first
on a slave of its own, so a before/after comparison sees the same machine too.

With --block the workload is one 64-register block read per cycle instead: the agent's slave has
`max_block_words = 64` and the bound is bench/modbus_block_floor.c (one 64-register request every
200 ms); CPU per sample is then per request, and the 2-register phase is skipped.

CPU is the on-CPU time of all threads from /proc/PID/task/*/schedstat (nanoseconds); each window
also reports the context switches per sample (voluntary + nonvoluntary, all threads). With
--syscalls one more window runs `perf stat` on every process for system calls, futex calls and
context switches per sample, per thread. At the end each agent's threads, Private_Dirty and the
CPUs it may use are printed.

With --floor, bench/syscall_floor.c runs beside them on a slave of its own during the 64-register
phase: the poll thread's system calls per register and nothing else, so its ratio to the bound is
the kernel's share of the poll path on this machine, and what the agent spends above it is its own.

usage: bench/poll_vs_bound.py [--build DIR] [--compare DIR] [--floor] [--block] [--syscalls]
                              [--bound-dir DIR] [--seconds N] [--windows K]
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint as fp  # noqa: E402
import harness as h  # noqa: E402

GAP_MS = 1.75


def parse_args():
    p = h.argument_parser(__doc__)
    p.add_argument("--build", default=h.default_build(), help="build directory (default build/release)")
    p.add_argument("--bound-dir", default=os.path.join(os.path.dirname(h.ROOT), "shared", "bench"),
                   help="folder with mbslave.c and modbus-floor.c (default ../shared/bench)")
    p.add_argument("--seconds", type=float, default=20, help="length of one window (default 20)")
    p.add_argument("--windows", type=int, default=3, help="windows per phase (default 3)")
    p.add_argument("--compare", default=None, metavar="DIR", help="a second build to run beside the first")
    p.add_argument("--floor", action="store_true", help="also run the syscall-floor yardstick (64 registers)")
    p.add_argument("--block", action="store_true", help="one 64-register block read per cycle (max_block_words = 64)")
    p.add_argument("--syscalls", action="store_true", help="one more window with perf stat: system calls per sample")
    p.add_argument("--trace", action="store_true", help="with --syscalls: also `perf trace -s` on each agent after it")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    return p.parse_args()


def compile_bound(H, bound_dir, floor, block):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"], check=True, capture_output=True,
                           text=True).stdout.split()
    out = {}
    for name, extra in (("mbslave", ["-lutil"]), ("modbus-floor", [])):
        binary = H.path(name)
        subprocess.run(["gcc", "-O2", "-o", binary, os.path.join(bound_dir, f"{name}.c"), *flags, *extra],
                       check=True)
        out[name] = binary
    if block:
        binary = H.path("modbus-block-floor")
        subprocess.run(["gcc", "-O2", "-o", binary, os.path.join(h.ROOT, "bench", "modbus_block_floor.c"), *flags],
                       check=True)
        out["modbus-block-floor"] = binary
    if floor:
        binary = H.path("syscall-floor")
        subprocess.run(["gcc", "-O2", "-o", binary, os.path.join(h.ROOT, "bench", "syscall_floor.c")], check=True)
        out["syscall-floor"] = binary
    return out


def start_slave(H, binary, name):
    log_path = H.path(f"{name}.requests")
    slave = h.Child(H, name, [binary, log_path], stdout=subprocess.PIPE, stderr=H.log_file(name))
    pty = slave.proc.stdout.readline().strip()
    if not pty:
        raise h.Failure(f"{name} did not print its terminal")
    return slave, pty, log_path


def request_times(log_path):
    with open(log_path) as f:
        return [int(line.split()[0]) for line in f if line.strip()]


def spacing(times_ns):
    gaps = [(b - a) / 1e6 for a, b in zip(times_ns, times_ns[1:]) if 0 < (b - a) / 1e6 < 50]
    return statistics.median(gaps) / GAP_MS if gaps else float("nan")


def window(seconds, procs):
    """CPU seconds (schedstat, all threads), context switches and request times of each
    (pid, request log) over one window."""
    before = [(fp.thread_cpu_ns(pid), h.proc_context_switches(pid)[0], len(request_times(log))) for pid, log in procs]
    time.sleep(seconds)
    out = []
    for (pid, log), (cpu0, cs0, n0) in zip(procs, before):
        times = request_times(log)
        out.append(((fp.thread_cpu_ns(pid) - cpu0) / 1e9, h.proc_context_switches(pid)[0] - cs0, times[n0:]))
    return out


PERF_EVENTS = ("raw_syscalls:sys_enter", "syscalls:sys_enter_futex", "context-switches")


def perf_window(seconds, procs):
    """perf stat per thread over one window: ({thread: {event: count}}, requests) per (pid, log)."""
    starts = [len(request_times(log)) for _pid, log in procs]
    runs = [subprocess.Popen(["perf", "stat", "--per-thread", "-x", ",", "-e", ",".join(PERF_EVENTS), "-p", str(pid),
                              "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True) for pid, _log in procs]
    out = []
    for run, (_pid, log), n0 in zip(runs, procs, starts):
        _, err = run.communicate()
        threads = {}
        for row in err.splitlines():
            cols = row.split(",")
            if len(cols) < 4 or cols[3] not in PERF_EVENTS:
                continue
            try:
                threads.setdefault(cols[0], {})[cols[3]] = int(cols[1])
            except ValueError:
                pass  # <not counted>
        out.append((threads, len(request_times(log)) - n0))
    return out


def footprint_line(pid):
    rollup = fp.smaps_rollup(pid)
    return (f"threads {len(os.listdir(f'/proc/{pid}/task'))}, Private_Dirty {rollup.get('Private_Dirty', 0)} KiB, "
            f"RSS {rollup.get('Rss', 0)} KiB, allowed CPUs {len(os.sched_getaffinity(pid))}")


def agent_config(H, name, pty, registers, pki, cloud, block):
    home = H.path(f"config-{name}")
    regs = [(i + 1, f"r{i}", "uint16") for i in range(registers)]
    h.write_config(os.path.join(home, "tarvane-embed", "config.toml"), pty, 200, [(1, "meter", regs)], pki,
                   cloud.port, baud=38400, timeout_ms=200,
                   slave_keys=[f"max_block_words = {registers}"] if block else [])
    return home


def run_phase(args, H, bound, bound_log, agent_registers, binaries, pki, cloud, say, yardsticks=()):
    builds = [("agent", args.build)] + ([("compare", args.compare)] if args.compare else [])
    agents = []
    for label, build in builds:
        _slave, pty, agent_log = start_slave(H, binaries["mbslave"], f"slave-{label}-{agent_registers}")
        home = agent_config(H, f"{label}-{agent_registers}", pty, agent_registers, pki, cloud, args.block)
        agent = H.start_agent(build, home, write_per_cycle=False, name=f"{label}-{agent_registers}")
        agents.append((label, agent, agent_log))
    for _label, agent, _log in agents:
        agent.wait_log("cloud ws connected", 30)
        agent.wait_log("gatt application registered", 30)
        agent.wait_samples(10, 30)
    time.sleep(2)
    # Requests per sample (and per cycle of the bound): one block, or one request per register.
    per_sample = 1 if args.block else agent_registers
    per_cycle = 1 if args.block else 64
    rows = {label: [] for label, _a, _l in agents}
    procs = ([(bound.pid, bound_log)] + [(a.pid, log) for _l, a, log in agents] +
             [(child.pid, log) for _l, child, log in yardsticks])
    for _ in range(args.windows):
        measured = window(args.seconds, procs)
        bound_cpu, bound_cs, bound_times = measured[0]
        bound_cycles = len(bound_times) / per_cycle
        b = bound_cpu / bound_cycles * 1e3 if bound_cycles else float("nan")
        line = (f"  {agent_registers:2d} registers: bound {b:5.2f} ms/64-reg cycle, "
                f"{bound_cs / bound_cycles if bound_cycles else float('nan'):5.1f} cs, spacing {spacing(bound_times):.3f}")
        for (label, _child, _log), (cpu, _cs, times) in zip(yardsticks, measured[1 + len(agents):]):
            cycles = len(times) / 64
            y = cpu / cycles * 1e3 if cycles else float("nan")
            rows.setdefault(label, []).append((y, b, spacing(times)))
            line += f" | {label} {y:5.2f} ms/cycle, ratio {y / b:4.2f}, spacing {rows[label][-1][2]:.3f}"
        for (label, _agent, _log), (agent_cpu, agent_cs, agent_times) in zip(agents, measured[1:]):
            samples = len(agent_times) / per_sample
            a = agent_cpu / samples * 1e3 if samples else float("nan")
            cs = agent_cs / samples if samples else float("nan")
            rows[label].append((a, b, spacing(agent_times), cs))
            line += (f" | {label} {a:6.2f} ms/sample, {cs:5.1f} cs/sample, ratio {a / b:5.2f}, "
                     f"spacing {rows[label][-1][2]:.3f}")
        say(line)
    if args.syscalls:
        names = ["bound"] + [label for label, _a, _l in agents]
        for name, (threads, requests) in zip(names, perf_window(args.seconds, procs[:1 + len(agents)])):
            samples = requests / (per_cycle if name == "bound" else per_sample)
            if not samples:
                continue
            totals = {e: sum(t.get(e, 0) for t in threads.values()) / samples for e in PERF_EVENTS}
            say(f"  perf stat {name}: {totals['raw_syscalls:sys_enter']:.1f} syscalls, "
                f"{totals['syscalls:sys_enter_futex']:.1f} futex, {totals['context-switches']:.1f} cs per sample")
            for thread, counts in sorted(threads.items(), key=lambda kv: -kv[1].get("raw_syscalls:sys_enter", 0)):
                if counts.get("raw_syscalls:sys_enter", 0) / samples < 0.05:
                    continue
                say(f"      {thread:24s} " + ", ".join(f"{counts.get(e, 0) / samples:6.1f} {e.split(':')[-1]}"
                                                   for e in PERF_EVENTS))
    if args.syscalls and args.trace:
        for label, agent, log in agents:
            n0 = len(request_times(log))
            out = H.path(f"trace-{label}.txt")
            subprocess.run(["perf", "trace", "-s", "-p", str(agent.pid), "-o", out, "--", "sleep", str(args.seconds)],
                           check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            samples = (len(request_times(log)) - n0) / per_sample
            say(f"  perf trace {label} ({samples:.0f} samples): calls per sample by thread")
            with open(out) as f:
                for row in f:
                    cols = row.split()
                    if row.startswith(" ") and "(" in row and "events" in row:
                        say(f"    {row.strip()}")
                    elif len(cols) >= 2 and cols[1].isdigit() and samples:
                        say(f"      {cols[0]:20s} {int(cols[1]) / samples:6.2f}")
    for label, agent, _log in agents:
        say(f"  {label}: {footprint_line(agent.pid)}")
    for _label, agent, _log in agents:
        agent.stop()
    return rows


def main():
    args = parse_args()
    h.install_signal_handlers()
    h.check_binaries(args.build, what=("src/main/tarvane-embed",))
    H = h.Harness("poll-bound", keep=args.keep)

    def say(text):
        print(text, flush=True)

    try:
        binaries = compile_bound(H, args.bound_dir, args.floor, args.block)
        H.start_bus()
        H.start_bluez(central=True)
        pki = H.make_pki()
        cloud = H.start_cloud(pki)
        _bslave, bpty, bound_log = start_slave(H, binaries["mbslave"], "slave-bound")
        if args.block:
            bound = h.Child(H, "modbus-block-floor", [binaries["modbus-block-floor"], bpty, "200"],
                            stderr=H.log_file("modbus-block-floor"))
        else:
            bound = h.Child(H, "modbus-floor", [binaries["modbus-floor"], bpty, "1750", "200"],
                            stderr=H.log_file("modbus-floor"))
        say(f"poll path vs bound, {args.windows} windows of {args.seconds:.0f} s each")
        yardsticks = []
        if args.floor:
            _fslave, fpty, floor_log = start_slave(H, binaries["mbslave"], "slave-floor")
            floor = h.Child(H, "syscall-floor", [binaries["syscall-floor"], fpty], stderr=H.log_file("syscall-floor"))
            yardsticks.append(("floor", floor, floor_log))
        full = run_phase(args, H, bound, bound_log, 64, binaries, pki, cloud, say, yardsticks)
        if args.floor:
            floor.stop()
            rows = full.pop("floor")
            say(f"floor: {statistics.median(r[0] for r in rows):.2f} ms per 64-register cycle, "
                f"{statistics.median(r[0] / r[1] for r in rows):.2f} x the bound; "
                f"spacing {statistics.median(r[2] for r in rows):.3f} x the gap")
        if args.block:
            for label in full:
                a64 = statistics.median(r[0] for r in full[label])
                ratio = statistics.median(r[0] / r[1] for r in full[label])
                cs = statistics.median(r[3] for r in full[label])
                say(f"{label}: {a64:.3f} ms per 64-register block sample (windows "
                    f"{', '.join(f'{r[0]:.3f}' for r in full[label])}), {ratio:.2f} x the bound, "
                    f"{cs:.1f} context switches per sample")
            return 0
        small = run_phase(args, H, bound, bound_log, 2, binaries, pki, cloud, say)
        for label in full:
            a64 = statistics.median(r[0] for r in full[label])
            ratio = statistics.median(r[0] / r[1] for r in full[label])
            sp = statistics.median(r[2] for r in full[label])
            a2 = statistics.median(r[0] for r in small[label])
            marginal = (a64 - a2) / 62
            fixed = a2 - 2 * marginal
            say(f"{label}: {a64:.2f} ms per 64-register sample, {ratio:.2f} x the bound; spacing {sp:.3f} x the gap; "
                f"marginal {marginal * 1e3:.0f} us per register, fixed {fixed * 1e3:.0f} us per sample")
        return 0
    except (h.Timeout, h.Failure) as exc:
        print(f"poll_vs_bound: FAILED: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("poll_vs_bound: interrupted", file=sys.stderr)
        return 130
    finally:
        H.close()


if __name__ == "__main__":
    sys.exit(main())
