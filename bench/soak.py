"""A soak of the receiving side under faults: ROUNDS rounds (20), each a
transfer of a random size from a file or a pipe, in a random TCP role,
through a relay that resets or closes the path at random points, both ends
with --retry; in some rounds the receiver is also killed (SIGKILL) or
stopped (SIGTERM) mid-way and started again with --resume. In other
rounds something happens in the gap between two attempts, once the
receiver has said it tries again: a second receiver of the same file (with
--resume, fed another file) must fail once the first has made the file;
the source is rewritten in place or cut short; or another program writes
a byte into the destination (as `dd conv=notrunc` would). After every
round: an end that exited 0 must have an exact copy of the source as it
then is; a receiver that failed must leave a prefix of the source (as it
was or as it is), the file as the other program left it (the second
receiver's, where the first had made none yet), or no file. In some
rounds another program also rewrites a stretch of a source file in place
while it is sent (as `dd conv=notrunc` would): an end may then exit 0 only
with an exact copy of one state of the source, the old or the new. Prints
one line a round and a summary; exits 1 on any broken promise. SEED fixes
the draw.
"""
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from benchlib import free_port, listening, work_folder

DOVEKITE = sys.argv[1]
ROUNDS = int(os.environ.get("ROUNDS", "20"))
SEED = int(os.environ.get("SEED", str(int(time.time()))))


def relay(listener, target, cuts, stop, in_the_gap=None):
    """Forwards each connection to `target`, one at a time, in this one thread
    (a socket closed under another thread's blocked recv stays open); the
    i-th is cut after cuts[i] bytes, both ways counted, by a reset or a close.
    After the first cut, `in_the_gap` runs before the next connection is
    taken."""
    index = 0
    listener.settimeout(0.2)
    while not stop.is_set():
        if index == 1 and in_the_gap is not None:
            in_the_gap()
            in_the_gap = None
        try:
            a, _ = listener.accept()
        except socket.timeout:
            continue
        try:
            b = socket.create_connection(("127.0.0.1", target))
        except OSError:
            a.close()  # the listener is not there (between its attempts): so is the path
            continue
        cut, how = cuts[index] if index < len(cuts) else (None, None)
        index += 1
        moved, was_cut = 0, False
        open_ends = {a: b, b: a}
        deadline = time.monotonic() + 120
        try:
            while open_ends and not was_cut and not stop.is_set() and time.monotonic() < deadline:
                ready, _, _ = select.select(list(open_ends), [], [], 0.2)
                for src in ready:
                    dst = open_ends.get(src)
                    if dst is None:
                        continue
                    try:
                        data = src.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        try:
                            dst.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        del open_ends[src]
                        continue
                    if cut is not None and moved + len(data) >= cut:
                        data = data[:cut - moved]
                        was_cut = True
                    try:
                        dst.sendall(data)
                    except OSError:
                        open_ends.clear()
                        break
                    moved += len(data)
                    if was_cut:
                        break
        finally:
            for s in (a, b):
                if was_cut and how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()


class Lines:
    """A process's standard output, read as it comes; `said` is set once a
    line holds `awaited`."""

    def __init__(self, pipe, awaited):
        self.text, self.said = b"", threading.Event()
        self.thread = threading.Thread(target=self._read, args=(pipe, awaited), daemon=True)
        self.thread.start()

    def _read(self, pipe, awaited):
        for line in iter(pipe.readline, b""):
            self.text += line
            if awaited in line:
                self.said.set()


