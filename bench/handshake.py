"""Handshake cost: empty-file transfers between two instances over 127.0.0.1,
so that nearly all of each run is the TCP connection, the TLS handshake and
the close. Several builds of dovekite are interleaved round-robin so drift of
the machine hits each alike.

    python3 bench/handshake.py LABEL=DOVEKITE [LABEL=DOVEKITE ...]
    RUNS (default 40)

Time is from the sender's start until both ends have exited; CPU is user +
system time of both processes, from wait4. The certificates are RSA 3072
with SHA-512, as dovekite-keygen makes them.
"""
import os
import statistics
import subprocess
import sys
import time

from benchlib import free_port, listening, work_folder

RUNS = int(os.environ.get("RUNS", "40"))


def reap(proc, deadline):
    """Waits for `proc` until `deadline`, killing it (by its id) past it; gives (status, CPU seconds)."""
    while time.monotonic() < deadline:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, usage.ru_utime + usage.ru_stime
        time.sleep(0.001)
    proc.kill()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = -1
    return -1, usage.ru_utime + usage.ru_stime


def one_run(dovekite, work):
    port = free_port()
    copy = os.path.join(work, "copy")
    if os.path.exists(copy):
        os.remove(copy)
    null = subprocess.DEVNULL
    receiver = subprocess.Popen([dovekite, "ssr", "recv", "send", "127.0.0.1", str(port), "copy"], cwd=work,
                                stdout=null, stderr=null)
    deadline = time.monotonic() + 10
    while not listening(port):
        if receiver.poll() is not None or time.monotonic() > deadline:
            receiver.kill()
            receiver.wait()
            return None
        time.sleep(0.002)
    start = time.monotonic()
    sender = subprocess.Popen([dovekite, "ccs", "recv", "send", "127.0.0.1", str(port), "empty"], cwd=work,
                              stdout=null, stderr=null)
    deadline = time.monotonic() + 60
    s_status, s_cpu = reap(sender, deadline)
    r_status, r_cpu = reap(receiver, deadline)
    elapsed = time.monotonic() - start
    if s_status != 0 or r_status != 0:
        return None
    return elapsed, s_cpu + r_cpu


def main():
    builds = [(label, os.path.abspath(path)) for label, path in (arg.split("=", 1) for arg in sys.argv[1:])]
    if not builds:
        sys.exit(__doc__)
    with work_folder("dovekite-handshake-") as work:
        open(os.path.join(work, "empty"), "wb").close()
        results = {label: [] for label, _ in builds}
        failures = {label: 0 for label, _ in builds}
        for _ in range(RUNS):
            for label, dovekite in builds:
                r = one_run(dovekite, work)
                if r is None:
                    failures[label] += 1
                else:
                    results[label].append(r)
        print(f"\nempty-file transfers over 127.0.0.1, {RUNS} interleaved rounds\n")
        print("| build | ms per transfer, median (min–max) | CPU ms of both ends, median (min–max) | failed |")
        print("|---|---|---|---|")
        for label, _ in builds:
            got = results[label]
            if not got:
                print(f"| {label} | failed | | {failures[label]} |")
                continue
            ms = [1000 * t for t, _ in got]
            cpu = [1000 * c for _, c in got]
            print(f"| {label} | {statistics.median(ms):.1f} ({min(ms):.1f}–{max(ms):.1f}) | "
                  f"{statistics.median(cpu):.1f} ({min(cpu):.1f}–{max(cpu):.1f}) | {failures[label]} |")
        return 1 if any(failures.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
