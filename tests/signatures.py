#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Authenticode signatures of an exe, genuine and broken one rule at a
time, made with throwaway keys (tests/pki.py): the exe signed and
timestamped by osslsigncode, then its signature taken apart with
asn1crypto, changed, and signed again with the test's own keys where the
row breaks a rule that a valid signature could break.

  signatures.py --exe EXE
      (release.signatures) each row's exe read as verify-release reads it
      before it builds: refused with its words, or its signer named

release.hostile gives verify-release some of them whole, in a package.
"""

import argparse
import datetime
import hashlib
import os
import secrets
import struct
import subprocess
import tempfile
from pathlib import Path

import pefile
from asn1crypto import algos, cms, core, tsp, x509 as asn1_x509
from asn1crypto import parser as asn1_parser
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

from checks import Failures, conclude
from pki import TestPki, TimestampServer
from release import Failure, authenticode

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"  # Authenticode's signed content


def security_entry(exe):
    """(offset of the security directory's entry, the table's offset, size)."""
    pe = pefile.PE(data=exe, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return entry.get_field_absolute_offset("VirtualAddress"), entry.VirtualAddress, entry.Size


def with_table(exe, table, size=None):
    """The signed exe `exe` with its certificate table replaced by `table`
    (the security directory giving `size`, by default the table's)."""
    entry, offset, _ = security_entry(exe)
    data = bytearray(exe[:offset] + table)
    struct.pack_into("<II", data, entry, offset, len(table) if size is None else size)
    return bytes(data)


def table_of(der):
    """One certificate table entry holding `der`, padded to eight bytes."""
    blob = der + bytes(-len(der) % 8)
    return struct.pack("<IHH", 8 + len(blob), 0x0200, 0x0002) + blob


class Signatures:
    """The exe `unsigned` signed by a throwaway certificate and timestamped
    by a throwaway authority, in `folder`; each method returns an exe."""

    def __init__(self, folder, unsigned):
        folder.mkdir()
        self.folder, self.unsigned = folder, unsigned
        self.pki = TestPki(folder)
        p12 = self.pki.pkcs12("code", "code_signing")
        (folder / "unsigned.exe").write_bytes(unsigned)
        env = dict(os.environ, TEST_PASSWORD=self.pki.password)
        self.osslsigncode("sign", "-pkcs12", p12, "-readpass", "/dev/stdin", "-h", "sha256",
                          "-n", "Vennocast", "-in", "unsigned.exe", "-out", "signed.exe",
                          stdin=self.pki.password.encode(), env=env)
        with TimestampServer(self.pki) as server:
            self.osslsigncode("add", "-ts", server.url, "-h", "sha256", "-in", "signed.exe",
                              "-out", "stamped.exe")
        self.exe = (folder / "stamped.exe").read_bytes()
        _, offset, size = security_entry(self.exe)
        self.der = cms.ContentInfo.load(self.exe[offset + 8:offset + size], strict=False).dump()
        self.key = self.private_key("code.key")
        self.tsa_key = self.private_key("tsa.key")

    def osslsigncode(self, *args, stdin=None, env=None):
        subprocess.run(["osslsigncode", *map(str, args)], cwd=self.folder, input=stdin, env=env,
                       check=True, stdout=subprocess.DEVNULL)

    def private_key(self, name):
        return serialization.load_pem_private_key((self.folder / name).read_bytes(), None)

    # ---- What the rows change ----

    def signed(self, der):
        """The exe with the signature `der` in place of its own."""
        return with_table(self.exe, table_of(der))

    def changed(self, change):
        """The exe with its signature passed through change(info, signer)
        -> None (in place), where signer is the SignerInfo."""
        info = cms.ContentInfo.load(self.der)
        change(info, info["content"]["signer_infos"][0])
        return self.signed(info.dump())

    def token(self, signer):
        """The timestamp token of a signer, its signer info."""
        token = signer["unsigned_attrs"][0]["values"][0]
        return token, token["content"]["signer_infos"][0]


def resign(signer, key, digest=None, content=None):
    """The signer info signed again over its signed attributes with `key`,
    in `digest` (its own by default), their message digest first made that
    of `content` where given."""
    digest = digest or signer["digest_algorithm"]["algorithm"].native
    signer["digest_algorithm"] = algos.DigestAlgorithm({"algorithm": digest})
    if content is not None:
        set_attribute(signer, "message_digest", hashlib.new(digest, content).digest())
    data = b"\x31" + signer["signed_attrs"].dump()[1:]
    algorithm = getattr(hashes, digest.upper())()
    signer["signature"] = core.OctetString(
        key.sign(data, ec.ECDSA(algorithm)) if isinstance(key, ec.EllipticCurvePrivateKey)
        else key.sign(data, padding.PKCS1v15(), algorithm))


def set_attribute(signer, name, value):
    attributes = [a for a in signer["signed_attrs"] if a["type"].native != name]
    attributes.append(cms.CMSAttribute({"type": name, "values": [value]}))
    signer["signed_attrs"] = cms.CMSAttributes(attributes)


def spc_contents(info):
    """The bytes that an Authenticode signature's message digest is of."""
    return info["content"]["encap_content_info"]["content"].contents


def _length(body):
    """A DER length of `body`."""
    size = len(body)
    if size < 0x80:
        return bytes([size])
    octets = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", core.Any), ("message_digest", algos.DigestInfo)]


def with_content(body):
    """A change that gives the signature the content `body` (a SEQUENCE's
    contents) in place of its SpcIndirectDataContent, signed anew, without
    the timestamp of the signature before."""
    def change(info, signer, sigs):
        spc = b"\x30" + _length(body) + body
        inner = core.ObjectIdentifier(SPC_INDIRECT_DATA).dump() + b"\xa0" + _length(spc) + spc
        info["content"]["encap_content_info"] = cms.ContentInfo.load(
            b"\x30" + _length(inner) + inner)
        resign(signer, sigs.key, content=body)
        signer["unsigned_attrs"] = cms.CMSAttributes([])
    return change


def with_spc_digest(algorithm, digest):
    """A change that gives the signed content's digest of the exe in
    `algorithm`, as with_content() does."""
    def change(info, signer, sigs):
        spc = SpcIndirectDataContent({
            "data": info["content"]["encap_content_info"]["content"]
            .parse(SpcIndirectDataContent)["data"],
            "message_digest": {"digest_algorithm": {"algorithm": algorithm}, "digest": digest}})
        with_content(asn1_parser.parse(spc.dump())[4])(info, signer, sigs)
    return change


# ---- The rows: (what, make(Signatures) -> exe, refused with, or None: accepted) ----

def change(function):
    """A row's maker from a change(info, signer, sigs)."""
    return lambda sigs: sigs.changed(lambda info, signer: function(info, signer, sigs))


def by_key_identifier(info, signer, sigs):
    certificate = next(c.chosen for c in info["content"]["certificates"]
                       if c.chosen.subject.native["common_name"].endswith("code"))
    signer["sid"] = cms.SignerIdentifier({"subject_key_identifier": certificate.key_identifier})
    signer["version"] = "v3"


def signed_by_own(sigs, info, signer, name, key, subject):
    """The signature's signer made a self-signed certificate of `subject`
    with a new key (openssl's -newkey and its options, `key`), without the
    timestamp of the signature before; returns the key."""
    sigs.pki.openssl("req", "-x509", "-newkey", *key, "-nodes", "-keyout", f"{name}.key",
                     "-out", f"{name}.crt", "-outform", "DER", "-days", "1", "-subj", subject)
    certificate = asn1_x509.Certificate.load((sigs.folder / f"{name}.crt").read_bytes())
    info["content"]["certificates"] = cms.CertificateSet([certificate])
    signer["sid"] = cms.SignerIdentifier({"issuer_and_serial_number": {
        "issuer": certificate.issuer, "serial_number": certificate.serial_number}})
    signer["unsigned_attrs"] = cms.CMSAttributes([])
    return sigs.private_key(f"{name}.key")


def forged_signer(info, signer, sigs):
    # A certificate of its own, made in another's name; the signature value
    # random bytes, as no one without the key can do better.
    signed_by_own(sigs, info, signer, "forger", ["rsa:2048"],
                  "/C=US/ST=Washington/L=Redmond/O=Microsoft Corporation/CN=Microsoft Corporation")
    signer["signature"] = core.OctetString(secrets.token_bytes(256))


def ecdsa_signer(info, signer, sigs):
    key = signed_by_own(sigs, info, signer, "ecdsa",
                        ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "/CN=Vennocast Test code")
    signer["signature_algorithm"] = algos.SignedDigestAlgorithm({"algorithm": "sha256_ecdsa"})
    resign(signer, key)


def token_without_signer(info, signer, sigs):
    token, _ = sigs.token(signer)
    token["content"]["signer_infos"] = cms.SignerInfos([])


def token_of_other_signature(info, signer, sigs):
    # The signer's signature made anew over other signed attributes: the
    # timestamp is then of other bytes.
    set_attribute(signer, "signing_time", cms.Time({"utc_time": datetime.datetime(
        2030, 1, 1, tzinfo=datetime.timezone.utc)}))
    resign(signer, sigs.key)


def token_forged(info, signer, sigs):
    _, token_signer = sigs.token(signer)
    token_signer["signature"] = core.OctetString(secrets.token_bytes(256))


def token_imprint(algorithm):
    def change(info, signer, sigs):
        token, token_signer = sigs.token(signer)
        content = token["content"]["encap_content_info"]
        tst = content["content"].parse(tsp.TSTInfo)
        tst["message_imprint"] = tsp.MessageImprint({
            "hash_algorithm": {"algorithm": algorithm},
            "hashed_message": hashlib.new(algorithm, signer["signature"].contents).digest()})
        body = tst.dump()
        content["content"] = core.ParsableOctetString(body)
        resign(token_signer, sigs.tsa_key, content=body)
    return change


def token_not_a_token(info, signer, sigs):
    signer["unsigned_attrs"] = cms.CMSAttributes([cms.CMSAttribute({
        "type": "microsoft_time_stamp_token",
        "values": [cms.ContentInfo({"content_type": "data",
                                    "content": core.OctetString(b"no token")})]})])


def unsigned_attribute(size):
    def change(info, signer, sigs):
        attributes = list(signer["unsigned_attrs"])
        attributes.append(cms.CMSAttribute({"type": "1.3.6.1.4.1.99999.7", "values": [
            core.OctetString(secrets.token_bytes(size))]}))
        signer["unsigned_attrs"] = cms.CMSAttributes(attributes)
    return change


def signer_digest(algorithm):
    # Without its timestamp, which is of the signature made before.
    def change(info, signer, sigs):
        resign(signer, sigs.key, digest=algorithm, content=spc_contents(info))
        signer["unsigned_attrs"] = cms.CMSAttributes([])
    return change


def no_certificates(info, signer, sigs):
    info["content"]["certificates"] = cms.CertificateSet([])


def other_content(info, signer, sigs):
    set_attribute(signer, "message_digest", hashlib.sha256(b"other content").digest())
    resign(signer, sigs.key)


def content_type(info, signer, sigs):
    info["content"]["encap_content_info"]["content_type"] = "1.3.6.1.4.1.311.2.1.99"


def no_content_type_attribute(info, signer, sigs):
    signer["signed_attrs"] = cms.CMSAttributes(
        [a for a in signer["signed_attrs"] if a["type"].native != "content_type"])
    resign(signer, sigs.key)


def attribute_twice(info, signer, sigs):
    attributes = list(signer["signed_attrs"])
    signer["signed_attrs"] = cms.CMSAttributes(attributes + [
        a for a in attributes if a["type"].native == "message_digest"])
    resign(signer, sigs.key)


def two_signers(sigs):
    """The signature with its signer given twice.  Laid in as bytes: asn1crypto
    encodes a tree that holds one signer twice anew at every read of every
    level, which can take minutes."""
    info = cms.ContentInfo.load(sigs.der)
    signed_data = info["content"]
    signers = signed_data["signer_infos"]
    twice = signers[0].dump() * 2
    body = signed_data.contents.removesuffix(signers.dump()) + b"\x31" + _length(twice) + twice
    inner = (info["content_type"].dump() + b"\xa0" + _length(b"\x30" + _length(body) + body) +
             b"\x30" + _length(body) + body)
    return sigs.signed(b"\x30" + _length(inner) + inner)


def pss(info, signer, sigs):
    signer["signature_algorithm"] = algos.SignedDigestAlgorithm({"algorithm": "rsassa_pss"})


def other_exe(sigs):
    # The signature of the exe, on an exe of which a byte has changed.
    exe = bytearray(sigs.exe)
    exe[0x400] ^= 1
    return bytes(exe)


def beyond_the_end(sigs):
    return with_table(sigs.exe, table_of(sigs.der), size=0xFFFFFFF0)


def after_the_signature(sigs):
    return sigs.signed(sigs.der) + b"hidden\0\0"


def short_entry(sigs):
    # The table holds more than its one entry says it does.
    table = bytearray(table_of(sigs.der) + table_of(b"\x30\x00"))
    struct.pack_into("<I", table, 0, len(table) - 16)
    return with_table(sigs.exe, bytes(table))


def padded(sigs, padding):
    """The signature in a table entry of its own, with `padding` after it
    and zeros up to eight bytes: the padding where a data byte could hide
    from the signature, which covers neither."""
    der, size = sigs.der, 0
    while len(der) % 8 == 0 and padding.strip(b"\0"):  # no room in padding for a byte
        size += 1
        info = cms.ContentInfo.load(sigs.der)
        unsigned_attribute(size)(info, info["content"]["signer_infos"][0], sigs)
        der = info.dump()
    blob = der + padding + bytes(-(len(der) + len(padding)) % 8)
    return with_table(sigs.exe, struct.pack("<IHH", 8 + len(blob), 0x0200, 0x0002) + blob)


ROWS = [
    ("a genuine signature and timestamp", lambda sigs: sigs.exe, None),
    ("a signer named by its subjectKeyIdentifier", change(by_key_identifier), None),
    ("an ECDSA signer", change(ecdsa_signer), None),
    ("a forged signer in another's name", change(forged_signer),
     "the signature is not made with the key of the certificate of "
     "CN=Microsoft Corporation,O=Microsoft Corporation"),
    ("a timestamp token with no signer", change(token_without_signer),
     "the signature's timestamp token has 0 signers, not one"),
    ("a timestamp token of another signature", change(token_of_other_signature),
     "the signature's timestamp token is not of this signature"),
    ("a forged timestamp token", change(token_forged),
     "the signature's timestamp token is not made with the key of the certificate of "
     "CN=Vennocast Test tsa"),
    ("a timestamp imprint in MD5", change(token_imprint("md5")),
     "the signature's timestamp token gives its imprint in md5"),
    ("a timestamp imprint in SHA-512", change(token_imprint("sha512")), None),
    ("a timestamp attribute that is no token", change(token_not_a_token),
     "the signature's timestamp token is not PKCS#7 signed data"),
    ("an unsigned attribute beside the timestamp", change(unsigned_attribute(16)),
     "may have only one timestamp token"),
    ("a mebibyte in an unsigned attribute", change(unsigned_attribute(1024 * 1024)),
     "signature is 10"),
    ("the exe's digest in SHAKE128", change(with_spc_digest("shake128", bytes(32))),
     "the signature gives the exe's digest in shake128"),
    ("the exe's digest in SHA-512 of other bytes", change(with_spc_digest("sha512", bytes(64))),
     "its Authenticode signature does not sign its contents"),
    ("a signature in SHA-1", change(signer_digest("sha1")),
     "the signature is made with the digest sha1"),
    ("a signature in SHA-384", change(signer_digest("sha384")), None),
    ("no certificates", change(no_certificates),
     "the signature does not hold its signer's certificate"),
    ("a message digest of other content", change(other_content),
     "the signature's message digest is not the digest of what it signs"),
    ("content that is not Authenticode's", change(content_type),
     "the signature signs content of type 1.3.6.1.4.1.311.2.1.99"),
    ("no content type among the signed attributes", change(no_content_type_attribute),
     "the signature has no signed attributes that name its content"),
    ("a signed attribute twice", change(attribute_twice),
     "gives its signed attribute message_digest more than once"),
    ("two signers", two_signers, "the signature has 2 signers, not one"),
    ("RSA-PSS", change(pss), "which this check does not take"),
    ("a signature of another exe's contents", other_exe,
     "its Authenticode signature does not sign its contents"),
    ("a security directory beyond the end of the file", beyond_the_end,
     "signature lies beyond its end"),
    ("bytes after the signature", after_the_signature, "has 8 bytes after its signature"),
    ("a byte that is not zero in the signature's padding", lambda sigs: padded(sigs, b"\1"),
     "certificate table holds more than its signature"),
    ("eight zeros after the signature, beyond its padding",
     lambda sigs: padded(sigs, bytes(8 + -len(sigs.der) % 8)),
     "certificate table holds more than its signature"),
    ("a certificate table of two entries", short_entry,
     "carries a certificate table that is not one Authenticode signature"),
    ("a signature that is not PKCS#7", lambda sigs: sigs.signed(b"\x30\x03\x02\x01\x01"),
     "the signature cannot be read"),
    ("a certificate table of no DER", lambda sigs: with_table(sigs.exe, table_of(b"\xff" * 16)),
     "signature is not PKCS#7"),
    ("signed content that names no digest", change(with_content(b"\x02\x01\x01")),
     "the signature names no digest of the exe"),
]


def main():
    """Each row's exe read as verify-release reads it, before it builds:
    its signature, verified, and that it signs the exe's contents."""
    parser = argparse.ArgumentParser(description=main.__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    opts = parser.parse_args()
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-signatures-") as tmp:
        sigs = Signatures(Path(tmp) / "keys", Path(opts.exe).read_bytes())
        exe = Path(tmp) / "vennocast.exe"
        for what, make, words in ROWS:
            exe.write_bytes(make(sigs))
            try:
                signed = authenticode.verified(authenticode.signature_of(exe))
                if not authenticode.matches_contents(exe, signed):
                    raise Failure("its Authenticode signature does not sign its contents")
                said = f"signed by {signed.signer}, {signed.timestamp}"
            except Failure as failure:
                said = f"refused: {failure}"
            if words is None:
                failures.expect(said.startswith("signed by CN=Vennocast Test code"),
                                f"{what}: {said}, and must pass")
            else:
                failures.expect(said.startswith("refused") and words in said,
                                f"{what}: not refused with {words!r}: {said}")
            print(f"{what}: {said}")
    conclude(failures)


if __name__ == "__main__":
    main()
