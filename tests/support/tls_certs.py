"""Certificates for TLS tests, made with the openssl program: a CA and server certificates it signed."""
import os
import shutil
import subprocess


def make_certificates(d):
    """In directory d: "ca.pem", "srv.pem"/"srv.key" for localhost and 127.0.0.1, "wrongname.pem"/"wrongname.key"
    for news.example only, "expired.pem"/"expired.key" for localhost and 127.0.0.1 but past its end date, and
    "other.pem", a CA that signed nothing. False when openssl is missing."""
    if shutil.which("openssl") is None:
        return False
    run = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True, timeout=60)
    for ca in ("ca", "other"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
            "-subj", "/CN=Test CA " + ca)
    for name, alt, days in (("srv", "DNS:localhost,IP:127.0.0.1", "2"), ("wrongname", "DNS:news.example", "2"),
                            ("expired", "DNS:localhost,IP:127.0.0.1", "-1")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
            "/CN=" + alt.split(",")[0][4:])
        with open(os.path.join(d, name + ".cnf"), "w") as f:
            f.write("subjectAltName=%s\n" % alt)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            name + ".pem", "-days", days, "-extfile", name + ".cnf")
    for name in os.listdir(d):
        os.chmod(os.path.join(d, name), 0o644)  # peers that drop privileges read them too
    return True
