# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""How a package differs from its rebuild.  A package is reproduced only
where it is the rebuild's bytes, as a whole file; where it is not, this
says so by their SHA-256, each BUILDINFO field that differs (each
recorded Debian package that the rebuild had at another version, or not at
all: the rebuild was not like for like), and whether the program that
BUILDINFO names is the rebuild's.  How the members differ is
diffoscope's to show."""

import shutil
import subprocess

from release import contents, records, sums


def differences(package, rebuilt):
    """[what differs] between the package (a contents.Package) and the
    rebuild at `rebuilt`; none where they are the same file."""
    try:
        theirs = sums.file_sha256(rebuilt)
        if theirs == package.sha256:
            return []
        found = [f"its SHA-256 is {package.sha256}, the rebuild's {theirs}"]
        built = contents.read(rebuilt)
    except (contents.Refused, OSError) as refused:
        return [f"its rebuild cannot be read: {refused}"]
    if package.buildinfo() is not None and built.buildinfo() is not None:
        found += [f"{package.top}/{records.BUILDINFO}: {said}" for said in
                  _record_differences(package.buildinfo(), built.buildinfo())]
    return found + _program_difference(package, built)


def _program_difference(package, built):
    """Whether the program that BUILDINFO names is the rebuild's: where
    all else that differs is of the record, a user looks for it first."""
    if package.buildinfo() is None:
        return []
    try:
        name = records.read(package.buildinfo()).get("Exe")
        ours, theirs = (package.exe(name), built.exe(name)) if isinstance(name, str) else (
            None, None)
    except (records.Invalid, contents.Refused, OSError):
        return []
    if ours is None:
        return []
    return [f"{package.top}/{name}, its program, " +
            ("is the same as the rebuild's, byte for byte" if ours == theirs else
             "differs from the rebuild's")]


def _record_differences(mine, its):
    """Field by field, where both are records."""
    try:
        ours, theirs = records.read(mine), records.read(its)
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
