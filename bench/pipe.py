"""A receiver writing into a pipe against one writing into a file.

The same source (SIZE_MIB of random data) goes over 127.0.0.1 to a receiver
that writes it into a new file, into /dev/null, and into its standard
output read by `cat > /dev/null`, round-robin over RUNS rounds so that drift
of the machine hits all alike. Each run is timed until the copy is done
(for the file: on the disk). CPU is the receiver's own (not its reader's), and
the whole machine's, per GiB.
"""
import os
import statistics
import sys

from benchlib import dovekite_pair, free_port, work_folder
from compare import make_source, read_time, run_pair

DOVEKITE = sys.argv[1]
SIZE_MIB = int(os.environ.get("SIZE_MIB", "1024"))
RUNS = int(os.environ.get("RUNS", "5"))


def ways(work):
    def into(destination, reader=None):
        def cmds(port):
            receiver, sender = dovekite_pair(DOVEKITE, work, port)
            receiver[-1] = destination
            if reader:
                # dovekite's own CPU, apart from its reader's (GNU time
                # around the pipeline counts both).
                alone = ["/usr/bin/time", "-f", "%U %S %M", "-o", os.path.join(work, "alone.time"), *receiver]
                receiver = ["/bin/bash", "-c", "set -o pipefail; " + " ".join(f"'{w}'" for w in alone) + " | "
                            + reader]
            return receiver, sender
        return cmds
    return [("into a file", into("copy")), ("into /dev/null", into("/dev/null")),
            ("into a pipe read by cat", into("/dev/stdout", "cat > /dev/null"))]


def main():
    with work_folder("dovekite-pipe-") as work:
        size = make_source(work, SIZE_MIB)
        gib = size / 2**30
        entries = ways(work)
        results = {name: [] for name, _ in entries}
        failed = False
        for round_no in range(RUNS):
            for name, make in entries:
                copy = os.path.join(work, "copy")
                if os.path.exists(copy):
                    os.remove(copy)
                os.sync()
                port = free_port()
                receiver, sender = make(port)
                run = run_pair(receiver, sender, port, work)
                if run is None or not run["ok"]:
                    failed = True
                    print(f"round {round_no + 1} {name}: FAILED", file=sys.stderr, flush=True)
                    continue
                run["mbps"] = size / run["durable_seconds"] / 1e6
                alone = os.path.join(work, "alone.time")
                if os.path.exists(alone):
                    run["receiver_cpu"], run["receiver_rss"] = read_time(alone)
                    os.remove(alone)
                results[name].append(run)
                print(f"round {round_no + 1} {name:32s} {run['mbps']:7.0f} MB/s  receiver "
                      f"{run['receiver_cpu'] / gib:.2f}  machine {run['machine_cpu'] / gib:.2f} s/GiB",
                      file=sys.stderr, flush=True)
        print(f"\n{SIZE_MIB} MiB, {RUNS} interleaved rounds, medians\n")
        print("| receiver | MB/s | receiver CPU s/GiB | whole machine CPU s/GiB | peak RSS receiver MB |")
        print("|---|---|---|---|---|")
        for name, runs in results.items():
            if not runs:
                print(f"| {name} | failed | | | |")
                continue
            print(f"| {name} | {statistics.median(r['mbps'] for r in runs):.0f} | "
                  f"{statistics.median(r['receiver_cpu'] for r in runs) / gib:.2f} | "
                  f"{statistics.median(r['machine_cpu'] for r in runs) / gib:.2f} | "
                  f"{max(r['receiver_rss'] for r in runs):.1f} |")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
