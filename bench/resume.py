"""A transfer cut at about 90% and resumed, against the same file sent whole.

The source (SIZE_MIB, default 4096, random data) is sent whole once; the copy
is then cut at CUT (default 0.9) of its length, at no block boundary, and
sent again with --resume, RUNS times each, interleaved. Both files are read
into the page cache before each run, so the figures are those of the
transfer and its verification, not of the disk. Bytes on the wire are what
crossed the loopback interface during the run (both directions, TCP and IP
headers included). Every copy is compared with the source.
"""
import os
import statistics
import subprocess
import sys

from benchlib import dovekite_pair, free_port, loopback_bytes, work_folder
from compare import make_source, run_pair

DOVEKITE = sys.argv[1]
SIZE_MIB = int(os.environ.get("SIZE_MIB", "4096"))
RUNS = int(os.environ.get("RUNS", "3"))
CUT = float(os.environ.get("CUT", "0.9"))


def cache(*paths):
    for path in paths:
        if os.path.exists(path):
            with open(path, "rb") as f:
                while f.read(8 << 20):
                    pass


def one_run(work, size, resume):
    port = free_port()
    source, copy = os.path.join(work, "source"), os.path.join(work, "copy")
    if resume:
        with open(copy, "r+b") as f:
            f.truncate(int(size * CUT) | 1)  # never on a block boundary
    elif os.path.exists(copy):
        os.remove(copy)
    os.sync()
    cache(source, copy)
    options = ["--resume"] if resume else []
    before = loopback_bytes()
    result = run_pair(*dovekite_pair(DOVEKITE, work, port, options), port, work)
    wire = loopback_bytes() - before
    if result is None or not result["ok"]:
        return {"ok": False}
    result["ok"] = subprocess.run(["cmp", "-s", source, copy]).returncode == 0
    result["wire"] = wire
    return result


def main():
    with work_folder("dovekite-resume-") as work:
        size = make_source(work, SIZE_MIB)
        results = {"whole": [], "resumed": []}
        for round_no in range(RUNS):
            for kind in ("whole", "resumed"):
                r = one_run(work, size, kind == "resumed")
                results[kind].append(r)
                print(f"round {round_no + 1}/{RUNS}  {kind:8s} "
                      + (f"{r['seconds']:6.2f} s" if r["ok"] else "FAILED"), file=sys.stderr, flush=True)
        print(f"\n{SIZE_MIB} MiB over 127.0.0.1, cut at {CUT:.0%}, {RUNS} interleaved rounds, both files cached\n")
        print("| run | seconds median | MiB on the wire | sender CPU s | receiver CPU s "
              "| peak RSS sender / receiver MB | identical runs |")
        print("|---|---|---|---|---|---|---|")
        med = {}
        for kind, runs in results.items():
            good = [r for r in runs if r["ok"]]
            if not good:
                print(f"| {kind} | failed | | | | | 0/{len(runs)} |")
                continue
            med[kind] = {k: statistics.median(r[k] for r in good)
                         for k in ("seconds", "wire", "sender_cpu", "receiver_cpu")}
            print(f"| {kind} | {med[kind]['seconds']:.2f} | {med[kind]['wire'] / 2**20:.1f} | "
                  f"{med[kind]['sender_cpu']:.2f} | {med[kind]['receiver_cpu']:.2f} | "
                  f"{max(r['sender_rss'] for r in good):.1f} / {max(r['receiver_rss'] for r in good):.1f} | "
                  f"{len(good)}/{len(runs)} |")
        if len(med) == 2:
            missing = size - (int(size * CUT) | 1)
            print(f"\nresumed / whole time: {med['resumed']['seconds'] / med['whole']['seconds']:.2f} "
                  "(goal: at most 0.5)")
            print(f"resumed run's wire bytes / missing tail: {med['resumed']['wire'] / missing:.3f} "
                  f"(the tail is {missing / 2**20:.1f} MiB; goal: at most one 1 MiB block more)")
        return 0 if all(r["ok"] for runs in results.values() for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
