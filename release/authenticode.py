# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The exe's Authenticode signature: made with osslsigncode where the
signing variables give a certificate, copied onto a rebuilt exe from a
published one, and read, with Debian's libraries: pefile for the PE file,
asn1crypto for the signature's PKCS#7 structure, cryptography for
certificates.

  VENNOCAST_SIGN_PKCS12          path of the code-signing certificate and its key,
                                 a PKCS#12 (.pfx) file
  VENNOCAST_SIGN_PASSWORD        its password
  VENNOCAST_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional; without
                                 one, Windows stops trusting the signature when the
                                 certificate expires)

No password goes on a command line: osslsigncode reads it from a pipe."""

import datetime
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pefile
from asn1crypto import algos, cms, core, parser, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

from release import Failure, archives, contents, package, records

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

# What a signature may be: far above one with a chain of certificates and a
# timestamp (some KiB), far below what would cost a reader.
SIGNATURE_LIMIT = 256 * 1024
# The digests that a signature may use, by asn1crypto's names.
DIGESTS = {"sha256": "SHA-256", "sha384": "SHA-384", "sha512": "SHA-512"}
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TIMESTAMP_TOKEN = "1.3.6.1.4.1.311.3.3.1"


@dataclass
class Signature:
    """What a verified signature says: who signed, as its certificate names
    them, and when, as its timestamp gives it ("none")."""
    signer: str
    issuer: str
    timestamp: str
    digest: str              # of the exe's contents, in DIGESTS' names
    claimed: bytes           # that digest, as the signature gives it

    def fields(self):
        """BUILDINFO's fields of an exe that carries it."""
        return [("Exe-Signature", f"Authenticode, {DIGESTS[self.digest]}"),
                ("Exe-Signer", self.signer), ("Exe-Timestamp", self.timestamp)]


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


def signature_of(path, name=None):
    """The PKCS#7 signature (DER) that the exe at path carries, or None;
    Failure where its certificate table is not one signature at the end
    of the file, as signing lays it out, naming it `name` (its own)."""
    name = name or Path(path).name
    try:
        _, _, offset, size = _layout(path)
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
    # The signature's bytes as they stand, measured by its outer header:
    # asn1crypto's dump() may encode the tree anew, which for some hostile
    # signatures (a signer given twice) took half a minute of CPU.
    try:
        _, _, _, header, contents, trailer = parser.parse(table[8:], strict=False)
        der = header + contents + trailer
        cms.ContentInfo.load(der)
    except ValueError as error:
        raise Failure(f"{name}'s signature is not PKCS#7: {error}") from None
    if len(table) - 8 - len(der) >= 8 or table[8 + len(der):].strip(b"\0"):
        raise Failure(f"{name}'s certificate table holds more than its signature")
    return der


def _signer_info(der, what, content_type, certificates=None):
    """The one SignerInfo of the PKCS#7 SignedData `der` whose content is of
    `content_type`, and the certificate that it names, once its signature over
    its signed attributes is shown to be made with that certificate's key, and
    the messageDigest among them is the digest of the content: (signed data,
    signer info, certificate); Failure naming what does not hold."""
    try:
        info = cms.ContentInfo.load(der) if isinstance(der, bytes) else der
        if info["content_type"].native != "signed_data":
            raise Failure(f"{what} is not PKCS#7 signed data")
        signed = info["content"]
        signers = signed["signer_infos"]
        if len(signers) != 1:
            raise Failure(f"{what} has {len(signers)} signers, not one")
        signer = signers[0]
        content = signed["encap_content_info"]
        if content["content_type"].dotted != content_type:
            raise Failure(f"{what} signs content of type {content['content_type'].dotted}, "
                          f"not {content_type}")
        algorithm = signer["digest_algorithm"]["algorithm"].native
        if algorithm not in DIGESTS:
            raise Failure(f"{what} is made with the digest {algorithm}, not one of "
                          f"{', '.join(DIGESTS.values())}")
        attributes = {}
        for attribute in signer["signed_attrs"] or []:
            if attribute["type"].dotted in attributes or len(attribute["values"]) != 1:
                raise Failure(f"{what} gives its signed attribute {attribute['type'].native} "
                              "more than once")
            attributes[attribute["type"].dotted] = attribute["values"][0]
        wanted = attributes.get("1.2.840.113549.1.9.4")  # messageDigest
        given_type = attributes.get("1.2.840.113549.1.9.3")  # contentType
        if wanted is None or given_type is None or given_type.dotted != content_type:
            raise Failure(f"{what} has no signed attributes that name its content and its "
                          "digest")
        # What is digested is the content's DER without its tag and length:
        # asn1crypto's contents, as read (a dump() would change them).
        if hashlib.new(algorithm, content["content"].contents).digest() != wanted.native:
            raise Failure(f"{what}'s message digest is not the digest of what it signs")
        sid = signer["sid"]
        pool = list(certificates or []) + [c.chosen for c in signed["certificates"] or []
                                           if c.name == "certificate"]
        if sid.name == "issuer_and_serial_number":
            certificate = next((c for c in pool if c.issuer == sid.chosen["issuer"] and
                                c.serial_number == sid.chosen["serial_number"].native), None)
        else:
            certificate = next((c for c in pool if c.key_identifier == sid.chosen.native), None)
        if certificate is None:
            raise Failure(f"{what} does not hold its signer's certificate")
        _check_signature(what, certificate, signer, algorithm)
        return signed, signer, certificate
    except (ValueError, KeyError, IndexError, TypeError, AttributeError) as error:
        raise Failure(f"{what} cannot be read: {error}") from None


