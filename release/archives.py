# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release's archives: zip and tar.gz, written the same bytes whoever
writes them, and read back strictly.

pack() writes what it is given, in the order given: the callers sort, date
and convert.  read() reads an archive that may come from anyone: it takes
only what pack() writes, refuses anything else with a reason that names the
member, holds no member whole in memory, and stops at LIMITS before it
inflates more than they allow.  Python's zipfile and tarfile are lenient on
purpose (they read a name up to a NUL, skip bytes before the first entry,
take the first of two members of one name, read a long name whole into
memory), so a download is walked here, header by header.
"""

import calendar
import gzip
import hashlib
import os
import stat
import struct
import tarfile
import time
import unicodedata
import zipfile
import zlib
from dataclasses import dataclass, field

MIB = 1024 * 1024
# What a package may hold, far above what one holds (a 1 MiB exe, some
# hundred KiB of text, a few dozen members): a download beyond these is
# refused before it is unpacked.
LIMITS = {
    "download": 64 * MIB,       # the file itself
    "members": 256,             # entries, folders included
    "member": 32 * MIB,         # one member, unpacked
    "record": 1 * MIB,          # BUILDINFO, and any member that is read as text
    "unpacked": 128 * MIB,      # all members together
    "name": 255,                # bytes of one member's name
}
CHUNK = 1 * MIB
BLOCK = 512                      # a tar block
GNU_MAGIC = b"ustar  \0"         # a GNU tar header's magic and version
RECORD = 20 * BLOCK              # tar's record, to which pack() pads


# The modes that pack() gives: a folder's, and a file's.
MODES = {"folder": (0o755,), "file": (0o644, 0o755)}
# Names that Windows gives to devices, whatever follows a dot.
DEVICES = {"CON", "PRN", "AUX", "NUL", *(f"{port}{n}" for port in ("COM", "LPT")
                                         for n in range(1, 10))}


class Refused(Exception):
    """What makes an archive one that pack() did not write, in words."""


# ---- Writing ----

@dataclass
class Entry:
    """One member to pack: a folder where `data` is None."""
    name: str
    data: bytes = None
    mode: int = 0o644


def pack(entries, output, epoch):
    """The entries as a zip or a tar.gz (by `output`'s name), in the order
    given, every member dated `epoch`, with no owner; a zip's member
    deflated at level 9, a tar.gz gzipped at level 9 with no name or time in
    its header.  Written beside `output`, then renamed: a failure leaves no
    archive."""
    partial = output.with_name(f".{output.name}.partial")
    try:
        if output.name.endswith(".zip"):
            _pack_zip(entries, partial, epoch)
        else:
            _pack_tar(entries, partial, epoch)
        partial.replace(output)
    finally:
        partial.unlink(missing_ok=True)


def _pack_zip(entries, path, epoch):
    # A zip keeps local time to two seconds, which is read as UTC.
    when = time.gmtime(epoch - epoch % 2)[:6]
    with zipfile.ZipFile(path, "w") as archive:
        for entry in entries:
            folder = entry.data is None
            info = zipfile.ZipInfo(entry.name + "/" if folder else entry.name, when)
            info.create_system = 3  # Unix, so that the modes are read
            info.external_attr = ((stat.S_IFDIR if folder else stat.S_IFREG) | entry.mode) << 16
            if folder:
                info.external_attr |= 0x10  # MS-DOS's folder bit
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, entry.data, compresslevel=9)


def _pack_tar(entries, path, epoch):
    with open(path, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                          compresslevel=9) as packed, \
            tarfile.open(fileobj=packed, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for entry in entries:
            info = tarfile.TarInfo(entry.name)
            info.mtime, info.mode = epoch, entry.mode
            if entry.data is None:
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            else:
                info.size = len(entry.data)
                archive.addfile(info, _BytesReader(entry.data))


def entries_of(top, executable, convert=None):
    """The archive entries of the folder `top` and all it holds, in name
    order, named from `top`'s own name: folders and each file that
    executable(path) picks 0755, all else 0644, each other file's bytes
    passed through convert() where given."""
    paths = sorted([top, *top.rglob("*")], key=lambda path: path.relative_to(top.parent).parts)
    entries = []
    for path in paths:
        name = str(path.relative_to(top.parent))
        if path.is_dir():
            entries.append(Entry(name, None, 0o755))
        elif executable(path):
            entries.append(Entry(name, path.read_bytes(), 0o755))
        else:
            data = path.read_bytes()
            entries.append(Entry(name, convert(data) if convert else data, 0o644))
    return entries


class _BytesReader:
    def __init__(self, data):
        self.data, self.at = memoryview(data), 0

    def read(self, size=-1):
        end = len(self.data) if size < 0 else self.at + size
        chunk, self.at = self.data[self.at:end], min(end, len(self.data))
        return bytes(chunk)


# ---- Reading ----

@dataclass
class Member:
    """One member as a user unpacks it, and how it lies in the archive."""
    name: str
    kind: str            # "file" or "folder"
    mode: int
    mtime: int
    size: int = 0
    sha256: str = ""
    stored: str = ""     # SHA-256 of its header and compressed bytes as stored
    data: bytes = None   # kept where asked for

    def fields(self):
        """What a user sees of it, beside its bytes."""
        return {"type": self.kind, "mode": f"{self.mode:04o}", "time": str(self.mtime)}


@dataclass
class Listing:
    """An archive read through: its members in their order, and what of it
    lies outside them."""
    kind: str                                   # "zip" or "tar.gz"
    members: list = field(default_factory=list)
    tail: str = ""                              # SHA-256 of what follows the last member
    sha256: str = ""                            # of the file as a whole

    def by_name(self):
        return {member.name: member for member in self.members}

    def top(self):
        return self.members[0].name if self.members else ""


def read(path, keep=(), sink=None):
    """The Listing of the zip or tar.gz at `path`, with the file's SHA-256,
    or Refused.  The bytes of each member named in `keep` (by its path under
    the top folder) are kept in it, and may be at most LIMITS["record"];
    sink(name, chunk), where given, gets every member's bytes as they are
    read."""
    size = os.path.getsize(path)
    if size > LIMITS["download"]:
        raise Refused(f"it is {size} bytes, more than the {LIMITS['download']} that a package "
                      "may be")
    with open(path, "rb") as raw:
        file = _Hashed(raw)
        head = file.read(4)
        file.seek(0)
        if head == b"PK\x03\x04":
            listing = _read_zip(file, size, keep, sink)
        elif head[:2] == b"\x1f\x8b":
            listing = _read_tar_gz(file, keep, sink)
        else:
            raise Refused("it is neither a zip nor a tar.gz")
        listing.sha256 = file.sha256()
    _check_tree(listing)
    return listing


class _Hashed:
    """A file, read as the readers read it (here and there), hashed as a
    whole in the same pass: each read that goes on from the bytes hashed so
    far is hashed; what no read reached that way is read at the end."""

    def __init__(self, file):
        self.file, self.hash, self.done = file, hashlib.sha256(), 0

    def seek(self, offset):
        self.file.seek(offset)

    def read(self, size=-1):
        at = self.file.tell()
        data = self.file.read(size)
        if at <= self.done < at + len(data):
            self.hash.update(memoryview(data)[self.done - at:])
            self.done = at + len(data)
        return data

    def sha256(self):
        self.file.seek(self.done)
        for chunk in iter(lambda: self.file.read(CHUNK), b""):
            self.hash.update(chunk)
        return self.hash.hexdigest()


def _check_name(raw, folder, windows=False):
    """The member name of `raw` (bytes as stored), or Refused: a relative
    path in UTF-8, no backslash, no control or format character (a
    terminal's escapes, a bidirectional override), no empty, . or ..
    part; in a zip (`windows`), for Windows, no colon (a file's hidden
    stream), no device's name, and no part that ends in a dot or a space,
    which Windows drops."""
    if len(raw) > LIMITS["name"]:
        raise Refused(f"a member's name is {len(raw)} bytes long, more than "
                      f"{LIMITS['name']}: {raw[:60]!r}...")
    try:
        name = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"the member {raw!r} has a name that is not UTF-8") from None
    bare = name[:-1] if folder and name.endswith("/") else name
    if any(unicodedata.category(c) in ("Cc", "Cf") for c in name):
        raise Refused(f"the member {name!r} has a control or format character in its name")
    if "\\" in name:
        raise Refused(f"the member {name!r} has a backslash in its name")
    if bare.startswith("/"):
        raise Refused(f"the member {name!r} has an absolute name")
    if any(part in ("", ".", "..") for part in bare.split("/")):
        raise Refused(f"the member {name!r} has an empty, . or .. part in its name")
    if windows and ":" in bare:
        raise Refused(f"the member {name!r} has a colon in its name, which names a stream of "
                      "another file on Windows")
    for part in bare.split("/") if windows else ():
        if part.split(".")[0].rstrip(" ").upper() in DEVICES:
            raise Refused(f"the member {name!r} has a name that is a device's on Windows")
        if part.endswith((".", " ")):
            raise Refused(f"the member {name!r} has a name part that ends in a dot or a space, "
                          "which Windows drops")
    return bare


def _check_mode(name, kind, mode):
    if mode not in MODES[kind]:
        raise Refused(f"the {'folder' if kind == 'folder' else 'member'} {name!r} has mode "
                      f"{mode:04o}; the packer gives a {kind} "
                      f"{' or '.join(f'{m:04o}' for m in MODES[kind])}")


def _folded(name):
    """A name as Windows and macOS compare names: each part in NFC, case
    folded, without the dots and spaces that end it."""
    return "/".join(unicodedata.normalize("NFC", part).casefold().rstrip(". ")
                    for part in name.split("/"))


def _check_tree(listing):
    """One top folder, first, holding every other member; no name twice;
    each member's folder a member before it."""
    if not listing.members:
        raise Refused("it holds no members")
    top = listing.members[0]
    if top.kind != "folder" or "/" in top.name:
        raise Refused(f"its first member, {top.name!r}, is not its one top folder")
    seen, folded = set(), {}
    for member in listing.members:
        if member.name in seen:
            raise Refused(f"it holds two members named {member.name!r}")
        other = folded.setdefault(_folded(member.name), member.name)
        if other != member.name:
            raise Refused(f"it holds two members whose names are one on Windows and macOS: "
                          f"{other!r} and {member.name!r}")
        parent = member.name.rpartition("/")[0]
        if member is not top and parent not in seen:
            raise Refused(f"the member {member.name!r} is not in a folder that comes before it "
                          f"under the top folder {top.name!r}")
        seen.add(member.name)


def under_top(name):
    """A member's path under the top folder: README.md of top/README.md."""
    return name.partition("/")[2]


class _Budget:
    """What a download may still unpack."""

    def __init__(self):
        self.members, self.unpacked = 0, 0

    def take(self, name, size, keep):
        self.members += 1
        if self.members > LIMITS["members"]:
            raise Refused(f"it holds more than {LIMITS['members']} members")
        bound = LIMITS["record"] if under_top(name) in keep else LIMITS["member"]
        if size > bound:
            raise Refused(f"the member {name!r} is {size} bytes unpacked, more than the {bound} "
                          "it may be")
        self.unpacked += size
        if self.unpacked > LIMITS["unpacked"]:
            raise Refused(f"its members come to more than {LIMITS['unpacked']} bytes unpacked")


class _Data:
    """A member's bytes as they are read: hashed, handed on, kept if asked."""

    def __init__(self, member, keep, sink):
        self.member, self.sink = member, sink
        self.hash = hashlib.sha256()
        self.kept = [] if under_top(member.name) in keep else None

    def add(self, chunk):
        self.hash.update(chunk)
        if self.kept is not None:
            self.kept.append(chunk)
        if self.sink:
            self.sink(self.member.name, chunk)

    def done(self):
        self.member.sha256 = self.hash.hexdigest()
        if self.kept is not None:
            self.member.data = b"".join(self.kept)


ZIP_LOCAL = struct.Struct("<4sHHHHHIIIHH")
ZIP_CENTRAL = struct.Struct("<4sHHHHHHIIIHHHHHII")
ZIP_END = struct.Struct("<4sHHHHIIH")


def _read_zip(file, size, keep, sink):
    """A zip as pack() writes it: local entries from the first byte on,
    each right after the one before, the central directory right after the
    last, then the end record with no comment, which ends the file."""
    end_at = size - ZIP_END.size
    file.seek(max(0, end_at))
    end = file.read(ZIP_END.size)
    if len(end) < ZIP_END.size or end[:4] != b"PK\x05\x06":
        file.seek(max(0, size - ZIP_END.size - 0xFFFF))
        tail = file.read()
        found = tail.rfind(b"PK\x05\x06")
        if found >= 0 and found + ZIP_END.size <= len(tail):
            comment = ZIP_END.unpack_from(tail, found)[7]
            raise Refused(f"it has an archive comment of {comment} bytes" if comment else
                          f"it has {len(tail) - found - ZIP_END.size} bytes after its end record")
        raise Refused("it has no zip end record at its end")
    _, disk, cd_disk, here, count, cd_size, cd_offset, comment = ZIP_END.unpack(end)
    if disk or cd_disk or here != count:
        raise Refused("it spans more than one disk")
    if count == 0xFFFF or cd_offset == 0xFFFFFFFF or cd_size == 0xFFFFFFFF:
        raise Refused("it is a zip64 archive, which the packer never writes")
    if count > LIMITS["members"]:
        raise Refused(f"it holds more than {LIMITS['members']} members")
    if cd_size > count * (ZIP_CENTRAL.size + LIMITS["name"]):
        raise Refused(f"its central directory is {cd_size} bytes, more than {count} entries "
                      "need")
    if cd_offset + cd_size != end_at:
        shift = end_at - cd_offset - cd_size
        if shift < 0:
            raise Refused("its end record places the central directory beyond it")
        file.seek(cd_offset + shift)
        if file.read(4) == b"PK\x01\x02":
            raise Refused(f"it has {shift} bytes before its first entry")
        raise Refused(f"it has {shift} bytes between its central directory and its end record")
    file.seek(cd_offset)
    directory = file.read(cd_size)
    entries, at = [], 0
    for _ in range(count):
        if at + ZIP_CENTRAL.size > len(directory):
            raise Refused("its central directory ends inside an entry")
        fields = ZIP_CENTRAL.unpack_from(directory, at)
        (signature, made_by, _, flags, method, dos_time, dos_date, crc, packed, unpacked,
         name_length, extra_length, comment_length, _, _, attributes, offset) = fields
        raw = directory[at + ZIP_CENTRAL.size:at + ZIP_CENTRAL.size + name_length]
        if signature != b"PK\x01\x02" or len(raw) != name_length:
            raise Refused("its central directory holds something other than its entries")
        at += ZIP_CENTRAL.size + name_length + extra_length + comment_length
        entries.append((raw, made_by, flags, method, dos_time, dos_date, crc, packed, unpacked,
                        extra_length, comment_length, attributes, offset))
    if at != len(directory):
        raise Refused(f"its central directory has {len(directory) - at} bytes after its "
                      "last entry")

    listing, budget, position = Listing("zip"), _Budget(), 0
    for (raw, made_by, flags, method, dos_time, dos_date, crc, packed, unpacked, extra_length,
         comment_length, attributes, offset) in entries:
        shown = raw.decode("utf-8", "replace")
        if flags & 0x1:
            raise Refused(f"the member {shown!r} is encrypted")
        if flags & ~0x0800:
            raise Refused(f"the member {shown!r} has general purpose flags {flags:#06x}, which "
                          "the packer never sets")
        if made_by >> 8 != 3:
            raise Refused(f"the member {shown!r} was not written by a Unix zip: its modes are "
                          "not given")
        mode = attributes >> 16
        folder = stat.S_ISDIR(mode)
        if not (folder or stat.S_ISREG(mode)):
            raise Refused(f"the member {shown!r} is {_kind_of(mode)}, not a file or a folder")
        name = _check_name(raw, folder, windows=True)
        _check_mode(name, "folder" if folder else "file", stat.S_IMODE(mode))
        if folder != raw.endswith(b"/"):
            raise Refused(f"the member {shown!r} is a folder by its name or its mode, not both")
        if method != (0 if folder else 8):
            raise Refused(f"the member {shown!r} has compression method {method}, which the "
                          "packer does not use for it")
        if extra_length or comment_length:
            raise Refused(f"the member {shown!r} has an extra field or a comment")
        if offset != position:
            raise Refused(f"it has {offset - position} bytes before its first entry"
                          if position == 0 and offset > position else
                          f"it has bytes between its entries, before {shown!r}"
                          if offset > position else f"its entries overlap at {shown!r}")
        budget.take(name, unpacked, keep)
        file.seek(offset)
        local = file.read(ZIP_LOCAL.size)
        if len(local) != ZIP_LOCAL.size:
            raise Refused(f"the member {shown!r} lies beyond the end of the file")
        (signature, _, local_flags, local_method, local_time, local_date, local_crc, local_packed,
         local_unpacked, local_name_length, local_extra) = ZIP_LOCAL.unpack(local)
        if (signature, local_flags, local_method, local_time, local_date, local_crc, local_packed,
                local_unpacked, local_extra) != (b"PK\x03\x04", flags, method, dos_time, dos_date,
                                                 crc, packed, unpacked, 0) or \
                file.read(local_name_length) != raw:
            raise Refused(f"the member {shown!r} has a local header that its central directory "
                          "entry does not match")
        member = Member(name, "folder" if folder else "file", stat.S_IMODE(mode),
                        _dos_time(name, dos_date, dos_time), unpacked)
        hashed = hashlib.sha256(local)
        hashed.update(raw)
        data = _Data(member, keep, sink)
        _inflate_zip(file, member, packed, unpacked, crc, method, data, hashed)
        data.done()
        member.stored = hashed.hexdigest()
        listing.members.append(member)
        position = offset + ZIP_LOCAL.size + len(raw) + packed
    if position != cd_offset:
        raise Refused(f"it has {cd_offset - position} bytes between its last entry and its "
                      "central directory")
    listing.tail = hashlib.sha256(directory + end).hexdigest()
    return listing


def _kind_of(mode):
    return {stat.S_IFLNK: "a symbolic link", stat.S_IFCHR: "a character device",
            stat.S_IFBLK: "a block device", stat.S_IFIFO: "a FIFO",
            stat.S_IFSOCK: "a socket"}.get(stat.S_IFMT(mode), f"of type {stat.S_IFMT(mode):o}")


def _dos_time(name, date, clock):
    """A zip's DOS date and time, read as UTC (as pack() writes them), or
    Refused where it is no time."""
    year, month, day = (date >> 9) + 1980, (date >> 5) & 0xF, date & 0x1F
    hour, minute, second = clock >> 11, (clock >> 5) & 0x3F, (clock & 0x1F) * 2
    if not (1 <= month <= 12 and 1 <= day <= calendar.monthrange(year, month)[1]
            and hour < 24 and minute < 60 and second < 60):
        raise Refused(f"the member {name!r} is dated {year}-{month:02}-{day:02} "
                      f"{hour:02}:{minute:02}:{second:02}, which is no time")
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))


