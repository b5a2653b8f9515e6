# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The exe's Authenticode signature, by osslsigncode: made where the
signing variables give a certificate, put onto a rebuilt exe from a
published one, and verified.

  VENNOCAST_SIGN_PKCS12          path of the code-signing certificate and its key,
                                 a PKCS#12 (.pfx) file
  VENNOCAST_SIGN_PASSWORD        its password
  VENNOCAST_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional; without
                                 one, Windows stops trusting the signature when the
                                 certificate expires)

No password goes on a command line: osslsigncode reads it from a pipe.

A signature comes from anywhere.  osslsigncode and openssl read it, each
on a copy, as an unprivileged user with no network, in bounded memory
and time; they judge it, by their exit status, against the certificates
that it carries (and this machine's authorities): what they find broken is
refused.  Those certificates prove nothing of who signed (anyone can make a
chain in any name), so a signer is verified only against an Anchor that
the user gives: a file of certificate authorities, or the SHA-256 of the
signer's certificate as the project publishes it.  Without one, the signer
is the signature's claim."""

import base64
import datetime
import os
import pwd
import re
import resource
import shutil
import struct
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pefile
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

from release import Failure, archives, as_user, contents, package, printable, records

PKCS12, PASSWORD, TIMESTAMP_URL = ("VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_PASSWORD",
                                   "VENNOCAST_SIGN_TIMESTAMP_URL")
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
DESCRIPTION = "Vennocast"

# What a signature may be: far above one with a chain of certificates and a
# timestamp (some KiB), far below what would cost a reader.
SIGNATURE_LIMIT = 256 * 1024
# What the certificates that it carries may be: a chain of four with a
# timestamp authority's is some 8 KiB; more is no build's, and is refused.
CARRIED_LIMIT, CARRIED_COUNT = 24 * 1024, 8
# The exe's digests that a signature may use, by osslsigncode's names.
DIGESTS = {"SHA256": "SHA-256", "SHA384": "SHA-384", "SHA512": "SHA-512"}
SYSTEM_AUTHORITIES = Path("/etc/ssl/certs/ca-certificates.crt")
# Who reads a signature, and its bounds: seconds of CPU and of waiting,
# bytes of memory and of each file it writes.
READER = "nobody"
CPU_LIMIT, TIME_LIMIT, MEMORY_LIMIT, FILE_LIMIT = 30, 120, 1024 ** 3, 16 * 1024 ** 2
SAID_LIMIT = 64 * 1024
TOOLS = "/usr/bin:/bin"


@dataclass
class Anchor:
    """What the user trusts a signer by: a file of certificate authorities
    (PEM), or the SHA-256 of the signer's certificate (its DER)."""
    ca_file: str = None
    signer_sha256: str = None


@dataclass
class Signature:
    """What a signature says, once osslsigncode finds nothing broken in it:
    its signer's certificate's subject, and its timestamp ("none"); who
    signed is `verified` (what against) only where an Anchor was given."""
    signer: str
    timestamp: str
    digest: str              # of the exe's contents, in DIGESTS' names
    carried: int             # how many certificates it carries
    der: bytes = field(default=None, repr=False)   # the signature, as the exe holds it
    verified: str = None

    def fields(self):
        """BUILDINFO's fields of an exe that carries it."""
        return [("Exe-Signature", f"Authenticode, {DIGESTS[self.digest]}"),
                ("Exe-Signer", self.signer), ("Exe-Timestamp", self.timestamp)]

    def said(self):
        """The verdict's words of it."""
        timestamp = (f"timestamped {self.timestamp}, carrying {self.carried} "
                     f"certificate{'' if self.carried == 1 else 's'}")
        if self.verified:
            return f"a signature by {self.signer}, {timestamp}, verified {self.verified}"
        return (f"a signature that says it is by {self.signer}, {timestamp}: not verified "
                "(give --ca-file or --signer-sha256 to verify who signed)")


def _layout(path):
    """The signature's offset and size in the PE file at path."""
    pe = pefile.PE(str(path), fast_load=True)
    try:
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
        return entry.VirtualAddress, entry.Size
    finally:
        pe.close()


def _table(path, name):
    """The certificate table's one entry of the exe at path, or None;
    Failure where it is not one signature at the end of the file, as
    signing lays it out."""
    try:
        offset, size = _layout(path)
    except (pefile.PEFormatError, IndexError, AttributeError) as error:
        raise Failure(f"{name} is not a PE file: {error}") from None
    if not offset and not size:
        return None
    end = os.path.getsize(path)
    if offset + size > end:
        raise Failure(f"{name}'s signature lies beyond its end (its security directory gives "
                      f"{size} bytes at {offset}, in a file of {end})")
    if offset + size != end:
        raise Failure(f"{name} has {end - offset - size} bytes after its signature")
    if not 8 < size <= SIGNATURE_LIMIT:
        raise Failure(f"{name}'s signature is {size} bytes, and one may be 9 to "
                      f"{SIGNATURE_LIMIT}")
    with open(path, "rb") as exe:
        exe.seek(offset)
        table = exe.read(size)
    length, revision, kind = struct.unpack_from("<IHH", table)
    if (revision, kind) != (0x0200, 0x0002) or length != size or size % 8:
        raise Failure(f"{name} carries a certificate table that is not one Authenticode "
                      "signature")
    return table


def _bound(kind, limit):
    """`limit`, or this process's own hard limit of the kind where lower:
    no process may raise it."""
    _, hard = resource.getrlimit(kind)
    return limit if hard == resource.RLIM_INFINITY else min(limit, hard)


class _Reader:
    """A folder where osslsigncode and openssl read a signature's copies,
    as READER where this runs as root, without the network, bounded."""

    def __init__(self):
        # Where READER may go: TMPDIR may be a folder of root's alone (the
        # signing step's, which holds the secrets), and no signature is one.
        parent = Path(tempfile.gettempdir())
        if any(not folder.stat().st_mode & 0o001 for folder in (parent, *parent.parents)):
            parent = Path("/tmp")
        self.folder = Path(tempfile.mkdtemp(prefix="vennocast-signature-", dir=parent))
        self.confined = ["timeout", "--signal=KILL", str(TIME_LIMIT), "prlimit",
                         f"--as={_bound(resource.RLIMIT_AS, MEMORY_LIMIT)}",
                         f"--cpu={_bound(resource.RLIMIT_CPU, CPU_LIMIT)}",
                         f"--fsize={_bound(resource.RLIMIT_FSIZE, FILE_LIMIT)}", "--"]
        if os.geteuid() == 0:
            user = pwd.getpwnam(READER)
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.confined += ["unshare", "--net", "--pid", "--fork", "--kill-child", "--",
                              *as_user(user.pw_uid, user.pw_gid)]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.folder)

    def put(self, name, data):
        path = self.folder / name
        path.write_bytes(data)
        path.chmod(0o644)
        return name

    def run(self, *command):
        """(exit status, what it wrote) of `command` in the folder; Failure
        where it was stopped at a bound."""
        said = self.folder / "said"
        with open(said, "wb") as output:
            status = subprocess.run([*self.confined, "env", "-i", f"PATH={TOOLS}",
                                     "LC_ALL=C", *command], cwd=self.folder,
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT).returncode
        with open(said, "rb") as output:
            text = output.read(SAID_LIMIT).decode("ascii", errors="replace")
        # A command killed, at a bound or by a fault: timeout gives 128 and
        # the signal (not 255, which osslsigncode gives of itself), or where
        # the time ran out, kills its own process group with it.
        if status < 0 or 128 < status < 255:
            raise Failure(f"{command[0]} was killed reading it, at its bounds ({CPU_LIMIT} s "
                          f"of CPU, {TIME_LIMIT} s in all, {MEMORY_LIMIT // 1024 ** 2} MiB) or "
                          f"by a fault (exit status {status})")
        return status, text

    def read(self, name):
        path = self.folder / name
        if path.is_symlink() or not path.is_file():
            raise Failure(f"{name} was not made")
        with open(path, "rb") as made:
            return made.read(FILE_LIMIT)