def _check_signature(what, certificate, signer, algorithm):
    """Failure where the signer's signature over its signed attributes (as a
    SET OF, as they are signed) is not made with the certificate's key."""
    key = x509.load_der_x509_certificate(certificate.dump()).public_key()
    signed_bytes = b"\x31" + signer["signed_attrs"].dump()[1:]
    value = signer["signature"].native
    scheme = signer["signature_algorithm"].signature_algo
    digest = getattr(hashes, algorithm.upper())()
    try:
        if scheme == "rsassa_pkcs1v15" and isinstance(key, rsa.RSAPublicKey):
            key.verify(value, signed_bytes, padding.PKCS1v15(), digest)
        elif scheme == "ecdsa" and isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(value, signed_bytes, ec.ECDSA(digest))
        else:
            raise Failure(f"{what} is made with {scheme}, which this check does not take "
                          "(RSA PKCS #1 v1.5 or ECDSA)")
    except InvalidSignature:
        raise Failure(f"{what} is not made with the key of the certificate of "
                      f"{_name(certificate)} that it names") from None


def _name(certificate):
    return x509.load_der_x509_certificate(certificate.dump()).subject.rfc4514_string()


def _issuer(certificate):
    return x509.load_der_x509_certificate(certificate.dump()).issuer.rfc4514_string()


def verified(der):
    """The Signature of `der`, an exe's Authenticode signature, once it is
    shown to be one: its signer's signature over its signed attributes
    verifies with the key of the certificate that it names, their message
    digest is that of the signed SpcIndirectDataContent, whose own digest
    (of the exe) is of an algorithm in DIGESTS; and no unsigned attribute
    but an RFC 3161 timestamp token, whose own signature verifies likewise
    and whose message imprint is the digest of the signer's signature.
    Failure naming what does not hold.  Whether the signer is one to trust
    is not asked: that is for Windows."""
    signed, signer, certificate = _signer_info(der, "the signature", SPC_INDIRECT_DATA)
    try:
        content = signed["encap_content_info"]["content"].parse(_SpcIndirectDataContent)
        digest = content["message_digest"]["digest_algorithm"]["algorithm"].native
        claimed = content["message_digest"]["digest"].native
    except (ValueError, KeyError, TypeError) as error:
        raise Failure(f"the signature names no digest of the exe: {error}") from None
    if digest not in DIGESTS:
        raise Failure(f"the signature gives the exe's digest in {digest}, not one of "
                      f"{', '.join(DIGESTS.values())}")
    when = "none"
    unsigned = signer["unsigned_attrs"] or []
    for attribute in unsigned:
        if attribute["type"].dotted != TIMESTAMP_TOKEN or len(unsigned) != 1 or \
                len(attribute["values"]) != 1:
            raise Failure(f"the signature has the unsigned attribute "
                          f"{attribute['type'].native}, and may have only one timestamp token")
        when = _timestamp(attribute["values"][0], signer["signature"].contents)
    return Signature(_name(certificate), _issuer(certificate), when, digest, claimed)


def _timestamp(token, signature_value):
    """The time of an RFC 3161 timestamp token over `signature_value`, once
    its signature verifies as verified() says."""
    what = "the signature's timestamp token"
    try:
        signed, _, _ = _signer_info(token, what, "1.2.840.113549.1.9.16.1.4")  # TSTInfo
        info = signed["encap_content_info"]["content"].parse(tsp.TSTInfo)
        imprint = info["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        if algorithm not in DIGESTS:
            raise Failure(f"{what} gives its imprint in {algorithm}, not one of "
                          f"{', '.join(DIGESTS.values())}")
        if hashlib.new(algorithm, signature_value).digest() != imprint["hashed_message"].native:
            raise Failure(f"{what} is not of this signature: its imprint is of other bytes")
        return info["gen_time"].native.astimezone(datetime.timezone.utc) \
            .strftime("%Y-%m-%dT%H:%M:%SZ")
    except (ValueError, KeyError, IndexError, TypeError, AttributeError) as error:
        raise Failure(f"{what} cannot be read: {error}") from None


def matches_contents(path, signature):
    """Whether the digest that the Signature `signature` signs is that of the
    exe's contents (its bytes but the checksum, the security directory's
    entry and the signature)."""
    digest = hashlib.new(signature.digest)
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
    return digest.digest() == signature.claimed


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
    made = verified(signature_of(exe))
    return f"Signed {exe.name} as {made.signer}, " + \
        (f"timestamped {made.timestamp} by {url}" if url else
         f"with no timestamp (no {TIMESTAMP_URL})")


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
    made = verified(der)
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
        signature = verified(signature_of(exe)).fields()
        for member in members:
            if member.name == exe_name:
                member.data = exe.read_bytes()
            elif member.name == f"{top}/{records.BUILDINFO}":
                data = records.with_fields(record.decode(), records.SIGNATURE_FIELDS, signature)
                member.data = package.windows_text(data.encode())
        archives.pack(members, path, int(fields_of["Source-Date-Epoch"]))
    return said
