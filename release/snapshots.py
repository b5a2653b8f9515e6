# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Debian's archive as a release's root read it, and where a verifier finds
it again once the mirror has moved on.

A build records, in BUILDINFO's Build-Archive-Dates, the time of the
Release file of each apt source of its suite (the suite, its updates and
its security suite) that apt read: an archive snapshot of that time holds
every version that the build installed.  verify-release is given such
snapshots (--snapshot, or VENNOCAST_SNAPSHOT): before it makes a root, apt
on this machine, in a folder of its own, reads the mirror's and the
snapshots' package indexes, and says which of them holds each recorded
version, and which none does; the root then has the snapshots as apt
sources beside the mirror, so that it installs each version from whichever
holds it.  What the snapshots serve apt checks by the keys that it trusts
here, as it checks the mirror."""

import email.utils
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from debian import deb822

from release import Failure, in_c_locale, output_of, printable, records, root, toolchain

VARIABLE = "VENNOCAST_SNAPSHOT"
# What package.py writes where it is set, in place of the Release files'
# times: the rebuild's, which are the recorded ones (records.ARCHIVE_DATES'
# entries, joined by commas).
DATES_VARIABLE = "VENNOCAST_ARCHIVE_DATES"
# An archive's address, as verify-release hands it on to apt's sources:
# nothing that apt could read as an option, a second word or a comment.
ADDRESS_LIMIT = 300
ADDRESS_CHARACTER = re.compile(r"[A-Za-z0-9._~%/:+-]")
HOST = re.compile(r"[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?")


def site(address):
    """An archive's address as apt names it (file:/PATH for file:///PATH),
    without a closing slash."""
    address = address.rstrip("/")
    return f"file:{address[len('file://'):]}" if address.startswith("file://") else address


def family(suite):
    """The apt suites of a Debian release whose Release times BUILDINFO
    records."""
    return (suite, f"{suite}-updates", f"{suite}-security")


def release_times(suite):
    """["SUITE TIME"] of the Release files that apt has read for `suite`'s
    family (records.ARCHIVE_DATES' entries), or where DATES_VARIABLE is set,
    its entries."""
    if DATES_VARIABLE in os.environ:
        given = [entry for entry in os.environ[DATES_VARIABLE].split(",") if entry]
        try:
            records.archive_dates(given, suite)
        except records.Invalid as invalid:
            raise Failure(f"{DATES_VARIABLE}: {invalid}") from None
        return given
    times = {}
    for release, _, _, key, path in root.package_indexes():
        prefix, found, _ = str(path).rpartition("_" + key.replace("/", "_"))
        if release not in family(suite) or not found:
            continue
        for name in ("InRelease", "Release"):
            path = Path(f"{prefix}_{name}")
            if path.is_file():
                times[release] = max(times.get(release, ""), release_time(path))
                break
    return [f"{release} {time}" for release, time in sorted(times.items())]


def release_time(path):
    """The Date of a Release file apt has checked, as records.ARCHIVE_TIME."""
    date = deb822.Release(path.read_text(errors="replace")).get("Date", "")
    try:
        when = email.utils.parsedate_to_datetime(date)
    except (TypeError, ValueError):
        raise Failure(f"{path} gives the Date {date!r}, which is no time") from None
    return when.astimezone(records.UTC).strftime(records.ARCHIVE_TIME_FORMAT)


def addresses(given):
    """The snapshots' addresses: those given (--snapshot), else
    VENNOCAST_SNAPSHOT's, each checked, once."""
    words = list(given or []) or os.environ.get(VARIABLE, "").split()
    return list(dict.fromkeys(checked_address(word) for word in words))


def checked_address(text):
    """`text` where it is the address of an archive that apt may read
    (http, https or file), in a form that makes it one word of an apt
    source and no more; Failure otherwise."""
    shown = f"the snapshot address {printable(text)[:ADDRESS_LIMIT + 20]!r}"
    if len(text) > ADDRESS_LIMIT:
        raise Failure(f"{shown} is {len(text)} characters long, more than {ADDRESS_LIMIT}")
    scheme, colon, rest = text.partition("://")
    if not colon or scheme not in ("http", "https", "file"):
        raise Failure(f"{shown} is not an http, https or file address")
    odd = next((c for c in text if not ADDRESS_CHARACTER.fullmatch(c)), None)
    if odd is not None:
        raise Failure(f"{shown} holds U+{ord(odd):04X} {printable(odd)!r}: an archive's address "
                      "is of letters, digits and . _ ~ % / : + - alone")
    host, _, path = rest.partition("/")
    if scheme == "file" and (host or not path.strip("/")):
        raise Failure(f"{shown} is not of the form file:///FOLDER")
    if scheme != "file" and not HOST.fullmatch(host):
        raise Failure(f"{shown} names no host (a name or an address, and a port)")
    return text.rstrip("/")


@dataclass
class Holdings:
    """Where each recorded version is: the mirror, a snapshot or neither."""
    mirror: list = field(default_factory=list)      # [(package, version)]
    snapshot: list = field(default_factory=list)    # [(package, version, address)]
    missing: list = field(default_factory=list)     # [(package, version)]
    sources: str = ""       # the snapshots' apt sources, for the root
    installable: set = None     # what a root that installs the sources' packages would hold

    def notes(self, snapshots):
        """The verdict's words on the versions that a root lacked, where no
        rebuilt BUILDINFO shows them (compare.differences)."""
        where = "on neither the mirror nor a snapshot" if snapshots else "not on the mirror"
        return [f"BUILDINFO records {name} {version}, which is {where}"
                for name, version in self.missing]


# What apt's configuration here may add that a state of our own does not
# want: the hooks of an update, which are for the machine's own lists
# (appstream's and the like), and no cache of the package lists, which each
# of the calls on that state would then build anew.
OWN_STATE = """#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
Dir::Cache::pkgcache "pkgcache.bin";
Dir::Cache::srcpkgcache "srcpkgcache.bin";
"""


def apt_options(folder, architectures):
    """apt's options for a state and sources of its own in `folder`, with
    the keys that apt trusts here (OWN_STATE, written there by holdings())."""
    return [f"--config-file={folder}/apt.conf", f"-oDir::Etc::SourceList={folder}/sources.list",
            f"-oDir::Etc::SourceParts={folder}/none", f"-oDir::Etc::Preferences={folder}/none",
            f"-oDir::Etc::PreferencesParts={folder}/none", f"-oDir::State={folder}/state",
            f"-oDir::State::Lists={folder}/lists", f"-oDir::State::Status={folder}/status",
            f"-oDir::Cache={folder}/cache", f"-oAPT::Architecture={architectures[0]}",
            f"-oAPT::Architectures={','.join(architectures)}", "-oAcquire::Languages=none",
            "-oAcquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false"]


def holdings(suite, installed, snapshots, include=()):
    """Which of the packages [(name, version)] the mirror of `suite` holds
    at those versions, which only a snapshot, and which none, as apt here
    reads their package indexes (a few megabytes, from the network); and
    the packages that a root of `suite` holding `include` would hold, as
    apt works them out from nothing installed (installable()).  Failure
    where apt cannot read the mirror, finds nothing at a snapshot, or
    cannot work out that root."""
    mirror = root.mirror_sources(suite).splitlines()
    components = sorted({line.split(" ")[3] for line in mirror})
    wanted = [f"deb [check-valid-until=no] {address} {release} {component}"
              for address in snapshots for release in family(suite) for component in components]
    native = toolchain.architecture()
    architectures = [native, *sorted({name.partition(":")[2] for name, _ in installed}
                                     - {"", native})]
    with tempfile.TemporaryDirectory(prefix="vennocast-apt.", dir=root.scratch_folder()) as tmp:
        folder = Path(tmp)
        folder.chmod(0o755)  # apt fetches as _apt
        for sub in ("lists/partial", "cache/archives/partial", "state", "none"):
            (folder / sub).mkdir(parents=True)
        (folder / "status").write_text("")
        (folder / "apt.conf").write_text(OWN_STATE)
        (folder / "sources.list").write_text("".join(f"{line}\n" for line in mirror + wanted))
        options = apt_options(folder, architectures)
        update = subprocess.run(["apt-get", *options, "-q", "update"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                errors="replace", env=in_c_locale())
        # Its errors alone: a warning is of apt's configuration here as often
        # as of what it read, and each apt words its own otherwise.
        said = "; ".join(printable(line) for line in update.stderr.splitlines()
                         if line.startswith("E:"))[:2000] or "nothing"
        read = set()
        for line in output_of("apt-get", *options, "indextargets", "--format",
                              "$(SITE) $(RELEASE) $(FILENAME)",
                              "Created-By: Packages").splitlines():
            where, release, filename = line.split(" ")
            if Path(filename).is_file():
                read.add((site(where), release))
        for line in mirror:
            where, release = line.split(" ")[1], line.split(" ")[2]
            if (site(where), release) not in read:
                raise Failure(f"apt could not read {release} of the mirror {where}: apt said "
                              f"{said}")
        for address in snapshots:
            if not any((site(address), release) in read for release in family(suite)):
                raise Failure(f"apt found none of {', '.join(family(suite))} at the snapshot "
                              f"{address}, or none that it could check: apt said {said}")
        found = {}
        if installed:
            madison = output_of("apt-cache", *options, "madison",
                                *sorted({name for name, _ in installed}))
            for line in madison.splitlines():
                parts = [part.strip() for part in line.split("|")]
                if len(parts) == 3:
                    found.setdefault((parts[0], parts[1]), set()).add(
                        site(parts[2].split(" ")[0]))
        installable = _installable(options, suite, native, include) if include else None
    held = Holdings(sources="".join(line + "\n" for line in wanted
                                    if (site(line.split(" ")[2]), line.split(" ")[3]) in read),
                    installable=installable)
    sites = {site(line.split(" ")[1]) for line in mirror}
    for name, version in installed:
        where = found.get((name, version), set())
        if where & sites:
            held.mirror.append((name, version))
        elif where:
            held.snapshot.append((name, version,
                                  next(a for a in snapshots if site(a) in where)))
        else:
            held.missing.append((name, version))
    return held


def _installable(options, suite, native, include):
    """{package} that a new root of `suite` with `include` may hold: what
    mmdebstrap's minbase installs (the suite's essential and required
    packages of this architecture, and apt) and `include`, as apt, with
    nothing installed,
    would install them, and all that those depend on, each alternative
    ("name:arch" where foreign)."""
    minbase = (f"?narrow(?or(?archive(^{suite}$),?codename(^{suite}$)),"
               f"?architecture({native}),?or(?essential,?priority(required)))")
    simulated = subprocess.run(["apt-get", *options, "--simulate", "-q",
                                "--no-install-recommends", "install", minbase, "apt",
                                *include], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               errors="replace", env=dict(os.environ, LC_ALL="C.UTF-8"))
    if simulated.returncode != 0:
        said = "; ".join(printable(line) for line in simulated.stderr.splitlines()
                         if line.startswith(("E:", "W:")))[:2000] or "nothing"
        raise Failure(f"apt cannot work out what a root of {suite} with these sources' "
                      f"packages would hold: apt said {said}")
    chosen = sorted({line.split(" ")[1] for line in simulated.stdout.splitlines()
                     if line.startswith("Inst ")})
    # apt chose one of each set of alternatives, and the candidate of each
    # package: a root that was made with another (the recorded versions,
    # usr-is-merged for usrmerge) holds what these depend on, any of them.
    needs = output_of("apt-cache", *options, "depends", "--recurse", "--no-recommends",
                      "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces",
                      "--no-enhances", *chosen)
    return {line for line in needs.splitlines() if line and not line.startswith((" ", "<"))}


def say(held, snapshots, dates):
    """What verify-release says of `held` before it makes the root:
    `dates` are BUILDINFO's Build-Archive-Dates."""
    count = len(held.mirror) + len(held.snapshot) + len(held.missing)
    parts = [f"{len(held.mirror)} on the mirror"]
    if snapshots:
        parts.append(f"{len(held.snapshot)} only on a snapshot")
    if held.missing:
        parts.append(f"{len(held.missing)} on neither" if snapshots else
                     f"{len(held.missing)} not on it")
    lines = [f"  {name} {version}: from the snapshot {address}"
             for name, version, address in held.snapshot]
    where = "on neither the mirror nor a snapshot" if snapshots else "not on the mirror"
    lines += [f"  {name} {version}: {where}" for name, version in held.missing]
    root.say("verify-release", f"of the {count} Debian packages that BUILDINFO records, "
             f"{', '.join(parts)}{':' if lines else ''}")
    print("".join(f"{line}\n" for line in lines), end="", file=sys.stderr, flush=True)
    if held.missing:
        recorded = ", ".join(f"{release} {time}" for release, time in dates) or "none"
        root.say("verify-release", "give a snapshot of Debian's archive that holds "
                 f"{'them' if len(held.missing) > 1 else 'it'} with --snapshot ADDRESS or "
                 f"{VARIABLE} (README, \"Rebuilding it\", says how to form its address from "
                 f"BUILDINFO's {records.ARCHIVE_DATES}: {recorded}); the rebuild goes on, and "
                 "cannot be like for like")
