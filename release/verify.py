# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""scripts/verify-release: each package rebuilt from these sources in a new
Debian root that holds what a root of these sources holds, at the versions
that its BUILDINFO records, and compared with it as a whole file.

The sources decide what is built, never a package: the commit of an
unpacked source archive (its COMMIT), or in a clone the commit checked out
or the one that --commit names; a package of another commit is refused.
Of a package, only what steers its rebuild is read before anything is
built, within bounds (contents.py): its BUILDINFO and its exe; nothing of it
is unpacked to disk.  Its SHA-256 against its rebuild's is the verdict.  A
signed exe's signature must be whole as osslsigncode judges it, and its
signer is named as verified only against an anchor that the user gives
(authenticode.Anchor), else as its claim; it is taken from the
package and put onto the rebuilt exe, so that a package is reproduced only
where every byte of it is what the sources build, but for that signature,
whose signer BUILDINFO must name as the signature does.  Each package gets
a verdict of its own, whatever becomes of the others."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from release import (Failure, builds, compare, contents, plan, printable, project, records,
                     root, snapshots, source)


@dataclass
class Download:
    path: Path
    package: contents.Package
    fields: dict
    signature: bytes = None                 # the exe's Authenticode signature, where it has one
    signed: object = None   # its authenticode.Signature: what it says, once verified
    unheld: list = None     # what the rebuild lacked of its record (snapshots.Holdings.notes)

    @property
    def sha256(self):
        return self.package.sha256

    @property
    def output(self):
        return f"{self.sha256}.{self.package.kind}"

    @property
    def shown(self):
        return printable(self.path)


@dataclass
class Sources:
    """What the packages are rebuilt from: a folder, and the commit that
    they must be of."""
    folder: Path
    commit: str
    time: int
    archive: bool          # an unpacked source archive (else a clone)
    sha256: str = None     # an unpacked one's: of the source archive that it packs to

    def named(self):
        """The sources as a verdict names them: in a clone, the commit
        built; unpacked, the source archive by its SHA-256, and the commit
        that its COMMIT claims, which nothing here can check."""
        if not self.archive:
            return f"commit {self.commit} of these sources"
        return (f"these sources, the source archive of SHA-256 {self.sha256} (the release's "
                f"SHA256SUMS, signed, says whether it is the one published), whose COMMIT says "
                f"it is of commit {self.commit}")


def anchor_of(ca_file, signer_sha256):
    """The authenticode.Anchor of verify-release's --ca-file or
    --signer-sha256, or None."""
    if ca_file is None and signer_sha256 is None:
        return None
    if signer_sha256 is not None and not re.fullmatch(r"[0-9a-fA-F]{64}", signer_sha256):
        raise Failure(f"--signer-sha256 is {printable(signer_sha256)}: give the 64 hex digits "
                      "of the signer certificate's SHA-256")
    if ca_file is not None and not os.path.isfile(ca_file):
        raise Failure(f"--ca-file names {printable(ca_file)}, which is not a file")
    from release import authenticode
    return authenticode.Anchor(ca_file, signer_sha256 and signer_sha256.lower())


def sources_of(top, commit):
    """The Sources at `top`: its COMMIT's commit, or in a clone `commit`
    (default: the one checked out), which must be a commit."""
    top = Path(top)
    if (top / records.COMMIT).exists():
        recorded, commit_time, _ = source.commit_of(top)
        if commit and commit != recorded:
            raise Failure(f"--commit names {printable(commit)}, and these sources are the "
                          f"source archive of commit {recorded} (their COMMIT file)")
        return Sources(top, recorded, commit_time, True)
    if not shutil.which("git"):
        raise Failure("git not found: it takes the commit's files from this clone")
    return Sources(top, *source.commit_in(top, commit or "HEAD"), False)


