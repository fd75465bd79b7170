"""Builds of dovekite against each other: CPU per GiB of each end and of
the whole machine (/proc/stat, until the copy is on the disk).

Used to decide whether a change to either end is worth keeping. The builds
take turns over RUNS rounds (so drift of the machine hits all alike), each
moving a SIZE_MIB source over 127.0.0.1, cached or, with COLD=1, dropped from
the page cache before every run. Prints each run and the medians.

Arguments: two binaries (named before and after), or any number of
NAME=BINARY, where BINARY may end in :OPTION,... for options its receiver
is given (verify=build/dovekite:--verify).
"""
import os
import statistics
import sys

from benchlib import dovekite_pair, work_folder
from cache import drop
from compare import make_source, one_run

def builds(args):
    if len(args) == 2 and "=" not in args[0] + args[1]:
        return {"before": (args[0], ()), "after": (args[1], ())}
    named = {}
    for arg in args:
        name, _, binary = arg.partition("=")
        binary, _, options = binary.partition(":")
        named[name] = (binary, tuple(o for o in options.split(",") if o))
    return named


BUILDS = builds(sys.argv[1:])
SIZE_MIB = int(os.environ.get("SIZE_MIB", "1024"))
RUNS = int(os.environ.get("RUNS", "7"))
COLD = os.environ.get("COLD") == "1"
# A slow disk: each write past the cache takes this many ms more, through
# the preloaded disk library (tests/failing_disk.cpp) at SLOW_DISK_LIB.
# Or, with SLOW_DISK_MB_S, each such write takes at least its size over
# that rate (a disk that takes them one at a time no faster).
# Both may be given.
SLOW_DISK_MS = os.environ.get("SLOW_DISK_MS")
SLOW_DISK_MB_S = os.environ.get("SLOW_DISK_MB_S")
RECEIVER_ENV = {setting: value for setting, value in (("DIRECT_DELAY_MS", SLOW_DISK_MS),
                                                      ("DIRECT_MB_S", SLOW_DISK_MB_S)) if value}
if RECEIVER_ENV:
    RECEIVER_ENV["LD_PRELOAD"] = os.environ["SLOW_DISK_LIB"]


def main():
    with work_folder("dovekite-ab-") as work:
        size = make_source(work, SIZE_MIB)
        gib = size / 2**30
        results = {name: [] for name in BUILDS}
        failed = False
        for round_no in range(RUNS):
            for name, (binary, options) in BUILDS.items():
                if COLD:
                    drop(os.path.join(work, "source"))
                run = one_run(lambda port, b=binary, o=options: (*dovekite_pair(b, work, port, receiver_options=o),
                                                                 {"receiver_env": RECEIVER_ENV}),
                              work, size)
                if not run["ok"]:
                    failed = True
                    print(f"round {round_no + 1} {name}: FAILED", file=sys.stderr, flush=True)
                    continue
                results[name].append(run)
                print(f"round {round_no + 1} {name:8s} {run['mbps']:7.0f} MB/s  sender "
                      f"{run['sender_cpu'] / gib:.2f}  receiver {run['receiver_cpu'] / gib:.2f}  "
                      f"machine {run['machine_cpu'] / gib:.2f} s/GiB (stolen {run['stolen'] / gib:.2f})  "
                      f"RSS {run['sender_rss']:.1f} / {run['receiver_rss']:.1f} MB", file=sys.stderr, flush=True)
        slow = f", each write past the cache {SLOW_DISK_MS} ms slower" if SLOW_DISK_MS else ""
        if SLOW_DISK_MB_S:
            slow += f", writes past the cache at most {SLOW_DISK_MB_S} MB/s each"
        print(f"\n{SIZE_MIB} MiB, source {'cold' if COLD else 'cached'}{slow}, {RUNS} interleaved rounds, medians\n")
        print("| build | MB/s | MB/s to disk | whole machine CPU s/GiB (min–max) | stolen s/GiB "
              "| sender CPU s/GiB (min–max) | receiver CPU s/GiB (min–max) | peak RSS sender / receiver MB |")
        print("|---|---|---|---|---|---|---|---|")
        for name, runs in results.items():
            if not runs:
                print(f"| {name} | failed | | | | | | |")
                continue
            sc = [x["sender_cpu"] / gib for x in runs]
            rc = [x["receiver_cpu"] / gib for x in runs]
            mc = [x["machine_cpu"] / gib for x in runs]
            mbps = statistics.median(x["mbps"] for x in runs)
            disk = statistics.median(x["disk_mbps"] for x in runs)
            stolen = statistics.median(x["stolen"] / gib for x in runs)
            print(f"| {name} | {mbps:.0f} | {disk:.0f} | {statistics.median(mc):.2f} ({min(mc):.2f}–{max(mc):.2f}) | "
                  f"{stolen:.2f} | "
                  f"{statistics.median(sc):.2f} ({min(sc):.2f}–{max(sc):.2f}) | "
                  f"{statistics.median(rc):.2f} ({min(rc):.2f}–{max(rc):.2f}) | "
                  f"{max(x['sender_rss'] for x in runs):.1f} / {max(x['receiver_rss'] for x in runs):.1f} |")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
