#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Authenticode signatures of an exe, genuine and broken one rule at a
time, made with throwaway keys (tests/pki.py): the exe signed and
timestamped by osslsigncode, then its signature taken apart with
asn1crypto, changed, and signed again with the test's own keys where the
row breaks a rule that a valid signature could break.

  signatures.py --exe EXE [--tools PATH | --root TAR]
      (release.signatures) each row's exe read as verify-release reads it
      before it builds: refused with its words, or its signer named, as
      verified where the row gives an anchor; with the osslsigncode and
      openssl found on PATH (default: the system's), or (release.signatures-
      root) with the osslsigncode of the release's root, which the signing
      step and a rebuild use: the suite's, where this machine's may be
      another's (a backport), and both must judge alike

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
import time
from pathlib import Path

import pefile
from asn1crypto import algos, cms, core, pem as asn1_pem, tsp, x509 as asn1_x509
from asn1crypto import parser as asn1_parser
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding

from checks import Failures, conclude
from pki import TestPki, TimestampServer
from release import Failure, authenticode, verify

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
        (folder / "unsigned.exe").write_bytes(unsigned)
        self.exe = self.signed_by(self.pki, "code", later=True)
        self.der = self.der_of(self.exe)
        self.key = self.private_key("code.key")
        self.tsa_key = self.private_key("tsa.key")
        self._other = None

    @property
    def other(self):
        """Another throwaway PKI, whose CA has this one's name."""
        if self._other is None:
            (self.folder / "other").mkdir()
            self._other = TestPki(self.folder / "other")
        return self._other

    def signed_by(self, pki, name, extensions="code_signing", start=None, end=None,
                  stamped=True, tsa=None, options=(), exe=None, later=False, legacy=False):
        """The exe (`exe`, by default the unsigned one) signed with a new
        certificate NAME of `pki`, made as TestPki.issue makes it, by
        osslsigncode with `options`; timestamped by `tsa` (a PKI, by default
        `pki`) unless not `stamped`, `later` in another second than its
        signing time, so that the two cannot be taken for each other; with
        a `legacy` countersignature in place of an RFC 3161 timestamp."""
        (self.folder / "in.exe").write_bytes(exe or self.unsigned)
        for made in ("signed.exe", "stamped.exe"):  # osslsigncode writes over no file
            (self.folder / made).unlink(missing_ok=True)
        p12 = pki.pkcs12(name, extensions, start, end)
        self.osslsigncode("sign", "-pkcs12", p12, "-readpass", "/dev/stdin", "-h", "sha256",
                          "-n", "Vennocast", *options, "-in", "in.exe", "-out", "signed.exe",
                          stdin=pki.password.encode())
        signed_at = int(time.time())
        while later and int(time.time()) == signed_at:
            time.sleep(0.05)
        if stamped:
            with TimestampServer(tsa or pki, legacy) as server:
                self.osslsigncode("add", "-t" if legacy else "-ts", server.url, "-h", "sha256",
                                  "-in", "signed.exe", "-out", "stamped.exe")
            return (self.folder / "stamped.exe").read_bytes()
        return (self.folder / "signed.exe").read_bytes()

    def osslsigncode(self, *args, stdin=None):
        subprocess.run(["osslsigncode", *map(str, args)], cwd=self.folder, input=stdin,
                       check=True, stdout=subprocess.DEVNULL)

    def private_key(self, name, pki=None):
        return serialization.load_pem_private_key(((pki or self.pki).dir / name).read_bytes(),
                                                  None)

    @staticmethod
    def der_of(exe):
        _, offset, size = security_entry(exe)
        return cms.ContentInfo.load(exe[offset + 8:offset + size], strict=False).dump()

    def certificate(self, name, pki=None):
        """NAME.crt of `pki` (by default this one's), in asn1crypto's terms."""
        return asn1_x509.Certificate.load(asn1_pem.unarmor(
            ((pki or self.pki).dir / f"{name}.crt").read_bytes())[2])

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


def with_content(body, key=None):
    """A change that gives the signature the content `body` (a SEQUENCE's
    contents) in place of its SpcIndirectDataContent, signed anew (with
    `key`, by default the code signer's), without the timestamp of the
    signature before."""
    def change(info, signer, sigs):
        spc = b"\x30" + _length(body) + body
        inner = core.ObjectIdentifier(SPC_INDIRECT_DATA).dump() + b"\xa0" + _length(spc) + spc
        info["content"]["encap_content_info"] = cms.ContentInfo.load(
            b"\x30" + _length(inner) + inner)
        resign(signer, key or sigs.key, content=body)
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


