# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""How a package differs from its rebuild.  A package is reproduced only
where it is the rebuild's bytes, as a whole file; where it is not, this
says how: each member whose bytes, type, mode or time differ, or is in
one alone, each BUILDINFO field that differs (each recorded Debian package
that the rebuild had at another version, or not at all: the rebuild was
not like for like), and where every member is the same, what of the
archive around them differs."""

import shutil
import subprocess

from release import archives, records

# How many of the members that are the rebuild's a verdict names.
SAME_SHOWN = 8


def differences(sha256, listing, rebuilt):
    """[what differs] between the package (of SHA-256 `sha256`, read as
    `listing`, with its BUILDINFO kept) and the rebuild at `rebuilt`; none
    where they are the same file."""
    theirs = archives.read(rebuilt, keep=(records.BUILDINFO,))
    if sha256 == theirs.sha256:
        return []
    ours, built = listing.by_name(), theirs.by_name()
    found = []
    for name in sorted(set(ours) | set(built)):
        if name not in built:
            found.append(f"{name}: only in the package")
            continue
        if name not in ours:
            found.append(f"{name}: only in the rebuild")
            continue
        mine, its = ours[name], built[name]
        for field, value in mine.fields().items():
            if value != its.fields()[field]:
                found.append(f"{name}: {field} is {value}, the rebuild's {its.fields()[field]}")
        if mine.sha256 != its.sha256:
            found += [f"{name}: {said}" for said in _record_differences(mine, its)] or \
                [f"{name}: its bytes differ from the rebuild's"]
    if found:
        differing = {line.partition(": ")[0] for line in found}
        # The programs first: where it is the same, a user looks for the exe.
        same = sorted((name for name in set(ours) & set(built) if name not in differing
                       and ours[name].kind == "file"),
                      key=lambda name: (not ours[name].mode & 0o111, name))
        if same:
            shown = ", ".join(same[:SAME_SHOWN]) + \
                (f" and {len(same) - SAME_SHOWN} more" if len(same) > SAME_SHOWN else "")
            found.append(f"the same as the rebuild's, byte for byte: {shown}")
        return found
    # Every member is the rebuild's: the archive around them is not.
    if [m.name for m in listing.members] != [m.name for m in theirs.members]:
        return ["its members are the rebuild's, in another order"]
    stored = [m.name for m in listing.members if m.stored != built[m.name].stored]
    if stored:
        how = "compressed or their headers written" if listing.kind == "zip" else \
            "given tar headers"
        return [f"its members are the rebuild's, {how} otherwise: {', '.join(stored)}"]
    if listing.kind == "tar.gz" and listing.tail == theirs.tail:
        return ["its tar archive is the rebuild's, gzipped otherwise"]
    return [f"its members are the rebuild's; the rest of the {listing.kind} differs"]


def _record_differences(mine, its):
    """Field by field, where both members are records (BUILDINFO)."""
    if mine.data is None or its.data is None:
        return []
    try:
        ours, theirs = records.read(mine.data), records.read(its.data)
    except records.Invalid:
        return []
    said = []
    for name in dict.fromkeys([*ours, *theirs]):
        mine, built = ours.get(name), theirs.get(name)
        if mine == built:
            continue
        if name == "Installed-Build-Depends" and _unlike(mine, built):
            said += _unlike(mine, built)
        elif isinstance(mine, list) and isinstance(built, list):
            extra = [entry for entry in mine if entry not in set(built)]
            lacking = [entry for entry in built if entry not in set(mine)]
            said.append(f"{name} holds {len(extra)} entries that the rebuild's does not "
                        f"{extra[:3]}, and lacks {len(lacking)} of it {lacking[:3]}")
        else:
            said.append(f"{name} is {_shown(mine)}, the rebuild's {_shown(built)}")
    return said


def _unlike(recorded, installed):
    """Where the rebuild did not have the Debian packages that the
    package's Installed-Build-Depends records, at their versions (the
    mirror had one no longer): each, and each that it had besides; [] where
    either is no list of packages."""
    try:
        ours, theirs = (dict(records.installed(entries)) for entries in (recorded, installed))
    except (records.Invalid, TypeError):
        return []
    said = [f"not like for like: BUILDINFO records {name} {version}; the rebuild had "
            + (f"{theirs[name]}" if name in theirs else "none") for name, version in ours.items()
            if theirs.get(name) != version]
    return said + [f"not like for like: the rebuild had {name} {version}, which BUILDINFO does "
                   "not record" for name, version in theirs.items() if name not in ours]


def _shown(value):
    if value is None:
        return "not given"
    if isinstance(value, list):
        return f"a list of {len(value)} entries"
    return value[:200]


def diffoscope(package, rebuilt):
    """diffoscope's report of how the two differ, where Debian's diffoscope
    is installed, else None."""
    if not shutil.which("diffoscope"):
        return None
    try:
        shown = subprocess.run(["diffoscope", "--text", "-", "--max-text-report-size", "200000",
                                str(package), str(rebuilt)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               errors="replace", timeout=600)
    except subprocess.TimeoutExpired:
        return "diffoscope took more than ten minutes, and was stopped"
    return shown.stdout