def _inflate_zip(file, member, packed, unpacked, crc, method, data, hashed):
    """The member's `packed` bytes, inflated to exactly `unpacked` bytes
    whose CRC-32 is `crc`, never more than a chunk at a time."""
    inflater = zlib.decompressobj(-zlib.MAX_WBITS) if method == 8 else None
    left, made, check = packed, 0, 0
    while left:
        chunk = file.read(min(CHUNK, left))
        if not chunk:
            raise Refused(f"the member {member.name!r} is cut short by the end of the file")
        left -= len(chunk)
        hashed.update(chunk)
        while chunk:
            try:
                out = inflater.decompress(chunk, CHUNK) if inflater else chunk
            except zlib.error as error:
                raise Refused(f"the member {member.name!r} is damaged: {error}") from None
            chunk = inflater.unconsumed_tail if inflater else b""
            made += len(out)
            if made > unpacked:
                raise Refused(f"the member {member.name!r} unpacks to more than the {unpacked} "
                              "bytes its header gives")
            check = zlib.crc32(out, check)
            data.add(out)
    if inflater and (not inflater.eof or inflater.unused_data):
        raise Refused(f"the member {member.name!r} is damaged: its compressed stream does not "
                      "end where its header says")
    if made != unpacked or check != crc:
        raise Refused(f"the member {member.name!r} is damaged: it unpacks to {made} bytes with "
                      f"CRC-32 {check:08x}, its header says {unpacked} with {crc:08x}")


