# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Throwaway signing keys for the tests, made at run time and never kept:
an OpenPGP key, and with openssl a certificate authority, code-signing
certificates and a timestamp authority served on 127.0.0.1.

  pki.py FOLDER
      the same for a maker who tries signing by hand: the keys in FOLDER
      (a new folder, outside the clone), the signing variables in
      FOLDER/signing.env for a shell to source, and the timestamp server
      until Ctrl-C.  Nothing that it makes is to be trusted or published.
"""

import argparse
import base64
import contextlib
import os
import re
import secrets
import socket
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from release import in_c_locale


def openpgp_key(folder, passphrase, subkey=False):
    """A throwaway OpenPGP key, its secret part armored in a file under the
    passphrase, and its public part: (secret file, public file).  With
    `subkey`, the key has a signing subkey too, which gpg signs with."""
    home = folder / "maker"
    home.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(home))
    gpg = ["gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase-fd", "0"]
    subprocess.run(gpg + ["--quick-generate-key", "Vennocast Test <test@vennocast.invalid>",
                          "ed25519", "sign", "1d"], input=passphrase.encode(), env=env,
                   check=True, stderr=subprocess.DEVNULL)
    if subkey:
        listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"],
                                env=env, check=True, stdout=subprocess.PIPE, text=True,
                                stderr=subprocess.DEVNULL).stdout
        primary = re.search(r"^fpr:+([0-9A-F]+):", listed, re.MULTILINE)[1]
        subprocess.run(gpg + ["--quick-add-key", primary, "ed25519", "sign", "1d"],
                       input=passphrase.encode(), env=env, check=True,
                       stderr=subprocess.DEVNULL)
    secret, public = folder / "secret.asc", folder / "public.asc"
    secret.write_bytes(subprocess.run(gpg + ["--armor", "--export-secret-keys"],
                                      input=passphrase.encode(), env=env, check=True,
                                      stdout=subprocess.PIPE).stdout)
    public.write_bytes(subprocess.run(["gpg", "--batch", "--armor", "--export"], env=env,
                                      check=True, stdout=subprocess.PIPE).stdout)
    subprocess.run(["gpgconf", "--kill", "all"], env=env)
    return secret, public


def gpg_verify_failures(public, folder, tmp):
    """`gpg --verify SHA256SUMS.asc SHA256SUMS` with only the public key."""
    home = Path(tempfile.mkdtemp(prefix="user-", dir=tmp))
    home.chmod(0o700)
    env = in_c_locale(dict(os.environ, GNUPGHOME=str(home)))  # its words read below
    try:
        subprocess.run(["gpg", "--batch", "--quiet", "--import", str(public)], env=env,
                       check=True, stderr=subprocess.DEVNULL)
        verify = subprocess.run(["gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"],
                                cwd=folder, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)
    return [] if verify.returncode == 0 and "Good signature" in verify.stdout else \
        [f"gpg --verify SHA256SUMS.asc SHA256SUMS fails with the public key:\n{verify.stdout}"]


OPENSSL_CONFIG = """\
[ca]
default_ca = test_ca
[test_ca]
database = {dir}/index.txt
new_certs_dir = {dir}
certificate = {dir}/ca.crt
private_key = {dir}/ca.key
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[code_signing]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[encipher_only]
basicConstraints = CA:false
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
[non_repudiation]
basicConstraints = CA:false
keyUsage = critical, nonRepudiation
extendedKeyUsage = codeSigning
[signature_and_non_repudiation]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = codeSigning
[no_key_usage]
basicConstraints = CA:false
extendedKeyUsage = codeSigning
[no_extended_usage]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
[web_server]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[timestamping]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {dir}/tsa.serial
signer_cert = {dir}/tsa.crt
signer_key = {dir}/tsa.key
certs = {dir}/ca.crt
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TestPki:
    """A throwaway certificate authority in `folder`, with a timestamp
    authority and PKCS#12 files of signing certificates, all protected by one
    random password.  Made with openssl; nothing of it outlives the test."""

    def __init__(self, folder):
        self.dir = folder
        self.tsa = "tsa"  # the timestamp authority's key and certificate, TSA.key and TSA.crt
        self.password = "pw-" + secrets.token_urlsafe(24)
        self.stamped = []  # the times the timestamp authority gave, as BUILDINFO writes them
        self.config = folder / "openssl.cnf"
        self.config.write_text(OPENSSL_CONFIG.format(dir=folder))
        (folder / "index.txt").write_text("")
        (folder / "tsa.serial").write_text("01\n")
        self.ca = folder / "ca.crt"
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                     "-out", "ca.crt", "-subj", "/CN=Vennocast Test CA", "-days", "2",
                     "-addext", "basicConstraints=critical,CA:true",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.issue("tsa", "timestamping")

    def openssl(self, *args, env=None):
        result = subprocess.run(["openssl", *args], cwd=self.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")

    def issue(self, name, extensions, start=None, end=None):
        """A key and a certificate for it, NAME.key and NAME.crt, signed by
        the CA; valid from now for a day unless `start` and `end` are given
        (YYYYMMDDHHMMSSZ)."""
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                     "-out", f"{name}.csr", "-subj", f"/CN=Vennocast Test {name}")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "1"]
        self.openssl("ca", "-batch", "-config", str(self.config), "-extensions", extensions,
                     "-notext", "-in", f"{name}.csr", "-out", f"{name}.crt", *dates)

    def subject(self, name):
        """The subject of NAME.crt in OpenSSL's one-line form (/CN=...), as
        osslsigncode shows it."""
        shown = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "compat",
                                "-in", f"{name}.crt"], cwd=self.dir, check=True,
                               stdout=subprocess.PIPE, text=True).stdout
        return shown.strip().removeprefix("subject=")

    def pkcs12(self, name, extensions, start=None, end=None):
        """NAME.p12: a new certificate, its key and the CA's, under the password."""
        self.issue(name, extensions, start, end)
        env = dict(os.environ, TEST_PASSWORD=self.password)
        self.openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.crt",
                     "-certfile", "ca.crt", "-passout", "env:TEST_PASSWORD",
                     "-out", f"{name}.p12", env=env)
        return self.dir / f"{name}.p12"

    def timestamp(self, query):
        """The reply of the timestamp authority to an RFC 3161 query."""
        with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
            (Path(tmp) / "query").write_bytes(query)
            self.openssl("ts", "-reply", "-config", str(self.config), "-signer",
                         f"{self.tsa}.crt", "-inkey", f"{self.tsa}.key",
                         "-queryfile", f"{tmp}/query", "-out", f"{tmp}/reply")
            self.openssl("ts", "-reply", "-in", f"{tmp}/reply", "-text", "-out", f"{tmp}/text")
            when = re.search(r"^Time stamp: (.+) GMT$", (Path(tmp) / "text").read_text(), re.M)
            self.stamped.append(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.strptime(
                " ".join(when[1].split()), "%b %d %H:%M:%S %Y")))
            return (Path(tmp) / "reply").read_bytes()

    def countersignature(self, request):
        """The reply of the timestamp authority to a request of Authenticode's
        own, older kind (base64 of the signature's value in a ContentInfo):
        a PKCS#7 SignedData of that value, by openssl, in base64."""
        from asn1crypto import cms, core
        value = cms.ContentInfo.load(core.Sequence.load(base64.b64decode(request))[1].dump())
        with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
            (Path(tmp) / "value").write_bytes(value["content"].native)
            self.openssl("cms", "-sign", "-binary", "-nodetach", "-md", "sha256",
                         "-in", f"{tmp}/value", "-signer", f"{self.tsa}.crt", "-inkey",
                         f"{self.tsa}.key", "-certfile", "ca.crt", "-outform", "DER",
                         "-out", f"{tmp}/reply")
            return base64.b64encode((Path(tmp) / "reply").read_bytes())


