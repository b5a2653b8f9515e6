# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What is taken from a package that may come from anyone: its SHA-256 as
a whole file, which alone decides whether it is reproduced, and the two
members that steer its rebuild, BUILDINFO and the exe that BUILDINFO
names.  Python's zipfile and tarfile find them; nothing is unpacked to
disk, and nothing is read beyond LIMITS: the file's size, the number of
members, each wanted member's size, what one read of the archive may take
(so a zip's central directory and a tar's long names and pax headers),
and what a tar.gz inflates to.  A wanted member must be a file, and given
once.  Whatever else a package holds is left to the hash: a package that
is not what the package step writes is never its rebuild's bytes."""

import gzip
import hashlib
import stat
import tarfile
import zipfile
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

from release import archives, records

KIB, MIB = 1024, 1024 * 1024
# Far above what a package holds (a 1 MiB exe, some hundred KiB of text, a
# few dozen members).
LIMITS = {
    "download": 64 * MIB,   # the file itself
    "members": 256,         # entries, folders included
    "record": 1 * MIB,      # BUILDINFO
    "exe": 32 * MIB,        # the exe
    "read": 256 * KIB,      # one read of the archive by zipfile or tarfile
    "unpacked": 128 * MIB,  # a tar.gz's tar archive, as far as it is read
}
KINDS = {b"PK\x03\x04": "zip", b"\x1f\x8b": "tar.gz"}


class Refused(Exception):
    """Why a package is not read further, in words."""


@dataclass
class Package:
    path: Path
    kind: str                # "zip" or "tar.gz"
    sha256: str
    top: str                 # the first member's first folder
    record: bytes = None     # BUILDINFO's bytes
    kept: dict = field(default_factory=dict)

    def buildinfo(self):
        """BUILDINFO's bytes, or None where it holds none."""
        return self.record

    def exe(self, name):
        """The bytes of the member `name` under the top folder (the exe that
        BUILDINFO names), or None where there is no such member."""
        wanted = f"{self.top}/{name}"
        if wanted not in self.kept:
            self.kept[wanted] = None
            with _reading(self.kind):
                for member in _members(self.path, self.kind):
                    if member.name == wanted:
                        self.kept[wanted] = member.take(LIMITS["exe"])
        return self.kept[wanted]


def read(path):
    """The Package at `path`, or Refused: its BUILDINFO read where it is at
    `top`/BUILDINFO, and neither it nor the exe that it names given twice."""
    path = Path(path)
    size = path.stat().st_size
    if size > LIMITS["download"]:
        raise Refused(f"it is {size} bytes, more than the {LIMITS['download']} that a package "
                      "may be")
    with open(path, "rb") as file:
        head = file.read(4)
        kind = next((kind for magic, kind in KINDS.items() if head.startswith(magic)), None)
        if kind is None:
            raise Refused("it is neither a zip nor a tar.gz")
        file.seek(0)
        sha256 = hashlib.file_digest(file, "sha256").hexdigest()
    package, seen = Package(path, kind, sha256, ""), Counter()
    with _reading(kind):
        for member in _members(path, kind):
            if not package.top:
                package.top = member.name.split("/")[0]
            if len(member.name) <= len(package.top) + 256:  # longer is no wanted name
                seen[member.name] += 1
            if member.name == f"{package.top}/{records.BUILDINFO}" and package.record is None:
                package.record = member.take(LIMITS["record"])
    exe = _exe_of(package.record)
    for name in filter(None, (records.BUILDINFO, exe)):
        name = f"{package.top}/{name}"
        if seen[name] > 1:
            raise Refused(f"it holds {seen[name]} members named {name!r}")
    return package


def entries(path):
    """Every member of the package at `path` (one that this release made,
    to be packed again) as an archives.Entry, in its order; Refused beyond
    LIMITS, each file as large as an exe may be."""
    kind = read(path).kind
    found = []
    with _reading(kind):
        for member in _members(Path(path), kind):
            found.append(archives.Entry(member.name, None if member.folder else
                                        member.take(LIMITS["exe"]), member.mode))
    return found


def _exe_of(record):
    try:
        exe = records.read(record).get("Exe") if record is not None else None
    except records.Invalid:
        return None  # verify-release refuses the record itself
    return exe if isinstance(exe, str) else None


class _reading:
    """Whatever the standard reader raises of a hostile archive, as Refused:
    its exceptions on such input are no closed set."""

    def __init__(self, kind):
        self.kind = kind

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if error is None or isinstance(error, Refused) or not isinstance(error, Exception):
            return False
        raise Refused(f"it cannot be read as a {self.kind}: {type(error).__name__}: "
                      f"{error}") from None


@dataclass
class _Member:
    name: str
    folder: bool
    file: bool               # a regular file, whose bytes may be taken
    mode: int
    size: int
    opened: object           # opened() -> a file of its bytes

    def take(self, bound):
        """Its bytes, where it is a file of at most `bound` bytes."""
        if not self.file:
            raise Refused(f"the member {self.name!r} is not a file")
        if self.size > bound:
            raise Refused(f"the member {self.name!r} is {self.size} bytes, more than the "
                          f"{bound} that it may be")
        with self.opened() as data:
            return b"".join(iter(lambda: data.read(LIMITS["read"]), b""))


def _members(path, kind):
    """Each member of the archive, in its order, as _Member."""
    with open(path, "rb") as raw:
        if kind == "zip":
            with zipfile.ZipFile(_Reads(raw, path.stat().st_size)) as archive:
                infos = archive.infolist()
                if len(infos) > LIMITS["members"]:
                    raise Refused(f"it holds more than {LIMITS['members']} members")
                for info in infos:
                    mode = info.external_attr >> 16
                    yield _Member(info.filename.removesuffix("/"), info.is_dir(),
                                  not info.is_dir() and stat.S_IFMT(mode) in (0, stat.S_IFREG),
                                  stat.S_IMODE(mode), info.file_size,
                                  lambda info=info: archive.open(info))
            return
        with gzip.GzipFile(fileobj=raw, mode="rb") as inflated, \
                tarfile.open(fileobj=_Reads(inflated, end=LIMITS["unpacked"]),
                             mode="r:") as archive:
            count = 0
            while (info := archive.next()) is not None:
                count += 1
                if count > LIMITS["members"]:
                    raise Refused(f"it holds more than {LIMITS['members']} members")
                yield _Member(info.name, info.isdir(), info.isreg(), info.mode, info.size,
                              lambda info=info: archive.extractfile(info))


class _Reads:
    """A file as zipfile or tarfile reads it: no read of more than
    LIMITS["read"] bytes at once; of a file of unknown `size` (the bytes
    that a gzip stream inflates to, which tarfile skips by seeking), none
    beyond `end`."""

    def __init__(self, file, size=None, end=None):
        self.file, self.size, self.end = file, size, end

    def seekable(self):
        return True

    def tell(self):
        return self.file.tell()

    def seek(self, offset, whence=0):
        target = offset + (0, self.tell(), self.size)[whence]
        self._within(target)
        return self.file.seek(target)

    def read(self, size=-1):
        if size is None or size < 0:
            size = self.size - self.tell()
        if size > LIMITS["read"]:
            raise Refused(f"it is read in a read of {size} bytes, more than the "
                          f"{LIMITS['read']} that one may be (a zip's central directory, a "
                          "tar's long name or pax header)")
        self._within(self.tell() + size)
        return self.file.read(size)

    def _within(self, at):
        if self.end is not None and at > self.end:
            raise Refused(f"its tar archive is more than {self.end} bytes")