def in_the_cas_name(sigs):
    """Signed by a chain of another PKI's, whose CA has this one's name."""
    return sigs.signed_by(sigs.other, "code")


def issuer_who_did_not_sign(sigs):
    # The other PKI's signer certificate, which names this CA as its issuer,
    # carried with this CA, which never signed it; no timestamp, which
    # would carry the other CA.
    exe = sigs.signed_by(sigs.other, "lone", stamped=False)
    info = cms.ContentInfo.load(sigs.der_of(exe))
    info["content"]["certificates"] = cms.CertificateSet(
        [sigs.certificate("ca"), sigs.certificate("lone", sigs.other)])
    return with_table(exe, table_of(info.dump()))


def token_of_other_signature(info, signer, sigs):
    # The signer's signature made anew over other signed attributes: the
    # timestamp is then of other bytes.
    set_attribute(signer, "signing_time", cms.Time({"utc_time": datetime.datetime(
        2030, 1, 1, tzinfo=datetime.timezone.utc)}))
    resign(signer, sigs.key)


def token_forged(info, signer, sigs):
    _, token_signer = sigs.token(signer)
    token_signer["signature"] = core.OctetString(secrets.token_bytes(256))


def token_by_the_signer(info, signer, sigs):
    # The token signed again by the code signer, who is no timestamp authority.
    token, token_signer = sigs.token(signer)
    code = sigs.certificate("code")
    token["content"]["certificates"] = cms.CertificateSet([code, sigs.certificate("ca")])
    token_signer["sid"] = cms.SignerIdentifier({"issuer_and_serial_number": {
        "issuer": code.issuer, "serial_number": code.serial_number}})
    resign(token_signer, sigs.key)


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


def unsigned_attribute(size):
    def change(info, signer, sigs):
        attributes = list(signer["unsigned_attrs"])
        attributes.append(cms.CMSAttribute({"type": "1.3.6.1.4.1.99999.7", "values": [
            core.OctetString(secrets.token_bytes(size))]}))
        signer["unsigned_attrs"] = cms.CMSAttributes(attributes)
    return change


def no_certificates(info, signer, sigs):
    info["content"]["certificates"] = cms.CertificateSet([])


def other_content(info, signer, sigs):
    set_attribute(signer, "message_digest", hashlib.sha256(b"other content").digest())
    resign(signer, sigs.key)


def content_type(info, signer, sigs):
    info["content"]["encap_content_info"]["content_type"] = "1.3.6.1.4.1.311.2.1.99"


def two_signers(sigs):
    """The signature with its signer given twice.  Laid in as bytes: asn1crypto
    encodes a tree that holds one signer twice anew at every read of every
    level, which can take minutes."""
    info = cms.ContentInfo.load(sigs.der)
    signed_data = info["content"]
    signers = signed_data["signer_infos"]
    twice = signers[0].dump() * 2
    body = signed_data.contents.removesuffix(signers.dump()) + b"\x31" + _length(twice) + twice
    return sigs.signed(content_info(info["content_type"].dump(), body))


def content_info(oid, signed_data):
    """A ContentInfo's DER of its content type's (`oid`, DER) and the
    contents of its SignedData."""
    inner = b"\x30" + _length(signed_data) + signed_data
    inner = oid + b"\xa0" + _length(inner) + inner
    return b"\x30" + _length(inner) + inner


def parts(der):
    """(the content type's DER, the SignedData's contents) of a ContentInfo."""
    outer = asn1_parser.parse(der)[4]
    oid = asn1_parser.parse(outer)
    oid = oid[3] + oid[4]
    explicit = asn1_parser.parse(outer[len(oid):])[4]
    return oid, asn1_parser.parse(explicit)[4]


def after_signed_data(sigs):
    # Two bytes (a NULL) inside the ContentInfo's [0], after its SignedData.
    oid, body = parts(sigs.der)
    inner = b"\x30" + _length(body) + body + b"\x05\x00"
    inner = oid + b"\xa0" + _length(inner) + inner
    return sigs.signed(b"\x30" + _length(inner) + inner)


