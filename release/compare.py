# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""How a package differs from its rebuild.  A package is reproduced only
where it is the rebuild's bytes, as a whole file; where it is not, this
says so by their SHA-256, each BUILDINFO field that differs (each
recorded Debian package that the rebuild had at another version, or not at
all: the rebuild was not like for like), and whether the program that
BUILDINFO names is the rebuild's.  How the members differ is diffoscope's
to show, run as an unprivileged user, within bounds of its own and ours."""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from release import as_user, contents, records, root

# diffoscope as DIFFOSCOPE_USER, in a folder of its own: at most this
# much memory, time and disk (each file that it writes, itself or through
# the tools that it runs, so each member that it unpacks), a report of
# this many bytes shown, and diff blocks and containers within containers
# of this many.
DIFFOSCOPE_USER, DIFFOSCOPE_GROUP = "nobody", "nogroup"
DIFFOSCOPE_LIMITS = {"memory": 2048 * 1024 * 1024, "seconds": 300, "file": 256 * 1024 * 1024,
                     "report": 200_000, "block lines": 200, "depth": 4}


def differences(package, built):
    """[what differs] between the package and its rebuild (each a
    contents.Package); none where they are the same file."""
    if built.sha256 == package.sha256:
        return []
    found = [f"its SHA-256 is {package.sha256}, the rebuild's {built.sha256}"]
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
    """diffoscope's report of how the two files differ, where Debian's
    diffoscope is installed, else None.  It reads copies of them in a
    folder that only DIFFOSCOPE_USER may enter, mounted as its /tmp in a
    mount namespace of its own, so that all it unpacks goes there too."""
    if not shutil.which("diffoscope"):
        return None
    user = pwd.getpwnam(DIFFOSCOPE_USER)
    limits = DIFFOSCOPE_LIMITS
    folder = Path(tempfile.mkdtemp(prefix="vennocast-diffoscope.", dir=root.scratch_folder()))
    try:
        files = []
        for side, path in (("package", package), ("rebuild", rebuilt)):
            (folder / side).mkdir()
            shutil.copyfile(path, folder / side / Path(path).name)
            files.append(f"/tmp/{side}/{Path(path).name}")
        for path in [folder, *folder.rglob("*")]:
            os.chown(path, user.pw_uid, user.pw_gid)
        folder.chmod(0o700)
        # prlimit first: as DIFFOSCOPE_USER, it could not raise a bound
        # that verify-release itself runs under.
        command = ["prlimit", f"--as={limits['memory']}", f"--fsize={limits['file']}", "--",
                   "unshare", "--mount", "--propagation", "private", "--",
                   "sh", "-c", 'mount --bind "$0" /tmp && exec "$@"', str(folder),
                   *as_user(user.pw_uid, user.pw_gid), "env", "-i", "HOME=/tmp", "TMPDIR=/tmp",
                   f"PATH={root.PATH}", "LC_ALL=C.UTF-8", "diffoscope", "--text", "-",
                   "--max-report-size", str(limits["report"]),
                   "--max-text-report-size", str(limits["report"]),
                   "--max-page-size", str(limits["report"]),
                   "--max-diff-block-lines", str(limits["block lines"]),
                   "--max-container-depth", str(limits["depth"]),
                   "--timeout", str(limits["seconds"] // 2), *files]
        with tempfile.TemporaryFile(dir=folder.parent) as report:
            shown = subprocess.Popen(command, cwd="/", stdin=subprocess.DEVNULL,
                                     stdout=report, stderr=subprocess.STDOUT,
                                     start_new_session=True)
            try:
                status = shown.wait(timeout=limits["seconds"])
            except subprocess.TimeoutExpired:
                os.killpg(shown.pid, signal.SIGKILL)
                shown.wait()
                return f"diffoscope took more than {limits['seconds']} s, and was stopped"
            report.seek(0)
            said = report.read(limits["report"] + 1)
        # 1 says that the files differ, or that Python ended on an exception
        # that diffoscope did not catch, which its report then shows at its
        # margin, where no line of a difference is.
        # diffoscope keeps to its own bound of a report only roughly.
        cut = len(said) > limits["report"]
        said = said[:limits["report"]].decode("utf-8", "replace")
        if status not in (0, 1) or "\nTraceback (most recent call last):" in f"\n{said}":
            last = next((line for line in reversed(said.splitlines()) if line.strip()), "")
            return (f"diffoscope failed (exit status {status}), at a bound or on what it was "
                    f"given, and shows nothing: {last[:300]}")
        return said + (f"\n[the rest of diffoscope's report, beyond {limits['report']} bytes, "
                       "is left out]" if cut else "")
    finally:
        root.remove_tree(folder)
