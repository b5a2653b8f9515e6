#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""verify-release on packages from anywhere: each that it cannot check, or
that is beyond a bound of what it reads, it refuses before it makes a root
or builds anything (a stand-in mmdebstrap, first on PATH, tells whether it
was started, and with which Debian suite), with a message that says why;
each other it rebuilds, and finds NOT reproduced; never a traceback, within
an address space of RELEASE_MEMORY, and with nothing left in its scratch
folder or written outside it.  The packages are
made by the test: the package step's own package of the build, as a
release's, and that package with small edits; none is committed.  Where
verify-release goes on, apt's mirror is an archive of the test's own
(snapshots.Archives, through APT_CONFIG), so that no row reads the network.

  hostile.py packages --build-dir DIR --file NAME --binary FILE --cxx CXX --objdump OBJDUMP
                      --preset P --version X.Y.Z [--records]
      ZIP_ROWS or TAR_ROWS, by NAME's kind; with --records, RECORD_ROWS and
      sources_rows too, which are the same for every kind, and for a zip
      signature_rows: its exe signed by throwaway keys, and forged
  hostile.py rebuilt --root TAR --made FOLDER --version X.Y.Z
      the rows of ZIP_ROWS and TAR_ROWS that are rebuilt, made of the
      release in FOLDER (releases.py made), in one run with a real root
      made from TAR: NOT reproduced, beside the genuine packages reproduced
  hostile.py release
      scripts/release in a clone that holds what no commit does, and in one
      whose root cannot be made: refused or failed, with nothing left

Where it cannot run here (not root; no git history for the last), it exits
77, which CTest reports as a skipped test.
"""

import argparse
import gzip
import io
import json
import os
import re
import secrets
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import warnings
import zipfile
from dataclasses import dataclass
from pathlib import Path

from checks import (ROOT, Failures, conclude, git, left_behind, os_release, packager_env,
                    release_program, require_git_history, skip, stdout_of, unpacked)

from release import archives, builds, contents, printable, records

MIB = 1024 * 1024
# The address space that verify-release runs in here: far less than the
# gibibyte members that some packages below unpack to.
RELEASE_MEMORY = 512 * MIB
GIB_MEMBER = 1024 * MIB
OUTSIDE = f"vennocast-outside-{secrets.token_hex(4)}"  # what a hostile name must never make


@dataclass
class Refused:
    words: str              # what the refusal must say
    beside: str = None      # the suite of a root that another package still starts


@dataclass
class NotReproduced:
    """Read within every bound and rebuilt (by the stand-in, all in one
    root of this machine's suite; by `hostile.py rebuilt`, in a real one
    beside the genuine package): never its rebuild's bytes."""


@dataclass
class Accepted:
    suite: str              # the Debian suite that the root must be made of
    roots: int = 1          # how many roots, each with a plan of its own
    shown: str = None       # what it must say besides


# The Debian suite of this machine, which a genuine package records.
SUITE = os_release()["VERSION_CODENAME"]
OTHER_SUITE = "trixie" if SUITE != "trixie" else "bookworm"
# The time that the genuine package is dated (even: a zip keeps even seconds).
EPOCH = 1234567890
Member = archives.Entry


def members(package):
    """The members of a zip or tar.gz, in its order as Info-ZIP's zipinfo or
    GNU tar list it, each as unzip or GNU tar unpack it."""
    listed = stdout_of(*(["zipinfo", "-1"] if package.name.endswith(".zip") else
                         ["tar", "-tzf"]), package).splitlines()
    entries = unpacked(package)
    return [Member(name, entries[name].data, entries[name].mode)
            for name in (line.rstrip("/") for line in listed)]