def one_round(work, rng, number):
    size = rng.choice([0, 1, 16383, 16384, 1 << 20, (1 << 20) + 1, rng.randrange(1, 48 << 20)])
    piped = rng.random() < 0.3
    receiver_listens = rng.random() < 0.5
    source = os.path.join(work, "source")
    copy = os.path.join(work, "copy")
    with open(source, "wb") as f:
        f.write(rng.randbytes(size))
    if os.path.exists(copy):
        os.remove(copy)
    cuts = [(rng.randrange(2000, max(2001, size + 8000)), rng.choice(["reset", "close"]))
            for _ in range(rng.randrange(0, 4))]
    interrupt = rng.choice([None, None, signal.SIGKILL, signal.SIGTERM])
    gaps = ["second receiver", "dd into the copy"] + ([] if piped else ["source rewritten", "source cut short"])
    gap = rng.choice([None, *gaps]) if cuts and interrupt is None else None
    rewrite_after = rng.uniform(0.02, 0.8) if not piped and size > 0 and rng.random() < 0.25 else None
    port, relay_port = free_port(), None
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    relay_port = listener.getsockname()[1]
    stop = threading.Event()
    r, s = os.path.join(work, "recv"), os.path.join(work, "send")
    outcome = {"what": "", "left": None}
    original = open(source, "rb").read()

    def in_the_gap():
        deadline = time.monotonic() + 30
        while not receiver_lines.said.wait(0.2):
            if stop.is_set() or time.monotonic() > deadline:
                outcome["what"] = "no gap came"
                return
        if gap == "second receiver":
            other = os.path.join(work, "other")
            with open(other, "wb") as f:
                f.write(rng.randbytes(1 << 20))
            # A receiver holds its file from the moment it makes it; before
            # that (an attempt cut ahead of the size header) the name is free.
            held = os.path.exists(copy)
            second_port = free_port()
            second = subprocess.Popen([DOVEKITE, "--resume", "ssr", r, s, "127.0.0.1", str(second_port), copy],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not listening(second_port) and time.monotonic() < deadline and second.poll() is None:
                time.sleep(0.01)
            subprocess.run([DOVEKITE, "ccs", r, s, "127.0.0.1", str(second_port), other],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            outcome["what"] = f"second receiver {second.wait(60)}" + ("" if held else " (no file held yet)")
            if not held:
                outcome["left"] = open(other, "rb").read()
        elif gap == "dd into the copy" and not os.path.exists(copy):
            outcome["what"] = "no copy to write into"
        elif gap == "dd into the copy":
            with open(copy, "r+b") as f:
                f.seek(rng.randrange(0, max(1, os.path.getsize(copy))))
                f.write(b"\xff")
            outcome["left"] = open(copy, "rb").read()
            outcome["what"] = "dd"
        elif gap == "source rewritten":
            with open(source, "r+b") as f:
                f.write(rng.randbytes(min(size, 1 << 20)))
            outcome["what"] = "rewritten"
        elif gap == "source cut short":
            os.truncate(source, rng.randrange(0, max(1, size)))
            outcome["what"] = "cut short"

    thread = threading.Thread(target=relay, args=(listener, port, cuts, stop, in_the_gap if gap else None))
    retry = ["--retry", "8"]
    if receiver_listens:
        recv_cmd = [DOVEKITE, *retry, "ssr", r, s, "127.0.0.1", str(port), copy]
        send_cmd = [DOVEKITE, *retry, "ccs", r, s, "127.0.0.1", str(relay_port), "/dev/stdin" if piped else source]
    else:
        send_cmd = [DOVEKITE, *retry, "sss", s, r, "127.0.0.1", str(port), "/dev/stdin" if piped else source]
        recv_cmd = [DOVEKITE, *retry, "ccr", s, r, "127.0.0.1", str(relay_port), copy]

    def start(cmd, sends):
        stdin = open(source, "rb") if sends and piped else subprocess.DEVNULL
        if sends and piped:
            cat = subprocess.Popen(["cat", source], stdout=subprocess.PIPE)
            stdin = cat.stdout
        return subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    first, second = (recv_cmd, send_cmd) if receiver_listens else (send_cmd, recv_cmd)
    p1 = start(first, first is send_cmd)
    if first is recv_cmd:
        receiver_lines = Lines(p1.stdout, b"Trying again")
    thread.start()
    deadline = time.monotonic() + 10
    while not listening(port) and time.monotonic() < deadline:
        time.sleep(0.01)
    p2 = start(second, second is send_cmd)
    if second is recv_cmd:
        receiver_lines = Lines(p2.stdout, b"Trying again")
    receiver = p1 if first is recv_cmd else p2
    sender = p2 if receiver is p1 else p1
    rewrite_at = rng.randrange(0, size) if size > 0 else 0
    rewritten = rng.randbytes(min(size - rewrite_at, rng.randrange(1, 1 << 20))) if size > 0 else b""

    def rewrite_in_place():
        with open(source, "r+b") as f:
            f.seek(rewrite_at)
            f.write(rewritten)
    rewriter = threading.Timer(rewrite_after, rewrite_in_place) if rewrite_after is not None else None
    if rewriter is not None:
        rewriter.start()
    restarted = False
    if interrupt is not None:
        time.sleep(rng.uniform(0.05, 0.6))
        if receiver.poll() is None:
            receiver.send_signal(interrupt)
            receiver.wait()
            restarted = True
            receiver = start(recv_cmd, False)
    try:
        sender.wait(180)
        receiver.wait(180)
    except subprocess.TimeoutExpired:
        for p in (sender, receiver):
            p.kill()
    stop.set()
    thread.join(10)
    if rewriter is not None:
        rewriter.join()
    listener.close()
    held = open(copy, "rb").read() if os.path.exists(copy) else None
    data = open(source, "rb").read()
    broken = []
    # Rewritten while sent: the copy may be of the old state or the new.
    one_state = held == data or (rewriter is not None and held == original)
    if receiver.returncode == 0 and not one_state:
        broken.append("receiver exited 0 without an exact copy")
    if sender.returncode == 0 and not one_state:
        broken.append("sender exited 0 without an exact copy")
    if held is not None and not data.startswith(held) and not original.startswith(held) and held != outcome["left"]:
        broken.append("the file is neither a prefix of the source nor as another program left it")
    if outcome["what"].startswith("second receiver") and "no file held" not in outcome["what"] \
            and outcome["what"] != "second receiver 32":
        broken.append(f"the {outcome['what']} did not fail as held out")
    print(f"round {number}: {size} bytes, {'pipe' if piped else 'file'}, "
          f"{'receiver' if receiver_listens else 'sender'} listens, cuts {cuts}, "
          f"{'receiver ' + signal.Signals(interrupt).name + ', restarted' if restarted else 'no signal'}"
          f"{', in the gap: ' + outcome['what'] if gap else ''}"
          f"{f', rewritten in place after {rewrite_after:.2f} s' if rewriter is not None else ''}: "
          f"sender {sender.returncode}, receiver {receiver.returncode}, copy "
          f"{'exact' if held == data else 'exact, of the source before its rewrite' if held == original and rewriter is not None else ('absent' if held is None else f'{len(held)} bytes')}"
          + (f"  BROKEN: {'; '.join(broken)}" if broken else ""), flush=True)
    return not broken, sender.returncode == 0 and receiver.returncode == 0


def main():
    rng = random.Random(SEED)
    print(f"soak: {ROUNDS} rounds, SEED={SEED}")
    broken = whole = 0
    with work_folder("dovekite-soak-") as work:
        for number in range(1, ROUNDS + 1):
            ok, complete = one_round(work, rng, number)
            broken += not ok
            whole += complete
    print(f"soak: {ROUNDS} rounds, {whole} complete on both ends, {broken} with a broken promise")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
