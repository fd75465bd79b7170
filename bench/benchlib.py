"""What the benchmarks share: ports on 127.0.0.1, the certificate pairs in a
folder of their own, dovekite's two command lines, the loopback's counter."""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile


def listening(port):
    out = subprocess.run(["ss", "-Htln", f"sport = :{port}"], capture_output=True, text=True).stdout
    return bool(out.strip())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_pairs(work):
    """recv.pem/.key and send.pem/.key in `work`: RSA 3072 signed with SHA-512, as dovekite-keygen makes them."""
    for name in ("recv", "send"):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-sha512", "-nodes", "-days", "30",
                        "-subj", f"/CN={name}", "-keyout", os.path.join(work, f"{name}.key"),
                        "-out", os.path.join(work, f"{name}.pem")], check=True, capture_output=True)


@contextlib.contextmanager
def work_folder(prefix):
    """A temporary folder holding both ends' certificate pairs (make_pairs), removed afterwards."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        make_pairs(work)
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def dovekite_pair(binary, work, port, receiver_options=(), sender_options=()):
    """A receiver (ssr) of `copy` and a sender (ccs) of `source` in `work`, over 127.0.0.1:port."""
    r, s = os.path.join(work, "recv"), os.path.join(work, "send")
    return ([binary, *receiver_options, "ssr", r, s, "127.0.0.1", str(port), "copy"],
            [binary, *sender_options, "ccs", r, s, "127.0.0.1", str(port), "source"])


def loopback_bytes():
    """Bytes sent over the loopback interface so far (both directions, headers included)."""
    with open("/sys/class/net/lo/statistics/tx_bytes") as counter:
        return int(counter.read())
