# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""scripts/verify-release: each package rebuilt from these sources in a new
Debian root that holds the packages its BUILDINFO records, and compared
with it as a whole file.

Every package is read through, and refused where it is not one that the
package step writes, before anything is built; nothing of it is unpacked to
disk before then.  A signed exe's signature is taken from the package and
put onto the rebuilt exe, so that a package is reproduced only where every
byte of it is what the sources build, but for that signature, whose
signer BUILDINFO must name as the signature does."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from release import (Failure, archives, authenticode, builds, compare, plan, records, root,
                     source, sums)


@dataclass
class Download:
    path: Path
    listing: archives.Listing
    fields: dict
    sha256: str
    signature: bytes = None       # the exe's Authenticode signature, where it has one
    matches: bool = None          # whether that signature signs the exe's contents

    @property
    def output(self):
        return f"{self.sha256}.{self.listing.kind}"


def check(path, scratch, sources, sources_commit):
    """The package at `path` read through and its BUILDINFO checked, or
    Failure naming why it cannot be checked."""
    if not path.is_file():
        raise Failure(f"{path}: no such file" if not path.exists() else
                      f"{path}: refused: it is not a file")
    try:
        listing = archives.read(path, keep=(records.BUILDINFO,))
    except archives.Refused as refused:
        raise Failure(f"{path}: refused: {refused}") from None
    except OSError as error:
        raise Failure(f"{path}: cannot be read: {error}") from None
    member = listing.by_name().get(f"{listing.top()}/{records.BUILDINFO}")
    if member is None or member.kind != "file":
        raise Failure(f"{path} holds no BUILDINFO: it is not a release that can be rebuilt")
    try:
        fields = records.checked_buildinfo(member.data)
    except records.Invalid as invalid:
        raise Failure(f"{path}: refused: its BUILDINFO: {invalid}") from None
    build = builds.by_preset(fields["Preset"], sources)
    if build is None:
        raise Failure(f"{path}: refused: its BUILDINFO gives Preset {fields['Preset']}, which "
                      "is not a released build of these sources")
    if not build.suffix.endswith(listing.kind):
        raise Failure(f"{path}: refused: it is a {listing.kind}, and {build.preset} makes a "
                      f"{build.suffix.split('.', 1)[1]}")
    commit = fields["Commit"]
    if sources_commit and commit != sources_commit:
        raise Failure(f"{path} was built from commit {commit}, and these sources are of "
                      f"commit {sources_commit} (their COMMIT file): check it with the source "
                      "archive of its release")
    if not sources_commit and subprocess.run(
            ["git", "-C", str(sources), "cat-file", "-e", f"{commit}^{{commit}}"],
            stderr=subprocess.DEVNULL).returncode != 0:
        raise Failure(f"{path} was built from commit {commit}, which this clone of the sources "
                      "lacks (git fetch it)")
    download = Download(path, listing, fields, sums.file_sha256(path))
    exe = f"{listing.top()}/{fields['Exe']}"
    if exe.endswith(".exe") and exe in listing.by_name():
        copy = scratch / f"{download.sha256}.exe"
        with open(copy, "wb") as out:
            archives.read(path, sink=lambda name, chunk: out.write(chunk) if name == exe else None)
        try:
            download.signature = authenticode.signature_of(copy)
            if download.signature:
                download.matches = authenticode.matches_contents(copy)
        except Failure as failure:
            raise Failure(f"{path}: refused: {exe}: {failure}") from None
        finally:
            copy.unlink()
    return download


def verify(packages, top=builds.TOP):
    """Checks each package; returns 0 where every one is reproduced."""
    started = time.monotonic()
    if os.geteuid() != 0:
        raise Failure("needs root: mmdebstrap makes the Debian root that rebuilds it")
    sources, record = Path(top), Path(top) / records.COMMIT
    sources_commit = source.commit_of(sources)[0] if record.exists() else None
    if not record.exists() and not shutil.which("git"):
        raise Failure("git not found: it takes the recorded commit's files from this clone")
    work = Path(tempfile.mkdtemp(prefix="vennocast-verify.", dir=root.scratch_folder()))
    try:
        (work / "scratch").mkdir()
        downloads = [check(Path(package), work / "scratch", sources, sources_commit)
                     for package in packages]
        notes = rebuild(downloads, work, sources, sources_commit)
        status = 0
        for download in downloads:
            status |= report(download, work / "out" / download.output, notes[download.output])
    finally:
        root.remove_tree(work)
    minutes, seconds = divmod(int(time.monotonic() - started), 60)
    root.say("verify-release", f"done in {minutes} min {seconds} s")
    return status