def check(path, scratch, sources, anchor=None):
    """The package at `path` read as far as its rebuild needs, its
    BUILDINFO and its exe's signature checked (its signer against `anchor`,
    an authenticode.Anchor), or Failure naming why it cannot be checked."""
    if not path.is_file():
        raise Failure("no such file" if not path.exists() else "refused: it is not a file")
    try:
        package = contents.read(path)
    except contents.Refused as refused:
        raise Failure(f"refused: {printable(refused)}") from None
    except OSError as error:
        raise Failure(f"cannot be read: {printable(error)}") from None
    record = package.buildinfo()
    if record is None:
        raise Failure("refused: it holds no BUILDINFO: it is not a release that can be rebuilt")
    try:
        fields = records.checked_buildinfo(record)
    except records.Invalid as invalid:
        raise Failure(f"refused: its BUILDINFO: {printable(invalid)}") from None
    build = builds.by_preset(fields["Preset"], sources.folder)
    if build is None:
        raise Failure(f"refused: its BUILDINFO gives Preset {fields['Preset']}, which is not a "
                      "released build of these sources")
    if not build.suffix.endswith(package.kind):
        raise Failure(f"refused: it is a {package.kind}, and {build.preset} makes a "
                      f"{build.suffix.split('.', 1)[1]}")
    if fields["Commit"] != sources.commit:
        raise Failure(f"refused: it was built from commit {fields['Commit']}, and these sources "
                      + (f"are of commit {sources.commit} (their COMMIT file): check it with "
                         "the source archive of its release" if sources.archive else
                         f"are checked out at commit {sources.commit}: check out its commit, "
                         "or name it with --commit"))
    download = Download(path, package, fields)
    exe = f"{package.top}/{fields['Exe']}"
    # Only a Windows build's exe carries a signature for its rebuild: any
    # other package's "exe" is a member like the rest.
    try:
        data = (package.exe(fields["Exe"]) if build.windows and exe.endswith(".exe")
                else None)
    except contents.Refused as refused:
        raise Failure(f"refused: {printable(refused)}") from None
    if data is not None:
        # Loaded here: a package refused before its exe is read needs none
        # of what reads signatures, whose libraries take long to load.
        from release import authenticode
        copy = scratch / f"{download.sha256}.exe"
        copy.write_bytes(data)
        try:
            download.signed = authenticode.verified(copy, fields["Exe"],
                                                    anchor or authenticode.Anchor())
            if download.signed:
                download.signature = download.signed.der
        except Failure as failure:
            raise Failure(f"refused: {printable(exe)}: {failure}") from None
        finally:
            copy.unlink()
    return download


def verify(packages, commit=None, top=builds.TOP, snapshot=None, anchor=None):
    """Checks each package, with the recorded Debian packages from the
    mirror or the snapshots (`snapshot`, or VENNOCAST_SNAPSHOT); returns 0
    where every one is reproduced."""
    started = time.monotonic()
    addresses = snapshots.addresses(snapshot)
    if os.geteuid() != 0:
        root.unprivileged()  # before any package is read: a root of this user's, or none
    sources = sources_of(top, commit)
    work = Path(tempfile.mkdtemp(prefix="vennocast-verify.", dir=root.scratch_folder()))
    status = 0
    try:
        (work / "scratch").mkdir()
        if sources.archive:
            sources.sha256 = source.unpacked_archive_sha256(sources.folder, work / "scratch",
                                                            sources.time)
        downloads = []
        for package in packages:
            try:
                downloads.append(check(Path(package), work / "scratch", sources, anchor))
            except Failure as failure:
                print(f"{printable(package)}: {failure}", flush=True)
                status = 1
            except Exception as error:  # a package from anywhere: its verdict, and the next
                print(f"{printable(package)}: refused: reading it failed: "
                      f"{printable(type(error).__name__)}: {printable(error)}", flush=True)
                status = 1
        if downloads:
            failed = rebuild(downloads, work, sources, addresses)
            found = {}
            for download in downloads:
                rebuilt = work / "out" / download.output
                if download.output in failed:
                    continue
                try:
                    built = contents.read(rebuilt)
                except (contents.Refused, OSError) as error:
                    failed[download.output] = Failure(
                        f"what it made cannot be read as a package: {printable(error)}")
                    continue
                found[download.output] = compare.differences(download.package, built)
            # diffoscope's reports of the packages not reproduced take
            # seconds each, and are independent: they run side by side.
            with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
                shown = {download.output: pool.submit(compare.diffoscope, download.path,
                                                      work / "out" / download.output)
                         for download in downloads if found.get(download.output)}
            for download in downloads:
                status |= report(download, failed.get(download.output),
                                 found.get(download.output), shown.get(download.output), sources)
    finally:
        root.remove_tree(work)
    minutes, seconds = divmod(int(time.monotonic() - started), 60)
    root.say("verify-release", f"done in {minutes} min {seconds} s")
    return status


