# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release's archives: zip and tar.gz, written the same bytes whoever
writes them.  pack() writes what it is given, in the order given: the
callers sort, date and convert.  What is read back of a package is
contents.py's."""

import gzip
import stat
import tarfile
import time
import zipfile
from dataclasses import dataclass

CHUNK = 1024 * 1024  # what a file is read by, where it is read through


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