class _Inflated:
    """A gzip file's one member, inflated as it is read, the file checked to
    end with it; read(n) gives exactly n bytes or fewer at its end."""

    def __init__(self, file):
        header = file.read(10)
        if len(header) < 10 or header[:3] != b"\x1f\x8b\x08":
            raise Refused("it is not a gzip file")
        if header[3]:
            raise Refused(f"its gzip header has flags {header[3]:#04x} (a name, a comment or "
                          "more), which the packer never writes")
        self.file, self.buffer, self.length, self.crc = file, bytearray(), 0, 0
        self.inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self.hash = hashlib.sha256()

    def read(self, size):
        while len(self.buffer) < size and not self.inflater.eof:
            chunk = self.inflater.unconsumed_tail or self.file.read(CHUNK)
            if not chunk:
                raise Refused("its gzip stream is cut short by the end of the file")
            try:
                out = self.inflater.decompress(chunk, CHUNK)
            except zlib.error as error:
                raise Refused(f"its gzip stream is damaged: {error}") from None
            self.crc, self.length = zlib.crc32(out, self.crc), self.length + len(out)
            self.hash.update(out)
            self.buffer += out
        taken = bytes(self.buffer[:size])
        del self.buffer[:size]
        return taken

    def finish(self):
        """Checks the gzip trailer, and that nothing follows it."""
        if self.buffer or not self.inflater.eof:
            raise Refused("its gzip stream holds more than its tar archive")
        unused = self.inflater.unused_data
        trailer = unused + self.file.read(max(0, 9 - len(unused)))
        if len(trailer) < 8:
            raise Refused("its gzip stream has no trailer")
        crc, length = struct.unpack("<II", trailer[:8])
        if (crc, length) != (self.crc, self.length & 0xFFFFFFFF):
            raise Refused("its gzip trailer does not match what it unpacks to")
        if len(trailer) > 8:
            raise Refused("it has bytes after its gzip stream")


