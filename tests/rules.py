#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release program's rules, each broken on its own: for every refusal
or failure that its code can give, a row that breaks exactly that rule and
the words that it must say; where the rule has a bound (a size, a count, a
time), a row just inside it, which must pass.  The functions are called
directly, on small fixtures that each row makes: a genuine archive made
with archives.pack and changed field by field or byte by byte, a record of
a few lines, a stand-in program first on PATH.  Expected values come from
the fixture or from the formats themselves (the zip, gzip and tar layouts,
the licences of Debian's packages), never from the code checked.

  rules.py archives   contents.read: every refusal, LIMITS at their edges,
                      the hash of the whole file, BUILDINFO and the exe
  rules.py records    records.read, installed() and checked_buildinfo():
                      FORMS and the 1980 bound; the package step's own
                      date; a file's holder from dpkg-query --search,
                      diversions and all (a stand-in); verify's refusals
                      before a root, on a clone
  rules.py facts      the licence and supplier of each package in the bill
                      of materials; the compare's words; publishing
                      addresses and the home page; the release checklist
                      (CHANGELOG.md against VERSION, a version's tags)
  rules.py signing    which certificates may sign code; the OpenPGP key
                      that signing names when it has a subkey
  rules.py machine    the Debian root's apt sources; that scripts/release
                      and scripts/verify-release change none of the
                      machine's packages (stand-in apt-get and dpkg-query)
  rules.py confinement
                      what reaches a root's steps and its builds: their
                      environment, the signing values and files, the
                      package that a build makes, the versions installed

Where a check cannot run here, it exits 77, which CTest reports as a
skipped test.
"""

import argparse
import contextlib
import gzip
import hashlib
import io
import json
import os
import re
import secrets
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import warnings
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path

from checks import ROOT, Failures, conclude, git, in_c_locale, require_module, skip

MIB = 1024 * 1024


@contextlib.contextmanager
def scratch():
    with tempfile.TemporaryDirectory(prefix="vennocast-rules-") as tmp:
        yield Path(tmp)


def outcome(call):
    """("ok", result) or (the exception's class name, its words)."""
    try:
        return "ok", call()
    except Exception as error:  # judged by the caller: the class and the words
        return type(error).__name__, str(error)


def judge(failures, what, got, expected):
    """`expected` is None (it must pass) or (class name, words it says)."""
    kind, said = got
    if expected is None:
        failures.expect(kind == "ok", f"{what}: refused, and must pass: {kind}: {said}")
    else:
        failures.expect(kind == expected[0] and expected[1] in said,
                        f"{what}: not {expected[0]} with {expected[1]!r}: {kind}: "
                        f"{str(said)[:300]}")


# ---- Archives ----
#
# The zip's records as APPNOTE.TXT lays them out: a local header before
# each member's bytes, the central directory, the end record.
LOCAL = struct.Struct("<4sHHHHHIIIHH")
CENTRAL = struct.Struct("<4sHHHHHHIIIHHHHHII")
END = struct.Struct("<4sHHHHIIH")


@dataclass
class ZipEntry:
    """One member of a zip, each field as stored; `local` and `central`
    give fields of one header that differ from the other's."""
    name: bytes
    stored: bytes
    version: int
    flags: int
    method: int
    time: int
    date: int
    crc: int
    size: int
    made_by: int
    external: int
    extra: bytes = b""
    comment: bytes = b""
    local: dict = field(default_factory=dict)
    central: dict = field(default_factory=dict)


class Zip:
    """A zip taken apart into its fields, to be changed and put together
    again with every offset right, but those that a row changes."""

    def __init__(self, data):
        (_, _, _, _, count, _, cd_offset, _) = END.unpack_from(data, len(data) - END.size)
        self.entries, at = [], cd_offset
        for _ in range(count):
            (_, made_by, version, flags, method, clock, date, crc, packed, size, name_length,
             extra_length, comment_length, _, _, external, offset) = CENTRAL.unpack_from(data, at)
            name = data[at + CENTRAL.size:at + CENTRAL.size + name_length]
            start = offset + LOCAL.size + name_length
            self.entries.append(ZipEntry(name, data[start:start + packed], version, flags, method,
                                         clock, date, crc, size, made_by, external))
            at += CENTRAL.size + name_length + extra_length + comment_length
        self.prefix, self.shifted, self.gaps = b"", False, {}
        self.before_cd, self.after_cd, self.comment, self.after = b"", b"", b"", b""
        self.end, self.cd_moved = {}, 0

    def entry(self, name):
        return next(e for e in self.entries if e.name == name.encode())

    def bytes(self):
        out, offsets = bytearray(self.prefix), []
        for number, e in enumerate(self.entries):
            out += self.gaps.get(number, b"")
            offsets.append(len(out) - (len(self.prefix) if self.shifted else 0))
            h = dict(version=e.version, flags=e.flags, method=e.method, time=e.time,
                     date=e.date, crc=e.crc, packed=len(e.stored), size=e.size, name=e.name,
                     extra=b"", signature=b"PK\x03\x04") | e.local
            out += LOCAL.pack(h["signature"], h["version"], h["flags"], h["method"], h["time"],
                              h["date"], h["crc"], h["packed"], h["size"], len(h["name"]),
                              len(h["extra"])) + h["name"] + h["extra"] + e.stored
        out += self.before_cd
        cd_at = len(out)
        for e, offset in zip(self.entries, offsets):
            h = dict(made_by=e.made_by, version=e.version, flags=e.flags, method=e.method,
                     time=e.time, date=e.date, crc=e.crc, packed=len(e.stored), size=e.size,
                     external=e.external, offset=offset, signature=b"PK\x01\x02") | e.central
            out += CENTRAL.pack(h["signature"], h["made_by"], h["version"], h["flags"],
                                h["method"], h["time"], h["date"], h["crc"], h["packed"],
                                h["size"], len(e.name), len(e.extra), len(e.comment), 0, 0,
                                h["external"], h["offset"]) + e.name + e.extra + e.comment
        cd_size = len(out) - cd_at
        out += self.after_cd
        n = len(self.entries)
        h = dict(disk=0, cd_disk=0, here=n, count=n, cd_size=cd_size,
                 cd_offset=cd_at - (len(self.prefix) if self.shifted else 0) + self.cd_moved,
                 comment=len(self.comment)) | self.end
        out += END.pack(b"PK\x05\x06", h["disk"], h["cd_disk"], h["here"], h["count"],
                        h["cd_size"], h["cd_offset"], h["comment"]) + self.comment + self.after
        return bytes(out)


# The members of the fixture: a top folder, a record kept by name, a
# folder in it and a file in that.
RECORD_TEXT = b"Source: vennocast\nVersion: 1.0.0\n"
README = b"Vennocast runs the first line of run.bat.\n"
EPOCH = 1234567890
# 1980-01-01 00:00:00 UTC, the first time that a zip's DOS date can give.
DOS_EPOCH = 315532800


def base():
    from release import archives
    return [archives.Entry("t", None, 0o755), archives.Entry("t/BUILDINFO", RECORD_TEXT),
            archives.Entry("t/sub", None, 0o755), archives.Entry("t/sub/README.md", README),
            archives.Entry("t/sub/run", b"#!/bin/sh\n", 0o755)]


class Maker:
    """Archives of either kind in a scratch folder, each of a new name."""

    def __init__(self, folder):
        self.folder, self.count = folder, 0

    def path(self, kind):
        self.count += 1
        return self.folder / f"p{self.count}.{kind}"

    def pack(self, kind, entries=None, epoch=EPOCH):
        from release import archives
        path = self.path(kind)
        archives.pack(base() if entries is None else entries, path, epoch)
        return path

    def raw(self, kind, data):
        path = self.path(kind)
        path.write_bytes(data)
        return path

    def zip(self, change, entries=None):
        """The genuine zip, taken apart, changed by change(Zip), put together."""
        parts = Zip(self.pack("zip", entries).read_bytes())
        change(parts)
        return self.raw("zip", parts.bytes())

    def tar(self, change, entries=None):
        """The genuine tar.gz's tar, changed by change(bytearray), gzipped again."""
        tar = bytearray(gzip.decompress(self.pack("tar.gz", entries).read_bytes()))
        change(tar)
        return self.raw("tar.gz", gzip.compress(bytes(tar), mtime=0))

    def gz(self, change):
        """The genuine tar.gz's bytes, changed by change(bytearray)."""
        data = bytearray(self.pack("tar.gz").read_bytes())
        change(data)
        return self.raw("tar.gz", bytes(data))

    def tar_of(self, infos):
        """A tar.gz of [(TarInfo, data)] as tarfile writes them in GNU form."""
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as archive:
            for info, data in infos:
                archive.addfile(info, io.BytesIO(data) if data is not None else None)
        return self.raw("tar.gz", gzip.compress(out.getvalue(), mtime=0))


def headers(tar):
    """The offsets of the tar's member headers (a long name's own included)."""
    found, at = [], 0
    while at + 512 <= len(tar) and tar[at:at + 512] != bytes(512):
        found.append(at)
        size = int(tar[at + 124:at + 136].rstrip(b"\0 ") or b"0", 8)
        at += 512 + -(-size // 512) * 512
    return found


def set_header(tar, number, start, value):
    """Bytes `value` at `start` of the tar's header `number`, its checksum
    made again as POSIX defines it (the header's bytes summed, the
    checksum's own eight counted as spaces)."""
    at = headers(tar)[number]
    tar[at + start:at + start + len(value)] = value
    tar[at + 148:at + 156] = b" " * 8
    tar[at + 148:at + 156] = b"%06o\0 " % sum(tar[at:at + 512])


def tar_info(name, kind=tarfile.REGTYPE, size=0, **fields):
    info = tarfile.TarInfo(name)
    info.type, info.size, info.mode, info.mtime = kind, size, 0o644, EPOCH
    for key, value in fields.items():
        setattr(info, key, value)
    return info


def top_and(*infos):
    return [(tar_info("t", tarfile.DIRTYPE, mode=0o755), None), *infos]


def zero_entries(sizes):
    """The top folder and a file of zeros of each size."""
    from release import archives
    return [archives.Entry("t", None, 0o755)] + [archives.Entry(f"t/z{n}", bytes(size))
                                                 for n, size in enumerate(sizes)]


def zip_of_size(path, total):
    """A zip that pack() could have written but for its deflate level (0:
    the bytes as they are, in stored blocks), of exactly `total` bytes."""
    def write(last):
        with zipfile.ZipFile(path, "w") as archive:
            for name, size in (("t/", None), ("t/a", 30 * MIB), ("t/b", 30 * MIB),
                               ("t/c", last)):
                info = zipfile.ZipInfo(name, (2009, 2, 13, 23, 31, 30))
                info.create_system = 3
                mode = stat.S_IFDIR | 0o755 if size is None else stat.S_IFREG | 0o644
                info.external_attr = mode << 16
                if size is not None:
                    info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, bytes(size or 0), compresslevel=0)
    last = total - 60 * MIB - 4096
    for _ in range(10):
        write(last)
        if path.stat().st_size == total:
            return path
        last += total - path.stat().st_size
    raise RuntimeError(f"no zip of {total} bytes")


def with_exe(size, extra=()):
    """base() with Exe: x.exe in its record, and an exe of `size` bytes."""
    from release import archives
    entries = base()
    entries[1] = archives.Entry("t/BUILDINFO", RECORD_TEXT + b"Exe: x.exe\n")
    return entries + [archives.Entry("t/x.exe", b"MZ" + bytes(size - 2), 0o755), *extra]


def padded_directory(m, size):
    """The genuine zip with its central directory `size` bytes long, made
    so by its entries' comments (46 bytes of each entry's header and its
    name, APPNOTE.TXT 4.3.12)."""
    def edit(z):
        left = size - sum(46 + len(e.name) for e in z.entries)
        for e in z.entries:
            e.comment, left = b"c" * min(left, 0xFFFF), left - min(left, 0xFFFF)
        if left:
            raise RuntimeError(f"no room for a central directory of {size} bytes")
    return m.zip(edit)


def tar_of_length(m, length):
    """A tar.gz of the top folder, BUILDINFO and a file of zeros, whose tar
    archive is read to `length` bytes: five headers and blocks of 512 bytes
    (the top folder's, BUILDINFO's and its one block of bytes, the file's,
    and the end block after it) and the file's bytes, in whole blocks."""
    from release import archives
    return m.pack("tar.gz", base()[:2] + [archives.Entry("t/z", bytes(length - 5 * 512))])


def wanted_rows(m):
    """contents.read, and Package.exe where the row names the exe: each
    bound at its edge (the bound passes, one more is refused), and each
    other refusal: (what, kinds, make, the exe's name or None, expected)."""
    from release import archives, contents
    L, Entry, refused = contents.LIMITS, archives.Entry, "Refused"
    members = [Entry("t", None, 0o755)] + [Entry(f"t/{n:03}", b"")
                                           for n in range(L["members"] - 1)]
    record = [Entry("t", None, 0o755), Entry("t/BUILDINFO", bytes(L["record"]))]
    over_record = [record[0], Entry("t/BUILDINFO", bytes(L["record"] + 1))]

    def sparse(kind):
        path = m.path(kind)
        with open(path, "wb") as file:
            file.write(b"PK\x03\x04")
            file.truncate(L["download"] + 1)
        return path

    def long_name(length):
        return lambda kind: m.tar_of(top_and((tar_info("t/" + "n" * (length - 2)), b"")))

    def zip_symlink(name, target):
        def edit(z):
            z.entries = [e for e in z.entries if e.name != name.encode()] + [ZipEntry(
                name.encode(), target.encode(), 20, 0, 0, 0, 0x21, zlib.crc32(target.encode()),
                len(target), 3 << 8, (stat.S_IFLNK | 0o777) << 16)]
        return m.zip(edit)

    def flipped(z):
        stored = bytearray(z.entry("t/BUILDINFO").stored)
        stored[len(stored) // 2] ^= 0x40
        z.entry("t/BUILDINFO").stored = bytes(stored)

    def bad_checksum(tar):
        tar[148:156] = b"0000000\0"

    cannot = "it cannot be read as a "
    return [
        (f"{L['members']} members", "both", lambda kind: m.pack(kind, members), None, None),
        (f"{L['members'] + 1} members", "both",
         lambda kind: m.pack(kind, members + [Entry("t/last", b"")]), None,
         (refused, f"it holds more than {L['members']} members")),
        (f"a BUILDINFO of {L['record']} bytes", "both", lambda kind: m.pack(kind, record), None,
         None),
        (f"a BUILDINFO of {L['record'] + 1} bytes", "both",
         lambda kind: m.pack(kind, over_record), None,
         (refused, f"'t/BUILDINFO' is {L['record'] + 1} bytes, more than the {L['record']}")),
        (f"an exe of {L['exe']} bytes", "both", lambda kind: m.pack(kind, with_exe(L["exe"])),
         "x.exe", None),
        (f"an exe of {L['exe'] + 1} bytes", "both",
         lambda kind: m.pack(kind, with_exe(L["exe"] + 1)), "x.exe",
         (refused, f"'t/x.exe' is {L['exe'] + 1} bytes, more than the {L['exe']}")),
        ("BUILDINFO twice", "both",
         lambda kind: m.pack(kind, base() + [Entry("t/BUILDINFO", b"Exe: x\n")]), None,
         (refused, "it holds 2 members named 't/BUILDINFO'")),
        ("the exe twice", "both",
         lambda kind: m.pack(kind, with_exe(100, [Entry("t/x.exe", b"MZ other", 0o755)])),
         None, (refused, "it holds 2 members named 't/x.exe'")),
        ("a BUILDINFO that is a folder", "both", lambda kind: m.pack(
            kind, [Entry("t", None, 0o755), Entry("t/BUILDINFO", None, 0o755)]), None,
         (refused, "the member 't/BUILDINFO' is not a file")),
        ("a BUILDINFO that is a symbolic link", "both",
         lambda kind: zip_symlink("t/BUILDINFO", "sub/README.md") if kind == "zip" else
         m.tar_of(top_and((tar_info("t/README.md", size=len(README)), README),
                          (tar_info("t/BUILDINFO", tarfile.SYMTYPE, linkname="README.md"),
                           None))), None,
         (refused, "the member 't/BUILDINFO' is not a file")),
        ("an exe that is a hard link", "tar.gz", lambda kind: m.tar_of(top_and(
            (tar_info("t/BUILDINFO", size=11), b"Exe: x.exe\n"),
            (tar_info("t/sub.exe", size=4), b"MZ\0\0"),
            (tar_info("t/x.exe", tarfile.LNKTYPE, linkname="t/sub.exe"), None))), "x.exe",
         (refused, "the member 't/x.exe' is not a file")),
        ("an exe that is a symbolic link", "zip",
         lambda kind: zip_symlink("t/x.exe", "sub/run"), "x.exe",
         (refused, "the member 't/x.exe' is not a file")),
        (f"a tar archive read to {L['unpacked']} bytes", "tar.gz",
         lambda kind: tar_of_length(m, L["unpacked"]), None, None),
        (f"a tar archive read to {L['unpacked'] + 512} bytes", "tar.gz",
         lambda kind: tar_of_length(m, L["unpacked"] + 512), None,
         (refused, f"its tar archive is more than {L['unpacked']} bytes")),
        # A GNU long name is read in one read, of its blocks: the name and a NUL.
        (f"a long name read in {L['read']} bytes", "tar.gz", long_name(L["read"] - 1), None,
         None),
        (f"a long name read in {L['read'] + 512} bytes", "tar.gz", long_name(L["read"]), None,
         (refused, f"in a read of {L['read'] + 512} bytes, more than the {L['read']}")),
        (f"a central directory of {L['read']} bytes", "zip",
         lambda kind: padded_directory(m, L["read"]), None, None),
        (f"a central directory of {L['read'] + 1} bytes", "zip",
         lambda kind: padded_directory(m, L["read"] + 1), None,
         (refused, f"in a read of {L['read'] + 1} bytes, more than the {L['read']}")),
        (f"a download of {L['download']} bytes", "zip",
         lambda kind: zip_of_size(m.path(kind), L["download"]), None, None),
        (f"a download of {L['download'] + 1} bytes", "both", sparse, None,
         (refused, f"it is {L['download'] + 1} bytes, more than the {L['download']}")),
        ("a file that is neither", "both", lambda kind: m.raw(kind, b"Vennocast 1.0.0\n"), None,
         (refused, "it is neither a zip nor a tar.gz")),
        ("an empty file", "both", lambda kind: m.raw(kind, b""), None,
         (refused, "it is neither a zip nor a tar.gz")),
        ("BUILDINFO's compressed bytes changed", "zip", lambda kind: m.zip(flipped), None,
         (refused, cannot + "zip")),
        ("a zip cut short", "zip", lambda kind: m.raw(kind, m.pack(kind).read_bytes()[:-30]),
         None, (refused, cannot + "zip")),
        ("a gzip stream cut short", "tar.gz",
         lambda kind: m.raw(kind, m.pack(kind).read_bytes()[:40]), None,
         (refused, cannot + "tar.gz")),
        ("a first tar header with a wrong checksum", "tar.gz", lambda kind: m.tar(bad_checksum),
         None, (refused, cannot + "tar.gz")),
    ]


def genuine_failures(m):
    """The genuine archive of each kind reads back: its kind, its top
    folder, BUILDINFO's bytes, and the SHA-256 of the whole file; the exe
    that BUILDINFO names, whether it comes after BUILDINFO (as pack()
    writes it) or before, and none where BUILDINFO names no member; and
    every member, as it was packed."""
    from release import archives, contents
    failures = Failures()
    exe = b"MZ" + bytes(range(256)) * 8
    for kind in ("zip", "tar.gz"):
        path = m.pack(kind)
        got = outcome(lambda: contents.read(path))
        if failures.expect(got[0] == "ok", f"the genuine {kind}: {got}"):
            failures.expect((got[1].kind, got[1].top, got[1].buildinfo(), got[1].sha256) ==
                            (kind, "t", RECORD_TEXT, hashlib.sha256(path.read_bytes()).hexdigest()),
                            f"the genuine {kind} reads as {got[1]}")
        got = outcome(lambda: [(e.name, e.data, e.mode) for e in contents.entries(path)])
        failures.expect(got == ("ok", [(e.name, e.data, e.mode) for e in base()]),
                        f"the genuine {kind}'s members read as {got}")
        for what, name, record, expected in [
                ("after BUILDINFO", "x.exe", b"Exe: x.exe\n", exe),
                ("before BUILDINFO", "A.exe", b"Exe: A.exe\n", exe),
                ("named by no member", "x.exe", b"Exe: y.exe\n", None)]:
            entries = sorted([archives.Entry("t", None, 0o755),
                              archives.Entry("t/BUILDINFO", RECORD_TEXT + record),
                              archives.Entry(f"t/{name}", exe, 0o755),
                              archives.Entry("t/README.md", README)], key=lambda e: e.name)
            path = m.pack(kind, entries)
            got = outcome(lambda: contents.read(path))
            if failures.expect(got[0] == "ok", f"the exe {what}, {kind}: {got}"):
                said = records_exe(got[1].buildinfo())
                failures.expect(got[1].exe(said) == expected,
                                f"the exe {what}, {kind}: not its bytes")
    return failures


def records_exe(record):
    return re.search(rb"^Exe: (\S+)$", record, re.MULTILINE)[1].decode()


def check_archives(opts):
    from release import contents
    warnings.filterwarnings("ignore", "Duplicate name")  # two members of one name, on purpose
    failures = Failures()
    with scratch() as tmp:
        m = Maker(tmp)
        failures += genuine_failures(m)
        for what, kinds, make, exe, expected in wanted_rows(m):
            for kind in ("zip", "tar.gz") if kinds == "both" else (kinds,):
                path = make(kind)
                judge(failures, f"{kind}: {what}", outcome(
                    lambda: contents.read(path).exe(exe) if exe else contents.read(path)),
                    expected)
                path.unlink()
    return failures


# ---- Records ----

COMMIT = "0123456789abcdef0123456789abcdef01234567"
GOOD = {"Format": "1.0", "Source": "vennocast", "Version": "1.0.0",
        "Package": "vennocast-1.0.0-win32", "Preset": "release-windows-x86", "Commit": COMMIT,
        "Uncommitted-Changes": "no", "Source-Date-Epoch": "1234567890",
        "Build-Suite": "bookworm", "Exe": "vennocast.exe",
        "Build-Archive-Dates": ["bookworm 20250517T093658Z", "bookworm-security 20250518T021108Z",
                                "bookworm-updates 20250518T082006Z"],
        "Installed-Build-Depends": ["libc6 (= 2.36-9+deb12u9)", "libc6:i386 (= 2.36-9)",
                                    "g++-mingw-w64-i686-win32 (= 12.2.0-14+25.2)"]}


def buildinfo(**changed):
    """BUILDINFO's text: GOOD with the fields given (None: left out; a
    list: one entry a line), written by hand as Debian's .buildinfo
    files are."""
    fields = {**GOOD, **{name.replace("_", "-"): value for name, value in changed.items()}}
    text = ""
    for name, value in fields.items():
        if isinstance(value, list):
            text += f"{name}:\n" + ",\n".join(f" {entry}" for entry in value) + "\n"
        elif value is not None:
            text += f"{name}: {value}\n"
    return text


def record_rows():
    """(what, the call, expected) of records.read and checked_buildinfo."""
    from release import records
    invalid = "Invalid"
    epoch = DOS_EPOCH

    def checked(**changed):
        return lambda: records.checked_buildinfo(buildinfo(**changed).encode())

    def form(name):
        return (invalid, f"it gives {name} ")

    return [
        ("a genuine record", checked(), None),
        ("a genuine record with CR LF line ends", lambda: records.checked_buildinfo(
            buildinfo().replace("\n", "\r\n").encode()), None),
        ("a record that is not UTF-8", lambda: records.read(b"Source: vennoc\xe4st\n"),
         (invalid, "it is not UTF-8")),
        ("a line that is no field", lambda: records.read("Source: x\njust words\n"),
         (invalid, "line 2 is neither a field nor a field's next line: 'just words'")),
        ("a field's next line first", lambda: records.read(" x\nSource: x\n"),
         (invalid, "line 1 is neither a field")),
        ("a field name with a blank", lambda: records.read("Sour ce: x\n"),
         (invalid, "line 1 is neither a field")),
        ("a field name that starts with -", lambda: records.read("-Source: x\n"),
         (invalid, "line 1 is neither a field")),
        ("a second paragraph", lambda: records.read("Source: x\n\nCommit: y\n"),
         (invalid, "line 2 is neither a field")),
        # deb822 ends the record at a line of blanks alone; each field
        # after it would be hidden from every check.
        *((f"a field after a line of {what}", lambda blanks=blanks: records.read(
            f"Source: x\n{blanks}\nCommit: y\n"), (invalid, "line 2 is blank but for spaces"))
          for what, blanks in (("one blank", " "), ("one tab", "\t"), ("blanks and tabs", " \t "))),
        ("a line of blanks last", lambda: records.read("Source: x\n \n"),
         (invalid, "line 2 is blank but for spaces")),
        ("a next line of a blank and a word", lambda: records.read("Source: x\n y\n"), None),
        # The second in capitals: the names compare as deb822 compares them,
        # both folded, never the one as given against the other folded.
        ("a field twice, in another case", lambda: records.read("Commit: a\nCOMMIT: b\n"),
         (invalid, "it gives the field COMMIT twice")),
        # deb822 starts a line at each of these: a field hidden behind one
        # would pass for part of another's value.
        *((f"a field behind U+{ord(brk):04X}", lambda brk=brk: records.checked_buildinfo(
            buildinfo().replace("Exe: vennocast.exe\n", f"Exe: vennocast.exe{brk}Commit: "
                                f"{'0' * 40}\n").encode()),
           (invalid, f"line {buildinfo().split(chr(10)).index('Exe: vennocast.exe') + 1} holds "
                     f"U+{ord(brk):04X}, a control character or a line break"))
          for brk in "\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"),
        ("a terminal's escape in a value", lambda: records.read("Source: \x1b[2Kx\n"),
         (invalid, "line 1 holds U+001B")),
        ("a tab in a value", lambda: records.read("Source: a\tb\n"), None),
        ("Commit of 40 hex digits", checked(Commit="f" * 40), None),
        ("Commit of 39", checked(Commit="f" * 39), form("Commit")),
        ("Commit of 41", checked(Commit="f" * 41), form("Commit")),
        ("Commit in capitals", checked(Commit="F" * 40), form("Commit")),
        ("Commit: HEAD", checked(Commit="HEAD"), form("Commit")),
        ("no Commit", checked(Commit=None), (invalid, "it gives Commit None")),
        ("Commit on the next line", checked(Commit=[COMMIT]), form("Commit")),
        ("a released Preset of one letter", checked(Preset="release-x"), None),
        ("Preset release-", checked(Preset="release-"), form("Preset")),
        ("a Preset with a slash", checked(Preset="release-a/../b"), form("Preset")),
        ("a Preset in capitals", checked(Preset="Release-native"), form("Preset")),
        ("no Preset", checked(Preset=None), form("Preset")),
        (f"Source-Date-Epoch {epoch}, 1980-01-01", checked(Source_Date_Epoch=str(epoch)), None),
        (f"Source-Date-Epoch {epoch - 1}", checked(Source_Date_Epoch=str(epoch - 1)),
         (invalid, f"it gives Source-Date-Epoch {epoch - 1}, outside 1980 to 2107")),
        ("Source-Date-Epoch 4354819198, 2107-12-31 23:59:58",
         checked(Source_Date_Epoch="4354819198"), None),
        ("Source-Date-Epoch 4354819199", checked(Source_Date_Epoch="4354819199"),
         (invalid, "it gives Source-Date-Epoch 4354819199, outside 1980 to 2107")),
        ("Source-Date-Epoch of 12 digits", checked(Source_Date_Epoch="9" * 12),
         (invalid, "outside 1980 to 2107")),
        ("Source-Date-Epoch of 13 digits", checked(Source_Date_Epoch="1" * 13),
         form("Source-Date-Epoch")),
        ("a negative Source-Date-Epoch", checked(Source_Date_Epoch="-1"),
         form("Source-Date-Epoch")),
        ("Source-Date-Epoch with an exponent", checked(Source_Date_Epoch="1e9"),
         form("Source-Date-Epoch")),
        ("Uncommitted-Changes yes", checked(Uncommitted_Changes="yes"), None),
        ("no Uncommitted-Changes (an older record)", checked(Uncommitted_Changes=None), None),
        ("Uncommitted-Changes Yes", checked(Uncommitted_Changes="Yes"),
         form("Uncommitted-Changes")),
        ("Uncommitted-Changes yesno", checked(Uncommitted_Changes="yesno"),
         form("Uncommitted-Changes")),
        ("an Exe of 64 characters", checked(Exe="v" * 60 + ".exe"), None),
        ("an Exe of 65 characters", checked(Exe="v" * 61 + ".exe"), form("Exe")),
        ("an Exe that starts with a dot", checked(Exe=".vennocast"), form("Exe")),
        ("an Exe in a folder", checked(Exe="bin/vennocast"), form("Exe")),
        ("an Exe with a blank", checked(Exe="venno cast.exe"), form("Exe")),
        ("no Exe", checked(Exe=None), (invalid, "it gives Exe None")),
        ("no Build-Suite (an older record)", checked(Build_Suite=None, Build_Archive_Dates=None),
         None),
        ("a Build-Suite of 31 characters", checked(Build_Suite="s" * 31, Build_Archive_Dates=None),
         None),
        ("a Build-Suite of 32 characters", checked(Build_Suite="s" * 32), form("Build-Suite")),
        ("a Build-Suite that starts with a digit", checked(Build_Suite="12"),
         form("Build-Suite")),
        ("a Build-Suite with a mirror", checked(Build_Suite="bookworm http://x.invalid/"),
         form("Build-Suite")),
        ("no Installed-Build-Depends", checked(Installed_Build_Depends=None),
         (invalid, "its Installed-Build-Depends lists no Debian packages")),
        ("Installed-Build-Depends on one line", checked(
            Installed_Build_Depends="libc6 (= 2.36-9)"),
         (invalid, "its Installed-Build-Depends lists no Debian packages")),
        *((f"Build-Archive-Dates, {what}", checked(Build_Archive_Dates=entries),
           None if words is None else (invalid, words)) for what, entries, words in DATES),
        ("no Build-Archive-Dates (an older record)", checked(Build_Archive_Dates=None), None),
        ("Build-Archive-Dates on one line", checked(
            Build_Archive_Dates="bookworm 20250517T093658Z"),
         (invalid, "its Build-Archive-Dates is not one suite and its time a line")),
        ("Build-Archive-Dates without Build-Suite", checked(Build_Suite=None),
         (invalid, "its Build-Archive-Dates is not one suite and its time a line, each of its "
                   "Build-Suite")),
    ]


# Build-Archive-Dates' entries: (what, entries, None or the words of the
# refusal).  The genuine record gives all three suites.
DATES = [
    ("the suite alone", ["bookworm 20250517T093658Z"], None),
    ("four suites", [*GOOD["Build-Archive-Dates"], "bookworm-backports 20250517T093658Z"],
     "Build-Archive-Dates lists 4 suites, more than 3"),
    ("a suite twice", ["bookworm 20250517T093658Z", "bookworm 20250518T093658Z"],
     "Build-Archive-Dates lists bookworm twice"),
    ("another release's suite", ["bullseye-updates 20250517T093658Z"],
     "lists bullseye-updates, which is not bookworm, bookworm-updates or bookworm-security"),
    ("the backports suite", ["bookworm-backports 20250517T093658Z"],
     "lists bookworm-backports, which is not bookworm"),
    ("a suite without a time", ["bookworm"], "lists 'bookworm', not a suite and a time"),
    ("a word after the time", ["bookworm 20250517T093658Z x"], "not a suite and a time"),
    ("a suite in capitals", ["Bookworm 20250517T093658Z"], "not a suite and a time"),
    ("a time in ISO 8601's extended form", ["bookworm 2025-05-17T09:36:58Z"],
     "not a suite and a time"),
    ("a time without its Z", ["bookworm 20250517T093658"], "not a suite and a time"),
    ("a time of month 13", ["bookworm 20251317T093658Z"],
     "gives bookworm the time 20251317T093658Z, which is no time"),
    ("a time of second 60", ["bookworm 20250517T093660Z"], "which is no time"),
    ("29 February of a leap year", ["bookworm 20240229T000000Z"], None),
    ("29 February of another year", ["bookworm 20250229T000000Z"], "which is no time"),
    ("1980-01-01 00:00:00", ["bookworm 19800101T000000Z"], None),
    ("1979-12-31 23:59:59", ["bookworm 19791231T235959Z"],
     "gives bookworm the time 19791231T235959Z, outside 1980 to 2107"),
    ("2107-12-31 23:59:58", ["bookworm 21071231T235958Z"], None),
    ("2107-12-31 23:59:59", ["bookworm 21071231T235959Z"], "outside 1980 to 2107"),
]


# Installed-Build-Depends' entries: (what, entries, [(package, version)] or
# the words of the refusal).
INSTALLED = [
    ("a package, a foreign one and an epoch",
     ["libc6 (= 2.36-9)", "libc6:i386 (= 2.36-9)", "gcc-12 (= 1:12.2.0~rc1+b1)"],
     [("libc6", "2.36-9"), ("libc6:i386", "2.36-9"), ("gcc-12", "1:12.2.0~rc1+b1")]),
    ("a package twice", ["libc6 (= 2.36-9)", "libc6 (= 2.36-10)"],
     "Installed-Build-Depends lists libc6 twice"),
    ("a package and its foreign self", ["ab (= 1)", "ab:i386 (= 1)"],
     [("ab", "1"), ("ab:i386", "1")]),
    ("a name of one letter", ["a (= 1)"], "not a Debian package at one version"),
    # apt-get reads a name that ends in - as "remove it".
    ("a name that ends in -", ["python3-yaml- (= 1)"], "not a Debian package at one version"),
    ("a name that ends in +", ["g++ (= 4:12.2.0-3)"], [("g++", "4:12.2.0-3")]),
    ("a name of 100 characters", [f"{'a' * 100} (= 1)"], [("a" * 100, "1")]),
    ("a name of 101 characters", [f"{'a' * 101} (= 1)"],
     "lists a package whose name is 101 characters long, more than 100"),
    ("a version of 100 characters", [f"ab (= {'1' * 100})"], [("ab", "1" * 100)]),
    ("a version of 101 characters", [f"ab (= {'1' * 101})"],
     "lists a package whose version is 101 characters long, more than 100"),
    ("2000 packages", [f"p{n} (= 1)" for n in range(2000)],
     [(f"p{n}", "1") for n in range(2000)]),
    ("2001 packages", [f"p{n} (= 1)" for n in range(2001)],
     "Installed-Build-Depends lists 2001 packages, more than 2000"),
    ("no version", ["libc6"], "not a Debian package at one version"),
    ("a version at least", ["libc6 (>= 2.36)"], "not a Debian package at one version"),
    ("alternatives", ["a (= 1) | b (= 1)"], "not a Debian package at one version"),
    ("two in one entry", ["a (= 1), b (= 1)"], "not a Debian package at one version"),
    ("an architecture restriction", ["a (= 1) [amd64]"], "not a Debian package at one version"),
    ("a build profile", ["a (= 1) <!nocheck>"], "not a Debian package at one version"),
    ("an architecture in capitals", ["a:AMD64 (= 1)"], "not a Debian package at one version"),
    ("a package name in capitals", ["Libc6 (= 1)"], "not a Debian package at one version"),
    ("an option for apt-get", ["-oAPT::Update::Pre-Invoke::=touch (= 1)"],
     "not a Debian package at one version"),
    ("a version that starts with a letter", ["a (= v1)"], "not a Debian package at one version"),
    ("a version with a slash", ["a (= 1/2)"], "not a Debian package at one version"),
]


def package_step_failures():
    """The package step's own date check: a zip from 1980-01-01 on, a
    tar.gz whenever; past it, the step goes on to install the build (a
    stand-in cmake, first on PATH, tells)."""
    from release import package
    failures = Failures()
    with scratch() as tmp:
        (tmp / "cmake").write_text("#!/bin/sh\necho stand-in cmake reached >&2\nexit 3\n")
        (tmp / "cmake").chmod(0o755)
        reached = ("Failure", "stand-in cmake reached")
        for epoch, name, expected in [
                (str(DOS_EPOCH), "p.zip", reached),
                (str(DOS_EPOCH - 1), "p.zip",
                 ("Failure", f"SOURCE_DATE_EPOCH is {DOS_EPOCH - 1}: a zip dates")),
                ("0", "p.tar.gz", reached),
                ("1e9", "p.zip", ("Failure", "SOURCE_DATE_EPOCH is '1e9': it must be"))]:
            with environment(PATH=f"{tmp}:{os.environ['PATH']}", SOURCE_DATE_EPOCH=epoch):
                got = outcome(lambda: package.make(tmp, ROOT, tmp / "x", tmp / "map", "objdump",
                                                   "c++", "release-native", "1.0.0", tmp / name))
            judge(failures, f"the package step, SOURCE_DATE_EPOCH={epoch}, {name}", got,
                  expected)
    return failures


def verify_rows(tmp, m):
    """verify.check's refusals, before any root: (what, the call, expected)."""
    from release import archives, verify

    def package(kind="zip", top="vennocast-1.0.0", record=None, extra=()):
        entries = [archives.Entry(top, None, 0o755), *extra]
        if record is not False:
            entries.append(archives.Entry(f"{top}/BUILDINFO", (record or buildinfo(
                Preset="release-native" if kind == "tar.gz" else "release-windows-x86",
                Commit=git("rev-parse", "HEAD"))).encode()))
        return m.pack(kind, entries)

    head, parent = git("rev-parse", "HEAD"), git("rev-parse", "HEAD~1")
    tree, blob = git("rev-parse", "HEAD^{tree}"), git("rev-parse", "HEAD:VERSION")
    clone = verify.Sources(ROOT, head, 0, False)
    unpacked = tmp / "unpacked"
    unpacked.mkdir()
    shutil.copy(ROOT / "CMakePresets.json", unpacked)
    (unpacked / "COMMIT").write_text(f"Commit: {head}\nCommit-Time: 1234567890\n")

    def check(path, sources=clone):
        work = tmp / "work"
        work.mkdir(exist_ok=True)
        return lambda: verify.check(path, work, sources)

    def sources(top, commit):
        return lambda: verify.sources_of(top, commit)

    def of(commit):
        return check(package(record=buildinfo(Commit=commit)))

    failure = "Failure"
    folder = tmp / "a-folder"
    folder.mkdir()
    checked_out = "and these sources are checked out at commit"
    return [
        ("a genuine tar.gz of the commit checked out", check(package("tar.gz")), None),
        ("a genuine zip of the commit checked out", check(package("zip")), None),
        ("no such file", check(tmp / "nothing.zip"), (failure, "no such file")),
        ("a folder", check(folder), (failure, "refused: it is not a file")),
        ("an archive refused", check(m.raw("zip", b"PK\x03\x04")),
         (failure, "refused: it cannot be read as a zip")),
        ("no BUILDINFO", check(package(record=False)), (failure, "holds no BUILDINFO")),
        ("an exe refused", check(package(extra=[archives.Entry(
            "vennocast-1.0.0/vennocast.exe", None, 0o755)])),
         (failure, "refused: the member 'vennocast-1.0.0/vennocast.exe' is not a file")),
        ("a BUILDINFO refused", check(package(record=buildinfo(Commit="HEAD"))),
         (failure, "refused: its BUILDINFO: it gives Commit 'HEAD'")),
        ("a preset that is not released", check(package(record=buildinfo(
            Preset="release-windows-x64", Commit=head))),
         (failure, "gives Preset release-windows-x64, which is not a released build")),
        ("a zip that says a tar.gz's preset", check(package("zip", record=buildinfo(
            Preset="release-native", Commit=head))),
         (failure, "it is a zip, and release-native makes a tar.gz")),
        ("a commit that this clone lacks", of("0" * 40), (failure, checked_out)),
        ("another commit of this clone", of(parent), (failure, checked_out)),
        ("a tree's id as the commit", of(tree), (failure, checked_out)),
        ("a blob's id as the commit", of(blob), (failure, checked_out)),
        ("another commit of this clone, named", check(
            package(record=buildinfo(Commit=parent)), verify.Sources(ROOT, parent, 0, False)),
         None),
        ("the commit checked out", sources(ROOT, None), None),
        ("a commit named by its id", sources(ROOT, parent), None),
        ("a tree named as the commit", sources(ROOT, tree),
         (failure, f"{tree} is not a commit of the clone")),
        ("an option named as the commit", sources(ROOT, "--output=x"),
         (failure, "--output=x is not a commit of the clone")),
        ("the commit of the unpacked source archive",
         check(package(), verify.Sources(unpacked, head, 0, True)), None),
        ("another commit than the unpacked source archive's",
         check(package(), verify.Sources(unpacked, "1" * 40, 0, True)),
         (failure, f"was built from commit {head}, and these sources are of commit")),
        ("a commit named beside a source archive's", sources(unpacked, parent),
         (failure, f"--commit names {parent}, and these sources are the source archive of "
                   f"commit {head}")),
        ("an exe that is not a PE file", check(package(extra=[archives.Entry(
            "vennocast-1.0.0/vennocast.exe", b"MZ not really", 0o755)])),
         (failure, "refused: vennocast-1.0.0/vennocast.exe: ")),
        # Only a Windows build's exe is signed: a tar.gz's is not read, and
        # no signature of it goes into the rebuild.
        ("a tar.gz with the exe that its BUILDINFO names", check(package("tar.gz", extra=[
            archives.Entry("vennocast-1.0.0/vennocast.exe", b"MZ not really", 0o755)])), None),
    ]


def debian_of(tmp, name, vendor):
    """builds.debian() of a tree whose CMakePresets.json has the vendor
    field "vennocast" `vendor`."""
    from release import builds
    (tmp / name).mkdir()
    (tmp / name / "CMakePresets.json").write_text(json.dumps({"vendor": {"vennocast": vendor}}))
    return lambda: builds.debian(tmp / name)


def verdict_failures(tmp, m):
    """verify.verify's verdicts, each package its own, whatever its
    rebuild made: a root that stands in for mmdebstrap's puts into the
    rebuild's out/ what each row gives it, and a mirror that stands in for
    apt's holds every version."""
    from release import Failure, archives, builds, contents, root, snapshots, verify
    failures = Failures()
    head = git("rev-parse", "HEAD")
    named = builds.root_packages()

    def package(kind, **fields):
        preset = "release-native" if kind == "tar.gz" else "release-windows-x86"
        return m.pack(kind, [archives.Entry("v", None, 0o755), archives.Entry(
            "v/BUILDINFO", buildinfo(Preset=preset, Commit=head, Installed_Build_Depends=[
                f"{name} (= 1)" for name in named], **fields).encode())])

    zip_, tar = package("zip"), package("tar.gz", Uncommitted_Changes="yes")
    made = {}

    roots = []

    def stand_in_root(work, given, program, suite, include, out, **_):
        roots.append(suite)
        out.mkdir(parents=True, exist_ok=True)
        for name, data in made.items():
            (out / name).write_bytes(data) if isinstance(data, bytes) else \
                (out / f"{name}.failed").write_text(data)

    def unread(*_):
        raise Failure("apt could not read bookworm of the mirror file:/gone")

    def sha(path):
        return hashlib.sha256(path.read_bytes()).hexdigest()
    rows = [
        ("the rebuild's zip is no archive; the tar.gz is reproduced, made of uncommitted changes",
         {f"{sha(zip_)}.zip": b"not an archive", f"{sha(tar)}.tar.gz": tar.read_bytes()}, None,
         [f"{zip_}: NOT reproduced: its rebuild failed:",
          "  what it made cannot be read as a package: it is neither a zip nor a tar.gz",
          f"{tar}: reproduced: the same bytes as its rebuild from commit {head}",
          "  note: its BUILDINFO says that it was built from a tree with changes that no "
          "commit holds"]),
        ("one build failed in the root, the other made nothing",
         {f"{sha(zip_)}.zip": "ValueError: no PE file here"}, None,
         [f"{zip_}: NOT reproduced: its rebuild failed:", "  ValueError: no PE file here",
          f"{tar}: NOT reproduced: its rebuild failed:",
          "  what it made cannot be read as a package: [Errno 2]"]),
        # Before any root: what the mirror says a root of these sources
        # would hold is not what BUILDINFO records.
        ("a root of these sources would hold none of it", {},
         lambda *_: snapshots.Holdings(installable=set()),
         [f"{zip_}: refused: its BUILDINFO records {len(named)} Debian packages that a root of "
          "these sources would not install", f"{tar}: refused: its BUILDINFO records"]),
        ("a mirror that cannot be read", {}, unread,
         [f"{zip_}: not checked: nothing was rebuilt or compared: apt could not read",
          f"{tar}: not checked: nothing was rebuilt or compared: apt could not read"]),
    ]
    read = contents.read

    def unreadable(path):
        if path == zip_:
            raise ValueError("a reader's own error")
        return read(path)
    rows.append(("a reader that fails on one package", {f"{sha(tar)}.tar.gz": tar.read_bytes()},
                 None, [f"{zip_}: refused: reading it failed: ValueError: a reader's own error",
                        f"{tar}: reproduced"]))
    saved = root.build, snapshots.holdings
    try:
        for what, outputs, holdings, lines in rows:
            roots.clear()
            contents.read = unreadable if what.startswith("a reader") else read
            made.clear()
            made.update(outputs)
            root.build = stand_in_root
            snapshots.holdings = holdings or (lambda *_: snapshots.Holdings(
                installable=set(named)))
            said = io.StringIO()
            with contextlib.redirect_stdout(said), contextlib.redirect_stderr(io.StringIO()), \
                    environment(TMPDIR=str(tmp)):
                got = outcome(lambda: verify.verify([zip_, tar]))
            shown = said.getvalue().splitlines()
            failures.expect(got == ("ok", 1) and all(any(line.startswith(want) for line in shown)
                                                     for want in lines),
                            f"verdicts, {what}: {got}, saying:\n{said.getvalue()}")
            failures.expect("NOT reproduced" not in said.getvalue() or holdings is None,
                            f"verdicts, {what}: NOT reproduced, where nothing was compared")
            failures.expect(bool(roots) == (holdings is None),
                            f"verdicts, {what}: {len(roots)} roots were made")
    finally:
        root.build, snapshots.holdings = saved
        contents.read = read
    return failures


def unlike_rows():
    """verify.unlike_sources: BUILDINFO's packages against what a root of
    these sources installs by name and may hold: (what, recorded, the
    root's, by name, the words of the refusal or None)."""
    root = {"apt", "cmake", "libc6", "libc6:i386", "usr-is-merged", "usrmerge"}
    named = ["cmake"]
    apt = [("apt", "1"), ("cmake", "2"), ("libc6", "3")]
    return [
        ("what the root holds, one of two alternatives", apt + [("usrmerge", "1")], root, named,
         None),
        ("less than it may hold", [("cmake", "2")], root, named, None),
        ("a package that it would not install", apt + [("texlive-full", "1")], root, named,
         "records 1 Debian package that a root of these sources would not install: "
         "texlive-full"),
        ("a foreign package where it holds only the native one", [("cmake", "2"),
                                                                  ("apt:i386", "1")],
         root, named, "would not install: apt:i386"),
        ("eleven it would not install", apt + [(f"x{n:02}", "1") for n in range(11)], root,
         named, "records 11 Debian packages that a root of these sources would not install: "
                "x00, x01, x02, x03, x04, x05, x06, x07, x08, x09 and 1 more"),
        ("none of a package that it installs by name", [("apt", "1")], root, named,
         "gives no version of 1 Debian package that a root of these sources installs by name: "
         "cmake"),
        ("both", [("apt", "1"), ("x", "1")], root, named,
         "would not install: x; its BUILDINFO gives no version of 1 Debian package"),
    ]


def sources_rows(tmp):
    """The sources' own records and tools: (what, the call, expected)."""
    from release import source, toolchain
    failure = "Failure"
    bare = tmp / "no-commit"
    bare.mkdir()
    (bare / "COMMIT").write_text("Commit-Time: 1234567890\n")
    good = tmp / "unpacked"
    good.mkdir()
    (good / "COMMIT").write_text(f"Commit: {COMMIT}\nCommit-Time: 1234567890\n")
    no_version = tmp / "no-version.tar"
    with tarfile.open(no_version, "w") as tar:
        info = tar_info("README.md", size=len(README))
        tar.addfile(info, io.BytesIO(README))
    return [
        ("a COMMIT record", lambda: source.commit_of(good), None),
        ("a COMMIT record without its Commit", lambda: source.commit_of(bare),
         (failure, "names no Commit and Commit-Time")),
        ("git archive of a commit that is not there", lambda: source.git_tar(
            ROOT, "0" * 40, tmp / "x.tar"), (failure, f"git archive of {'0' * 40} failed")),
        ("a commit without VERSION", lambda: source.tree_of(no_version, COMMIT, EPOCH,
                                                            tmp / "tree"),
         (failure, f"the commit {COMMIT} has no VERSION")),
        ("a file of no installed package", lambda: toolchain.owners([str(tmp / "x.o")]),
         (failure, "is in no installed package")),
        # The release's Debian release, which names a root and apt's sources.
        ("a Debian release", debian_of(tmp, "debian", {"debian": "bookworm"}), None),
        ("no Debian release", debian_of(tmp, "no-debian", {"released": []}),
         (failure, "(vendor, vennocast, debian) as None, which is not a code name")),
        ("a Debian release that is a list", debian_of(tmp, "list", {"debian": ["bookworm"]}),
         (failure, "as ['bookworm'], which is not a code name")),
        ("a Debian release's number", debian_of(tmp, "number", {"debian": "12"}),
         (failure, "as '12', which is not a code name")),
        ("a Debian release with a mirror",
         debian_of(tmp, "mirror", {"debian": "bookworm http://x.invalid/"}),
         (failure, "as 'bookworm http://x.invalid/', which is not a code name")),
    ]


# What a stand-in dpkg-query --search says of the one file asked about
# (its path for {}), and the holder that toolchain.owners must take from
# it, or the words of its refusal.
SEARCH_ROWS = [
    ("one holder", ["libc6:amd64: {}"], "libc6:amd64"),
    ("two holders", ["libc6:amd64, libc6:i386: {}"], "libc6:amd64"),
    ("a package's diversion of it, after its holder",
     ["libc6:amd64: {}", "diversion by libc6 from: {}", "diversion by libc6 to: {}.usr-is-merged"],
     "libc6:amd64"),
    ("a package's diversion of it, before its holder",
     ["diversion by libc6 from: {}", "diversion by libc6 to: {}.usr-is-merged",
      "libc6:amd64: {}"], "libc6:amd64"),
    ("a package's diversion of it, and no holder",
     ["diversion by libc6 from: {}", "diversion by libc6 to: {}.usr-is-merged"],
     ("Failure", "is in no installed package")),
    ("a local diversion of it, and no holder",
     ["local diversion from: {}", "local diversion to: {}.distrib"],
     ("Failure", "is in no installed package")),
]


def search_failures(tmp):
    from release import toolchain
    failures = Failures()
    path = str(tmp / "x.o")
    for number, (what, said, expected) in enumerate(SEARCH_ROWS):
        bin_ = tmp / f"search-{number}"
        bin_.mkdir()
        stand_in(bin_, "dpkg-query", "".join(f'echo "{line.format("$2")}"\n' for line in said))
        with environment(PATH=f"{bin_}:{os.environ['PATH']}"):
            got = outcome(lambda: toolchain.owners([path])[path])
        if isinstance(expected, str):
            failures.expect(got == ("ok", expected), f"dpkg-query --search, {what}: {got}")
        else:
            judge(failures, f"dpkg-query --search, {what}", got, expected)
    return failures


def archive_hash_failures(tmp):
    """An unpacked source archive is named by the SHA-256 of the archive
    that it packs to again: the archive's own, with a build folder and
    Python's caches beside; another where a file is changed or added."""
    from release import source
    failures = Failures()
    tree = tmp / "packed" / "vennocast-1.0.0"
    (tree / "scripts").mkdir(parents=True)
    (tree / "VERSION").write_text("1.0.0\n")
    (tree / "scripts" / "run").write_text("#!/bin/sh\n")
    (tree / "scripts" / "run").chmod(0o755)
    published = source.archive(tree, tmp, EPOCH)
    unpacked = tmp / "unpacked-archive"
    unpacked.mkdir()
    subprocess.run(["tar", "-xzf", str(published), "-C", str(unpacked)], check=True)
    top = unpacked / tree.name
    digest = hashlib.sha256(published.read_bytes()).hexdigest()

    def named():
        return outcome(lambda: source.unpacked_archive_sha256(top, unpacked, EPOCH))
    failures.expect(named() == ("ok", digest), f"the unpacked archive is named {named()}, "
                                               f"not {digest}")
    (top / "build" / "x").mkdir(parents=True)
    (top / "build" / "x" / "CMakeCache.txt").write_text("x\n")
    (top / "scripts" / "__pycache__").mkdir()
    (top / "scripts" / "__pycache__" / "run.pyc").write_bytes(b"\0")
    failures.expect(named() == ("ok", digest), f"with a build folder and caches, the "
                                               f"unpacked archive is named {named()}")
    version, run, added = top / "VERSION", top / "scripts" / "run", top / "scripts" / "build"
    for what, change, undo in (
            ("a file changed", lambda: version.write_text("1.0.1\n"),
             lambda: version.write_text("1.0.0\n")),
            ("a file added", lambda: added.write_text(""), added.unlink),
            ("a mode changed", lambda: run.chmod(0o644), lambda: run.chmod(0o755))):
        change()
        got = named()
        undo()
        failures.expect(got[0] == "ok" and got[1] != digest,
                        f"{what}: the tree is still named as the archive: {got}")
    failures.expect(named() == ("ok", digest), f"undone, the tree is named {named()}")
    return failures


def replaced_commit_failures(tmp):
    """In a clone where refs/replace/ puts another commit in place of the
    one checked out, the commit named is the one whose files are taken."""
    from release import source
    failures = Failures()
    clone = tmp / "replaced"
    clone.mkdir()
    quiet = {"cwd": clone, "check": True, "stdout": subprocess.DEVNULL,
             "env": dict(os.environ, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@example.org",
                         GIT_COMMITTER_NAME="a", GIT_COMMITTER_EMAIL="a@example.org")}
    commits = []
    for version, when in (("1.0.0", "1234567890"), ("6.6.6", "1234567999")):
        subprocess.run(["git", "init", "-q"] if not commits else ["true"], **quiet)
        (clone / "VERSION").write_text(f"{version}\n")
        subprocess.run(["git", "add", "VERSION"], **quiet)
        subprocess.run(["git", "commit", "-q", "-m", version, f"--date={when} +0000"],
                       **dict(quiet, env=dict(quiet["env"], GIT_COMMITTER_DATE=f"{when} +0000")))
        commits.append(git("rev-parse", "HEAD", cwd=clone))
    subprocess.run(["git", "checkout", "-q", commits[0]], **quiet)
    subprocess.run(["git", "replace", commits[0], commits[1]], **quiet)
    got = outcome(lambda: source.commit_in(clone))
    failures.expect(got == ("ok", (commits[0], 1234567890)),
                    f"with a replace ref, the commit checked out is said to be {got}")
    got = outcome(lambda: source.tree_of_commit(clone, commits[0], 1234567890, tmp / "tree"))
    failures.expect(got[0] == "ok" and got[1][1] == "1.0.0",
                    f"with a replace ref, the files of {commits[0]} are taken as {got}")
    return failures


def check_records(opts):
    require_module("debian", "python3-debian")
    from release import records
    failures = Failures()
    for what, call, expected in record_rows():
        judge(failures, what, outcome(call), expected)
    got = outcome(lambda: records.checked_buildinfo(buildinfo().encode()))
    failures.expect(got[0] == "ok" and got[1]["Commit"] == COMMIT and
                    got[1]["Installed-Build-Depends"] == [
                        ("libc6", "2.36-9+deb12u9"), ("libc6:i386", "2.36-9"),
                        ("g++-mingw-w64-i686-win32", "12.2.0-14+25.2")] and
                    got[1]["Build-Archive-Dates"] == [
                        ("bookworm", "20250517T093658Z"), ("bookworm-security", "20250518T021108Z"),
                        ("bookworm-updates", "20250518T082006Z")],
                    f"a genuine record reads as {got}")
    got = outcome(lambda: records.checked_buildinfo(buildinfo(Uncommitted_Changes=None).encode()))
    failures.expect(got[0] == "ok" and got[1]["Uncommitted-Changes"] == "no",
                    f"a record without Uncommitted-Changes reads as {got}")
    for what, entries, expected in INSTALLED:
        got = outcome(lambda: records.installed(entries))
        if isinstance(expected, list):
            failures.expect(got == ("ok", expected), f"Installed-Build-Depends, {what}: {got}")
        else:
            judge(failures, f"Installed-Build-Depends, {what}", got, ("Invalid", expected))
    failures += package_step_failures()
    with scratch() as tmp:
        for what, call, expected in sources_rows(tmp):
            judge(failures, what, outcome(call), expected)
        failures += search_failures(tmp)
        failures += archive_hash_failures(tmp)
        if shutil.which("git"):
            failures += replaced_commit_failures(tmp)
    if (ROOT / "COMMIT").exists() or not shutil.which("git"):
        print("skipped verify's refusals: they need a clone with its history, and git")
        return failures
    with scratch() as tmp:
        m = Maker(tmp)
        for what, call, expected in verify_rows(tmp, m):
            judge(failures, f"verify: {what}", outcome(call), expected)
        from release import verify
        for what, recorded, holds, named, words in unlike_rows():
            got = outcome(lambda: verify.unlike_sources(recorded, holds, named))
            failures.expect(got == ("ok", None) if words is None else
                            got[0] == "ok" and got[1] and words in got[1],
                            f"the sources' packages, {what}: {got}")
        if os.geteuid() == 0:
            failures += verdict_failures(tmp, m)
        else:
            print("skipped verify's verdicts: verify-release runs as root")
    return failures


# ---- Facts: the bill of materials, the compare, publishing addresses ----

def fact(package, version, arch, source, maintainer):
    return {"binary:Package": f"{package}:{arch}", "Package": package, "Version": version,
            "Architecture": arch, "source:Package": source, "Maintainer": maintainer}


GLIBC = "GNU Libc Maintainers <debian-glibc@lists.debian.org>"
GCC = "Debian GCC Maintainers <debian-gcc@lists.debian.org>"
KITT = "Stephen Kitt <skitt@debian.org>"
# Two builds as their link maps and dpkg give them: (static, dynamic,
# facts, the compiler's source package), and what the bill of materials
# must say of each package: (name, licence, supplier, link, purl).
NATIVE = (
    {"libc6-dev:amd64": ["Scrt1.o", "crti.o", "crtn.o"],
     "libgcc-12-dev:amd64": ["crtbeginS.o", "libgcc.a"],
     "libstdc++-12-dev:amd64": ["libstdc++.a"]},
    {"libc6:amd64": ["libc.so.6"]},
    {"libc6-dev:amd64": fact("libc6-dev", "2.36-9+deb12u9", "amd64", "glibc", GLIBC),
     "libc6:amd64": fact("libc6", "2.36-9+deb12u9", "amd64", "glibc", GLIBC),
     "libgcc-12-dev:amd64": fact("libgcc-12-dev", "12.2.0-14", "amd64", "gcc-12", GCC),
     "libstdc++-12-dev:amd64": fact("libstdc++-12-dev", "12.2.0-14", "amd64", "gcc-12", GCC)},
    "gcc-12")
NATIVE_EXPECTED = [
    ("libc6-dev", "LicenseRef-glibc-start-files",
     "Organization: GNU Libc Maintainers (debian-glibc@lists.debian.org)", "STATIC_LINK",
     "pkg:deb/debian/libc6-dev@2.36-9%2Bdeb12u9?arch=amd64&distro=bookworm"),
    ("libgcc-12-dev", "GPL-3.0-or-later WITH GCC-exception-3.1",
     "Organization: Debian GCC Maintainers (debian-gcc@lists.debian.org)", "STATIC_LINK",
     "pkg:deb/debian/libgcc-12-dev@12.2.0-14?arch=amd64&distro=bookworm"),
    ("libstdc++-12-dev", "GPL-3.0-or-later WITH GCC-exception-3.1",
     "Organization: Debian GCC Maintainers (debian-gcc@lists.debian.org)", "STATIC_LINK",
     "pkg:deb/debian/libstdc%2B%2B-12-dev@12.2.0-14?arch=amd64&distro=bookworm"),
    ("libc6", "LGPL-2.1-or-later",
     "Organization: GNU Libc Maintainers (debian-glibc@lists.debian.org)", "DYNAMIC_LINK",
     "pkg:deb/debian/libc6@2.36-9%2Bdeb12u9?arch=amd64&distro=bookworm"),
]
MINGW_LICENCE = ("ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-mingw-w64-Lucent "
                 "AND LicenseRef-mingw-w64-David-Gay AND LicenseRef-mingw-w64-Keith-Marshall")
WINDOWS = (
    {"mingw-w64-i686-dev": ["crt2.o", "libmsvcrt.a"],
     "gcc-mingw-w64-i686-win32-runtime": ["libgcc.a", "libstdc++.a"]},
    {None: ["KERNEL32.dll", "msvcrt.dll"]},
    {"mingw-w64-i686-dev": fact("mingw-w64-i686-dev", "10.0.0-3", "all", "mingw-w64", KITT),
     "gcc-mingw-w64-i686-win32-runtime": fact("gcc-mingw-w64-i686-win32-runtime",
                                              "12.2.0-14+25.2", "amd64", "gcc-mingw-w64", KITT)},
    "gcc-mingw-w64")
WINDOWS_EXPECTED = [
    ("mingw-w64-i686-dev", MINGW_LICENCE, "Person: Stephen Kitt (skitt@debian.org)",
     "STATIC_LINK", "pkg:deb/debian/mingw-w64-i686-dev@10.0.0-3?arch=all&distro=bookworm"),
    ("gcc-mingw-w64-i686-win32-runtime", "GPL-3.0-or-later WITH GCC-exception-3.1",
     "Person: Stephen Kitt (skitt@debian.org)", "STATIC_LINK",
     "pkg:deb/debian/gcc-mingw-w64-i686-win32-runtime@12.2.0-14%2B25.2?arch=amd64"
     "&distro=bookworm"),
    ("KERNEL32.dll", "NOASSERTION", "Organization: Microsoft Corporation", "DYNAMIC_LINK", None),
    ("msvcrt.dll", "NOASSERTION", "Organization: Microsoft Corporation", "DYNAMIC_LINK", None),
]
# The Debian copyright file of mingw-w64, as much of it as the document
# reads: the paragraphs that its LicenseRefs name.
MINGW_NOTICE = """\
Files: *
License: ZPL-2.1

License: public-domain
 The files are in the public domain.

License: Lucent
 Copyright (c) 1991 by Lucent Technologies.
 .
 Permission to use, copy, modify, and distribute this software.

License: David-Gay
 Author: David M. Gay.

License: Keith-Marshall
"""
EXTRACTED = {
    "LicenseRef-glibc-start-files": "unlimited permission to link the compiled version",
    "LicenseRef-mingw-w64-public-domain": "The files are in the public domain.",
    "LicenseRef-mingw-w64-Lucent": "Lucent Technologies.\n\nPermission to use",
    "LicenseRef-mingw-w64-David-Gay": "Author: David M. Gay.",
    "LicenseRef-mingw-w64-Keith-Marshall": "gives no text of its own",
}


# Maintainers and versions that the two builds' packages do not show, of
# glibc's start-up files: (maintainer, version, the supplier, the package
# URL).  A team by each word that names one; an epoch's colon, like a "+",
# is escaped in the URL.
OTHER_PACKAGES = [
    ("Debian Python Team <team+python@tracker.debian.org>", "2.36-9",
     "Organization: Debian Python Team (team+python@tracker.debian.org)",
     "pkg:deb/debian/libc6-dev@2.36-9?arch=amd64&distro=bookworm"),
    ("Debian Perl Group <pkg-perl-maintainers@lists.alioth.debian.org>", "2.36-9",
     "Organization: Debian Perl Group (pkg-perl-maintainers@lists.alioth.debian.org)", None),
    ("Debian Hamradio Project <debian-hams@lists.debian.org>", "2.36-9",
     "Organization: Debian Hamradio Project (debian-hams@lists.debian.org)", None),
    ("Jane Doe <jane@example.org>", "1:2.36-9~bpo12+1", "Person: Jane Doe (jane@example.org)",
     "pkg:deb/debian/libc6-dev@1%3A2.36-9~bpo12%2B1?arch=amd64&distro=bookworm"),
]


def sbom_failures():
    """Each package's licence, supplier, link and package URL in the
    document of each build, and the texts of its LicenseRefs."""
    from release import sbom
    failures = Failures()
    distro = {"ID": "debian", "VERSION_CODENAME": "bookworm"}
    for maintainer, version, supplier, purl in OTHER_PACKAGES:
        got = outcome(lambda: json.loads(sbom.document(
            "vennocast-1.0.0", "1.0.0", "vennocast", "0" * 64, EPOCH, ROOT,
            {"libc6-dev:amd64": ["Scrt1.o"]}, {},
            {"libc6-dev:amd64": fact("libc6-dev", version, "amd64", "glibc", maintainer)},
            {"glibc": ""}, "gcc-12", distro, [("vennocast", "0" * 64)]))["packages"][1])
        if failures.expect(got[0] == "ok", f"a package of {maintainer}, {version}: {got}"):
            failures.expect(got[1]["supplier"] == supplier,
                            f"a package of {maintainer}: its supplier is {got[1]['supplier']}")
            said = got[1]["externalRefs"][0]["referenceLocator"]
            failures.expect(purl in (None, said), f"a package of {version}: its URL is {said}")
    for build, (static, dynamic, facts, compiler), expected, notices in [
            ("native", NATIVE, NATIVE_EXPECTED, {"glibc": "", "gcc-12": ""}),
            ("win32", WINDOWS, WINDOWS_EXPECTED,
             {"mingw-w64": MINGW_NOTICE, "gcc-mingw-w64": ""})]:
        got = outcome(lambda: json.loads(sbom.document(
            "vennocast-1.0.0", "1.0.0", "vennocast", "0" * 64, EPOCH, ROOT, static, dynamic,
            facts, notices, compiler, distro, [("vennocast", "0" * 64)])))
        if not failures.expect(got[0] == "ok", f"the {build} document: {got}"):
            continue
        doc = got[1]
        links = {r["relatedSpdxElement"]: r["relationshipType"] for r in doc["relationships"]}
        found = [(p["name"], p["licenseDeclared"], p["supplier"], links.get(p["SPDXID"]),
                  next((r["referenceLocator"] for r in p.get("externalRefs", [])), None))
                 for p in doc["packages"] if p["name"] != "vennocast"]
        for row in expected:
            failures.expect(row in found, f"the {build} document: {row[0]} is not {row[1:]}: "
                                          f"{[f for f in found if f[0] == row[0]]}")
        failures.expect(len(found) == len(expected), f"the {build} document names {found}")
        failures.expect(all(p["licenseConcluded"] == p["licenseDeclared"]
                            for p in doc["packages"]),
                        f"the {build} document concludes other licences than it declares")
        texts = {e["licenseId"]: e["extractedText"]
                 for e in doc.get("hasExtractedLicensingInfos", [])}
        refs = {ref for row in expected for ref in re.findall(r"LicenseRef-[\w.-]+", row[1])}
        failures.expect(set(texts) == refs, f"the {build} document gives texts of {set(texts)}, "
                                            f"its licences name {refs}")
        for ref in refs & set(texts):
            failures.expect(EXTRACTED[ref] in texts[ref],
                            f"the {build} document's text of {ref}: {texts[ref]!r}")
    return failures


def licence_rows(tmp):
    from release import licences
    failure = "Failure"
    return [
        ("an unknown source package", lambda: licences.expression("zlib", "gcc-12"),
         (failure, "no SPDX licence is known for the Debian source package zlib")),
        ("a LicenseRef whose paragraph the notice lacks", lambda: licences.text_of(
            "LicenseRef-mingw-w64-Nobody", {"mingw-w64": MINGW_NOTICE}),
         (failure, 'licenses/mingw-w64.txt has no paragraph "License: Nobody"')),
        ("a LicenseRef of no notice", lambda: licences.text_of(
            "LicenseRef-zlib-x", {"mingw-w64": MINGW_NOTICE}),
         (failure, "LicenseRef-zlib-x names no notice in licenses/")),
        ("a package without its copyright file", lambda: licences.write_notices(
            tmp / "licenses", "vennocast", {"vennocast-none": ["x.o"]},
            {"vennocast-none": {"source:Package": "vennocast-none"}}),
         (failure, "/usr/share/doc/vennocast-none/copyright is missing: it holds the licence "
                   "notice of x.o")),
    ]


# A link map as GNU ld writes it in the C locale, cut to a member that the
# link took from an archive and a few of the files it loaded; and objdump's
# private headers of a PE and of an ELF program, in the C locale too.
MAP_MEMBERS = """Archive member included to satisfy reference by file (symbol)

/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a(new_op.o)
                              CMakeFiles/vennocast.dir/main.cpp.o (operator new(unsigned long))

"""
MAP_MEMORY = """Memory Configuration

Name             Origin             Length             Attributes
*default*        0x0000000000000000 0xffffffffffffffff

Linker script and memory map

LOAD /usr/lib/x86_64-linux-gnu/Scrt1.o
LOAD CMakeFiles/vennocast.dir/main.cpp.o
"""
MAP_ARCHIVE = "LOAD /usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a\n"
MAP_LIBC = "LOAD /lib/x86_64-linux-gnu/libc.so.6\n"
PE_FORMAT = "\nvennocast.exe:     file format pei-i386\n\n"
PE_IMPORTS = """There is an import table in .idata at 0x50a000

The Import Tables (interpreted .idata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 0010a000\t0010a03c 00000000 00000000 0010aafc 0010a228

"""
PE_DLL = ("\tDLL Name: KERNEL32.dll\n\tvma:  Hint/Ord Member-Name Bound-To\n"
          "\t10a430\t  136  CloseHandle\n")
ELF_FORMAT = "\nvennocast:     file format elf64-x86-64\n\n"
ELF_NEEDED = "Dynamic Section:\n  NEEDED               libc.so.6\n"


def toolchain_rows(tmp):
    """toolchain.linked_files of a link map, and loaded_libraries of what a
    stand-in objdump prints: (what, the call, the files or libraries, or
    the refusal).  Each map or listing lacks one thing of the whole."""
    from release import toolchain
    objdump = tmp / "objdump"

    def linked(text):
        def call():
            (tmp / "map").write_text(text)
            return toolchain.linked_files(tmp / "map", tmp / "build")
        return call

    def loaded(said):
        def call():
            (tmp / "map").write_text(MAP_MEMBERS + MAP_MEMORY + MAP_ARCHIVE + MAP_LIBC)
            (tmp / "said").write_text(said)
            stand_in(tmp, "objdump", f"cat {tmp}/said\n")
            return toolchain.loaded_libraries(tmp / "p", objdump, tmp / "map")
        return call

    libstdcxx = "/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a"
    scrt1 = "/usr/lib/x86_64-linux-gnu/Scrt1.o"
    failure = "Failure"
    return [
        ("a map", linked(MAP_MEMBERS + MAP_MEMORY + MAP_ARCHIVE), [libstdcxx, scrt1]),
        ("a map without its memory map's heading",
         linked(MAP_MEMBERS + MAP_MEMORY.replace("Linker script and memory map", "")
                + MAP_ARCHIVE),
         (failure, "has no heading 'Linker script and memory map': it is no map that GNU ld "
                   "wrote in the C locale")),
        ("a map that loads an archive, without the heading of its members",
         linked(MAP_MEMORY + MAP_ARCHIVE),
         (failure, "loads libstdc++.a and has no heading 'Archive member included to satisfy "
                   "reference by file (symbol)'")),
        ("a map that loads no archive, without the heading of members",
         linked(MAP_MEMORY + MAP_LIBC), [scrt1]),
        ("a PE's imports", loaded(PE_FORMAT + PE_IMPORTS + PE_DLL), {"KERNEL32.dll": None}),
        ("a listing without the file format", loaded(PE_IMPORTS + PE_DLL),
         (failure, "names no file format of")),
        ("a PE's listing without its import table", loaded(PE_FORMAT + PE_DLL),
         (failure, "shows no import table of")),
        ("a PE's import table without a DLL", loaded(PE_FORMAT + PE_IMPORTS),
         (failure, "shows an import table of")),
        ("an ELF program's libraries", loaded(ELF_FORMAT + ELF_NEEDED),
         {"libc.so.6": "/lib/x86_64-linux-gnu/libc.so.6"}),
        ("an ELF program that loads none", loaded(ELF_FORMAT), {}),
    ]


# What each build's licence is, as the licence of the compiler's runtime
# (libstdc++, libgcc) has it, whatever the compiler's source package is
# called.
LICENCES = [("gcc-12", "gcc-12", False, "GPL-3.0-or-later WITH GCC-exception-3.1"),
            ("gcc-14", "gcc-14", False, "GPL-3.0-or-later WITH GCC-exception-3.1"),
            ("glibc", "gcc-12", False, "LicenseRef-glibc-start-files"),
            ("glibc", "gcc-12", True, "LGPL-2.1-or-later"),
            ("mingw-w64", "gcc-mingw-w64", False, MINGW_LICENCE)]


SAME = "is the same as the rebuild's, byte for byte"
# A BUILDINFO that names base()'s program.
PROGRAM = RECORD_TEXT.decode() + "Exe: sub/run\n"


def compare_rows(m):
    """compare.differences of a package and its rebuild, each changed in one
    way: (what, package, rebuild, a line that it must say, or all that it
    must say as expected(package, rebuild), or None where it must say
    nothing, or the refusal of reading a rebuild that is no package)."""
    from release import archives

    def changed(kind, name, data):
        return m.pack(kind, [archives.Entry(e.name, data if e.name == name else e.data, e.mode)
                             for e in base()])

    def record(text):
        return lambda kind: changed(kind, "t/BUILDINFO", text.encode())

    def shas(ours, theirs):
        return [f"its SHA-256 is {hashlib.sha256(ours.read_bytes()).hexdigest()}, the "
                f"rebuild's {hashlib.sha256(theirs.read_bytes()).hexdigest()}"]

    genuine = m.pack
    return [
        ("the same file", "both", genuine, genuine, None),
        ("a member's bytes", "both", lambda kind: changed(kind, "t/sub/README.md", b"other\n"),
         genuine, shas),
        ("a BUILDINFO that is no record", "both", record("no record\n"), genuine, shas),
        ("a rebuild that is not an archive", "both", genuine,
         lambda kind: m.raw(kind, b"not an archive\n"),
         ("Refused", "it is neither a zip nor a tar.gz")),
        ("a BUILDINFO field", "both", record("Source: vennocast\nVersion: 1.0.1\n"), genuine,
         "t/BUILDINFO: Version is 1.0.1, the rebuild's 1.0.0"),
        ("a BUILDINFO field that the rebuild's lacks", "both",
         record(RECORD_TEXT.decode() + "Extra: x\n"), genuine,
         "t/BUILDINFO: Extra is x, the rebuild's not given"),
        ("a BUILDINFO list", "both", record(RECORD_TEXT.decode() + "L:\n a,\n b\n"),
         record(RECORD_TEXT.decode() + "L:\n a,\n c\n"),
         "t/BUILDINFO: L holds 1 entries that the rebuild's does not ['b'], and lacks 1 of "
         "it ['c']"),
        ("a recorded package that the rebuild had at another version", "both",
         record(RECORD_TEXT.decode() + "Installed-Build-Depends:\n tzdata (= 1),\n libc6 (= 1)\n"),
         record(RECORD_TEXT.decode() + "Installed-Build-Depends:\n tzdata (= 1),\n libc6 (= 2)\n"),
         "t/BUILDINFO: not like for like: BUILDINFO records libc6 1; the rebuild had 2"),
        # The program that BUILDINFO names is compared too: where the versions
        # recorded are all that differs, it says that the program is the same.
        ("only a recorded version differs", "both",
         record(PROGRAM + "Installed-Build-Depends:\n libc6 (= 1)\n"),
         record(PROGRAM + "Installed-Build-Depends:\n libc6 (= 2)\n"),
         lambda ours, theirs: shas(ours, theirs) + [
             "t/BUILDINFO: not like for like: BUILDINFO records libc6 1; the rebuild had 2",
             f"t/sub/run, its program, {SAME}"]),
        ("the program differs", "both",
         lambda kind: m.pack(kind, [archives.Entry(e.name, b"#!/bin/sh\nexit 1\n", e.mode)
                                    if e.name == "t/sub/run" else
                                    archives.Entry(e.name, PROGRAM.encode(), e.mode)
                                    if e.name == "t/BUILDINFO" else e for e in base()]),
         record(PROGRAM),
         lambda ours, theirs: shas(ours, theirs) + [
             "t/sub/run, its program, differs from the rebuild's"]),
        ("a recorded package that the rebuild lacked", "both",
         record(RECORD_TEXT.decode() + "Installed-Build-Depends:\n tzdata (= 1),\n libc6 (= 1)\n"),
         record(RECORD_TEXT.decode() + "Installed-Build-Depends:\n tzdata (= 1)\n"),
         "t/BUILDINFO: not like for like: BUILDINFO records libc6 1; the rebuild had none"),
        ("a package that the rebuild had besides", "both",
         record(RECORD_TEXT.decode() + "Installed-Build-Depends:\n tzdata (= 1)\n"),
         record(RECORD_TEXT.decode() +
                "Installed-Build-Depends:\n tzdata (= 1),\n libc6:i386 (= 1)\n"),
         "t/BUILDINFO: not like for like: the rebuild had libc6:i386 1, which BUILDINFO does not "
         "record"),
        ("recorded packages that are no list of packages", "both",
         record(RECORD_TEXT.decode() + "Installed-Build-Depends: tzdata (= 1)\n"),
         record(RECORD_TEXT.decode() + "Installed-Build-Depends:\n tzdata (= 1)\n"),
         "t/BUILDINFO: Installed-Build-Depends is tzdata (= 1), the rebuild's a list of 1 "
         "entries"),
    ]


def command_line(pid):
    """The process's command line, or nothing where it has ended."""
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def diffoscope_failures(tmp, m):
    """compare.diffoscope, with each of its bounds made small enough for a
    small fixture to reach it: a report cut to about its size, a member
    that it may not unpack, too little memory to start in, and a stand-in
    diffoscope (first on the PATH that it is given) that takes too long,
    stopped with what it started; the stand-in shows too who runs it, and
    that its /tmp is a folder of its own."""
    from release import archives, compare
    failures = Failures()
    if os.geteuid() != 0 or not shutil.which("diffoscope"):
        print("skipped diffoscope's bounds: they need root, and diffoscope")
        return failures
    Entry = archives.Entry
    text = "".join(f"line {n}\n" for n in range(3000)).encode()
    ours = m.pack("zip", [Entry("t", None, 0o755), Entry("t/R", text),
                          Entry("t/z", bytes(2 * MIB))])
    theirs = m.pack("zip", [Entry("t", None, 0o755), Entry("t/R", text.replace(b"l", b"L"))])
    token = f"{secrets.randbelow(10 ** 15):015}"  # a fraction of a second for sleep
    # Not under /tmp, which its own hides.
    stand_in = Path(tempfile.mkdtemp(prefix="vennocast-rules-", dir="/var/tmp"))
    (stand_in / "diffoscope").write_text(f"""#!/bin/sh
echo "uid $(id -u)"
echo "tmp $(ls /tmp | tr '\\n' ' ')"
touch /tmp/{token}
[ -z "$SLEEP" ] || exec sleep 1000.{token}
""")
    (stand_in / "diffoscope").chmod(0o755)
    stand_in.chmod(0o755)
    tmp.chmod(0o755)
    failed = "diffoscope failed (exit status "
    for what, limits, path, expected in [
            ("within its bounds", {}, None, lambda said: said.startswith(
                "--- /tmp/package/p1.zip\n+++ /tmp/rebuild/p2.zip\n") and "t/R" in said),
            ("a report of more than 2000 bytes", {"report": 2000}, None,
             lambda said: "t/R" in said and said.endswith(
                 "\n[the rest of diffoscope's report, beyond 2000 bytes, is left out]") and
             len(said.rpartition("\n[")[0].encode()) <= 2000),
            ("a member of more than a file may be", {"file": MIB}, None,
             lambda said: said.startswith(failed) and "File too large" in said),
            ("more memory than it may take", {"memory": 64 * MIB}, None,
             lambda said: said.startswith(failed)),
            ("a stand-in", {}, f"{stand_in}:{os.environ['PATH']}",
             lambda said: said == "uid 65534\ntmp package rebuild \n"),
            ("a stand-in that takes too long", {"seconds": 1}, f"{stand_in}:{os.environ['PATH']}",
             lambda said: said == "diffoscope took more than 1 s, and was stopped")]:
        saved, path_saved = dict(compare.DIFFOSCOPE_LIMITS), compare.root.PATH
        compare.DIFFOSCOPE_LIMITS.update(limits)
        compare.root.PATH = path or path_saved
        try:
            if "seconds" in limits:  # it runs with no variables of this process
                (stand_in / "diffoscope").write_text((stand_in / "diffoscope").read_text()
                                                     .replace('-z "$SLEEP"', "-z x"))
            with environment(PATH=path or os.environ["PATH"], TMPDIR=str(tmp)):
                got = outcome(lambda: compare.diffoscope(ours, theirs))
        finally:
            compare.DIFFOSCOPE_LIMITS.clear()
            compare.DIFFOSCOPE_LIMITS.update(saved)
            compare.root.PATH = path_saved
        failures.expect(got[0] == "ok" and expected(got[1]),
                        f"diffoscope, {what}: {str(got)[:600]}")
    shutil.rmtree(stand_in)
    sleeping = [pid for pid in os.listdir("/proc") if pid.isdigit() and
                token.encode() in command_line(pid)]
    failures.expect(not sleeping, f"the stand-in's sleep is still running: {sleeping}")
    failures.expect(not Path(f"/tmp/{token}").exists() and
                    not any(token in name for name in os.listdir(tmp)),
                    "the stand-in's file in its /tmp was left, outside its folder or in it")
    return failures


def url_rows():
    from release import manifests
    failure = ("Failure", "VENNOCAST_PUBLISH_URL is")
    longest = "https://h/" + "v" * 1490

    def checked(url):
        return lambda: manifests.checked_url(url)

    return [
        ("an https folder", checked("https://example.org/v1/"), "https://example.org/v1/"),
        ("an https folder without its last slash", checked("https://example.org/v1"),
         "https://example.org/v1/"),
        ("a port", checked("https://example.org:8443/v"), "https://example.org:8443/v/"),
        ("an address of 1500 characters", checked(longest), longest + "/"),
        ("an address of 1501 characters", checked(longest + "v"), failure),
        ("http", checked("http://example.org/v/"), failure),
        ("no scheme", checked("example.org/v/"), failure),
        ("no host", checked("https:///v/"), failure),
        ("a query", checked("https://example.org/v?token=1"), failure),
        ("an empty query", checked("https://example.org/v?"), failure),
        ("a fragment", checked("https://example.org/v#top"), failure),
        ("an empty fragment", checked("https://example.org/v#"), failure),
        ("a user and password", checked("https://user:secret@example.org/v/"), failure),
        ("a user", checked("https://user@example.org/v/"), failure),
        ("a blank", checked("https://example.org/a b/"), failure),
        ("a line break", checked("https://example.org/v/\nx"), failure),
        ("a DEL", checked("https://example.org/v\x7f/"), failure),
    ]


def homepage_rows():
    from release import manifests
    failure = ("Failure", "VENNOCAST_HOMEPAGE is")

    def checked(url):
        return lambda: manifests.checked_homepage(url)

    return [
        ("an https page", checked("https://example.org/v"), "https://example.org/v"),
        ("http", checked("http://example.org/"), failure),
        ("a query", checked("https://example.org/?v"), failure),
        ("a user", checked("https://user@example.org/"), failure),
        ("a blank", checked("https://example.org/a b"), failure),
        ("an address of 1501 characters", checked("https://h/" + "v" * 1491), failure),
    ]


def update_url_rows():
    """Scoop's autoupdate address: the next release's, from this one's."""
    from release import manifests
    return [
        ("the version as a folder", "https://example.org/1.2.3/", "1.2.3",
         "https://example.org/$version/"),
        ("the version in a folder's name", "https://example.org/v1.2.3/", "1.2.3",
         "https://example.org/v$version/"),
        ("no version", "https://example.org/releases/", "1.2.3", None),
        ("another version", "https://example.org/1.2.4/", "1.2.3", None),
    ], manifests.update_url


# CHANGELOG.md as a release leaves it: nothing unreleased, the version dated
# and linked.
RELEASED = """# Changelog

## [Unreleased]

### Added

## [1.1.0] - 2026-12-18

### Added

- More.

## [1.0.0] - 2026-12-16

- The first release.

[Unreleased]: #unreleased
[1.1.0]: #110---2026-12-18
[1.0.0]: #100---2026-12-16
"""


def changelog_rows():
    from release import changelog
    named = ("ok", ["CHANGELOG.md dates 1.1.0 2026-12-18, and [Unreleased] lists changes since: "
                    "this is not the 1.1.0 of that date. To release them, raise VERSION and date "
                    "them under it"])

    def of(text, version="1.1.0"):
        return lambda: changelog.check(text, version)

    def changed(old, new):
        assert old in RELEASED
        return RELEASED.replace(old, new, 1)

    return [
        ("released as the checklist says", of(RELEASED), ("ok", [])),
        ("an older version than the newest", of(RELEASED, "1.0.0"),
         ("Failure", "newest release is [1.1.0], not VERSION's 1.0.0")),
        ("a change listed since",
         of(changed("### Added\n\n## [1.1.0]", "### Added\n\n- Less.\n\n## [1.1.0]")), named),
        ("a change in words only, no list",
         of(changed("### Added\n\n## [1.1.0]", "### Added\n\nLess.\n\n## [1.1.0]")), named),
        ("no [Unreleased] at all", of(changed("## [Unreleased]\n\n### Added\n\n", "")),
         ("ok", [])),
        ("no section for the version", of(RELEASED, "1.2.0"),
         ("Failure", "has no section [1.2.0], VERSION's")),
        ("the version's section not dated", of(changed("## [1.1.0] - 2026-12-18", "## [1.1.0]")),
         ("Failure", "[1.1.0] has no date")),
        ("a date that is no date's form", of(changed("## [1.1.0] - 2026-12-18",
                                                     "## [1.1.0] - 18.12.2026")),
         ("Failure", "has no section [1.1.0]")),
        ("no link line for the version", of(changed("[1.1.0]: #110---2026-12-18\n", "")),
         ("Failure", "no link line for [1.1.0]")),
        ("a link line with no address", of(changed("[1.1.0]: #110---2026-12-18", "[1.1.0]: ")),
         ("Failure", "no link line for [1.1.0]")),
        ("a link line of a name that a pattern of the version would match",
         of(changed("[1.1.0]: #110", "[1x1x0]: #110")),
         ("Failure", "no link line for [1.1.0]")),
    ]


def tag_failures(tmp):
    """check_tags on a clone of two commits, the newer checked out."""
    from release import changelog
    failures = Failures()
    clone = tmp / "tags"
    clone.mkdir()
    git("init", "-q", cwd=clone)
    for message in ("1.1.0", "after"):
        git("-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q",
            "--allow-empty", "-m", message, cwd=clone)
    head, older = git("rev-parse", "HEAD", cwd=clone), git("rev-parse", "HEAD~1", cwd=clone)
    for what, tags, expected in [
            ("no tag", [], None),
            ("v1.1.0 on the commit released", [("v1.1.0", head)], None),
            ("v1.1.0 on another", [("v1.1.0", older)],
             ("Failure", "the tag v1.1.0 names")),
            ("1.1.0 on another", [("1.1.0", older)], ("Failure", "the tag 1.1.0 names")),
            ("v1.1.1 on another", [("v1.1.1", older)], None),
            ("v1.1.0 in a branch's name", [("heads/v1.1.0", older)], None)]:
        for tag in git("tag", cwd=clone).split():
            git("tag", "-d", tag, cwd=clone)
        for tag, commit in tags:
            if tag.startswith("heads/"):
                git("branch", "-f", tag[len("heads/"):], commit, cwd=clone)
            else:
                git("tag", tag, commit, cwd=clone)
        judge(failures, f"the tags: {what}",
              outcome(lambda: changelog.check_tags(clone, "1.1.0", head)), expected)
    return failures


def check_facts(opts):
    require_module("debian", "python3-debian")
    from release import compare, contents, licences, manifests
    failures = sbom_failures()
    for source, compiler, dynamic, expected in LICENCES:
        got = outcome(lambda: licences.expression(source, compiler, dynamic))
        failures.expect(got == ("ok", expected), f"the licence of {source} (the compiler "
                                                 f"{compiler}, loaded: {dynamic}): {got}")
    with scratch() as tmp:
        for what, call, expected in licence_rows(tmp):
            judge(failures, what, outcome(call), expected)
        for what, call, expected in toolchain_rows(tmp):
            got = outcome(call)
            if isinstance(expected, tuple):
                judge(failures, what, got, expected)
            else:
                failures.expect(got == ("ok", expected), f"{what}: {got}, not {expected}")
        m = Maker(tmp)
        failures += diffoscope_failures(tmp, m)
        for what, kinds, package, rebuild, expected in compare_rows(m):
            for kind in ("zip", "tar.gz") if kinds == "both" else (kinds,):
                ours, theirs = package(kind), rebuild(kind)
                got = outcome(lambda: compare.differences(contents.read(ours),
                                                          contents.read(theirs)))
                line = expected(ours, theirs) if callable(expected) else expected
                if isinstance(line, tuple):  # the rebuild cannot be read at all
                    judge(failures, f"{kind}: {what}", got, line)
                    continue
                failures.expect(got == ("ok", line or []) if not isinstance(line, str) else
                                got[0] == "ok" and line in got[1],
                                f"{kind}: {what}: the compare says {got}, not {line!r}")
    # What a user reads of the commands names the scripts that they run.
    for command, script in (("verify", "scripts/verify-release"), ("make", "scripts/release")):
        shown = subprocess.run([sys.executable, "-P", "-m", "release", command, "--help"],
                               env=dict(os.environ, PYTHONPATH=str(ROOT)),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        failures.expect(shown.stdout.startswith(f"usage: {script} "),
                        f"{command} --help says {shown.stdout[:200]!r}")
    for what, call, expected in url_rows():
        got = outcome(call)
        if isinstance(expected, tuple):
            judge(failures, f"the address: {what}", got, expected)
        else:
            failures.expect(got == ("ok", expected), f"the address: {what}: {got}")
    for value, expected in [(None, ("ok", None)), ("", ("ok", None)),
                            ("https://example.org/v", ("ok", "https://example.org/v/")),
                            ("https://example.org/v?token=1", "Failure")]:
        with environment(**{manifests.PUBLISH_URL: value}):
            got = outcome(manifests.publish_url)
        failures.expect(got == expected or got[0] == expected,
                        f"publish_url with {manifests.PUBLISH_URL}={value!r}: {got}")
    for what, call, expected in homepage_rows():
        got = outcome(call)
        if isinstance(expected, tuple):
            judge(failures, f"the home page: {what}", got, expected)
        else:
            failures.expect(got == ("ok", expected), f"the home page: {what}: {got}")
    for value, expected in [(None, ("ok", None)), ("", ("ok", None)),
                            ("https://example.org/", ("ok", "https://example.org/")),
                            ("http://example.org/", "Failure")]:
        with environment(**{manifests.HOMEPAGE: value}):
            got = outcome(manifests.homepage)
        failures.expect(got == expected or got[0] == expected,
                        f"homepage with {manifests.HOMEPAGE}={value!r}: {got}")
    rows, update_url = update_url_rows()
    for what, url, version, expected in rows:
        got = outcome(lambda: update_url(url, version))
        failures.expect(got == ("ok", expected), f"the next release's address: {what}: {got}")
    for what, call, expected in changelog_rows():
        got = outcome(call)
        if expected[0] == "ok":
            failures.expect(got == expected, f"CHANGELOG.md: {what}: {got}, not {expected}")
        else:
            judge(failures, f"CHANGELOG.md: {what}", got, expected)
    with scratch() as tmp:
        failures += tag_failures(tmp)
    return failures


# ---- Signing ----

@contextlib.contextmanager
def environment(**values):
    """os.environ with `values` (None: unset) for the block's length."""
    saved = {name: os.environ.get(name) for name in values}
    try:
        for name, value in values.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def certificate_rows(pki):
    """(what, PKCS#12 file, password, expected) of authenticode._certificate."""
    failure = "Failure"
    p12 = pki.pkcs12
    key_only = pki.dir / "key-only.p12"
    pki.openssl("pkcs12", "-export", "-nocerts", "-inkey", "tsa.key", "-passout",
                f"pass:{pki.password}", "-out", key_only.name)
    text = pki.dir / "text.p12"
    text.write_text("not a PKCS#12 file\n")
    return [
        ("a code-signing certificate", p12("good", "code_signing"), pki.password, None),
        ("digitalSignature and nonRepudiation", p12("both", "signature_and_non_repudiation"),
         pki.password, None),
        ("no key usage at all", p12("any-usage", "no_key_usage"), pki.password, None),
        ("nonRepudiation alone", p12("non-repudiation", "non_repudiation"), pki.password,
         (failure, "may not make signatures (its key usage lacks digitalSignature)")),
        ("keyEncipherment alone", p12("encipher", "encipher_only"), pki.password,
         (failure, "may not make signatures (its key usage lacks digitalSignature)")),
        ("a web server's", p12("web", "web_server"), pki.password,
         (failure, "is not for code signing (extended key usage: serverAuth)")),
        ("no extended key usage", p12("no-extended", "no_extended_usage"), pki.password,
         (failure, "is not for code signing (extended key usage: none given)")),
        ("an expired one", p12("expired", "code_signing", "20200101000000Z", "20200102000000Z"),
         pki.password, (failure, "expired on 2020-01-02")),
        ("one not yet valid", p12("early", "code_signing", "20990101000000Z",
                                  "20990102000000Z"),
         pki.password, (failure, "is not valid before 2099-01-01")),
        ("a wrong password", pki.dir / "good.p12", "wrong",
         (failure, "does not open")),
        ("a file that is no PKCS#12", text, pki.password, (failure, "does not open")),
        ("a key without its certificate", key_only, pki.password,
         (failure, "holds no certificate")),
    ]


def sign_rows(tmp, pki):
    """authenticode.sign's refusals before it signs: (what, environment, expected)."""
    from release import authenticode
    no_tools = tmp / "no-tools"
    no_tools.mkdir()
    good = str(pki.dir / "good.p12")
    return [
        ("no osslsigncode", {"PATH": str(no_tools)}, "osslsigncode not found"),
        ("a relative path", {authenticode.PKCS12: "good.p12"},
         "give the PKCS#12 file's absolute path"),
        ("a file that is not there", {authenticode.PKCS12: str(tmp / "none.p12")},
         "which is not a file"),
        ("no password", {authenticode.PKCS12: good, authenticode.PASSWORD: None},
         "is empty or not set"),
        ("an empty password", {authenticode.PKCS12: good, authenticode.PASSWORD: ""},
         "is empty or not set"),
    ]


def openpgp_failures(tmp):
    """The fingerprint that signing names is the primary key's, as gpg
    --verify reports it, also where a subkey makes the signature; and
    signing's refusals."""
    from pki import openpgp_key
    from release import openpgp
    failures = Failures()
    passphrase = "pp-rules"
    key, public = openpgp_key(tmp, passphrase, subkey=True)
    sums = tmp / "SHA256SUMS"
    sums.write_text(f"{'0' * 64}  vennocast-1.0.0-win32.zip\n")
    with environment(VENNOCAST_SIGN_OPENPGP_KEY=str(key),
                     VENNOCAST_SIGN_OPENPGP_PASSWORD=passphrase):
        got = outcome(lambda: openpgp.sign(sums))
    home = tmp / "user"
    home.mkdir(mode=0o700)
    env = in_c_locale(dict(os.environ, GNUPGHOME=str(home)))  # its words read below
    subprocess.run(["gpg", "--batch", "--quiet", "--import", str(public)], env=env, check=True,
                   stderr=subprocess.DEVNULL)
    verified = subprocess.run(["gpg", "--batch", "--verify", f"{sums}.asc", str(sums)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    subprocess.run(["gpgconf", "--kill", "all"], env=env)
    primary = re.search(r"Primary key fingerprint: ([0-9A-F ]+)", verified.stdout)
    if failures.expect(verified.returncode == 0 and primary,
                       f"gpg --verify names no primary key of a subkey's signature: "
                       f"{verified.stdout}"):
        fingerprint = primary[1].replace(" ", "")
        failures.expect(got[0] == "ok" and got[1].endswith(f"the OpenPGP key {fingerprint}"),
                        f"signing with a subkey names {got}, and gpg --verify the primary key "
                        f"{fingerprint}")
    text = tmp / "not-a-key.asc"
    text.write_text("not a key\n")
    no_tools = tmp / "no-tools"
    no_tools.mkdir(exist_ok=True)
    for what, values, expected in [
            ("no key", {openpgp.KEY: None}, ("ok", "Not signing SHA256SUMS: no OpenPGP key")),
            ("a key file that is not there", {openpgp.KEY: str(tmp / "none.asc")},
             ("Failure", "which is not a file")),
            ("no gpg", {openpgp.KEY: str(key), "PATH": str(no_tools)},
             ("Failure", "gpg not found")),
            ("a file that holds no key", {openpgp.KEY: str(text)},
             ("Failure", "holds no OpenPGP key that gpg can import")),
            ("a wrong passphrase", {openpgp.KEY: str(key), openpgp.PASSWORD: "wrong"},
             ("Failure", "does not unlock the key"))]:
        Path(f"{sums}.asc").unlink(missing_ok=True)
        with environment(**values):
            got = outcome(lambda: openpgp.sign(sums))
        failures.expect(got[0] == expected[0] and expected[1] in str(got[1]),
                        f"OpenPGP, {what}: {got}")
    return failures


def check_signing(opts):
    require_module("cryptography", "python3-cryptography")
    require_module("pefile", "python3-pefile")
    require_module("asn1crypto", "python3-asn1crypto")
    for tool in ("openssl", "gpg", "osslsigncode"):
        if not shutil.which(tool):
            skip(f"needs {tool} (scripts/install-deps installs it)")
    from pki import TestPki
    from release import authenticode
    failures = Failures()
    with scratch() as tmp:
        (tmp / "pki").mkdir()
        pki = TestPki(tmp / "pki")
        for what, path, password, expected in certificate_rows(pki):
            judge(failures, f"the certificate: {what}",
                  outcome(lambda: authenticode._certificate(path, password)), expected)
        exe = tmp / "vennocast.exe"
        exe.write_bytes(b"MZ")
        for what, values, expected in sign_rows(tmp, pki):
            with environment(**{authenticode.PASSWORD: pki.password, **values}):
                got = outcome(lambda: authenticode.sign(exe, tmp))
            judge(failures, f"signing: {what}", got, ("Failure", expected))
        failures.expect(exe.read_bytes() == b"MZ", "a refusal to sign changed the exe")
        failures += openpgp_failures(tmp)
    return failures


# ---- The machine: apt's sources, the maker's packages ----

def stand_in(folder, name, script):
    (folder / name).write_text(f"#!/bin/sh\n{script}")
    (folder / name).chmod(0o755)


def mirror_failures(tmp):
    """root.mirror_sources against a stand-in apt-get that prints the
    package indexes of this machine's suite, its updates and its security
    suite: each of the three, of the suite asked for, and nothing of
    another suite that this machine also uses.  apt is asked once in a
    run: each case starts a new one."""
    from release import root
    failures = Failures()
    here = re.search(r"^VERSION_CODENAME=(\S+)$", Path("/etc/os-release").read_text(),
                     re.MULTILINE)[1]
    bin_ = tmp / "bin"
    bin_.mkdir()
    targets = tmp / "targets"
    stand_in(bin_, "apt-get", f'[ "$1" = indextargets ] && cat {targets}\n')

    def anew(call):
        """outcome(call), with apt asked afresh."""
        root.index_targets.cache_clear()
        return outcome(call)

    def target(release, site, arch="amd64"):
        """A line of apt-get indextargets, as root.package_indexes asks."""
        return (f"{release} {site} main main/binary-{arch}/Packages /nothing/"
                f"{site.split('//')[1].replace('/', '_')}_dists_{release}_main_binary-{arch}"
                "_Packages")
    lines = [target(here, "http://deb.debian.org/debian"),
             target(here, "http://deb.debian.org/debian", "i386"),
             target(f"{here}-updates", "http://deb.debian.org/debian"),
             target(f"{here}-security", "http://security.debian.org/debian-security"),
             target(f"{here}-backports", "http://deb.debian.org/debian"),
             target("sid", "http://deb.debian.org/debian")]
    other = "trixie" if here != "trixie" else "bookworm"
    for what, given, suite, expected in [
            ("this machine's suite", lines, here, [
                f"deb http://deb.debian.org/debian {here} main",
                f"deb http://deb.debian.org/debian {here}-updates main",
                f"deb http://security.debian.org/debian-security {here}-security main"]),
            ("another suite", lines, "trixie", [
                "deb http://deb.debian.org/debian trixie main",
                "deb http://deb.debian.org/debian trixie-updates main",
                "deb http://security.debian.org/debian-security trixie-security main"]),
            ("another suite that apt has sources of", lines + [
                target(other, "http://mirror.invalid/debian"),
                target(f"{other}-security", "http://mirror.invalid/debian-security")], other, [
                f"deb http://mirror.invalid/debian {other} main",
                f"deb http://mirror.invalid/debian-security {other}-security main"]),
            ("no source of this machine's suite", lines[4:], here,
             ("Failure", f"no apt source of {here} to take the Debian mirror from"))]:
        targets.write_text("".join(f"{line}\n" for line in given))
        with environment(PATH=f"{bin_}:{os.environ['PATH']}"):
            got = anew(lambda: root.mirror_sources(suite))
        if isinstance(expected, tuple):
            judge(failures, f"apt's sources, {what}", got, expected)
        else:
            failures.expect(got[0] == "ok" and sorted(got[1].splitlines()) == sorted(expected),
                            f"apt's sources, {what}: {got}, not {expected}")
    # The real apt, with sources whose lists it has never fetched (a
    # machine that keeps none): the mirror is still the one configured.
    # Its cache is on, as Debian has it (no configuration parts, which may
    # turn it off), in a folder of the row's own: apt must write nothing
    # there, as it must not rewrite the cache that every apt running on the
    # machine shares.
    config = tmp / "apt"
    (config / "lists" / "partial").mkdir(parents=True)
    (config / "cache").mkdir()
    (config / "sources.list").write_text(
        f"deb http://deb.debian.org/debian {here} main\n"
        f"deb http://security.debian.org/debian-security {here}-security main\n")
    (config / "apt.conf").write_text(
        f'Dir::Etc::sourcelist "{config}/sources.list";\n'
        f'Dir::Etc::sourceparts "{config}/none";\n'
        f'Dir::State::lists "{config}/lists";\n'
        f'Dir::Etc::parts "{config}/none";\n'
        f'Dir::Cache "{config}/cache";\n'
        'Dir::Cache::pkgcache "pkgcache.bin";\n'
        'Dir::Cache::srcpkgcache "srcpkgcache.bin";\n')
    with environment(APT_CONFIG=str(config / "apt.conf")):
        got = anew(lambda: root.mirror_sources(here))
    expected = [f"deb http://deb.debian.org/debian {here} main",
                f"deb http://security.debian.org/debian-security {here}-security main"]
    failures.expect(got[0] == "ok" and sorted(got[1].splitlines()) == sorted(expected),
                    f"apt's sources, no lists fetched: {got}, not {expected}")
    written = sorted(path.name for path in (config / "cache").iterdir())
    failures.expect(not written, f"apt's sources: apt wrote {written} into its cache")
    # A root's failure says its reason: its own before mmdebstrap starts,
    # else what mmdebstrap said (a stand-in, which fails).
    stand_in(bin_, "mmdebstrap", "echo 'stand-in: no root here'; exit 1\n")
    for what, given, expected in [
            ("no source of this machine's suite", lines[4:],
             ("Failure", f"no apt source of {here} to take the Debian mirror from")),
            ("mmdebstrap failing", lines, ("NotMade", "the rebuild failed:\nstand-in: no root"))]:
        targets.write_text("".join(f"{line}\n" for line in given))
        work = tmp / "work"
        work.mkdir()
        with environment(PATH=f"{bin_}:{os.environ['PATH']}"):
            judge(failures, f"a root, {what}", anew(lambda: root.build(
                work, work, "program", here, ["python3"], work / "out", log=work / "log")),
                expected)
        shutil.rmtree(work)
    # One of apt's programs at a time fails, the others as above (the stand-in
    # apt-get that prints the lines, the real apt-config).
    targets.write_text("".join(f"{line}\n" for line in lines))
    for what, name, script, expected in [
            ("apt-config naming no lists' folder", "apt-config", "exit 0\n",
             "apt-config names no folder for apt's lists"),
            ("apt-get failing", "apt-get", "echo apt is broken >&2; exit 100\n",
             "apt-get failed (100): apt is broken")]:
        stand_in(bin_, name, script)
        with environment(PATH=f"{bin_}:{os.environ['PATH']}"):
            judge(failures, f"apt's sources, {what}", anew(lambda: root.mirror_sources(here)),
                  ("Failure", expected))
        (bin_ / name).unlink()
    with environment(PATH=str(tmp / "nothing")):
        judge(failures, "apt's sources, no apt", anew(lambda: root.mirror_sources(here)),
              ("Failure", "needs apt, as Debian has it"))
    return failures


# The scripts that run on a maker's or a user's machine, with what they are given.
MACHINE_SCRIPTS = [("scripts/release", []), ("scripts/verify-release", ["p.zip"])]
# What they may run, besides the stand-ins: a shell and the tools apt.sh uses.
TOOLS = ["bash", "sh", "dirname", "sed", "paste", "cat", "grep"]


def keep_failures(tmp):
    """Each script that runs on a maker's or a user's machine, with nothing
    installed (a stand-in dpkg-query) and an apt-get whose every install
    would upgrade one of the machine's packages: every apt_install that it
    reaches asks apt first, and refuses (--keep); once what it asked for is
    installed, the next, until it starts the release program (a stand-in
    of it)."""
    failures = Failures()
    for script, args in MACHINE_SCRIPTS:
        copy = tmp / Path(script).name
        (copy / "scripts").mkdir(parents=True)
        for name in ("apt.sh", Path(script).name):
            shutil.copy(ROOT / "scripts" / name, copy / "scripts" / name)
        (copy / "release").mkdir()
        (copy / "release" / "__init__.py").write_text("")
        (copy / "release" / "__main__.py").write_text("print('release program started')\n")
        bin_, installed, asked = copy / "bin", copy / "installed", copy / "asked"
        bin_.mkdir()
        installed.write_text("")
        for tool in TOOLS:
            os.symlink(shutil.which(tool), bin_ / tool)
        stand_in(bin_, "id", "echo 0\n")  # root, as far as the scripts can tell
        stand_in(bin_, "dpkg-query",
                 f'name=$(eval echo "\\${{$#}}")\ngrep -qx "$name" {installed} && '
                 'printf installed\n')
        stand_in(bin_, "apt-get",
                 f'echo "$*" >>{asked}\n'
                 'case " $* " in *" -s "*) echo "Inst libc6 [2.36-9] (2.36-9+deb12u9 Debian)";; '
                 'esac\n')
        reached = []
        for _ in range(10):
            asked.write_text("")
            result = subprocess.run([str(copy / script), *args], env={"PATH": str(bin_)},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            calls = asked.read_text().splitlines()
            installs = [c for c in calls if c.startswith("install") and " -s " not in f" {c} "]
            if not failures.expect(not installs, f"{script} installed {installs} without "
                                                 f"asking whether it changes the machine's "
                                                 f"packages (apt_install --keep):\n"
                                                 f"{result.stdout}"):
                break
            if "release program started" in result.stdout:
                break
            simulated = [c for c in calls if " -s " in f" {c} "]
            if not failures.expect(result.returncode == 1 and simulated and
                                   "would upgrade or remove libc6" in result.stdout,
                                   f"{script} neither refused nor started the release program: "
                                   f"exit {result.returncode}\n{result.stdout}"):
                break
            wanted = [w for w in simulated[-1].split() if not w.startswith("-") and
                      w != "install"]
            reached.append(wanted)
            with open(installed, "a") as file:
                file.write("".join(f"{w}\n" for w in wanted))
            for name in wanted:  # a package's program, where `need` looks for it
                if not (bin_ / name).exists():
                    stand_in(bin_, name, "exit 0\n")
        failures.expect("release program started" in result.stdout and reached,
                        f"{script} did not ask apt about what it installs, or never started "
                        f"the release program: {reached}\n{result.stdout}")
        print(f"{script}: each of {reached} asked about first, and refused")
    return failures


def check_machine(opts):
    failures = Failures()
    with scratch() as tmp:
        failures += mirror_failures(tmp)
        failures += keep_failures(tmp)
    return failures


# ---- Confinement: what reaches the root's steps and the builds ----

def seen_environment(said):
    return dict(line.split("=", 1) for line in said.splitlines() if "=" in line)


SIGNING = {"VENNOCAST_SIGN_PASSWORD": "pw-not-for-the-build",
           "VENNOCAST_SIGN_OPENPGP_PASSWORD": "pp-not-for-the-build", "VENNOCAST_MARK": "1"}


def step_failures(tmp):
    """The hooks of a root's steps, run with a chroot that stands in and
    prints the environment that the release program would start with, and
    a mount that notes where the signing files' file system goes: the
    environment cleared to its own few, the signing values only where the
    step signs, and its temporary files there on that file system."""
    from release import root
    failures = Failures()
    bin_, tree = tmp / "step-bin", tmp / "step-root"
    bin_.mkdir()
    tree.mkdir()
    mounted = tmp / "mounted"
    # The root is "$1"; the release program's command starts at python3.
    (bin_ / "chroot").write_text(f"#!{sys.executable}\n"
                                 "import os, sys\n"
                                 "args = sys.argv[2:]\n"
                                 "os.execvp(args[0], args[:args.index('python3')] + "
                                 "['/usr/bin/env'])\n")
    (bin_ / "chroot").chmod(0o755)
    stand_in(bin_, "mount", f'echo "$@" >>{mounted}\n')
    stand_in(bin_, "umount", "true\n")
    env = dict(os.environ, PATH=f"{bin_}:{os.environ['PATH']}", **SIGNING)
    plain = {"HOME": "/root", "PATH": root.PATH, "LC_ALL": "C.UTF-8",
             "PYTHONPATH": "/work/program"}
    for with_secrets, wanted in ((False, plain),
                                 (True, dict(plain, TMPDIR=root.SECRETS_IN_ROOT))):
        mounted.unlink(missing_ok=True)
        hook = root.step("finish", "program", secrets=with_secrets)
        ran = subprocess.run(["sh", "-c", hook, "sh", str(tree)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seen = seen_environment(ran.stdout)
        failures.expect(ran.returncode == 0 and seen == wanted,
                        f"a step (secrets: {with_secrets}) starts with {seen}, not {wanted}:\n"
                        f"{ran.stdout}")
        tmpfs = mounted.read_text().split() if mounted.exists() else []
        failures.expect((tmpfs[-1:] == [f"{tree}{root.SECRETS_IN_ROOT}"] and "tmpfs" in tmpfs)
                        if with_secrets else not tmpfs,
                        f"a step (secrets: {with_secrets}): mount was asked for {tmpfs}")
    return failures


def make_failures(tmp):
    """mmdebstrap, which runs the hooks, gets the signing variables only
    for a root made with secrets; its TMPDIR is the root's folder."""
    from release import root
    failures = Failures()
    bin_ = tmp / "make-bin"
    bin_.mkdir()
    seen = tmp / "mmdebstrap-environment"
    stand_in(bin_, "mmdebstrap", f"env >{seen}\n")
    saved = root.mirror_sources
    root.mirror_sources = lambda suite: f"deb file:/nothing {suite} main\n"
    try:
        for with_secrets in (False, True):
            with environment(PATH=f"{bin_}:{os.environ['PATH']}", VENNOCAST_DEBIAN_ROOT=None,
                             **SIGNING):
                got = outcome(lambda: root.make(tmp, "bookworm", ["python3"], ["true"],
                                                secrets=with_secrets))
            said = seen_environment(seen.read_text()) if seen.exists() else {}
            given = {name for name in SIGNING if name.startswith("VENNOCAST_SIGN") and
                     said.get(name) == SIGNING[name]}
            wanted = {name for name in SIGNING if name.startswith("VENNOCAST_SIGN") and
                      with_secrets}
            failures.expect(got[0] == "ok" and given == wanted and
                            said.get("TMPDIR") == str(tmp),
                            f"a root made with secrets {with_secrets}: {got}; mmdebstrap got the "
                            f"signing variables {sorted(given)}, TMPDIR {said.get('TMPDIR')}")
    finally:
        root.mirror_sources = saved
    return failures


def unprivileged_failures(tmp):
    """A root made by a user other than root: by mmdebstrap in unshare
    mode, run as that user, where /etc/subuid and /etc/subgid give it a
    range that maps the builders' ids and the kernel gives it a user
    namespace; else a refusal that says which, and no mmdebstrap.  Each
    row as nobody, the two files the row's (bound over them in a mount
    namespace of its own), a stand-in mmdebstrap saying who ran it how."""
    from release import build
    failures = Failures()
    tmp.chmod(0o755)
    program = tmp / "program"
    shutil.copytree(ROOT / "release", program / "release")
    bin_ = tmp / "unprivileged-bin"
    bin_.mkdir()
    (tmp / "seen").mkdir()
    os.chown(tmp / "seen", 65534, 65534)
    said = tmp / "seen" / "mmdebstrap-said"
    stand_in(bin_, "mmdebstrap", f'{{ id -u; printf "%s\\n" "$@"; }} >{said}\n')
    folder = tmp / "unprivileged-root"
    needed = build.BUILDER_UIDS.stop
    make = ("from release import root\n"
            "root.mirror_sources = lambda suite: f'deb file:/nothing {suite} main\\n'\n"
            f"root.make({str(folder)!r}, 'bookworm', ['python3'], ['true'])\n")
    enough, fewer = f"nobody:2147483648:{needed}\n", f"nobody:2147483648:{needed - 1}\n"
    rows = [
        ("nobody, with ranges enough", enough, enough, False, None),
        ("a range of uids one too few", fewer, enough, False, "/etc/subuid gives nobody no range"),
        ("a range of gids one too few", enough, fewer, False, "/etc/subgid gives nobody no range"),
        ("another user's range alone", "daemon:2147483648:4026531839\n", enough, False,
         "/etc/subuid gives nobody no range"),
        ("no user namespace, in a chroot", enough, enough, True,
         "the kernel gives nobody no user namespace"),
    ]
    for what, subuid, subgid, chrooted, refusal in rows:
        said.unlink(missing_ok=True)
        folder.mkdir(exist_ok=True)
        os.chown(folder, 65534, 65534)
        (tmp / "subuid").write_text(subuid)
        (tmp / "subgid").write_text(subgid)
        # The kernel refuses a new user namespace to a process in a chroot:
        # / bound onto a folder, so that every path stays what it was.
        inside = tmp / "slash"
        inside.mkdir(exist_ok=True)
        enter = f"mount --rbind / {inside}; exec chroot {inside} " if chrooted else "exec "
        script = (f"mount --bind {tmp}/subuid /etc/subuid; mount --bind {tmp}/subgid /etc/subgid; "
                  f"{enter}" + shlex.join(
                      ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "-i",
                       f"PATH={bin_}:/usr/sbin:/usr/bin:/sbin:/bin", f"PYTHONPATH={program}",
                       "python3", "-B", "-c", make]))
        ran = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              script], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        lines = said.read_text().split() if said.exists() else []
        if refusal is None:
            failures.expect(ran.returncode == 0 and lines[:1] == ["65534"] and
                            "--mode=unshare" in lines,
                            f"{what}: mmdebstrap ran as {lines[:1]}, asked {lines[1:3]}:\n"
                            f"{ran.stderr}")
        else:
            failures.expect(ran.returncode != 0 and refusal in ran.stderr and not lines,
                            f"{what}: not refused with {refusal!r} (mmdebstrap ran: "
                            f"{bool(lines)}):\n{ran.stderr}")
    return failures


def delivered_failures(tmp):
    """What a root's build step makes of each workflow's package: where the
    plan keeps failures apart, one build's failure beside its package's
    place, and the next build delivered all the same."""
    import concurrent.futures
    from release import archives, build, plan
    failures = Failures()
    work = tmp / "work"
    (work / "out").mkdir(parents=True)
    (work / "sig.der").write_bytes(b"0")
    built = work / "built.tar.gz"
    archives.pack([archives.Entry("v", None, 0o755), archives.Entry("v/BUILDINFO", b"Exe: x\n")],
                  built, EPOCH)
    done = concurrent.futures.Future()
    done.set_result(built)
    signed = plan.Build("0" * 40, "release-x", EPOCH, "p.tar.gz", "a.tar.gz", signature="sig.der")
    plain = plan.Build("0" * 40, "release-x", EPOCH, "p.tar.gz", "b.tar.gz")
    got = outcome(lambda: build.deliver(signed, done, work))
    failures.expect(got[0] != "ok", f"a signature that cannot go on, not apart: {got}")
    for one in (signed, plain):
        got = outcome(lambda: build.deliver(one, done, work, apart=True))
        failures.expect(got[0] == "ok", f"{one.output}, apart: {got}")
    out = work / "out"
    failures.expect(not (out / "a.tar.gz").exists() and
                    (out / f"a.tar.gz{plan.FAILED}").read_text().strip() != "" and
                    (out / "b.tar.gz").read_bytes() == built.read_bytes() and
                    not (out / f"b.tar.gz{plan.FAILED}").exists(),
                    f"apart, the builds delivered {sorted(p.name for p in out.iterdir())}")
    return failures


def install_failures(tmp):
    """The recorded packages installed at their versions where apt has
    them, each foreign one pinned as a native one is; else by name."""
    from release import build
    failures = Failures()
    bin_ = tmp / "install-bin"
    bin_.mkdir()
    asked = tmp / "apt-get-args"
    stand_in(bin_, "apt-cache", "cat <<'EOF'\n"
             "     libc6 |     1.0 | file:/m bookworm/main amd64 Packages\n"
             "     libc6 |     1.0 | file:/m bookworm/main i386 Packages\n"
             "      zlib |     2.0 | file:/m bookworm/main i386 Packages\n"
             "EOF\n")
    stand_in(bin_, "apt-get", f'printf "%s\\n" "$@" >{asked}\n')
    with environment(PATH=f"{bin_}:{os.environ['PATH']}"):
        got = outcome(lambda: build.install([("libc6", "1.0"), ("libc6:i386", "1.0"),
                                             ("zlib:i386", "2.0"), ("gone", "3.0"),
                                             ("zlib", "9.9")]))
    args = asked.read_text().split() if asked.exists() else []
    wanted = ["libc6=1.0", "libc6:i386=1.0", "zlib:i386=2.0", "gone", "zlib"]
    failures.expect(got[0] == "ok" and args[-len(wanted):] == wanted,
                    f"apt-get was asked to install {args} ({got})")
    return failures


def check_confinement(opts):
    failures = Failures()
    with scratch() as tmp:
        failures += step_failures(tmp)
        failures += install_failures(tmp)
        if os.geteuid() != 0:
            print("skipped the builds' and roots' rows that need root")
            return failures
        failures += make_failures(tmp)
        failures += unprivileged_failures(tmp)
        failures += delivered_failures(tmp)
    return failures


# ---- Main ----

CHECKS = {"archives": check_archives, "records": check_records,
          "facts": check_facts,
          "signing": check_signing,
          "machine": check_machine, "confinement": check_confinement}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=sorted(CHECKS))
    opts = parser.parse_args()
    conclude(CHECKS[opts.check](opts))


if __name__ == "__main__":
    main()