def rebuild(downloads, work, sources, sources_commit):
    """Each download rebuilt into work/out/ (named Download.output), in one
    root for all whose BUILDINFO records the same suite and packages;
    returns {output: where a root could not follow its record}."""
    given = work / "in"
    (given / "signatures").mkdir(parents=True)
    shutil.copytree(builds.TOP / "release", given / "release",
                    ignore=shutil.ignore_patterns("__pycache__"))
    commits = {}
    for download in downloads:
        commit = download.fields["Commit"]
        if commit in commits:
            continue
        if sources_commit:
            tree = given / "sources" / commit
            shutil.copytree(sources, tree, symlinks=True,
                            ignore=lambda folder, names: ["build"] if Path(folder) == sources
                            else [])
            commits[commit] = plan.Sources(commit, source.commit_of(sources)[1],
                                           tree=str(tree.relative_to(given)))
        else:
            tar = given / "sources" / f"{commit}.tar"
            tar.parent.mkdir(parents=True, exist_ok=True)
            source.git_tar(sources, commit, tar)
            commit_time = int(subprocess.run(["git", "-C", str(sources), "log", "-1",
                                              "--format=%ct", commit], check=True,
                                             stdout=subprocess.PIPE, text=True).stdout)
            commits[commit] = plan.Sources(commit, commit_time, tar=str(tar.relative_to(given)))
    groups = {}
    for download in downloads:
        fields = download.fields
        key = (fields.get("Build-Suite") or root.local_suite(),
               tuple(fields["Installed-Build-Depends"]))
        groups.setdefault(key, []).append(download)
    notes = {}
    for (suite, installed), members in groups.items():
        steps = plan.Plan(suite=suite, install=[list(entry) for entry in installed],
                          sources=[commits[c] for c in
                                   dict.fromkeys(d.fields["Commit"] for d in members)],
                          builds=[])
        for download in members:
            signature = None
            if download.signature:
                signature = f"signatures/{hashlib.sha256(download.signature).hexdigest()}.der"
                (given / signature).write_bytes(download.signature)
            steps.builds.append(plan.Build(download.fields["Commit"], download.fields["Preset"],
                                           int(download.fields["Source-Date-Epoch"]),
                                           download.output, signature=signature))
        steps.save(given)
        root.say("verify-release", f"rebuilding {', '.join(d.path.name for d in members)} in a "
                 f"new Debian root of {suite} with the {len(installed)} packages that "
                 f"{'their' if len(members) > 1 else 'its'} BUILDINFO records")
        result = root.build_in_root(work, given, suite, builds.PROGRAM, work / "out",
                                    log=work / "root.log")
        for download in members:
            notes[download.output] = result.notes
    return notes


def report(download, rebuilt, notes):
    """What to say of one package; 1 where it is not reproduced."""
    found = compare.differences(download.sha256, download.listing, rebuilt)
    exe = f"{download.listing.top()}/{download.fields['Exe']}"
    if download.matches is False:
        found.append(f"{exe}: its Authenticode signature does not match its contents")
    lines = [f"not like for like: {note}" for note in notes]
    if download.fields["Uncommitted-Changes"] == "yes":
        lines.append("note: its BUILDINFO says that it was built from a tree with changes that "
                     "no commit holds; the rebuild is of the commit alone")
    if not found:
        signed = ""
        if download.signature:
            signer, when = authenticode.describe(download.signature)
            signed = f", with the package's signature by {signer} put onto the rebuilt exe"
        print(f"{download.path}: reproduced: the same bytes as its rebuild from these "
              f"sources{signed}")
        print("".join(f"  {line}\n" for line in lines), end="", flush=True)
        return 0
    print(f"{download.path}: NOT reproduced:")
    print("".join(f"  {line}\n" for line in found + lines), end="")
    shown = compare.diffoscope(download.path, rebuilt)
    if shown:
        print("  diffoscope shows how:")
        print("".join(f"    {line}\n" for line in shown.splitlines()), end="")
    print(end="", flush=True)
    return 1