def _why(said):
    """osslsigncode's or openssl's reasons, in a few lines of its words."""
    lines = [line.strip() for line in said.splitlines()
             if re.search(r"error|fail|mismatch|invalid|unable|not ", line, re.I)
             and not re.fullmatch(r"Failed|CMS_verify error|PKCS7_verify error",
                                  line.strip())]
    return printable("; ".join(dict.fromkeys(lines[:6])) or said.strip()[-300:] or
                     "no reason given")


_IGNORE_CDP = []


def _verify_options(reader):
    """osslsigncode's options that keep its verify from fetching revocation
    lists (it has no network here): 2.9 has them, 2.5 fetches none."""
    if not _IGNORE_CDP:
        _, said = reader.run("osslsigncode", "verify", "--help")
        _IGNORE_CDP.append(["-ignore-cdp"] if "-ignore-cdp" in said else [])
    return _IGNORE_CDP[0]


def _carried(reader, table, name, given=b""):
    """The signature's DER in `table` (its certificate table's entry) put
    in the reader's folder as signature.der, its certificates, with this
    machine's authorities and those `given` (PEM), in authorities.pem:
    what it is judged whole with, whoever signed; returns (the DER, how many
    certificates it carries).  Failure where the entry holds more than the
    signature in DER, or its certificates more than chains."""
    reader.put("table", table[8:])
    status, said = reader.run("openssl", "pkcs7", "-inform", "DER", "-in", "table",
                              "-outform", "DER", "-out", "signature.der")
    if status:
        raise Failure(f"{name}'s signature is not PKCS#7: {_why(said)}")
    # openssl writes what it read in DER: a signature in BER, or with
    # more than its structure, reads otherwise.
    der = reader.read("signature.der")
    rest = table[8 + len(der):]
    if not table[8:].startswith(der):
        raise Failure(f"{name}'s signature is not in DER")
    if len(rest) >= 8 or rest.strip(b"\0"):
        raise Failure(f"{name}'s certificate table holds more than its signature")
    status, said = reader.run("openssl", "pkcs7", "-inform", "DER", "-in", "signature.der",
                              "-print_certs", "-out", "carried.pem")
    if status:
        raise Failure(f"{name}'s signature's certificates cannot be read: {_why(said)}")
    carried = reader.read("carried.pem")
    blocks = re.findall(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", carried,
                        re.S)
    size = sum(len(base64.b64decode(block)) for block in blocks)
    if len(blocks) > CARRIED_COUNT or size > CARRIED_LIMIT:
        raise Failure(f"{name}'s signature carries {len(blocks)} certificates of {size} bytes, "
                      f"more than the chains of a signer and a timestamp authority (at most "
                      f"{CARRIED_COUNT}, of {CARRIED_LIMIT} bytes)")
    system = SYSTEM_AUTHORITIES.read_bytes() if SYSTEM_AUTHORITIES.is_file() else b""
    reader.put("authorities.pem", b"\n".join([carried, system, given]))
    return der, len(blocks)


