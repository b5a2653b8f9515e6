# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The exe's Authenticode signature: made with osslsigncode where the
signing variables give a certificate, copied onto a rebuilt exe from a
published one, and read, with Debian's libraries: pefile for the PE file,
asn1crypto for the signature's PKCS#7 structure, cryptography for
certificates.

  VENNOCAST_SIGN_PKCS12          the code-signing certificate and its key (.pfx)
  VENNOCAST_SIGN_PASSWORD        its password
  VENNOCAST_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional)

No password goes on a command line: osslsigncode reads it from a pipe."""

import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pefile
from asn1crypto import algos, cms, core, tsp
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

from release import Failure, archives, package, records

PKCS12, PASSWORD, TIMESTAMP_URL = ("VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_PASSWORD",
                                   "VENNOCAST_SIGN_TIMESTAMP_URL")
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
DESCRIPTION = "Vennocast"


class _SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class _SpcIndirectDataContent(core.Sequence):
    """What an Authenticode signature signs: the digest of the image."""
    _fields = [("data", _SpcAttributeTypeAndOptionalValue), ("message_digest", algos.DigestInfo)]


# ---- Reading a signature ----

def _layout(path):
    """(offset of the checksum, offset of the security directory's entry,
    the signature's offset and size) of the PE file at path."""
    pe = pefile.PE(str(path), fast_load=True)
    try:
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
        return (pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum"),
                entry.get_field_absolute_offset("VirtualAddress"), entry.VirtualAddress,
                entry.Size)
    finally:
        pe.close()


def signature_of(path):
    """The PKCS#7 signature (DER) that the exe at path carries, or None."""
    try:
        _, _, offset, size = _layout(path)
    except (pefile.PEFormatError, IndexError) as error:
        raise Failure(f"{Path(path).name} is not a PE file: {error}") from None
    if not offset or not size:
        return None
    with open(path, "rb") as exe:
        exe.seek(offset)
        table = exe.read(size)
    if len(table) < 8:
        raise Failure(f"{Path(path).name}'s signature lies beyond its end")
    length, revision, kind = struct.unpack_from("<IHH", table)
    if (revision, kind) != (0x0200, 0x0002) or not 8 < length <= size:
        raise Failure(f"{Path(path).name} carries a certificate table that is not one "
                      "Authenticode signature")
    try:
        signature = cms.ContentInfo.load(table[8:length], strict=False)
        return signature.dump()
    except ValueError as error:
        raise Failure(f"{Path(path).name}'s signature is not PKCS#7: {error}") from None


def _signed_data(der):
    try:
        signed = cms.ContentInfo.load(der)["content"]
        return signed, signed["signer_infos"][0]
    except (ValueError, KeyError, IndexError, TypeError) as error:
        raise Failure(f"the signature cannot be read: {error}") from None


def describe(der):
    """(signer, timestamp) of a signature, as BUILDINFO gives them: the
    signer's certificate subject (RFC 4514), and the time of its RFC 3161
    timestamp ("none" where it has none)."""
    signed, signer = _signed_data(der)
    wanted = signer["sid"].chosen
    certificate = next((c.chosen for c in signed["certificates"] or []
                        if c.name == "certificate" and c.chosen.issuer == wanted["issuer"] and
                        c.chosen.serial_number == wanted["serial_number"].native), None)
    if certificate is None:
        raise Failure("the signature does not hold its signer's certificate")
    subject = x509.load_der_x509_certificate(certificate.dump()).subject.rfc4514_string()
    when = "none"
    for attribute in signer["unsigned_attrs"] or []:
        if attribute["type"].native == "microsoft_time_stamp_token":
            token = attribute["values"][0]["content"]["encap_content_info"]["content"]
            when = token.parse(tsp.TSTInfo)["gen_time"].native \
                .astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return subject, when


def fields(der):
    """BUILDINFO's fields of an exe that carries the signature `der`."""
    signer, when = describe(der)
    return [("Exe-Signature", "Authenticode, SHA-256"), ("Exe-Signer", signer),
            ("Exe-Timestamp", when)]


def matches_contents(path):
    """Whether the digest that the exe's signature signs is that of the
    exe's contents (its bytes but the checksum, the security directory's
    entry and the signature); None where it carries none."""
    der = signature_of(path)
    if der is None:
        return None
    signed, _ = _signed_data(der)
    try:
        content = signed["encap_content_info"]["content"].parse(_SpcIndirectDataContent)
        algorithm = content["message_digest"]["digest_algorithm"]["algorithm"].native
        claimed = content["message_digest"]["digest"].native
        digest = hashlib.new(algorithm)
    except (ValueError, KeyError, TypeError) as error:
        raise Failure(f"the signature of {Path(path).name} names no digest that can be "
                      f"checked: {error}") from None
    checksum, entry, offset, size = _layout(path)
    skipped = sorted([(checksum, 4), (entry, 8), (offset, size)])
    with open(path, "rb") as exe:
        at = 0
        for start, length in skipped + [(os.path.getsize(path), 0)]:
            while at < start:
                chunk = exe.read(min(archives.CHUNK, start - at))
                if not chunk:
                    break
                digest.update(chunk)
                at += len(chunk)
            exe.seek(start + length)
            at = start + length
    return digest.digest() == claimed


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
    signer, when = describe(signature_of(exe))
    return f"Signed {exe.name} as {signer}, " + \
        (f"timestamped {when} by {url}" if url else f"with no timestamp (no {TIMESTAMP_URL})")


def attach(exe, der):
    """The signature `der` (another exe's) put onto the exe at `exe`, laid
    out as osslsigncode signs: the file padded to eight bytes, then one
    certificate table entry, its own bytes padded to eight, named by the
    security directory, and the PE checksum made again.  (osslsigncode's
    attach-signature would first have the signature's chain verified
    against certificate authorities that this machine trusts: whether the
    signer is to be trusted is for Windows to say, not for a rebuild.)
    Returns what to say of it."""
    checksum, entry, offset, size = _layout(exe)
    if offset or size:
        raise Failure(f"{exe.name} carries a signature already")
    data = bytearray(exe.read_bytes())
    data += bytes(-len(data) % 8)
    blob = der + bytes(-len(der) % 8)
    table = struct.pack("<IHH", 8 + len(blob), 0x0200, 0x0002) + blob
    struct.pack_into("<II", data, entry, len(data), len(table))
    data += table
    pe = pefile.PE(data=bytes(data), fast_load=True)
    struct.pack_into("<I", data, checksum, pe.generate_checksum())
    exe.write_bytes(data)
    signer, when = describe(der)
    return f"Put the signature of {signer} ({when}) onto {exe.name}"


def sign_package(path, der=None):
    """The package at `path` made again with its exe signed: by the signing
    variables, or with the signature `der` where given; BUILDINFO says so.
    Returns what to say of it."""
    chunks = {}
    listing = archives.read(path, keep=(records.BUILDINFO,),
                            sink=lambda name, chunk: chunks.setdefault(name, []).append(chunk))
    top = listing.top()
    record = listing.by_name()[f"{top}/{records.BUILDINFO}"].data
    fields_of = records.read(record)
    exe_name = f"{top}/{fields_of['Exe']}"
    with tempfile.TemporaryDirectory(prefix="vennocast-sign-") as work:
        work = Path(work)
        exe = work / fields_of["Exe"]
        exe.write_bytes(b"".join(chunks.get(exe_name, [])))
        said = attach(exe, der) if der else sign(exe, work)
        signature = fields(signature_of(exe))
        entries = []
        for member in listing.members:
            data = None if member.kind == "folder" else b"".join(chunks.get(member.name, []))
            if member.name == exe_name:
                data = exe.read_bytes()
            elif member.name == f"{top}/{records.BUILDINFO}":
                data = records.with_fields(record.decode(), records.SIGNATURE_FIELDS, signature)
                data = package.windows_text(data.encode())
            entries.append(archives.Entry(member.name, data, member.mode))
        archives.pack(entries, path, int(fields_of["Source-Date-Epoch"]))
    return said
