"""A transfer held to a rate: 256 MiB (SIZE_MIB) at --limit 20M (LIMIT) on the
sender, and the same with the limit on the receiver. The bytes that cross
the loopback interface are sampled every second; each second's rate is
printed, with the average over the run and the highest over any 5 seconds.
Then a small rate from the first byte: 100 kB (SMALL_BYTES) at --limit 20K
(SMALL_LIMIT), timed whole, at either end.
"""
import os
import subprocess
import sys
import time

from benchlib import dovekite_pair, free_port, listening, loopback_bytes, work_folder
from compare import make_source

DOVEKITE = sys.argv[1]
SIZE_MIB = int(os.environ.get("SIZE_MIB", "256"))
LIMIT = os.environ.get("LIMIT", "20M")
SMALL_LIMIT = os.environ.get("SMALL_LIMIT", "20K")
SMALL_BYTES = int(os.environ.get("SMALL_BYTES", "100000"))
UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def rate_of(text):
    return int(float(text[:-1]) * UNITS[text[-1].upper()]) if text[-1].upper() in UNITS else int(float(text))


def one_run(work, limited_end, limit_text=LIMIT):
    port = free_port()
    copy = os.path.join(work, "copy")
    if os.path.exists(copy):
        os.remove(copy)
    limit = ["--limit", limit_text]
    receiver_cmd, sender_cmd = dovekite_pair(DOVEKITE, work, port, limit if limited_end == "receiver" else (),
                                             limit if limited_end == "sender" else ())
    receiver = subprocess.Popen(receiver_cmd, cwd=work, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not listening(port) and time.monotonic() < deadline:
        time.sleep(0.005)
    start = time.monotonic()
    sender = subprocess.Popen(sender_cmd, cwd=work, stdout=subprocess.DEVNULL)
    samples = [loopback_bytes()]
    end = start + 600
    while (sender.poll() is None or receiver.poll() is None) and time.monotonic() < end:
        time.sleep(1.0 - (time.monotonic() - start) % 1.0)
        samples.append(loopback_bytes())
    for p in (sender, receiver):
        if p.poll() is None:
            p.kill()
        p.wait()
    seconds = time.monotonic() - start
    ok = sender.returncode == 0 and receiver.returncode == 0 and \
        subprocess.run(["cmp", "-s", os.path.join(work, "source"), copy]).returncode == 0
    per_second = [b - a for a, b in zip(samples, samples[1:])]
    return ok, seconds, per_second


def main():
    with work_folder("dovekite-limit-") as work:
        size = make_source(work, SIZE_MIB)
        rate = rate_of(LIMIT)
        failed = False
        print(f"\n{SIZE_MIB} MiB over 127.0.0.1 at --limit {LIMIT} ({rate} bytes/s); "
              "MiB/s crossing the loopback each second (both directions, headers included)\n")
        print("| limited end | seconds | average MiB/s | highest 5 s MiB/s | each second, MiB/s | identical |")
        print("|---|---|---|---|---|---|")
        for end in ("sender", "receiver"):
            ok, seconds, per_second = one_run(work, end)
            failed |= not ok
            full = per_second[:-1] or per_second  # the last second is cut short
            windows = [sum(full[i:i + 5]) / 5 for i in range(max(1, len(full) - 4))]
            print(f"| {end} | {seconds:.1f} | {size / seconds / 2**20:.2f} | {max(windows) / 2**20:.2f} | "
                  f"{' '.join(f'{b / 2**20:.1f}' for b in per_second)} | {ok} |", flush=True)
        print(f"\ngoal: over any 5 s at most {rate * 1.05 / 2**20:.2f} MiB/s (RATE + 5%), "
              f"on average at least {rate * 0.9 / 2**20:.2f} MiB/s (90% of RATE)")

        # A small rate holds from the first byte: the whole run takes the
        # time the rate gives it, with no free burst at the start.
        with open(os.path.join(work, "source"), "wb") as source:
            source.write(os.urandom(SMALL_BYTES))
        small = rate_of(SMALL_LIMIT)
        print(f"\n{SMALL_BYTES} bytes at --limit {SMALL_LIMIT} ({small} bytes/s): "
              f"the rate allows {SMALL_BYTES / small:.2f} s\n")
        print("| limited end | seconds | average bytes/s | identical |")
        print("|---|---|---|---|")
        for end in ("sender", "receiver"):
            ok, seconds, _ = one_run(work, end, SMALL_LIMIT)
            failed |= not ok
            print(f"| {end} | {seconds:.2f} | {SMALL_BYTES / seconds:.0f} | {ok} |", flush=True)
        print(f"\ngoal: at most {small * 1.05:.0f} bytes/s on average (RATE + 5%)")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