def _read_tar_gz(file, keep, sink):
    """A tar.gz as pack() writes it: one gzip member with no name or time in
    its header, holding a GNU tar of folders and regular files (and long
    names), ended by two zero blocks and zeros up to a whole record."""
    stream, listing, budget, long_name = _Inflated(file), Listing("tar.gz"), _Budget(), None
    read = 0
    while True:
        block = stream.read(BLOCK)
        read += len(block)
        if len(block) < BLOCK:
            raise Refused("its tar archive ends without its end blocks")
        if block == bytes(BLOCK):
            second = stream.read(BLOCK)
            read += len(second)
            if second != bytes(BLOCK):
                raise Refused("its tar archive has a zero block followed by data")
            padding = -read % RECORD
            rest = stream.read(padding + 1)
            if len(rest) != padding or rest.count(0) != padding:
                raise Refused("it has bytes after the end of its tar archive")
            stream.finish()
            break
        try:
            info = tarfile.TarInfo.frombuf(block, "utf-8", "surrogateescape")
        except tarfile.HeaderError as error:
            raise Refused(f"it has a damaged tar header: {error}") from None
        if info.type == tarfile.GNUTYPE_LONGNAME:
            if long_name is not None or info.size > LIMITS["name"] + 1:
                raise Refused("it has a long name that the packer would not write")
            long_name = stream.read(info.size).rstrip(b"\0")
            stream.read(-info.size % BLOCK)
            read += info.size + (-info.size % BLOCK)
            continue
        raw = long_name if long_name is not None else block[:100].split(b"\0", 1)[0]
        long_name = None
        shown = raw.decode("utf-8", "replace")
        for start, width, what in ((0, 100, "name"), (157, 100, "link name"),
                                   (265, 32, "owner"), (297, 32, "group")):
            value, _, after = block[start:start + width].partition(b"\0")
            if after.strip(b"\0"):
                raise Refused(f"the member {shown!r} has bytes after the end of its {what}")
        if info.type not in (tarfile.REGTYPE, tarfile.DIRTYPE):
            kinds = {tarfile.SYMTYPE: "a symbolic link", tarfile.LNKTYPE: "a hard link",
                     tarfile.CHRTYPE: "a character device", tarfile.BLKTYPE: "a block device",
                     tarfile.FIFOTYPE: "a FIFO", tarfile.CONTTYPE: "a contiguous file",
                     tarfile.XHDTYPE: "a pax header", tarfile.XGLTYPE: "a pax global header",
                     tarfile.GNUTYPE_SPARSE: "a sparse file"}
            kind = kinds.get(info.type, f"of type {info.type!r}")
            raise Refused(f"the member {shown!r} is {kind}, not a file or a folder")
        if block[257:265] != GNU_MAGIC:
            raise Refused(f"the member {shown!r} has a tar header that is not GNU tar's, which "
                          "the packer writes (a POSIX one may hold a prefix to its name)")
        folder = info.type == tarfile.DIRTYPE
        name = _check_name(raw, folder)
        _check_mode(name, "folder" if folder else "file", info.mode)
        if info.linkname or info.uname or info.gname or info.uid or info.gid:
            raise Refused(f"the member {shown!r} has an owner or a link name")
        if folder and info.size:
            raise Refused(f"the folder {shown!r} has a size")
        budget.take(name, info.size, keep)
        member = Member(name, "folder" if folder else "file", info.mode, info.mtime, info.size)
        member.stored = hashlib.sha256(block).hexdigest()
        data = _Data(member, keep, sink)
        left = info.size
        while left:
            chunk = stream.read(min(CHUNK, left))
            if not chunk:
                raise Refused(f"the member {shown!r} is cut short by the end of the archive")
            left -= len(chunk)
            data.add(chunk)
        pad = stream.read(-info.size % BLOCK)
        if pad.count(0) != len(pad) or len(pad) != -info.size % BLOCK:
            raise Refused(f"the member {shown!r} is followed by bytes that are not zero")
        read += info.size + len(pad)
        data.done()
        listing.members.append(member)
    listing.tail = stream.hash.hexdigest()  # the tar archive as a whole
    return listing