def after_signer_infos(sigs):
    oid, body = parts(sigs.der)
    return sigs.signed(content_info(oid, body + b"\x05\x00"))


def long_form_length(sigs):
    # The outer length given in one octet more than DER's shortest.
    octets = sigs.der[1] & 0x7F
    return sigs.signed(bytes([0x30, 0x80 | (octets + 1), 0]) + sigs.der[2:])


def indefinite_length(sigs):
    octets = sigs.der[1] & 0x7F
    return sigs.signed(b"\x30\x80" + sigs.der[2 + octets:] + b"\0\0")


def other_exe(sigs):
    # The signature of the exe, on an exe of which a byte has changed.
    exe = bytearray(sigs.exe)
    exe[0x400] ^= 1
    return bytes(exe)


PAGE_HASHES = core.ObjectIdentifier("1.3.6.1.4.1.311.2.3.2").dump()  # SHA-256's


def wrong_page_hash(sigs):
    # Signed with page hashes, of which one byte is then changed, and the
    # signature made again over them: the exe's digest still holds.
    exe = sigs.signed_by(sigs.pki, "paged", options=["-ph"], stamped=False)
    info = cms.ContentInfo.load(sigs.der_of(exe))
    body = bytearray(spc_contents(info))
    at = body.index(PAGE_HASHES) + len(PAGE_HASHES)
    values = asn1_parser.parse(bytes(body[at:]))       # SET OF { OCTET STRING }
    table = asn1_parser.parse(values[4])                # offset, hash, offset, hash, ...
    body[at + len(values[3]) + len(table[3]) + 4] ^= 1  # the first page's hash
    signer = info["content"]["signer_infos"][0]
    with_content(bytes(body), sigs.private_key("paged.key"))(info, signer, sigs)
    return with_table(exe, table_of(info.dump()))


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


def carried_size(info):
    return sum(len(c.chosen.dump()) for c in info["content"]["certificates"])


def more_certificates(count=0, total=None):
    """A change that adds `count` certificates of no chain to the set, or
    one whose size makes the set's `total` bytes."""
    def change(info, signer, sigs):
        extra = [extra_certificate(sigs, f"extra{n}") for n in range(count)]
        if total is not None:
            fill = 0
            for _ in range(8):  # DER's lengths grow with what they measure
                made = extra_certificate(sigs, "filled", fill)
                missing = total - carried_size(info) - len(made.dump())
                if not missing:
                    break
                fill += missing
            else:
                raise RuntimeError(f"no certificate makes the set {total} bytes")
            extra.append(made)
        info["content"]["certificates"] = cms.CertificateSet(
            list(info["content"]["certificates"]) + extra)
    return change


def extra_certificate(sigs, name, fill=0):
    """A self-signed certificate NAME, with an extension of `fill` bytes."""
    extension = ["-addext", f"1.3.6.1.4.1.99999.8=DER:04{_length(bytes(fill)).hex()}" +
                 "00" * fill] if fill else []
    # One key and serial number for all: only `fill` changes the size.
    if not (sigs.folder / "extra.key").exists():
        sigs.pki.openssl("genrsa", "-out", "extra.key", "1024")
    sigs.pki.openssl("req", "-x509", "-key", "extra.key", "-set_serial", "1", "-out",
                     f"{name}.crt", "-outform", "DER", "-days", "1", "-subj", f"/CN={name}",
                     *extension)
    return cms.CertificateChoices({"certificate": asn1_x509.Certificate.load(
        (sigs.folder / f"{name}.crt").read_bytes())})


PAST, LATER = ("20200101000000Z", "20200102000000Z"), ("20990101000000Z", "20990102000000Z")


def tsa_out_of_date(sigs):
    sigs.pki.issue("old-tsa", "timestamping", *PAST)
    sigs.pki.tsa = "old-tsa"
    try:
        return sigs.signed_by(sigs.pki, "stamped-late")
    finally:
        sigs.pki.tsa = "tsa"


