"""What a transfer leaves of its source in the sending host's page cache.

For each size in SIZES (MiB, default "1024 8192") a source of random data is
sent by dovekite and by socat (TLS, -b 16384), once cold (dropped from the
cache first) and once cached (read whole first). The source's residency is
read with fincore (util-linux) before and after; the rate, the sender's
CPU per GiB and its peak RSS come with it. Then a copy cut at 90% is
resumed from each source, cold and cached, and both files' residency is
read before and after: the verification reads either end's file. Every copy
is compared.
"""
import os
import shutil
import subprocess
import sys

from benchlib import dovekite_pair, free_port, work_folder
from compare import make_source, run_pair, tools

DOVEKITE = sys.argv[1]
SIZES = [int(s) for s in os.environ.get("SIZES", "1024 8192").split()]


def resident_mib(path):
    out = subprocess.run(["fincore", "-b", "-n", "-o", "RES", path], capture_output=True, text=True).stdout
    return int(out.split()[0]) / 2**20


def drop(path):
    fd = os.open(path, os.O_RDONLY)
    os.fdatasync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 << 20):
            pass


def resumed(work):
    """Resuming reads the source and the verified prefix of the copy: each end
    must leave its file's pages as it found them. The copy is cut at 90%."""
    print("\n| size | resumed with both files | source cached before / after (MiB) "
          "| copy cached before / after (MiB) | identical |")
    print("|---|---|---|---|---|")
    source, copy = os.path.join(work, "source"), os.path.join(work, "copy")
    failed = False
    for mib in SIZES:
        size = make_source(work, mib)
        for state in ("cold", "cached"):
            if os.path.exists(copy):
                os.remove(copy)
            shutil.copyfile(source, copy)
            with open(copy, "r+b") as f:
                f.truncate(int(size * 0.9) | 1)  # never on a block boundary
            for path in (source, copy):
                drop(path)
                if state == "cached":
                    warm(path)
            before = resident_mib(source), resident_mib(copy)
            port = free_port()
            os.sync()
            r = run_pair(*dovekite_pair(DOVEKITE, work, port, ["--resume"]), port, work)
            after = resident_mib(source), resident_mib(copy)
            ok = bool(r and r["ok"]) and subprocess.run(["cmp", "-s", source, copy]).returncode == 0
            failed |= not ok
            print(f"| {mib} MiB | {state} | {before[0]:.0f} / {after[0]:.0f} | {before[1]:.0f} / {after[1]:.0f} "
                  f"| {ok} |", flush=True)
    if os.path.exists(copy):
        os.remove(copy)
    return failed


def main():
    with work_folder("dovekite-cache-") as work:
        entries = {name: make for name, _, make in tools(work)}
        chosen = [("dovekite", entries["dovekite"]), ("socat TLS -b 16384", entries["socat TLS -b 16384"])]
        source = os.path.join(work, "source")
        print("\n| size | tool | source before | source cached after (MiB) | MB/s | sender CPU s/GiB "
              "| sender RSS MB | identical |")
        print("|---|---|---|---|---|---|---|---|")
        failed = False
        for mib in SIZES:
            size = make_source(work, mib)
            for state in ("cold", "cached"):
                for name, make in chosen:
                    drop(source)
                    if state == "cached":
                        warm(source)
                    before = resident_mib(source)
                    port = free_port()
                    receiver_cmd, sender_cmd, extra = make(port)
                    copy = os.path.join(work, "copy")
                    if os.path.exists(copy):
                        os.remove(copy)
                    os.sync()
                    r = run_pair(receiver_cmd, sender_cmd, port, work, **extra)
                    after = resident_mib(source)
                    ok = bool(r and r["ok"]) and subprocess.run(["cmp", "-s", source, copy]).returncode == 0
                    failed |= not ok
                    if os.path.exists(copy):
                        os.remove(copy)
                    if not ok:
                        print(f"| {mib} MiB | {name} | {state} | failed | | | | False |", flush=True)
                        continue
                    print(f"| {mib} MiB | {name} | {state} ({before:.0f} MiB) | {after:.0f} | "
                          f"{size / r['seconds'] / 1e6:.0f} | {r['sender_cpu'] / (size / 2**30):.2f} | "
                          f"{r['sender_rss']:.1f} | {ok} |", flush=True)
        failed |= resumed(work)
        print("\ngoals: a cold 8 GiB source leaves at most 64 MiB cached; a cached source stays at least 99% cached;"
              " the same for what resuming reads, on both ends")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
