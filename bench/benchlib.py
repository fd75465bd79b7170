"""What the benchmarks share: ports on 127.0.0.1 and the certificate pairs."""
import os
import socket
import subprocess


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