def rebuild(downloads, work, sources, addresses=()):
    """Each download rebuilt into work/out/ (named Download.output), in one
    root for all whose BUILDINFO records the same suite and packages;
    returns {output: a Failure where its rebuild failed}.

    What runs as root in the root is this release program, never code
    that a package brings: from an unpacked source archive, the sources
    given are this tree itself (its release/ is the one running); in a
    clone, the commit's tree may hold another release/ than the one
    running (another commit, or changes not committed), so the running
    one goes in beside it.  The sources' own code is only built, by an
    unprivileged user (build.workflow)."""
    given = work / "in"
    (given / "signatures").mkdir(parents=True)
    if sources.archive:
        tree = given / "sources" / sources.commit / sources.folder.name
        shutil.copytree(sources.folder, tree, symlinks=True,
                        ignore=lambda folder, names: ["build"] if Path(folder) == sources.folder
                        else [])
        version, program, presets = project.version(sources.folder), tree, sources.folder
    else:
        tree, version = source.tree_of_commit(sources.folder, sources.commit, sources.time,
                                              given / "sources" / sources.commit)
        program, presets = given / "program", tree
        shutil.copytree(builds.TOP / "release", program / "release",
                        ignore=shutil.ignore_patterns("__pycache__"))
    commit = plan.Sources(sources.commit, sources.time, str(tree.relative_to(given)))
    # What the root holds is what these sources' own release root would:
    # BUILDINFO only says at which versions.
    named = builds.root_packages(presets)
    groups = {}
    for download in downloads:
        fields = download.fields
        key = (fields.get("Build-Suite") or builds.debian(),
               tuple(fields["Installed-Build-Depends"]))
        groups.setdefault(key, []).append(download)
    failed, held = {}, {}
    for (suite, installed), members in groups.items():
        # Where each recorded version is, said before any root is made.
        try:
            held[suite, installed] = snapshots.holdings(suite, installed, addresses, named)
        except Failure as failure:
            held[suite, installed] = Unread(str(failure))
            continue
        unlike = unlike_sources(installed, held[suite, installed].installable, named)
        if unlike:
            held[suite, installed] = Refusal(unlike)
            continue
        snapshots.say(held[suite, installed], addresses, members[0].fields[records.ARCHIVE_DATES])
        for download in members:
            download.unheld = held[suite, installed].notes(addresses)
    for (suite, installed), members in groups.items():
        if isinstance(held[suite, installed], Failure):
            for download in members:
                failed[download.output] = held[suite, installed]
            continue
        steps = plan.Plan(install=[list(entry) for entry in installed], sources=[commit],
                          builds=[], apart=True)
        for download in members[:]:
            build = builds.by_preset(download.fields["Preset"], presets)
            if build is None:  # in a clone, the commit's presets may release other builds
                failed[download.output] = Failure(f"commit {sources.commit} releases no "
                                                  f"{download.fields['Preset']}")
                members.remove(download)
                continue
            signature = None
            if download.signature:
                signature = f"signatures/{hashlib.sha256(download.signature).hexdigest()}.der"
                (given / signature).write_bytes(download.signature)
            steps.builds.append(plan.Build(sources.commit, download.fields["Preset"],
                                           int(download.fields["Source-Date-Epoch"]),
                                           build.package(version), download.output,
                                           signature=signature, archive_dates=[
                                               " ".join(entry) for entry in
                                               download.fields[records.ARCHIVE_DATES]]))
        if not members:
            continue
        steps.save(given)
        root.say("verify-release", f"rebuilding {', '.join(d.shown for d in members)} in a "
                 f"new Debian root of {suite} with the {len(installed)} packages that "
                 f"{'their' if len(members) > 1 else 'its'} BUILDINFO records")
        try:
            root.build(work, given, str(program.relative_to(given)), suite, builds.PROGRAM,
                       work / "out", log=work / "root.log",
                       more_sources=held[suite, installed].sources)
        except Failure as failure:
            for download in members:
                failed[download.output] = failure
            continue
        for download in members:
            reason = work / "out" / f"{download.output}{plan.FAILED}"
            if reason.is_file():
                failed[download.output] = Failure(reason.read_text(errors="replace"))
    return failed