def stamped_by_other(sigs):
    # Timestamped by the other PKI's authority, whose CA the signature
    # carries too: whole, but its timestamp is of no CA that a CA file of
    # this PKI's holds.
    exe = sigs.signed_by(sigs.pki, "stamped-by-other", tsa=sigs.other)
    info = cms.ContentInfo.load(sigs.der_of(exe))
    info["content"]["certificates"] = cms.CertificateSet(
        list(info["content"]["certificates"]) + [sigs.certificate("ca", sigs.other)])
    return with_table(exe, table_of(info.dump()))


def nested(sigs):
    return sigs.signed_by(sigs.pki, "second", options=["-nest"], stamped=False, exe=sigs.exe)


GENUINE = "a genuine signature and timestamp"
ROWS = [
    (GENUINE, lambda sigs: sigs.exe, None),
    ("an ECDSA signer", change(ecdsa_signer), None),
    ("a timestamp imprint in SHA-512", change(token_imprint("sha512")), None),
    ("a second signature nested in the first", nested, None),
    ("a legacy countersignature",
     lambda sigs: sigs.signed_by(sigs.pki, "code-legacy", legacy=True), None),

    ("a chain of another's in the CA's name", in_the_cas_name, None),
    ("eight certificates carried", change(more_certificates(6)), None),
    (f"certificates of {authenticode.CARRIED_LIMIT} bytes",
     change(more_certificates(total=authenticode.CARRIED_LIMIT)), None),
    ("nine certificates carried", change(more_certificates(7)),
     "carries 9 certificates"),
    (f"certificates of {authenticode.CARRIED_LIMIT + 1} bytes",
     change(more_certificates(total=authenticode.CARRIED_LIMIT + 1)),
     f"carries 3 certificates of {authenticode.CARRIED_LIMIT + 1} bytes"),
    ("a forged signer in another's name", change(forged_signer), "finds its signature broken"),
    ("a signer whose carried issuer did not sign it", issuer_who_did_not_sign,
     "finds its signature broken"),
    ("a signer whose usage is not code signing",
     lambda sigs: sigs.signed_by(sigs.pki, "web", "web_server"), "finds its signature broken"),
    ("an expired signer, no timestamp",
     lambda sigs: sigs.signed_by(sigs.pki, "expired", "code_signing", *PAST, stamped=False),
     "finds its signature broken"),
    ("a signer not yet valid, no timestamp",
     lambda sigs: sigs.signed_by(sigs.pki, "early", "code_signing", *LATER, stamped=False),
     "finds its signature broken"),
    ("a signer expired before its timestamp",
     lambda sigs: sigs.signed_by(sigs.pki, "late", "code_signing", *PAST),
     "finds its signature broken"),
    ("a timestamp authority out of date at its timestamp", tsa_out_of_date,
     "finds its signature broken"),
    ("a timestamp token of another signature", change(token_of_other_signature),
     "finds its signature broken"),
    ("a forged timestamp token", change(token_forged), "finds its signature broken"),
    ("a timestamp token signed by the code signer", change(token_by_the_signer),
     "finds its signature broken"),
    ("a mebibyte in an unsigned attribute", change(unsigned_attribute(1024 * 1024)),
     "signature is 10"),
    ("the exe's digest in SHA-1", lambda sigs: sigs.signed_by(sigs.pki, "sha1", options=[
        "-h", "sha1"], stamped=False), "gives the exe's digest in SHA1"),
    ("the exe's digest in SHA-512 of other bytes", change(with_spc_digest("sha512", bytes(64))),
     "finds its signature broken"),
    ("a signature of another exe's contents", other_exe, "finds its signature broken"),
    ("a wrong page hash", wrong_page_hash, "finds its signature broken"),
    ("no certificates", change(no_certificates), "finds its signature broken"),
    ("a message digest of other content", change(other_content), "finds its signature broken"),
    ("content that is not Authenticode's", change(content_type), "finds its signature broken"),
    ("two signers", two_signers, "finds its signature broken"),
    ("a long-form length", long_form_length, "signature is not in DER"),
    ("an indefinite length", indefinite_length, "signature is not in DER"),
    ("bytes after the SignedData", after_signed_data, "vennocast.exe's signature is not"),
    ("bytes after the signer infos", after_signer_infos, "vennocast.exe's signature is not"),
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
     "signature is not PKCS#7"),
    ("a certificate table of no DER", lambda sigs: with_table(sigs.exe, table_of(b"\xff" * 16)),
     "signature is not PKCS#7"),
]


