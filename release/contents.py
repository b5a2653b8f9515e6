# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""A package read once: one strict pass of archives.read gives its listing,
its SHA-256, its BUILDINFO and the bytes of the exe that BUILDINFO names,
for verify-release, signing and the manifests.  pack() writes BUILDINFO
before the exe (names in order, capitals first), so the pass knows which
member is the exe when it comes to it; a package in another order is read
again for it."""

from dataclasses import dataclass

from release import archives, records


@dataclass
class Package:
    path: object
    listing: archives.Listing
    kept: tuple = None       # (member name, its bytes): the exe as BUILDINFO named it

    @property
    def sha256(self):
        return self.listing.sha256

    def buildinfo(self):
        """BUILDINFO's bytes, or None where it holds none as a file."""
        member = self.listing.by_name().get(f"{self.listing.top()}/{records.BUILDINFO}")
        return member.data if member is not None and member.kind == "file" else None

    def exe(self, name):
        """The bytes of the member `name` under the top folder (the exe that
        BUILDINFO names), or None where there is no such member."""
        wanted = f"{self.listing.top()}/{name}"
        if wanted not in self.listing.by_name():
            return None
        if self.kept is None or self.kept[0] != wanted:
            chunks = []
            archives.read(self.path, sink=lambda member, chunk: chunks.append(chunk)
                          if member == wanted else None)
            self.kept = (wanted, b"".join(chunks))
        return self.kept[1]


class _Exe:
    """A sink of archives.read that keeps BUILDINFO's bytes, and once they
    are all read, the bytes of the member that its Exe field names."""

    def __init__(self):
        self.record, self.wanted, self.chunks = [], None, []

    def __call__(self, name, chunk):
        top, _, rest = name.partition("/")
        if rest == records.BUILDINFO:
            self.record.append(chunk)
            return
        if self.wanted is None and self.record:
            try:
                exe = records.read(b"".join(self.record)).get("Exe")
            except records.Invalid:
                exe = None  # refused once the pass is done
            self.wanted = f"{top}/{exe}" if isinstance(exe, str) else ""
        if name == self.wanted:
            self.chunks.append(chunk)


def read(path):
    """The Package at `path`, or archives.Refused."""
    sink = _Exe()
    listing = archives.read(path, keep=(records.BUILDINFO,), sink=sink)
    member = listing.by_name().get(sink.wanted)
    kept = None
    if member is not None and member.kind == "file" and \
            sum(map(len, sink.chunks)) == member.size:
        kept = (sink.wanted, b"".join(sink.chunks))
    return Package(path, listing, kept)