def unlike_sources(installed, installable, named):
    """Why BUILDINFO's packages [(name, version)] are not a set that these
    sources' root could hold, where they are not: one that such a root,
    holding `installable` at most, would not hold, or none of `named`,
    which it installs by name; None where they are."""
    recorded = {name for name, _ in installed}
    said = []
    for names, what in ((recorded - set(installable), "records {} that a root of these sources "
                         "would not install"),
                        (set(named) - recorded, "gives no version of {} that a root of these "
                         "sources installs by name")):
        if names:
            shown = ", ".join(printable(name) for name in sorted(names)[:UNLIKE_SHOWN])
            more = f" and {len(names) - UNLIKE_SHOWN} more" if len(names) > UNLIKE_SHOWN else ""
            counted = f"{len(names)} Debian package{'s' * (len(names) > 1)}"
            said.append(f"its BUILDINFO {what.format(counted)}: {shown}{more}")
    return "; ".join(said) or None


# How many of the packages that are not these sources' a refusal names.
UNLIKE_SHOWN = 10


class Refusal(Failure):
    """What refuses a package once its BUILDINFO is set beside these
    sources, before any root."""


class Unread(Failure):
    """The mirror or a snapshot could not be read: nothing was built, and
    so nothing compared."""


def report(download, failure, found, shown, sources):
    """What to say of one package, given the failure of its rebuild, or
    what differs from it (compare.differences) and diffoscope's report
    (a future); 1 where it is not reproduced."""
    if isinstance(failure, Refusal):
        print(f"{download.shown}: refused: {printable(failure)}", flush=True)
        return 1
    if isinstance(failure, Unread):
        print(f"{download.shown}: not checked: nothing was rebuilt or compared: "
              f"{printable(failure)}", flush=True)
        return 1
    if failure is not None:
        print(f"{download.shown}: NOT reproduced: its rebuild failed:")
        said = str(failure).removeprefix("the rebuild failed:\n")
        print("".join(f"  {printable(line)}\n" for line in said.splitlines()), end="")
        # No rebuilt BUILDINFO shows what the root lacked: the check before
        # it says.
        print("".join(f"  not like for like: {printable(line)}\n"
                      for line in download.unheld or []), end="", flush=True)
        return 1
    lines = []
    if download.fields["Uncommitted-Changes"] == "yes":
        lines.append("note: its BUILDINFO says that it was built from a tree with changes that "
                     "no commit holds; the rebuild is of the commit alone")
    if not found:
        signed = ""
        if download.signed:
            signed = (", with the package's signature put onto the rebuilt exe: "
                      f"{download.signed.said()}")
        print(f"{download.shown}: reproduced: the same bytes as its rebuild from "
              f"{sources.named()}{printable(signed)}")
        print("".join(f"  {printable(line)}\n" for line in lines), end="", flush=True)
        return 0
    print(f"{download.shown}: NOT reproduced: not the same bytes as its rebuild from "
          f"{sources.named()}:")
    print("".join(f"  {printable(line)}\n" for line in found + lines), end="")
    shown = shown.result()
    if shown:
        print("  diffoscope shows how:")
        print("".join(f"    {printable(line)}\n" for line in shown.splitlines()), end="")
    print(end="", flush=True)
    return 1