def leaf_sha256(sigs, name, pki=None):
    return hashlib.sha256(sigs.certificate(name, pki).dump()).hexdigest()


# Who signed, against what the user trusts: (what, make, the Anchor of the
# Signatures, refused with, or None: verified).
ANCHORED = [
    ("the genuine signature against its CA", lambda sigs: sigs.exe,
     lambda sigs: authenticode.Anchor(ca_file=str(sigs.pki.ca)), None),
    ("the genuine signature by its certificate's SHA-256", lambda sigs: sigs.exe,
     lambda sigs: authenticode.Anchor(signer_sha256=leaf_sha256(sigs, "code")), None),
    ("the genuine signature by another certificate's SHA-256", lambda sigs: sigs.exe,
     lambda sigs: authenticode.Anchor(signer_sha256=leaf_sha256(sigs, "tsa")),
     "is not verified by its certificate's SHA-256"),
    ("another's chain in the CA's name, against the CA", in_the_cas_name,
     lambda sigs: authenticode.Anchor(ca_file=str(sigs.pki.ca)),
     "is not verified against the certificate authorities of"),
    ("another's chain in the CA's name, by the signer's SHA-256", in_the_cas_name,
     lambda sigs: authenticode.Anchor(signer_sha256=leaf_sha256(sigs, "code")),
     "is not verified by its certificate's SHA-256"),
    ("a legacy countersignature by another's authority, against the signer's CA",
     lambda sigs: sigs.signed_by(sigs.pki, "code-legacy-other", tsa=sigs.other, legacy=True),
     lambda sigs: authenticode.Anchor(ca_file=str(sigs.pki.ca)),
     "is not verified against the certificate authorities of"),
    ("a timestamp by another's authority, against the signer's CA", stamped_by_other,
     lambda sigs: authenticode.Anchor(ca_file=str(sigs.pki.ca)),
     "is not verified against the certificate authorities of"),
]


# A stand-in for osslsigncode that records how it was started, then is
# the real one, or never ends.
STAND_IN = """#!/bin/sh
{{ id -u; ulimit -v; ulimit -t; ulimit -f; grep -c : /proc/net/dev; env | sort; }} \\
  >"{record}/$$"
{then}
"""


def within(limit, unit, bound):
    """Whether ulimit's `limit`, in `unit` bytes, is at most `bound`."""
    return limit != "unlimited" and int(limit) * unit <= bound


def confinement_failures(sigs, exe, tmp):
    """The reader of a signature as the stand-in sees it: not root, no
    network, bounded, nothing of this process's environment; and stopped
    at its bound of time, with a message."""
    failures = Failures()
    record, bin = tmp / "record", tmp / "bin"
    record.mkdir(mode=0o777)
    record.chmod(0o777)
    bin.mkdir()
    exe.write_bytes(sigs.exe)
    tools = authenticode.TOOLS
    for what, then in [("started", 'exec /usr/bin/osslsigncode "$@"'), ("endless", "sleep 30")]:
        (bin / "osslsigncode").write_text(STAND_IN.format(record=record, then=then))
        (bin / "osslsigncode").chmod(0o755)
        authenticode.TOOLS, limit = f"{bin}:{tools}", authenticode.TIME_LIMIT
        authenticode.TIME_LIMIT = 3 if what == "endless" else limit
        try:
            said = outcome(exe, authenticode.Anchor())
        finally:
            authenticode.TOOLS, authenticode.TIME_LIMIT = tools, limit
        if what == "endless":
            failures.expect(said.startswith("refused: osslsigncode was killed reading it"),
                            f"an osslsigncode that never ends: {said}")
            continue
        runs = [path.read_text().splitlines() for path in record.iterdir()]
        failures.expect(runs and not said.startswith("refused"), f"the stand-in: {said}")
        for uid, memory, cpu, size, interfaces, *env in runs:
            failures.expect(uid != "0" or os.geteuid() != 0, "osslsigncode ran as root")
            failures.expect(within(memory, 1024, authenticode.MEMORY_LIMIT) and
                            within(cpu, 1, authenticode.CPU_LIMIT) and
                            within(size, 512, authenticode.FILE_LIMIT),
                            f"osslsigncode ran with limits of {memory} KiB of memory, {cpu} s "
                            f"of CPU, files of {size} blocks of 512 bytes")
            failures.expect(os.geteuid() != 0 or interfaces == "1",
                            f"osslsigncode saw {interfaces} network interfaces, not only lo")
            names = {line.split("=", 1)[0] for line in env}
            failures.expect(names <= {"PATH", "LC_ALL", "PWD"} and "LC_ALL=C" in env,
                            f"osslsigncode's environment: {env}")
        print(f"the reader, {what}: {said}")
    return failures


