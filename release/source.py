# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The sources of a release: the tree of a commit with its COMMIT record,
for a build where there is no git, and the source archive packed of it."""

import re
import shutil
import subprocess
import tarfile
from pathlib import Path

from release import Failure, archives, output_of, printable, records, sums

# git as every read of the sources runs it: with no replace objects, which
# a clone may hold (refs/replace/, from a remote that publishes them) and
# which would have git archive pack another commit than rev-parse names.
GIT = ["git", "--no-replace-objects"]


def commit_of(tree):
    """(commit, its time, whether the tree holds anything that the commit
    does not: a changed file, or one that git would track) of a clone, or of
    a tree with a COMMIT record."""
    record = Path(tree) / records.COMMIT
    if record.exists():
        fields = records.read(record.read_bytes())
        if not re.fullmatch(r"[0-9a-f]{40}", str(fields.get("Commit"))) or \
                not str(fields.get("Commit-Time")).isdigit():
            raise Failure(f"{record} names no Commit and Commit-Time")
        return fields["Commit"], int(fields["Commit-Time"]), False
    if not shutil.which("git"):
        raise Failure("git not found: the package records the commit it is made from")
    return (*commit_in(tree), bool(output_of(*GIT, "-C", tree, "status", "--porcelain",
                                             "--untracked-files=all").strip()))


def commit_in(clone, named="HEAD"):
    """(the commit that `named` names in the clone, its time), or Failure
    where it names none."""
    found = subprocess.run([*GIT, "-C", str(clone), "rev-parse", "--verify", "--quiet",
                            "--end-of-options", f"{named}^{{commit}}"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if found.returncode != 0:
        raise Failure(f"{printable(named)} is not a commit of the clone {clone}")
    commit = found.stdout.strip()
    return commit, int(output_of(*GIT, "-C", clone, "log", "-1", "--format=%ct", commit))


def tree_of_commit(clone, commit, commit_time, folder):
    """The files of the commit, as git archive gives them, under
    folder/vennocast-VERSION/ with COMMIT: (that folder, VERSION)."""
    Path(folder).mkdir(parents=True, exist_ok=True)
    tar = Path(folder) / f"{commit}.tar"
    git_tar(clone, commit, tar)
    try:
        return tree_of(tar, commit, commit_time, folder)
    finally:
        tar.unlink()


def git_tar(clone, commit, output):
    """git archive's tar of the commit, as the commit holds its files
    (whatever the git configuration says of line ends), into `output`."""
    with open(output, "wb") as tar:
        made = subprocess.run([*GIT, "-C", str(clone), "-c", "core.autocrlf=false", "-c",
                               "core.eol=lf", "archive", "--format=tar", commit], stdout=tar,
                              stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        raise Failure(f"git archive of {commit} failed: {made.stderr.strip()}")


def tree_of(tar, commit, commit_time, folder):
    """The files of `tar` (git archive's, of the commit) under
    folder/vennocast-VERSION/, with COMMIT: (that folder, VERSION)."""
    with tarfile.open(tar) as files:
        regular = [info for info in files.getmembers() if info.isfile()]
        version = next((files.extractfile(info).read().decode().strip()
                        for info in regular if info.name == "VERSION"), None)
        if version is None:
            raise Failure(f"the commit {commit} has no VERSION")
        top = Path(folder) / f"vennocast-{version}"
        for info in regular:
            path = top / info.name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(files.extractfile(info).read())
            path.chmod(0o755 if info.mode & 0o100 else 0o644)
    (top / records.COMMIT).write_text(records.write([("Commit", commit),
                                                     ("Commit-Time", commit_time)]))
    return top, version


def _executable(path):
    return path.stat().st_mode & 0o100


def unpacked_archive_sha256(tree, folder, epoch):
    """The SHA-256 of the source archive that the unpacked tree `tree` is
    of, as archive() packs it again in `folder` (all but a build/ folder at
    its top and Python's caches, which running it makes): the published
    archive's, where the tree is what it unpacked."""
    tree = Path(tree)
    made = [f"{tree.name}/build", f"{tree.name}/build/"]
    entries = [entry for entry in archives.entries_of(tree, _executable)
               if not entry.name.startswith(tuple(made)) and "__pycache__" not in
               entry.name.split("/")]
    output = Path(folder) / f"{tree.name}-src.tar.gz"
    archives.pack(entries, output, epoch)
    try:
        return sums.file_sha256(output)
    finally:
        output.unlink()


def archive(tree, folder, epoch):
    """The source archive of `tree` (tree_of's) in `folder`, every member
    dated `epoch`, packed as the packages are; returns its path."""
    tree = Path(tree)
    output = Path(folder) / f"{tree.name}-src.tar.gz"
    archives.pack(archives.entries_of(tree, _executable), output, epoch)
    return output