def _claim(said, name):
    """(signer, timestamp, digest) as osslsigncode's report of a signature
    that it verified gives them: the first of each, its primary
    signature's."""
    digest = re.search(r"^Message digest algorithm\s*:\s*(\S+)", said, re.M)
    signer = re.search(r"^Signer's certificate:\n(?:\s*-+\n)?\s*Signer #0:\n\s*Subject: (.*)$",
                       said, re.M)
    stamped = re.search(r"^(?:The signature is timestamped|\s*Timestamp time): (.+) GMT$",
                        said, re.M)
    if not (digest and signer):
        raise Failure(f"osslsigncode's report of {name}'s signature names no signer or digest")
    if digest[1] not in DIGESTS:
        raise Failure(f"{name}'s signature gives the exe's digest in {printable(digest[1])}, "
                      f"not one of {', '.join(DIGESTS.values())}")
    when = "none"
    if stamped:
        try:
            when = time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                 time.strptime(" ".join(stamped[1].split()), "%b %d %H:%M:%S %Y"))
        except ValueError:
            raise Failure(f"{name}'s timestamp gives the time {printable(stamped[1])}, which is "
                          "no time of a signature") from None
    return signer[1].strip(), when, digest[1]


def _broken(status, said):
    """Whether osslsigncode's verify found a signature broken: a timestamp
    that does not verify leaves it judging the signature at the present
    time, and says so only in its report."""
    return status != 0 or "Timestamp Server Signature verification: failed" in said