def outcome(exe, anchor):
    try:
        signed = authenticode.verified(exe, anchor=anchor)
        return f"{signed.said()}; BUILDINFO: {signed.fields()}"
    except Failure as failure:
        return f"refused: {failure}"


def main():
    """Each row's exe read as verify-release reads it, before it builds."""
    parser = argparse.ArgumentParser(description=main.__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    tools = parser.add_mutually_exclusive_group()
    tools.add_argument("--tools", help="the PATH where osslsigncode and openssl are found")
    tools.add_argument("--root", help="a release root's tar, whose osslsigncode to run")
    opts = parser.parse_args()
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-signatures-") as tmp:
        Path(tmp).chmod(0o755)  # for the unprivileged reader
        if opts.tools:
            authenticode.TOOLS = opts.tools
        elif opts.root:
            subprocess.run(["tar", "-xf", opts.root, "-C", tmp, "./usr/bin/osslsigncode"],
                           check=True)
            authenticode.TOOLS = f"{tmp}/usr/bin:{authenticode.TOOLS}"
        version = subprocess.run(["env", f"PATH={authenticode.TOOLS}", "osslsigncode",
                                  "--version"], stdout=subprocess.PIPE, text=True).stdout
        print(f"with {version.splitlines()[0] if version else 'no osslsigncode'}")
        sigs = Signatures(Path(tmp) / "keys", Path(opts.exe).read_bytes())
        exe = Path(tmp) / "vennocast.exe"
        claim = (f"a signature that says it is by {sigs.pki.subject('code')}, timestamped "
                 f"{sigs.pki.stamped[0]}")
        for what, make, words in ROWS:
            exe.write_bytes(make(sigs))
            said = outcome(exe, authenticode.Anchor())
            if words is None:  # the first signature's signer, "code" or "code-..."
                failures.expect(said.startswith("a signature that says it is by /CN=Vennocast "
                                                "Test code") and ": not verified" in said,
                                f"{what}: {said}, and must pass, not verified")
            else:
                failures.expect(said.startswith("refused") and words in said,
                                f"{what}: not refused with {words!r}: {said}")
            if what == GENUINE:
                failures.expect(said.startswith(claim) and "'Exe-Signer', '/CN=Vennocast Test "
                                "code'" in said, f"{what}: {said}, expected {claim}")
            print(f"{what}: {said}")
        for what, make, anchor, words in ANCHORED:
            exe.write_bytes(make(sigs))
            said = outcome(exe, anchor(sigs))
            if words is None:
                failures.expect(said.startswith("a signature by /CN=Vennocast Test code") and
                                ", verified " in said, f"{what}: {said}, and must be verified")
            else:
                failures.expect(said.startswith("refused") and words in said,
                                f"{what}: not refused with {words!r}: {said}")
            print(f"{what}: {said}")
        failures += confinement_failures(sigs, exe, Path(tmp))
        for what, ca_file, sha256, words in OPTIONS:
            try:
                verify.anchor_of(ca_file and str(sigs.pki.dir / ca_file), sha256)
                said = "taken"
            except Failure as failure:
                said = f"refused: {failure}"
            failures.expect(words in said, f"{what}: {said}, expected {words!r}")
    conclude(failures)


# verify-release's anchors as it takes them: (what, --ca-file in the PKI's
# folder, --signer-sha256, said).
OPTIONS = [
    ("a CA file", "ca.crt", None, "taken"),
    ("a CA file that is a folder", "..", None, "which is not a file"),
    ("a CA file that is not there", "none.crt", None, "which is not a file"),
    ("a SHA-256", None, "aB" * 32, "taken"),
    ("63 digits", None, "a" * 63, "give the 64 hex digits"),
    ("65 digits", None, "a" * 65, "give the 64 hex digits"),
    ("a digit that is not hex", None, "g" + "a" * 63, "give the 64 hex digits"),
]


if __name__ == "__main__":
    main()