class TimestampServer:
    """The test's timestamp authority over HTTP, on 127.0.0.1 only, for as
    long as the with block lasts (and no longer than this process); of
    RFC 3161, or `legacy`, Authenticode's older kind."""

    def __init__(self, pki, legacy=False):
        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                request = self.rfile.read(int(self.headers["Content-Length"]))
                reply = pki.countersignature(request) if legacy else pki.timestamp(request)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream" if legacy else
                                 "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()


@contextlib.contextmanager
def throwaway_signing(folder):
    """The five signing variables, of a new certificate authority's
    code-signing certificate, its timestamp server for the with block's
    length and a new OpenPGP key, all in `folder`: (variables, the PKI,
    the OpenPGP key's public part)."""
    (folder / "pki").mkdir()
    pki = TestPki(folder / "pki")
    passphrase = "pp-" + secrets.token_urlsafe(24)
    key, public = openpgp_key(folder, passphrase)
    with TimestampServer(pki) as server:
        yield {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("code", "code_signing")),
               "VENNOCAST_SIGN_PASSWORD": pki.password,
               "VENNOCAST_SIGN_TIMESTAMP_URL": server.url,
               "VENNOCAST_SIGN_OPENPGP_KEY": str(key),
               "VENNOCAST_SIGN_OPENPGP_PASSWORD": passphrase}, pki, public


def main():
    parser = argparse.ArgumentParser(description="throwaway signing keys and a timestamp "
                                     "server, for trying a signed release by hand")
    parser.add_argument("folder", help="a new folder for them, outside the clone")
    folder = Path(parser.parse_args().folder).absolute()
    folder.mkdir(mode=0o700)
    with throwaway_signing(folder) as (variables, pki, public):
        env = folder / "signing.env"
        env.write_text("".join(f"export {name}='{value}'\n"
                               for name, value in variables.items()))
        print(f"Throwaway keys in {folder}: the signing variables in {env}, the OpenPGP "
              f"key's public part in {public}, the certificate authority's certificate in "
              f"{pki.ca}.\nIn another shell: . {env} && scripts/release\n"
              f"Serving timestamps at {variables['VENNOCAST_SIGN_TIMESTAMP_URL']} until Ctrl-C.",
              flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


def closed_port_url():
    """A URL on 127.0.0.1 where nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{sock.getsockname()[1]}/"


def files_holding(folder, secret):
    """The files under `folder` that hold `secret`."""
    return [path for path in folder.rglob("*")
            if path.is_file() and not path.is_symlink() and secret in path.read_bytes()]


# ---- The same bytes, whoever makes them ----


if __name__ == "__main__":
    main()