def verified(path, name=None, anchor=Anchor()):
    """The Signature of the exe at path, or None where it has none, once
    osslsigncode finds it whole with the certificates that it carries, and
    where `anchor` is given, its signer is the one that the anchor trusts;
    Failure naming what does not hold."""
    name = name or Path(path).name
    table = _table(path, name)
    if table is None:
        return None
    with _Reader() as reader:
        given = Path(anchor.ca_file).read_bytes() if anchor.ca_file else b""
        der, count = _carried(reader, table, name, given)
        reader.put("exe", Path(path).read_bytes())
        verify = ["osslsigncode", "verify", *_verify_options(reader), "-in", "exe"]
        status, said = reader.run(*verify, "-CAfile", "authorities.pem",
                                  "-TSA-CAfile", "authorities.pem")
        if _broken(status, said):
            raise Failure(f"osslsigncode finds its signature broken: {_why(said)}")
        signer, when, digest = _claim(said, name)
        found = None
        if anchor.ca_file:
            reader.put("anchor.pem", given)
            status, said = reader.run(*verify, "-CAfile", "anchor.pem", "-TSA-CAfile",
                                      "anchor.pem")
            found = f"against the certificate authorities of {anchor.ca_file}"
        elif anchor.signer_sha256:
            status, said = reader.run(*verify, "-CAfile", "authorities.pem",
                                      "-TSA-CAfile", "authorities.pem", "-require-leaf-hash",
                                      f"sha256:{anchor.signer_sha256}")
            found = "by its certificate's SHA-256, the one given"
        if found and _broken(status, said):
            raise Failure(f"its signer, who it says is {printable(signer)}, is not verified "
                          f"{found}: {_why(said)}")
    return Signature(signer, when, digest, count, der, found)


# ---- Making one ----

def _certificate(pkcs12_path, password):
    """The subject of the PKCS#12 file's certificate, once it is shown fit
    to sign code now; else Failure naming why not."""
    try:
        _, certificate, _ = pkcs12.load_key_and_certificates(
            Path(pkcs12_path).read_bytes(), password.encode())
    except ValueError:
        raise Failure(f"the password in {PASSWORD} does not open {pkcs12_path}, or it is not a "
                      "PKCS#12 file that OpenSSL 3 reads (export one made with RC2 again, with "
                      "AES)") from None
    if certificate is None:
        raise Failure(f"{pkcs12_path} holds no certificate")
    subject = certificate.subject.rfc4514_string()
    now = datetime.datetime.utcnow()
    if now > certificate.not_valid_after:
        raise Failure(f"the certificate of {subject} expired on "
                      f"{certificate.not_valid_after:%Y-%m-%d}")
    if now < certificate.not_valid_before:
        raise Failure(f"the certificate of {subject} is not valid before "
                      f"{certificate.not_valid_before:%Y-%m-%d}")
    try:
        usages = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usages = []
    if ExtendedKeyUsageOID.CODE_SIGNING not in usages:
        raise Failure(f"the certificate of {subject} is not for code signing (extended key "
                      f"usage: {', '.join(u._name for u in usages) or 'none given'})")
    try:
        usage = certificate.extensions.get_extension_for_class(x509.KeyUsage).value
    except x509.ExtensionNotFound:
        usage = None
    if usage is not None and not usage.digital_signature:
        raise Failure(f"the certificate of {subject} may not make signatures (its key usage "
                      "lacks digitalSignature)")
    return subject