def zip_info(name, mode=0o644, kind=stat.S_IFREG):
    info = zipfile.ZipInfo(name, time.gmtime(EPOCH)[:6])
    info.create_system, info.external_attr = 3, (kind | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def add_zip(archive, entry):
    """A member added to a zip: a Member, or (ZipInfo, bytes or a file)."""
    if isinstance(entry, Member):
        folder = entry.data is None
        entry = (zip_info(entry.name + "/" * folder, entry.mode,
                          stat.S_IFDIR if folder else stat.S_IFREG), entry.data or b"")
    info, data = entry
    if isinstance(data, bytes):
        archive.writestr(info, data)
    else:
        with archive.open(info, "w") as member:
            shutil.copyfileobj(data, member, MIB)


def add_tar(archive, entry):
    """A member added to a tar: a Member, or (TarInfo, bytes, a file or None)."""
    if isinstance(entry, Member):
        info = tarfile.TarInfo(entry.name)
        info.mode, info.mtime = entry.mode, EPOCH
        if entry.data is None:
            info.type = tarfile.DIRTYPE
        else:
            info.size = len(entry.data)
        entry = (info, entry.data)
    info, data = entry
    archive.addfile(info, io.BytesIO(data) if isinstance(data, bytes) else data)


def with_record(entries, change):
    """The members with BUILDINFO's text passed through change(text)."""
    return [Member(m.name, change(m.data.decode()).encode(), m.mode)
            if m.name.endswith("/BUILDINFO") else m for m in entries]


def field(name, value):
    """A change of BUILDINFO's line "name: ..." to "name: value" (None:
    without that line)."""
    def change(text):
        changed, count = re.subn(rf"^{name}: [^\r\n]*(\r?\n)",
                                 lambda line: "" if value is None else f"{name}: {value}{line[1]}",
                                 text, flags=re.MULTILINE)
        if count != 1:
            raise RuntimeError(f"BUILDINFO has {count} lines of {name}, not one")
        return changed
    return change


def patched(path, old, new, count=2):
    """The file with `old` replaced by `new` (the same length) `count` times:
    a zip's name or field in its local header and its central directory."""
    data = path.read_bytes()
    if data.count(old) != count or len(old) != len(new):
        raise RuntimeError(f"{old!r} is in {path.name} {data.count(old)} times, not {count}")
    path.write_bytes(data.replace(old, new))


def zip_header_field(path, name, offset, value, size=2):
    """The zip with a field of `name`'s local header and central directory
    entry set to `value`: at `offset` in the local header (the central
    one's is that plus 2, for its "version made by")."""
    data = bytearray(path.read_bytes())
    encoded = name.encode()
    for signature, shift in ((b"PK\x03\x04", 0), (b"PK\x01\x02", 2)):
        at = 0
        while (at := data.find(signature, at)) >= 0:
            header = 30 if shift == 0 else 46
            length = struct.unpack_from("<H", data, at + (26 if shift == 0 else 28))[0]
            if bytes(data[at + header:at + header + length]) == encoded:
                data[at + offset + shift:at + offset + shift + size] = \
                    value.to_bytes(size, "little")
            at += 4
    path.write_bytes(bytes(data))


class Zeros(io.RawIOBase):
    """`size` zero bytes, read as a file."""

    BLOCK = bytes(MIB)

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        count = min(len(buffer), self.left, MIB)
        buffer[:count] = self.BLOCK[:count]
        self.left -= count
        return count


def zeros(size):
    return Zeros(size)


class Fixture:
    """The package that the package step made of the build as a release's
    (its Preset the release workflow's), and the hostile packages made of
    it in `folder`: the same bytes with an edit, more members after its
    own, or its members, as GNU tar and unzip unpack them, with an edit,
    packed again by the package step's own packer."""

    def __init__(self, genuine, folder):
        self.folder, self.genuine = folder, genuine
        self.zip = genuine.name.endswith(".zip")
        self.name = genuine.name
        self.entries = members(genuine)
        self.top = self.entries[0].name
        self.epoch = int(records.read(next(m.data for m in self.entries
                                           if m.name == f"{self.top}/BUILDINFO"))
                         ["Source-Date-Epoch"])
        self.exe = next(m.name for m in self.entries if m.mode == 0o755 and m.data is not None)
        again = self.packed("again")
        if again.read_bytes() != genuine.read_bytes():
            raise RuntimeError(f"{self.name}, unpacked and packed again by the package step's "
                               "packer, is not the same bytes: the edits would change more than "
                               "they say")

    def copy(self, name):
        """The genuine package's bytes, to be edited."""
        path = self.folder / f"{name}-{self.name}"
        shutil.copyfile(self.genuine, path)
        return path

    def packed(self, name, entries=None):
        """The members (the genuine package's, unless given) packed by the
        package step's own packer, dated as the genuine package is."""
        path = self.folder / f"{name}-{self.name}"
        archives.pack(self.entries if entries is None else entries, path, self.epoch)
        return path

    def appended(self, name, *extra, comment=None, level=9):
        """The genuine package with `extra` members (Member, or (ZipInfo or
        TarInfo, data)) after its own, where an archiver adds one: a zip's
        before its central directory, a tar's before its end, gzipped anew
        at `level`; and a zip's archive `comment`, where given."""
        path = self.copy(name)
        if self.zip:
            with zipfile.ZipFile(path, "a", compresslevel=level) as archive:
                for entry in extra:
                    add_zip(archive, entry)
                if comment is not None:
                    archive.comment = comment
            return path
        tar = gzip.decompress(self.genuine.read_bytes())
        with tarfile.open(fileobj=io.BytesIO(tar)) as old:
            end = max(info.offset_data + -(-info.size // tarfile.BLOCKSIZE) * tarfile.BLOCKSIZE
                      for info in old.getmembers())
        with open(path, "wb") as raw, \
                gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                              compresslevel=level) as packed:
            packed.write(tar[:end])
            with tarfile.open(fileobj=packed, mode="w", format=tarfile.GNU_FORMAT) as archive:
                for entry in extra:
                    add_tar(archive, entry)
        return path


# ---- The rows: (what, hostile(fixture) -> the packages to check, expected) ----

def duplicate_exe(f):
    # Two members of one name, the attacker's last: unzip -o would take it.
    warnings.filterwarnings("ignore", "Duplicate name")
    return [f.appended("duplicate-exe", Member(f.exe, b"MZ another program", 0o755))]


def nul_in_name(f):
    # Python's zipfile reads a name up to a NUL; unzip shows all of it.
    path = f.appended("nul-name", Member(f"{f.top}/README.md_evil", b"evil\n"))
    patched(path, b"README.md_evil", b"README.md\0evil")
    return [path]


def bytes_before(f):
    path = f.copy("bytes-before")
    path.write_bytes(b"PK\x03\x04" + bytes(96) + path.read_bytes())
    return [path]


def big_member(f):
    big = zip_info(f"{f.top}/big.bin") if f.zip else tarfile.TarInfo(f"{f.top}/big.bin")
    if not f.zip:
        big.size, big.mode = GIB_MEMBER, 0o644
    return [f.appended("big-member", (big, zeros(GIB_MEMBER)), level=1)]


def lying_size(f):
    # A member that unpacks to more than its headers say.
    path = f.appended("lying-size", Member(f"{f.top}/small.bin", bytes(10 * MIB)))
    zip_header_field(path, f"{f.top}/small.bin", 22, 100, size=4)
    return [path]


def zip_field(name, offset, value, size=2):
    def hostile(f):
        path = f.appended(f"{name}", Member(f"{f.top}/{name}.txt", b"text\n"))
        zip_header_field(path, f"{f.top}/{name}.txt", offset, value, size)
        return [path]
    return hostile


def zip_symlink(f):
    info = zip_info(f"{f.top}/link", 0o777, stat.S_IFLNK)
    return [f.appended("symlink", (info, b"\xff\xfe/etc/shadow"))]


def named(*names, data=b"evil\n"):
    """Members of these names ({top}, {exe}) after the package's own."""
    def hostile(f):
        return [f.appended(f"name-{secrets.token_hex(2)}",
                           *(Member(name.format(top=f.top, exe=f.exe), data) for name in names))]
    return hostile


def not_utf8(f):
    path = f.appended("not-utf8", Member(f"{f.top}/Q-not-utf8.txt", b"x\n"))
    patched(path, b"Q-not-utf8", b"\xff-not-utf8")
    return [path]


def many_members(f):
    # One more than LIMITS allows.
    return [f.appended("many-members", *(Member(f"{f.top}/m{n:03}.txt", b"x\n") for n in
                                         range(contents.LIMITS["members"] + 1 - len(f.entries))))]


def huge_record(f):
    lines = "".join(f" pkg{n} (= 1.0),\n" for n in range(1_250_000))
    return [f.packed("huge-record", with_record(
        f.entries, lambda text: text + f"Extra:\n{lines} last (= 1.0)\n"))]


def record(name, change):
    def hostile(f):
        return [f.packed(name, with_record(f.entries, change))]
    return hostile


def installed_entry(entry):
    """A change of BUILDINFO that adds `entry` to Installed-Build-Depends."""
    def change(text):
        nl = "\r\n" if "\r\n" in text else "\n"
        return text.replace(f"Installed-Build-Depends:{nl}",
                            f"Installed-Build-Depends:{nl} {entry},{nl}")
    return change


def first_installed(text):
    """A change of BUILDINFO that lists its first package twice."""
    nl = "\r\n" if "\r\n" in text else "\n"
    head, _, rest = text.partition(f"Installed-Build-Depends:{nl}")
    first = rest.split(nl)[0].rstrip(",")
    return f"{head}Installed-Build-Depends:{nl} {first},{nl}{rest}"


def without_suite(text):
    """BUILDINFO without Build-Suite and Build-Archive-Dates, as an older
    record is."""
    return re.sub(rf"^{records.ARCHIVE_DATES}:[^\r\n]*\r?\n( [^\r\n]*\r?\n)*", "",
                  field("Build-Suite", None)(text), flags=re.MULTILINE)


def of_suite(suite):
    """A change of BUILDINFO that gives it another Debian suite, and its
    archive's times as of that suite's."""
    def change(text):
        return re.sub(rf"^ {SUITE}(?=(-updates|-security)? [0-9]{{8}}T[0-9]{{6}}Z)", f" {suite}",
                      field("Build-Suite", suite)(text), flags=re.MULTILINE)
    return change


def tar_entry(kind, name, link="", size=0, data=None, device=(1, 3)):
    def hostile(f):
        info = tarfile.TarInfo(name.format(top=f.top))
        info.type, info.linkname, info.size, info.mode = kind, link, size, 0o644
        info.devmajor, info.devminor = device
        return [f.appended(f"type-{secrets.token_hex(2)}", (info, data))]
    return hostile


def tar_through_link(f):
    link = tarfile.TarInfo(f"{f.top}/link")
    link.type, link.linkname = tarfile.SYMTYPE, f"/tmp/{OUTSIDE}-dir"
    through = tarfile.TarInfo(f"{f.top}/link/written.txt")
    through.size = 5
    return [f.appended("through-link", (link, None), (through, b"evil\n"))]


def in_format(fmt, name, data, **fields):
    """A member whose header alone is written in the tar format `fmt`."""
    class Header(tarfile.TarInfo):
        def tobuf(self, format=None, encoding=tarfile.ENCODING, errors="surrogateescape"):
            return super().tobuf(fmt, encoding, errors)
    info = Header(name)
    info.size = len(data)
    for key, value in fields.items():
        setattr(info, key, value)
    return info, data


def pax_header(f):
    header = in_format(tarfile.PAX_FORMAT, f"{f.top}/notes.txt", b"notes\n",
                       pax_headers={"comment": "hidden"})
    return [f.appended("pax", header)]


def posix_header(f):
    # GNU tar would show a member of such a header under the prefix that it
    # may hold, which the name alone lacks.
    header = in_format(tarfile.USTAR_FORMAT, f"{f.top}/notes.txt", b"notes\n")
    return [f.appended("posix", header)]


def after_gzip(tail, name):
    def hostile(f):
        path = f.copy(name)
        path.write_bytes(path.read_bytes() + tail)
        return [path]
    return hostile


def second_gzip_member(f):
    path = f.copy("two-gzip-members")
    path.write_bytes(path.read_bytes() + gzip.compress(b"hidden text\n"))
    return [path]


def gzip_name(f):
    path = f.copy("gzip-name")
    data = path.read_bytes()
    # The same deflate stream, with a name in the header.
    path.write_bytes(data[:3] + b"\x08" + data[4:10] + b"hidden.tar\0" + data[10:])
    return [path]


def tar_after_end(f):
    path = f.copy("after-end")
    tar = gzip.decompress(path.read_bytes())
    tar = tar[:-512] + b"hidden after the end".ljust(512, b"\0")
    path.write_bytes(gzip.compress(tar, mtime=0))
    return [path]


def gzip_trailer(f):
    # The CRC-32 of the gzip trailer changed: gzip -t would say so.
    path = f.copy("gzip-trailer")
    data = bytearray(path.read_bytes())
    data[-8] ^= 1
    path.write_bytes(bytes(data))
    return [path]


def owned(f):
    info = tarfile.TarInfo(f"{f.top}/owned.txt")
    info.size, info.mode, info.uid, info.gid = 6, 0o644, 1000, 1000
    return [f.appended("owned", (info, b"owned\n"))]


def member_comment(f):
    info = zip_info(f"{f.top}/notes.txt")
    info.comment = b"hidden"
    return [f.appended("member-comment", (info, b"notes\n"))]


def big_members_tar(f):
    # Each member as large as an exe may be, all together beyond what a tar
    # archive may be.
    big = []
    for n in range(contents.LIMITS["unpacked"] // contents.LIMITS["exe"] + 1):
        info = tarfile.TarInfo(f"{f.top}/big{n}.bin")
        info.size, info.mode = contents.LIMITS["exe"], 0o644
        big.append((info, zeros(info.size)))
    return [f.appended("big-members", *big, level=1)]


def of_commit(commit):
    def hostile(f):
        return [f.packed(f"commit-{secrets.token_hex(2)}",
                         with_record(f.entries, field("Commit", commit)))]
    return hostile


def beside_genuine(hostile):
    """The genuine package first, then the hostile one."""
    return lambda f: [f.genuine, *hostile(f)]


OTHER_VERSIONS = ("1.0-vennocast-test1", "1.0-vennocast-test2")


def other_versions(f):
    # Two packages of one suite whose records give their first package at
    # other versions: each must be rebuilt with its own.
    def at(version):
        return lambda text: re.sub(r"^( [a-z0-9][^ ]* \(= )[^)]*\)", rf"\g<1>{version})",
                                   text, count=1, flags=re.MULTILINE)
    return [f.packed(f"version-{n}", with_record(f.entries, at(version)))
            for n, version in enumerate(OTHER_VERSIONS)]


def named_file(f):
    # The package's own file name, printed: a terminal must not take it for
    # a verdict of its own.
    path = f.folder / f"x\r\x1b[2K{f.name}: reproduced"
    shutil.copy(f.genuine, path)
    return [path]


def with_mode(name, mode):
    def hostile(f):
        target = name.format(top=f.top, exe=f.exe)
        return [f.packed(f"mode-{secrets.token_hex(2)}",
                         [Member(m.name, m.data, mode if m.name == target else m.mode)
                          for m in f.entries])]
    return hostile


def zip_date(month):
    def hostile(f):
        path = f.appended(f"date-{month}", Member(f"{f.top}/date.txt", b"text\n"))
        zip_header_field(path, f"{f.top}/date.txt", 12, (2009 - 1980) << 9 | month << 5 | 13)
        return [path]
    return hostile


# Read only as far as BUILDINFO and the exe; what else is in a package is
# left to its hash against its rebuild's.
NOT_REPRODUCED = NotReproduced()
TWICE = "it holds 2 members named"
MEMBERS = f"it holds more than {contents.LIMITS['members']} members"
TOO_BIG_TAR = f"its tar archive is more than {contents.LIMITS['unpacked']} bytes"
ZIP_ROWS = [
    ("a genuine package", lambda f: [f.genuine], Accepted(SUITE)),
    ("a second exe, first", duplicate_exe, Refused(TWICE)),
    ("a NUL in a name", nul_in_name, NOT_REPRODUCED),
    ("a terminal's escape in a name", named("{top}/\u009b31mREADME.md"), NOT_REPRODUCED),
    ("100 bytes before the first entry", bytes_before, NOT_REPRODUCED),
    ("an archive comment", lambda f: [f.appended("comment", comment=b"x" * 15000)],
     NOT_REPRODUCED),
    ("a member of a gibibyte", big_member, NOT_REPRODUCED),
    ("a member that unpacks to more than it says", lying_size, NOT_REPRODUCED),
    ("compression method 9", zip_field("deflate64", 8, 9), NOT_REPRODUCED),
    ("an encrypted member", zip_field("encrypted", 6, 1), NOT_REPRODUCED),
    ("a symbolic link with a target that is not UTF-8", zip_symlink, NOT_REPRODUCED),
    ("backslashes and ..", named("{top}\\..\\..\\" + OUTSIDE), NOT_REPRODUCED),
    ("a name with ..", named("{top}/../../" + OUTSIDE), NOT_REPRODUCED),
    ("an absolute name", named(f"/tmp/{OUTSIDE}"), NOT_REPRODUCED),
    ("a name that is not UTF-8", not_utf8, NOT_REPRODUCED),
    ("a member more than LIMITS allows", many_members, Refused(MEMBERS)),
    ("a member with a comment", member_comment, NOT_REPRODUCED),
    # Names that are one file on Windows or macOS, or another file's stream,
    # or a device.
    ("README.md and readme.md", named("{top}/readme.md"), NOT_REPRODUCED),
    ("the exe and the exe with a dot", named("{exe}."), NOT_REPRODUCED),
    ("the exe and the exe with a space", named("{exe} "), NOT_REPRODUCED),
    ("a stream of the exe", named("{exe}:x"), NOT_REPRODUCED),
    ("a device", named("{top}/CON"), NOT_REPRODUCED),
    ("a name in NFC and in NFD", named("{top}/READMe\u0301.md", "{top}/READM\u00c9.md"),
     NOT_REPRODUCED),
    ("a setuid exe", with_mode("{exe}", 0o4755), NOT_REPRODUCED),
    ("a world-writable README.md", with_mode("{top}/README.md", 0o666), NOT_REPRODUCED),
    ("a member of month 0", zip_date(0), NOT_REPRODUCED),
    ("a member of month 13", zip_date(13), NOT_REPRODUCED),
]
TAR_ROWS = [
    ("a genuine package", lambda f: [f.genuine], Accepted(SUITE)),
    ("a name with ..", named("{top}/../../" + OUTSIDE), NOT_REPRODUCED),
    ("an absolute name", named(f"/tmp/{OUTSIDE}"), NOT_REPRODUCED),
    ("a symbolic link and a file written through it", tar_through_link, NOT_REPRODUCED),
    ("a hard link to /etc/shadow", tar_entry(tarfile.LNKTYPE, "{top}/shadow", "/etc/shadow"),
     NOT_REPRODUCED),
    ("a device", tar_entry(tarfile.CHRTYPE, "{top}/null"), NOT_REPRODUCED),
    ("a FIFO", tar_entry(tarfile.FIFOTYPE, "{top}/fifo"), NOT_REPRODUCED),
    ("a pax header", pax_header, NOT_REPRODUCED),
    ("a POSIX header, whose name may have a prefix", posix_header, NOT_REPRODUCED),
    ("two members of one name", lambda f: [f.appended(
        "duplicate", Member(f.exe, b"\x7fELF another program", 0o755))], Refused(TWICE)),
    ("a member of a gibibyte", big_member, Refused(TOO_BIG_TAR)),
    ("bytes after the gzip stream", after_gzip(b"hidden\n", "after-gzip"), NOT_REPRODUCED),
    ("a second gzip member", second_gzip_member, NOT_REPRODUCED),
    ("a name in the gzip header", gzip_name, NOT_REPRODUCED),
    ("bytes after the end of the tar archive", tar_after_end, NOT_REPRODUCED),
    ("a gzip trailer that does not match", gzip_trailer, NOT_REPRODUCED),
    ("a member owned by user 1000", owned, NOT_REPRODUCED),
    ("a member more than LIMITS allows", many_members, Refused(MEMBERS)),
    ("members that come to more than LIMITS allows", big_members_tar, Refused(TOO_BIG_TAR)),
    ("README.md and readme.md", named("{top}/readme.md"), NOT_REPRODUCED),
    ("a setuid program", with_mode("{exe}", 0o6777), NOT_REPRODUCED),
    ("a world-writable README.md", with_mode("{top}/README.md", 0o666), NOT_REPRODUCED),
    ("a folder that only root may enter", with_mode("{top}", 0o700), NOT_REPRODUCED),
]
RECORD_ROWS = [
    ("a BUILDINFO of ten megabytes", huge_record, Refused("BUILDINFO' is")),
    ("Commit: HEAD", record("commit-head", field("Commit", "HEAD")),
     Refused("it gives Commit 'HEAD', not of the form")),
    ("a Preset that only starts with a release preset's name",
     record("preset-path", field("Preset", "release-native/../x")),
     Refused("it gives Preset 'release-native/../x', not of the form")),
    ("a Preset that is not released", record("preset-x64", field("Preset", "release-windows-x64")),
     Refused("gives Preset release-windows-x64, which is not a released build")),
    ("a package twice", record("package-twice", first_installed), Refused("twice")),
    ("an option for apt-get", record("apt-option", installed_entry(
        f"-oAPT::Update::Pre-Invoke::=touch\x20/tmp/{OUTSIDE} (= 1)")),
     Refused("not a Debian package at one version")),
    # deb822's names know no case: the second would win.
    ("a field twice", record("field-twice", lambda t: t + "commit: " + "0" * 40 + "\n"),
     Refused("it gives the field commit twice")),
    ("no Exe", record("no-exe", field("Exe", None)), Refused("it gives Exe None")),
    ("a time before 1980", record("epoch-1979", field("Source-Date-Epoch",
                                                      records.ZIP_EPOCH - 1)),
     Refused(f"it gives Source-Date-Epoch {records.ZIP_EPOCH - 1}, outside 1980 to 2107")),
    ("a time after 2107", record("epoch-2108", field("Source-Date-Epoch", records.ZIP_LAST + 1)),
     Refused(f"it gives Source-Date-Epoch {records.ZIP_LAST + 1}, outside 1980 to 2107")),
    # deb822 starts a line at a lone CR, and would take the hidden Commit.
    ("a Commit hidden behind a CR", record("hidden-commit", lambda text: text.replace(
        "Exe: ", f"Exe: vennocast.exe\rCommit: {'0' * 40}\rX: ", 1)),
     Refused("holds U+000D, a control character or a line break")),
    ("a Commit hidden behind U+2028", record("hidden-commit-2028", lambda text: text.replace(
        "Exe: ", f"Exe: vennocast.exe\u2028Commit: {'0' * 40}\u2028X: ", 1)),
     Refused("holds U+2028, a control character or a line break")),
    ("a package that apt-get would remove", record("apt-remove", installed_entry(
        "python3-yaml- (= 6.0-3+b2)")), Refused("not a Debian package at one version")),
    ("55,198 packages", record("many-packages", lambda text: text.replace(
        "Installed-Build-Depends:", "Installed-Build-Depends:" + "".join(
            f"\n p{n} (= 1)," for n in range(55198)), 1)),
     Refused(f"packages, more than {records.BOUNDS['packages']}")),
    ("a name of 900 KB", record("long-name", installed_entry(f"{'a' * 900_000} (= 1)")),
     Refused("whose name is 900000 characters long")),
    ("an older record, without Uncommitted-Changes",
     record("no-uncommitted", field("Uncommitted-Changes", None)), Accepted(SUITE)),
    # Rebuilt on the release's Debian release, whatever this machine runs.
    ("an older record, without Build-Suite", record("no-suite", without_suite),
     Accepted(builds.debian())),
    ("another Debian suite", record("suite", of_suite(OTHER_SUITE)), Accepted(OTHER_SUITE)),
    ("two records of one suite with other versions", other_versions,
     Accepted(SUITE, roots=2)),
    ("a good package beside a refused one", beside_genuine(record(
        "refused-beside", field("Commit", "HEAD"))),
     Refused("it gives Commit 'HEAD', not of the form", beside=SUITE)),
    ("a package's own name with a terminal's escape", named_file,
     Accepted(SUITE, shown="x\\x0d\\x1b[2K")),
    # It becomes a line of apt's sources in the root.
    ("a Build-Suite with a mirror of its own",
     record("suite-mirror", field("Build-Suite", f"{SUITE} http://x.invalid/")),
     Refused(f"it gives Build-Suite '{SUITE} http://x.invalid/', not of the form")),
    ("no BUILDINFO", lambda f: [f.packed("no-buildinfo", [
        m for m in f.entries if not m.name.endswith("/BUILDINFO")])],
     Refused("holds no BUILDINFO")),
    ("a file that is no package", lambda f: [text_file(f)],
     Refused("it is neither a zip nor a tar.gz")),
]


def text_file(f):
    path = f.folder / "notes.txt"
    path.write_text("not a package\n")
    return path


# What the sources that verify-release runs from decide; each row runs it
# from (scripts, user, its options before the packages).
def sources_rows(fixture, shared, other_commit):
    rows = [
        ("sources of another commit", lambda f: [f.genuine], other_commit, None, [],
         Refused("and these sources are of commit")),
        ("a user who is not root, of no subordinate ids", lambda f: [f.genuine], shared,
         "nobody", [], Refused("/etc/subuid gives nobody no range")),
    ]
    if (ROOT / "COMMIT").exists():
        return rows + [("a commit that these sources lack", of_commit("0" * 40), ROOT, None, [],
                        Refused("and these sources are of commit"))]
    # In a clone, the commit checked out, or the one named: never the one
    # that a package names.
    parent, tree = git("rev-parse", "HEAD~1"), git("rev-parse", "HEAD^{tree}")
    checked_out = Refused("and these sources are checked out at commit")
    return rows + [
        ("a commit that this clone lacks", of_commit("0" * 40), ROOT, None, [], checked_out),
        ("another commit of this clone", of_commit(parent), ROOT, None, [], checked_out),
        ("another commit of this clone, named", of_commit(parent), ROOT, None,
         ["--commit", parent], Accepted(SUITE)),
        ("a tree named as the commit", of_commit(tree), ROOT, None, ["--commit", tree],
         Refused(f"{tree} is not a commit of the clone")),
    ]


def scripts_copy(folder, commit=None):
    """verify-release's own files, in a folder that every user can read;
    with a COMMIT naming `commit`, as an unpacked source archive has."""
    folder.mkdir(mode=0o755)
    for name in ("scripts", "release"):
        shutil.copytree(ROOT / name, folder / name, ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("CMakePresets.json", "VERSION"):
        shutil.copy(ROOT / name, folder / name)
    if commit:
        (folder / "COMMIT").write_text(f"Commit: {commit}\nCommit-Time: 1234567890\n")
    for path in [folder, *folder.rglob("*")]:
        path.chmod(0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644)
    return folder


# mmdebstrap's stand-in: it records each root that it is asked for, with
# the plan that the root would be given (by its sync-in hook), and fails.
STAND_IN = """#!{python}
import json, pathlib, sys
given = next(arg.split()[1] for arg in sys.argv if arg.startswith("--customize-hook=sync-in "))
plan = json.loads((pathlib.Path(given) / "plan.json").read_text())
with open("{started}", "a") as started:
    started.write(json.dumps({{"args": sys.argv[1:], "plan": plan}}) + "\\n")
sys.exit("stand-in: no root here")
"""


def signature_rows(fixture, folder):
    """The zip with its exe signed, by throwaway keys, and signatures that
    each break a rule that verify-release must refuse before it builds."""
    import signatures  # Debian's python3-pefile, -asn1crypto and -cryptography
    sigs = signatures.Signatures(folder, next(m.data for m in fixture.entries
                                              if m.name == fixture.exe))
    rows = []
    for what, make, words in signatures.ROWS:
        if what not in WHOLE_SIGNATURES:
            continue

        def hostile(f, make=make):
            exe = make(sigs)
            return [f.packed(f"signed-{secrets.token_hex(2)}",
                             [Member(m.name, exe if m.name == f.exe else m.data, m.mode)
                              for m in f.entries])]
        rows.append((f"signed: {what}", hostile, ROOT, None, [],
                     Accepted(SUITE) if words is None else Refused(words)))
    return rows


# The signatures that verify-release is given whole (tests/signatures.py
# checks every rule of their reader on its own).
WHOLE_SIGNATURES = ["a genuine signature and timestamp",
                    "a chain of another's in the CA's name",
                    "a forged signer in another's name", "a forged timestamp token",
                    "a signer whose carried issuer did not sign it",
                    "a mebibyte in an unsigned attribute", "nine certificates carried",
                    "no certificates", "a security directory beyond the end of the file"]


def genuine_package(opts, folder):
    """The package step as CMake runs it on the build of `opts`, but as the
    release's workflow, into `folder`: its path, else what it said."""
    build, genuine = Path(opts.build_dir), folder / opts.file
    status, said = release_program(
        "package", "--build-dir", build, "--source-dir", ROOT, "--exe", opts.binary,
        "--link-map", build / "vennocast.map", "--objdump", opts.objdump, "--cxx", opts.cxx,
        "--preset", f"release-{opts.preset}", "--version", opts.version, "--output", genuine,
        env=packager_env({"SOURCE_DATE_EPOCH": str(EPOCH)}))
    return genuine if status == 0 else f"the package step failed:\n{said}"


def local_mirror(folder):
    """An APT_CONFIG whose mirror is an archive of the test's own, of this
    machine's suite and OTHER_SUITE, holding packages of its own: what a
    root of these sources holds, at versions that no record names (which
    verify-release says before it goes on), and one more; and the change
    of a record that records that root's packages."""
    import snapshots
    mirror = snapshots.Archives(folder)
    held = snapshots.root_debs(folder, "0.1")
    debs = [snapshots.fake_deb(folder, "vennocast-test-a", "1.0"), *(deb for *_, deb in held)]
    for suite in (OTHER_SUITE, SUITE):
        address = mirror.archive("mirror", debs, suite=suite)
    return mirror.apt_config(address), snapshots.recorded(
        [(name, "1.0") for name, *_ in held])


def check_packages(opts):
    if os.geteuid() != 0:
        skip("verify-release runs as root")
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-hostile-") as tmp:
        tmp = Path(tmp)
        tmp.chmod(0o755)
        (tmp / "packages").mkdir()
        genuine = genuine_package(opts, tmp / "packages")
        if isinstance(genuine, str):
            return [genuine]
        # The package step records this machine's packages: the genuine
        # package records a root's of these sources instead.
        apt_config, root_record = local_mirror(tmp / "archives")
        fixture = Fixture(genuine, tmp / "packages")
        genuine = fixture.packed("recorded", with_record(fixture.entries, root_record))
        fixture = Fixture(genuine, tmp / "packages")
        for path in tmp.joinpath("packages").iterdir():
            path.chmod(0o644)
        scratch = tmp / "scratch"
        scratch.mkdir(mode=0o777)
        stand_in = tmp / "bin"
        stand_in.mkdir(mode=0o755)
        started = tmp / "mmdebstrap-started"
        (stand_in / "mmdebstrap").write_text(STAND_IN.format(python=sys.executable,
                                                             started=started))
        (stand_in / "mmdebstrap").chmod(0o755)
        rows = [(what, build, ROOT, None, [], expected) for what, build, expected in
                (ZIP_ROWS if fixture.zip else TAR_ROWS) + (RECORD_ROWS if opts.records else [])]
        if opts.records:
            rows += sources_rows(fixture, scripts_copy(tmp / "shared"),
                                 scripts_copy(tmp / "other", "1" * 40))
        if fixture.zip and opts.records:
            rows += signature_rows(fixture, tmp / "signatures")
        # Those rebuilt go through one run, as they would in one root.
        rebuilt = [row for row in rows if isinstance(row[-1], NotReproduced)]
        rows = [row for row in rows if row not in rebuilt] + [(
            f"{len(rebuilt)} packages read within every bound",
            lambda f: [path for row in rebuilt for path in row[1](f)], ROOT, None, [],
            NOT_REPRODUCED)]
        for what, build, sources, user, args, expected in rows:
            packages = build(fixture)
            for path in packages:
                path.chmod(0o644)
            began = time.monotonic()
            status, said, peak = run_verify(packages, sources, user, scratch, stand_in, args,
                                            apt_config)
            seconds = time.monotonic() - began
            roots = [json.loads(line) for line in started.read_text().splitlines()] \
                if started.exists() else []
            started.unlink(missing_ok=True)
            failures += [f"{what}: {failure}" for failure in judge(expected, status, said, roots)]
            if isinstance(expected, NotReproduced):
                failures += [f"{what}: {path.name} is not NOT reproduced after its rebuild" for
                             path in packages if f"{printable(path)}: NOT reproduced: its rebuild "
                             "failed:" not in said]
            failures.expect(not left_behind(scratch),
                            f"{what}: verify-release left {left_behind(scratch)}")
            verdict = next((line for line in said.splitlines() if line.strip() and not
                            re.match(r"verify-release: (rebuilding|done in)", line)), "")
            print(f"{what}: {verdict or 'nothing said'} "
                  f"({seconds:.1f} s, {peak / 1024:.0f} MiB at most, "
                  f"{len(roots) or 'no'} root{'s' * (len(roots) != 1)} started)")
            for path in packages:
                if path != fixture.genuine:
                    path.unlink(missing_ok=True)
        outside = [path for path in (tmp.parent / OUTSIDE, Path("/tmp") / OUTSIDE,
                                     Path(f"/tmp/{OUTSIDE}-dir")) if path.exists()]
        failures.expect(not outside, f"verify-release wrote outside its scratch folder: {outside}")
    return failures


def run_verify(packages, sources, user, scratch, stand_in, args, apt_config):
    """scripts/verify-release of `sources` on the packages, with `args`
    before them, as `user`, in RELEASE_MEMORY, with apt's `apt_config`: its
    exit status, all it said, and its peak memory (the largest resident set
    of a process it ran, in KiB, as GNU time reads it: a child of this
    process would start with this one's)."""
    env = packager_env({"TMPDIR": str(scratch), "PATH": f"{stand_in}:{os.environ['PATH']}",
                        "APT_CONFIG": str(apt_config)})
    with tempfile.NamedTemporaryFile(mode="r") as peak:
        command = ["prlimit", f"--as={RELEASE_MEMORY}", "--",
                   str(sources / "scripts" / "verify-release"), *args, *map(str, packages)]
        if user:
            command = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] + command
        command = ["/usr/bin/time", "--format=%M", f"--output={peak.name}"] + command
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                errors="replace")
        return result.returncode, result.stdout, int(peak.read().split()[-1])


def judge(expected, status, said, roots):
    """What went wrong, where verify-release was to refuse or to go on:
    `roots` are the stand-in mmdebstrap's records of the roots that it was
    asked for."""
    failures = Failures()
    failures.expect("Traceback" not in said, f"a traceback:\n{said}")
    failures.expect("\x1b" not in said and "\r" not in said,
                    f"a terminal's escape or a carriage return in what it said:\n{said!r}")
    suites = [root["args"][-3] for root in roots]
    if isinstance(expected, NotReproduced):
        expected = Accepted(SUITE)  # the stand-in's rebuild fails, as the judging below expects
    if isinstance(expected, Refused):
        failures.expect(status == 1 and expected.words in said,
                        f"not refused with {expected.words!r}: exit {status}\n{said}")
        wanted = [expected.beside] if expected.beside else []
        failures.expect(suites == wanted, f"roots of {suites} were started; expected {wanted}")
        return failures
    failures.expect(suites == [expected.suite] * expected.roots,
                    f"the roots were to be {expected.roots} of {expected.suite}; mmdebstrap "
                    f"was asked for {suites}: exit {status}\n{said}")
    installs = {json.dumps(root["plan"]["install"]) for root in roots}
    failures.expect(len(installs) == len(roots), "two roots were given the same packages")
    failures.expect(not expected.shown or expected.shown in said,
                    f"it did not say {expected.shown!r}:\n{said}")
    # The stand-in makes no root: each package's rebuild fails, and says so.
    failures.expect(status == 1 and "NOT reproduced: its rebuild failed" in said,
                    f"the failed rebuild was not reported: exit {status}\n{said}")
    return failures


def check_rebuilt(opts):
    """The released zip and tar.gz that release.made made, and each row of
    ZIP_ROWS and TAR_ROWS that is read within every bound, made of them: one
    run of verify-release from the release's unpacked source archive
    rebuilds them all in one root (their BUILDINFO is the genuine one), and
    finds the genuine packages reproduced and every other NOT reproduced,
    saying so with no traceback, leaving nothing in its scratch folder and
    writing nothing outside it."""
    if os.geteuid() != 0 or not shutil.which("mmdebstrap"):
        skip("this needs root and mmdebstrap, to make a Debian root")
    made = Path(opts.made)
    names = [build.package(opts.version) for build in builds.released()]
    if not all((made / name).is_file() for name in names):
        return [f"no release in {made}: release.made makes it"]
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-hostile-rebuilt-") as tmp:
        tmp = Path(tmp)
        tmp.chmod(0o755)
        subprocess.run(["tar", "-xzf", str(made / f"vennocast-{opts.version}-src.tar.gz"),
                        "-C", str(tmp)], check=True)
        sources = tmp / f"vennocast-{opts.version}"
        genuine, hostile = [], {}
        for name in names:
            folder = tmp / name.rpartition("-")[2]  # win32.zip, x86_64.tar.gz
            folder.mkdir()
            fixture = Fixture(Path(shutil.copy(made / name, folder)), folder)
            genuine.append(fixture.genuine)
            for what, build, expected in ZIP_ROWS if fixture.zip else TAR_ROWS:
                if isinstance(expected, NotReproduced):
                    hostile.update({path: what for path in build(fixture)})
        scratch = tmp / "scratch"
        scratch.mkdir(mode=0o777)
        env = packager_env({"VENNOCAST_DEBIAN_ROOT": opts.root, "TMPDIR": str(scratch)})
        with tempfile.NamedTemporaryFile(mode="r") as peak:
            began = time.monotonic()
            result = subprocess.run(["/usr/bin/time", "--format=%M", f"--output={peak.name}",
                                     str(sources / "scripts" / "verify-release"),
                                     *map(str, [*hostile, *genuine])],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace")
            seconds, peak = time.monotonic() - began, int(peak.read().split()[-1])
        said = result.stdout
        failures.expect(result.returncode == 1, f"verify-release exited {result.returncode}, "
                                                f"expected 1:\n{said}")
        failures.expect("Traceback" not in said, f"a traceback:\n{said}")
        failures.expect("\x1b" not in said and "\r" not in said,
                        f"a terminal's escape or a carriage return in what it said:\n{said!r}")
        verdicts = {}
        for line in said.splitlines():
            for path in [*hostile, *genuine]:
                if line.startswith(f"{printable(path)}: "):
                    verdicts[path] = line.removeprefix(f"{printable(path)}: ")
        for path in genuine:
            failures.expect(verdicts.get(path, "").startswith("reproduced: "),
                            f"the genuine {path.name} is not reproduced: {verdicts.get(path)}")
        for path, what in hostile.items():
            failures.expect(verdicts.get(path, "").startswith(
                "NOT reproduced: not the same bytes as its rebuild"),
                f"{what} ({path.parent.name}): {verdicts.get(path)}")
        failures.expect(not left_behind(scratch), f"verify-release left {left_behind(scratch)}")
        outside = [path for path in (tmp / OUTSIDE, Path("/tmp") / OUTSIDE,
                                     Path(f"/tmp/{OUTSIDE}-dir")) if path.exists()]
        failures.expect(not outside, f"verify-release wrote outside its scratch folder: {outside}")
        print(f"verify-release on {len(hostile)} hostile packages and {len(genuine)} genuine ones: "
              f"{seconds:.1f} s, {peak / 1024:.0f} MiB at most in one process, "
              f"{len(said)} characters said")
    return failures


def check_release(opts):
    """scripts/release refuses a tree that holds what no commit does, before
    it makes a root (the stand-in mmdebstrap would tell); where the root
    cannot be made, it fails, saying so; either way its TMPDIR is left as
    it was."""
    if os.geteuid() != 0:
        skip("scripts/release runs as root")
    require_git_history()
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-release-refusals-") as tmp:
        tmp = Path(tmp)
        clone, scratch, stand_in = tmp / "clone", tmp / "scratch", tmp / "bin"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
        scratch.mkdir()
        stand_in.mkdir()
        started = tmp / "mmdebstrap-started"
        (stand_in / "mmdebstrap").write_text(f"#!/bin/sh\ntouch {started}\n"
                                             "echo 'stand-in: no root here' >&2\nexit 1\n")
        (stand_in / "mmdebstrap").chmod(0o755)
        missing_key = tmp / "no-such-key.p12"
        unchanged = (lambda: None, lambda: None)
        for what, (change, undo), env, said, root in [
                ("an untracked file", (lambda: (clone / "notes.txt").write_text("x\n"),
                                       lambda: (clone / "notes.txt").unlink()), {},
                 "holds what no commit does", False),
                ("a changed file", (lambda: (clone / "LICENSE").write_text("x\n"),
                                    lambda: git("checkout", "--", "LICENSE", cwd=clone)), {},
                 "holds what no commit does", False),
                ("a publishing address that is not https", unchanged,
                 {"VENNOCAST_PUBLISH_URL": "http://example.org/"},
                 "VENNOCAST_PUBLISH_URL is 'http://example.org/': give the https address", False),
                ("a signing certificate that is not there", unchanged,
                 {"VENNOCAST_SIGN_PKCS12": str(missing_key)},
                 f"VENNOCAST_SIGN_PKCS12 names {missing_key}, which is not a file", False),
                ("a root that cannot be made", unchanged, {},
                 "mmdebstrap could not make a Debian root", True)]:
            change()
            result = subprocess.run([str(clone / "scripts" / "release")],
                                    env=packager_env({"TMPDIR": str(scratch),
                                                      "PATH": f"{stand_in}:{os.environ['PATH']}",
                                                      **env}),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            undo()
            failures.expect(result.returncode == 1 and said in result.stdout and
                            "Traceback" not in result.stdout,
                            f"with {what}, scripts/release did not fail saying {said!r}: exit "
                            f"{result.returncode}\n{result.stdout}")
            failures.expect(started.exists() == root,
                            f"with {what}, scripts/release {'made no' if root else 'made a'} root")
            failures.expect(not left_behind(scratch),
                            f"with {what}, scripts/release left {left_behind(scratch)}")
            started.unlink(missing_ok=True)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    packages = sub.add_parser("packages")
    for option in ("build-dir", "file", "binary", "cxx", "objdump", "preset", "version"):
        packages.add_argument(f"--{option}", required=True)
    packages.add_argument("--records", action="store_true")
    sub.add_parser("release")
    rebuilt = sub.add_parser("rebuilt")
    for option in ("root", "made", "version"):
        rebuilt.add_argument(f"--{option}", required=True)
    opts = parser.parse_args()
    conclude({"packages": check_packages, "release": check_release,
              "rebuilt": check_rebuilt}[opts.action](opts))


if __name__ == "__main__":
    main()
