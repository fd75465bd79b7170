"""Moves one file over 127.0.0.1 with dovekite and with the tools users would
pick instead, interleaved round-robin so that drift of the machine hits all
alike, and prints one table and the ratios that matter.

Each run's time is from the sender's start until both ends have exited; CPU
is user + system time of each process and RSS its peak, from GNU time.
The whole machine's CPU (every busy CPU-second /proc/stat counts, kernel
threads' writeback included) is counted from the sender's start until the
copy is on the disk: a plain copy's receiver looks cheap only because
kernel threads write its pages back. The
machine's dirty page-cache memory (Dirty in /proc/meminfo) is sampled during
each run and its peak reported. Every copy is compared with the source; a
copy that differs fails its run.
"""
import os
import statistics
import subprocess
import sys
import threading
import time

from benchlib import dovekite_pair, free_port, listening, work_folder

DOVEKITE = sys.argv[1]
SIZE_MIB = int(os.environ.get("SIZE_MIB", "1024"))
RUNS = int(os.environ.get("RUNS", "5"))
SWEEP = os.environ.get("SWEEP") == "1"
CIPHER = "ECDHE-RSA-AES256-GCM-SHA384"
WAIT_LIMIT = 600  # seconds a single run may take


def wait_bounded(proc, deadline):
    """Waits for one child, killing it (by its id) if it outlives the deadline."""
    try:
        proc.wait(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def timed(cmd, path):
    # GNU time forks each command from a small process of its own, so its
    # peak RSS is the command's and not that of this interpreter.
    return ["/usr/bin/time", "-f", "%U %S %M", "-o", path, *cmd]


class DirtySampler:
    """Samples Dirty from /proc/meminfo every 20 ms while it runs; keeps the peak, in MiB."""

    def __init__(self):
        self.peak = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            with open("/proc/meminfo") as meminfo:
                for line in meminfo:
                    if line.startswith("Dirty:"):
                        self.peak = max(self.peak, int(line.split()[1]) / 1024.0)
                        break
            self._stop.wait(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def machine_seconds():
    """The whole machine's CPU time so far (/proc/stat), in seconds: busy (all but idle, iowait and steal),
    and stolen (steal: time a virtual machine's CPUs wanted to run and the host ran something else, which
    is none of this machine's work and swings with the host's load)."""
    with open("/proc/stat") as stat:
        fields = [int(x) for x in stat.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    steal = fields[7] if len(fields) > 7 else 0
    # guest and guest_nice are already counted in user and nice.
    tick = os.sysconf("SC_CLK_TCK")
    return (sum(fields[:8]) - idle - steal) / tick, steal / tick


def read_time(path):
    user, system, rss_kb = open(path).read().split()[-3:]
    return float(user) + float(system), int(rss_kb) / 1024.0


def run_pair(receiver_cmd, sender_cmd, port, cwd, receiver_stdin=None, sender_stdin=None, receiver_env=None):
    """Starts the receiver (with `receiver_env` added to its environment), waits until it listens, then times
    the sender."""
    null = subprocess.DEVNULL
    r_time, s_time = os.path.join(cwd, "receiver.time"), os.path.join(cwd, "sender.time")
    stdout = receiver_stdin_out(receiver_cmd, cwd)
    receiver_cmd, sender_cmd = timed(receiver_cmd, r_time), timed(sender_cmd, s_time)
    rstdin = subprocess.PIPE if receiver_stdin == "never-ending" else null
    env = dict(os.environ, **receiver_env) if receiver_env else None
    receiver = subprocess.Popen(receiver_cmd, cwd=cwd, stdin=rstdin, stdout=stdout, stderr=null, env=env)
    deadline = time.monotonic() + 10
    while not listening(port):
        if receiver.poll() is not None or time.monotonic() > deadline:
            receiver.kill()
            return None
        time.sleep(0.005)
    start = time.monotonic()
    busy_start, stolen_start = machine_seconds()
    with DirtySampler() as dirty:
        with open(sender_stdin, "rb") if sender_stdin else open(os.devnull, "rb") as sin:
            sender = subprocess.Popen(sender_cmd, cwd=cwd, stdin=sin, stdout=null, stderr=null)
            deadline = time.monotonic() + WAIT_LIMIT
            wait_bounded(sender, deadline)
        wait_bounded(receiver, deadline)
        elapsed = time.monotonic() - start
    # Until the copy is on the disk: dovekite flushes before it reports
    # success; the others leave their copy in the page cache.
    os.sync()
    durable = time.monotonic() - start
    busy_end, stolen_end = machine_seconds()
    machine_cpu, stolen = busy_end - busy_start, stolen_end - stolen_start
    if receiver.stdin:
        receiver.stdin.close()
    ok = sender.returncode == 0 and receiver.returncode == 0
    if not ok:
        return {"seconds": elapsed, "ok": False}
    s_cpu, s_rss = read_time(s_time)
    r_cpu, r_rss = read_time(r_time)
    return {"seconds": elapsed, "durable_seconds": durable, "ok": ok, "sender_cpu": s_cpu, "receiver_cpu": r_cpu,
            "sender_rss": s_rss, "receiver_rss": r_rss, "dirty": dirty.peak, "machine_cpu": machine_cpu,
            "stolen": stolen}


def receiver_stdin_out(cmd, cwd):
    # openssl s_server writes what it receives to standard output.
    if os.path.basename(cmd[0]) == "openssl":
        return open(os.path.join(cwd, "copy"), "wb")
    return subprocess.DEVNULL


def tools(work):
    r, s = os.path.join(work, "recv"), os.path.join(work, "send")
    tls = f"openssl-min-proto-version=TLS1.2,openssl-max-proto-version=TLS1.2,cipher={CIPHER}"

    def dovekite(port):
        return (*dovekite_pair(DOVEKITE, work, port), {})

    def socat_tls(block, tuned):
        def cmds(port):
            opts = f",{tls}" if tuned else ""
            b = ["-b", str(block)] if block else []
            return (["socat", "-u", *b, f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,cert={r}.pem,key={r}.key,"
                     f"cafile={s}.pem,verify=1{opts}", "CREATE:copy"],
                    ["socat", "-u", *b, "OPEN:source", f"OPENSSL:127.0.0.1:{port},cert={s}.pem,key={s}.key,"
                     f"cafile={r}.pem,verify=1,commonname=recv{opts}"], {})
        return cmds

    def openssl(port):
        return (["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-naccept", "1", "-cert", f"{r}.pem",
                 "-key", f"{r}.key", "-CAfile", f"{s}.pem", "-Verify", "1", "-verify_return_error", "-tls1_2",
                 "-cipher", CIPHER, "-quiet"],
                ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-cert", f"{s}.pem", "-key", f"{s}.key",
                 "-CAfile", f"{r}.pem", "-verify_return_error", "-tls1_2", "-cipher", CIPHER, "-quiet",
                 "-no_ign_eof", "-nocommands"],
                {"receiver_stdin": "never-ending", "sender_stdin": "source"})

    def tcp(block):
        def cmds(port):
            return (["socat", "-u", "-b", str(block), f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", "CREATE:copy"],
                    ["socat", "-u", "-b", str(block), "OPEN:source", f"TCP:127.0.0.1:{port}"], {})
        return cmds

    return [
        ("dovekite", True, dovekite),
        ("socat TLS -b 16384", True, socat_tls(16384, True)),
        ("socat TLS defaults", True, socat_tls(None, False)),
        ("openssl s_client/s_server", True, openssl),
        ("plain TCP socat -b 16384", False, tcp(16384)),
        ("plain TCP socat -b 131072", False, tcp(131072)),
    ]


def one_run(make, work, size):
    port = free_port()
    receiver_cmd, sender_cmd, extra = make(port)
    copy = os.path.join(work, "copy")
    if os.path.exists(copy):
        os.remove(copy)
    extra = dict(extra)
    if extra.get("sender_stdin"):
        extra["sender_stdin"] = os.path.join(work, extra["sender_stdin"])
    # The tools that leave their copy in the page cache would otherwise have
    # it written back during the next tool's timed run.
    os.sync()
    result = run_pair(receiver_cmd, sender_cmd, port, work, **extra)
    if result is None or not result["ok"]:
        return {"ok": False, "seconds": float("nan")}
    identical = subprocess.run(["cmp", "-s", os.path.join(work, "source"), copy]).returncode == 0
    result["ok"] = result["ok"] and identical
    result["mbps"] = size / result["seconds"] / 1e6
    result["disk_mbps"] = size / result["durable_seconds"] / 1e6
    os.remove(copy)
    return result


def make_source(work, mib):
    path = os.path.join(work, "source")
    with open(path, "wb") as out:
        left = mib * 1024 * 1024
        while left:
            n = min(left, 8 * 1024 * 1024)
            out.write(os.urandom(n))
            left -= n
    # The new file's own writeback must not run during the timed transfers.
    os.sync()
    return mib * 1024 * 1024


def summary(results):
    good = [r for r in results if r["ok"]]
    if not good:
        return None
    m = [r["mbps"] for r in good]
    return {
        "median": statistics.median(m), "min": min(m), "max": max(m),
        "disk": statistics.median(r["disk_mbps"] for r in good),
        "scpu": statistics.median(r["sender_cpu"] for r in good),
        "rcpu": statistics.median(r["receiver_cpu"] for r in good),
        "mcpu": statistics.median(r["machine_cpu"] for r in good),
        "srss": max(r["sender_rss"] for r in good), "rrss": max(r["receiver_rss"] for r in good),
        "dirty": max(r["dirty"] for r in good),
        "ok": len(good), "runs": len(results),
    }


def main():
    with work_folder("dovekite-bench-") as work:
        size = make_source(work, SIZE_MIB)
        entries = tools(work)
        results = {name: [] for name, _, _ in entries}
        for round_no in range(RUNS):
            for name, _, make in entries:
                r = one_run(make, work, size)
                results[name].append(r)
                print(f"round {round_no + 1}/{RUNS}  {name:28s} "
                      + (f"{r['mbps']:8.1f} MB/s" if r["ok"] else "FAILED"), file=sys.stderr, flush=True)

        print(f"\n{SIZE_MIB} MiB over 127.0.0.1, {RUNS} interleaved rounds\n")
        print("| tool | MB/s median (min–max) | MB/s to disk | whole machine CPU s | sender CPU s | receiver CPU s "
              "| peak RSS sender / receiver MB | peak Dirty MiB | identical runs |")
        print("|---|---|---|---|---|---|---|---|---|")
        stats = {}
        for name, _, _ in entries:
            s = summary(results[name])
            stats[name] = s
            if s is None:
                print(f"| {name} | failed | | | | | | | 0/{len(results[name])} |")
                continue
            print(f"| {name} | {s['median']:.0f} ({s['min']:.0f}–{s['max']:.0f}) | {s['disk']:.0f} | {s['mcpu']:.2f} | "
                  f"{s['scpu']:.2f} | "
                  f"{s['rcpu']:.2f} | {s['srss']:.1f} / {s['rrss']:.1f} | {s['dirty']:.0f} | "
                  f"{s['ok']}/{s['runs']} |")
        dk = stats["dovekite"]
        tls_peers = [stats[n] for n, is_tls, _ in entries if is_tls and n != "dovekite" and stats[n]]
        gib = size / 2**30
        print()
        if dk and tls_peers:
            fastest = max(tls_peers, key=lambda s: s["median"])
            print(f"dovekite / fastest TLS peer: {dk['median'] / fastest['median']:.2f}")
            fastest_to_disk = max(tls_peers, key=lambda s: s["disk"])
            print(f"dovekite / fastest TLS peer, until the copy is on the disk: "
                  f"{dk['disk'] / fastest_to_disk['disk']:.2f} (goal: at least 1.8)")
        plain = [stats[n] for n, is_tls, _ in entries if not is_tls and stats[n]]
        if dk and plain:
            fastest_plain = max(plain, key=lambda s: s["disk"])
            print(f"dovekite / fastest plain TCP, until the copy is on the disk: "
                  f"{dk['disk'] / fastest_plain['disk']:.2f} (goal: at least 0.9)")
        if dk:
            print(f"dovekite CPU per GiB: sender {dk['scpu'] / gib:.2f} s, receiver {dk['rcpu'] / gib:.2f} s "
                  "(goal: at most 0.6 each)")
            plain_copies = [stats[n] for n, is_tls, _ in entries if not is_tls and stats[n]]
            if plain_copies:
                plain_mcpu = min(p["mcpu"] for p in plain_copies)
                print(f"dovekite whole machine CPU per GiB: {dk['mcpu'] / gib:.2f} s, "
                      f"{dk['mcpu'] / plain_mcpu:.2f} times the cheapest plain copy's (goal: at most 0.8)")
            print(f"dovekite peak RSS: sender {dk['srss']:.1f} MB (goal: at most 8), "
                  f"receiver {dk['rrss']:.1f} MB (goal: at most 24)")

        if SWEEP:
            print("\ndovekite alone, by size\n")
            print("| size | MB/s | sender CPU s/GiB | receiver CPU s/GiB | peak RSS sender / receiver MB "
                  "| peak Dirty MiB | ok |")
            print("|---|---|---|---|---|---|---|")
            dovekite = entries[0][2]
            rates = {}
            for mib in (16, 256, 1024, 4096, 8192):
                size = make_source(work, mib)
                r = one_run(dovekite, work, size)
                g = size / 2**30
                rates[mib] = r.get("mbps", float("nan"))
                print(f"| {mib} MiB | {rates[mib]:.0f} | {r.get('sender_cpu', 0) / g:.2f} | "
                      f"{r.get('receiver_cpu', 0) / g:.2f} | {r.get('sender_rss', 0):.1f} / "
                      f"{r.get('receiver_rss', 0):.1f} | {r.get('dirty', float('nan')):.0f} | {r['ok']} |",
                      flush=True)
            print(f"\nMB/s at 8 GiB against 1 GiB: {100 * (rates[8192] / rates[1024] - 1):+.0f}% "
                  "(goal: within 15%); peak Dirty goal: at most 64 MiB")
        return 1 if stats["dovekite"] is None or any(not r["ok"] for r in results["dovekite"]) else 0


if __name__ == "__main__":
    sys.exit(main())