def sign(exe, work):
    """Signs the exe at `exe` in place, with SHA-256 and the description
    Vennocast, and timestamps it where a server is given; returns what to
    say of it."""
    pkcs12_path, password = os.environ.get(PKCS12, ""), os.environ.get(PASSWORD, "")
    if not shutil.which("osslsigncode"):
        raise Failure(f"cannot sign {exe.name}: osslsigncode not found (Debian's osslsigncode)")
    # The step may run anywhere; the release manager stands somewhere else.
    if not os.path.isabs(pkcs12_path):
        raise Failure(f"{PKCS12} is {pkcs12_path}: give the PKCS#12 file's absolute path")
    if not os.path.isfile(pkcs12_path):
        raise Failure(f"{PKCS12} names {pkcs12_path}, which is not a file")
    if not password:
        raise Failure(f"{PASSWORD} is empty or not set: it holds the password of {pkcs12_path}")
    _certificate(pkcs12_path, password)
    signed, stamped = work / "signed.exe", work / "stamped.exe"
    made = subprocess.run(["osslsigncode", "sign", "-pkcs12", pkcs12_path, "-readpass",
                           "/dev/stdin", "-h", "sha256", "-n", DESCRIPTION, "-in", str(exe),
                           "-out", str(signed)], input=password.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        raise Failure(f"osslsigncode could not sign {exe.name}: "
                      f"{made.stdout.decode(errors='replace')}")
    url = os.environ.get(TIMESTAMP_URL, "")
    if url:
        added = subprocess.run(["osslsigncode", "add", "-ts", url, "-h", "sha256",
                                "-in", str(signed), "-out", str(stamped)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if added.returncode != 0:
            raise Failure(f"no timestamp from the timestamp server {url}: "
                          f"{added.stdout.decode(errors='replace')}")
        signed = stamped
    signed.replace(exe)
    made = verified(exe)
    return f"Signed {exe.name} as {made.signer}, " + \
        (f"timestamped {made.timestamp} by {url}" if url else
         f"with no timestamp (no {TIMESTAMP_URL})")


def attach(exe, der):
    """The signature `der` (another exe's) put onto the exe at `exe` by
    osslsigncode, which lays it out as it signs, once it verifies there
    with the certificates that it carries.  Returns what to say of it."""
    with _Reader() as reader:
        reader.put("exe", exe.read_bytes())
        reader.put("given.der", der)
        _carried(reader, struct.pack("<IHH", 8 + len(der), 0x0200, 0x0002) + der +
                 bytes(-len(der) % 8), exe.name)
        # osslsigncode 2.5 takes a signature to attach in PEM, not DER.
        status, said = reader.run("openssl", "pkcs7", "-inform", "DER", "-in", "signature.der",
                                  "-out", "signature.pem")
        if status:
            raise Failure(f"openssl could not write the signature in PEM: {_why(said)}")
        status, said = reader.run("osslsigncode", "attach-signature", "-sigin", "signature.pem",
                                  "-CAfile", "authorities.pem", "-TSA-CAfile",
                                  "authorities.pem", "-in", "exe", "-out", "signed.exe")
        if status:
            raise Failure(f"osslsigncode could not put the signature onto {exe.name}: "
                          f"{_why(said)}")
        exe.write_bytes(reader.read("signed.exe"))
    made = verified(exe)
    return f"Put the signature of {made.signer} ({made.timestamp}) onto {exe.name}"


def sign_package(path, der=None):
    """The package at `path` made again with its exe signed: by the signing
    variables, or with the signature `der` where given; BUILDINFO says so.
    Returns what to say of it."""
    members = contents.entries(path)
    top = members[0].name
    record = next(m.data for m in members if m.name == f"{top}/{records.BUILDINFO}")
    fields_of = records.read(record)
    exe_name = f"{top}/{fields_of['Exe']}"
    with tempfile.TemporaryDirectory(prefix="vennocast-sign-") as work:
        work = Path(work)
        exe = work / fields_of["Exe"]
        exe.write_bytes(next(m.data for m in members if m.name == exe_name))
        said = attach(exe, der) if der else sign(exe, work)
        signature = verified(exe).fields()
        for member in members:
            if member.name == exe_name:
                member.data = exe.read_bytes()
            elif member.name == f"{top}/{records.BUILDINFO}":
                data = records.with_fields(record.decode(), records.SIGNATURE_FIELDS, signature)
                member.data = package.windows_text(data.encode())
        archives.pack(members, path, int(fields_of["Source-Date-Epoch"]))
    return said
