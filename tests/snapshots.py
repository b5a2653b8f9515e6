#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""A release stays checkable once Debian has moved on: verify-release takes
the recorded Debian packages from a snapshot of Debian's archive where the
mirror no longer has them.  Every archive here is the test's own, made
with Debian's tools (dpkg-deb, apt-ftparchive) and signed with a throwaway
key that apt trusts only through the test's APT_CONFIG, which also makes
that archive apt's mirror; nothing reaches the network but the machine's
mirror, for the .deb files that a release's root installed.

  snapshots.py rules
      the snapshot address's rules, each broken at its bound; the archive's
      times as the package step reads them from apt's lists
  snapshots.py up-front --build-dir DIR --file NAME --binary FILE --cxx CXX
                        --objdump OBJDUMP --preset P --version X.Y.Z
      verify-release on the build's package (tests/hostile.py's genuine
      one, with another record) with a stand-in mmdebstrap
      (tests/hostile.py's) and archives of a few packages of the test's
      own: where each recorded version comes from, said before a root is
      made, and the snapshots that it must not use
  snapshots.py verify --root TAR --made FOLDER --version X.Y.Z
      the release that release.made made in a root from TAR, in FOLDER;
      archives of the .deb files of its record: a mirror that has moved on
      (one package at a higher version) and a snapshot; verify-release with
      the mirror alone names the package before it makes a root, and its
      verdict names it once, as not like for like; with the snapshot, it
      reproduces the release, saying where the package came from; each in
      a real root

Where it cannot run here (not root; no git history), it exits 77, which
CTest reports as a skipped test.
"""

import argparse
import fcntl
import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from checks import (ROOT, Failures, conclude, left_behind, os_release, packager_env,
                    require_git_history, require_module, require_root)

SUITE = os_release()["VERSION_CODENAME"]
ARCH = subprocess.run(["dpkg", "--print-architecture"], check=True, stdout=subprocess.PIPE,
                      text=True).stdout.strip()
# The record's package that the moved-on mirror holds at a higher version:
# a small one, of every root.
MOVED = "media-types"
NEWER = "+vennocast1"


class Archives:
    """Signed Debian archives of .deb files in `folder`/served, and an apt
    configuration that makes one of them this machine's mirror and trusts
    their key alone."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        folder.chmod(0o755)
        self.home = folder / "gnupg"
        self.home.mkdir(mode=0o700)
        self.trusted = folder / "trusted"
        self.trusted.mkdir()
        self.key("trusted", self.trusted / "test-archive.gpg")
        self.key("other", folder / "other.gpg")

    def key(self, name, public):
        subprocess.run(["gpg", "--homedir", str(self.home), "--batch", "--quiet",
                        "--passphrase", "", "--quick-gen-key", f"Vennocast {name} archive key",
                        "ed25519", "sign", "never"], check=True, stderr=subprocess.DEVNULL)
        public.write_bytes(subprocess.run(
            ["gpg", "--homedir", str(self.home), "--export", f"Vennocast {name} archive key"],
            check=True, stdout=subprocess.PIPE).stdout)

    def archive(self, name, debs, sign="trusted", suite=SUITE):
        """An archive of `suite`/main holding `debs` (beside its other
        suites, where it has some), its Release signed by the key `sign`
        (None: unsigned); its file: address."""
        top = self.folder / "served" / name
        pool = top / "pool" / "main"
        pool.mkdir(parents=True, exist_ok=True)
        for deb in debs:
            if not (pool / deb.name).exists():
                os.link(deb, pool / deb.name)
        binary = top / "dists" / suite / "main" / f"binary-{ARCH}"
        binary.mkdir(parents=True)
        (binary / "Packages").write_bytes(subprocess.run(
            ["apt-ftparchive", "packages", "pool"], cwd=top, check=True,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout)
        dists = top / "dists" / suite
        settings = {"Origin": "Vennocast test", "Suite": suite, "Codename": suite,
                    "Architectures": ARCH, "Components": "main"}
        (dists / "Release").write_bytes(subprocess.run(
            ["apt-ftparchive", *(f"-oAPT::FTPArchive::Release::{key}={value}"
                                 for key, value in settings.items()), "release", "."],
            cwd=dists, check=True, stdout=subprocess.PIPE).stdout)
        if sign:
            subprocess.run(["gpg", "--homedir", str(self.home), "--batch", "--quiet", "--yes",
                            "--local-user", f"Vennocast {sign} archive key", "--clearsign",
                            "--output", str(dists / "InRelease"), str(dists / "Release")],
                           check=True)
        for path in [top, *top.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        return f"file://{top}"

    def apt_config(self, mirror, *more, suite=SUITE):
        """An APT_CONFIG whose sources are `mirror` (as `suite`/main) and
        `more` ((address, suite) of main), whose lists apt has read, as a
        machine's are.  As on a Debian machine, each source names the key
        that signs it (Signed-By), and that key is also the one that apt
        trusts for a source that names none, as verify-release's own are."""
        sources = self.folder / "sources"
        sources.mkdir(exist_ok=True)
        (self.folder / "lists" / "partial").mkdir(parents=True, exist_ok=True)
        (self.folder / "cache").mkdir(exist_ok=True)
        (sources / "test.sources").write_text("\n".join(
            f"Types: deb\nURIs: {address}\nSuites: {name}\nComponents: main\n"
            f"Signed-By: {self.trusted / 'test-archive.gpg'}\n"
            for address, name in [(mirror, suite), *more]))
        config = self.folder / "apt.conf"
        config.write_text(f'Dir::Etc::SourceList "{sources}/none.list";\n'
                          f'Dir::Etc::SourceParts "{sources}";\n'
                          f'Dir::Etc::TrustedParts "{self.trusted}";\n'
                          f'Dir::State::Lists "{self.folder}/lists";\n'
                          # apt's cache of these lists, where it keeps one, is not the
                          # machine's, which every apt running at the time shares.
                          f'Dir::Cache "{self.folder}/cache";\n')
        update = subprocess.run(["apt-get", "-q", "-oAPT::Sandbox::User=root", "update"],
                                env=dict(os.environ, APT_CONFIG=str(config)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # apt says what it could not read, and goes on: the lists must be there.
        read = list((self.folder / "lists").glob("*_Packages*"))
        if update.returncode != 0 or len(read) != 1 + len(more):
            raise RuntimeError(f"apt-get update read {len(read)} package lists, exit "
                               f"{update.returncode}: {update.stderr}")
        return config


def fake_deb(folder, name, version, priority="optional"):
    """A .deb of nothing but its control file, made by dpkg-deb (a
    "required" one is in every root, as mmdebstrap's minbase has it)."""
    tree = folder / f"{name}_{version}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: {version}\nArchitecture: all\nPriority: {priority}\n"
        "Maintainer: Vennocast <test@example.org>\nDescription: a package of the test's own\n")
    deb = folder / f"{name}_{version}_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(deb)], check=True,
                   stdout=subprocess.DEVNULL)
    return deb


def root_debs(folder, version="1.0"):
    """.debs of the test's own of what a root of these sources installs by
    name, and of apt, which every root holds: verify-release works out
    that root from the mirror, which must then have them."""
    from release import builds
    return [(name, version, fake_deb(folder, name, version))
            for name in [*builds.root_packages(), "apt"]]


# ---- The rules of a snapshot's address, and the archive's times ----

ADDRESS_ROWS = [
    # (what, address, None where taken, else the words of its refusal)
    ("http", "http://127.0.0.1:8080/archive/debian/20250517T093658Z/", None),
    ("https with a port", "https://snapshot.example.org:443/archive/debian/20250517T093658Z", None),
    ("file", "file:///srv/snapshot/debian", None),
    ("an address of 300 characters", "http://a/" + "b" * 291, None),
    ("an address of 301 characters", "http://a/" + "b" * 292,
     "is 301 characters long, more than 300"),
    ("ftp", "ftp://x.example.org/debian", "is not an http, https or file address"),
    ("no scheme", "x.example.org/debian", "is not an http, https or file address"),
    ("an apt option before it", "[trusted=yes] http://x.example.org/debian",
     "is not an http, https or file address"),
    ("a scheme in capitals", "HTTP://x.example.org/debian",
     "is not an http, https or file address"),
    ("apt's options after it", "http://x.example.org/debian]", "holds U+005D"),
    ("an option in brackets in it", "http://x.example.org/[trusted=yes]", "holds U+005B"),
    ("a blank, and a suite of its own", "http://x.example.org/debian sid", "holds U+0020"),
    ("a line of its own", "http://x.example.org/debian\ndeb [trusted=yes] http://y/ sid main",
     "holds U+000A"),
    ("a tab", "http://x.example.org/\tdebian", "holds U+0009"),
    ("a terminal's escape", "http://x.example.org/\x1b[2Kdebian", "holds U+001B"),
    ("a comment", "http://x.example.org/debian#x", "holds U+0023"),
    ("a query", "http://x.example.org/debian?x=1", "holds U+003F"),
    ("a quote", 'http://x.example.org/"debian', "holds U+0022"),
    ("a comma", "http://x.example.org/a,b", "holds U+002C"),
    ("a non-ASCII letter", "http://x.example.org/d\u00e9bian", "holds U+00E9"),
    ("a user and a password", "http://user:secret@x.example.org/debian", "holds U+0040"),
    ("no host", "http:///debian", "names no host"),
    ("a host that starts with a dot", "http://.x/debian", "names no host"),
    ("a port of 6 digits", "http://x:123456/debian", "names no host"),
    ("a file address with a host", "file://x.example.org/srv", "is not of the form file:///"),
    ("a file address of /", "file:///", "is not of the form file:///"),
]


def check_rules(opts):
    require_module("debian", "python3-debian")
    from release import Failure, records, snapshots
    failures = Failures()
    for what, address, expected in ADDRESS_ROWS:
        try:
            got, said = "ok", snapshots.checked_address(address)
        except Failure as failure:
            got, said = "refused", str(failure)
        if expected is None:
            failures.expect(got == "ok" and said == address.rstrip("/"),
                            f"{what}: not taken as {address.rstrip('/')!r}: {got}: {said}")
        else:
            failures.expect(got == "refused" and expected in said and "\x1b" not in said and
                            "\n" not in said, f"{what}: not refused with {expected!r}: {said!r}")
    # VENNOCAST_SNAPSHOT: words, each checked; --snapshot in its place.
    for given, env, expected in [
            (None, "file:///a file:///b file:///a", ["file:///a", "file:///b"]),
            (["file:///c"], "file:///a", ["file:///c"]),
            (None, "", []),
            (None, "file:///a ftp://b", "is not an http, https or file address")]:
        os.environ[snapshots.VARIABLE] = env
        try:
            got = snapshots.addresses(given)
        except Failure as failure:
            got = str(failure)
        failures.expect(got == expected if isinstance(expected, list) else expected in got,
                        f"--snapshot {given}, {snapshots.VARIABLE}={env!r}: {got!r}")
    os.environ.pop(snapshots.VARIABLE)
    with tempfile.NamedTemporaryFile("w", suffix="_InRelease") as release:
        release.write("Origin: Debian\nDate: the day after tomorrow\n")
        release.flush()
        try:
            got = snapshots.release_time(Path(release.name))
        except Failure as failure:
            got = str(failure)
        failures.expect("gives the Date 'the day after tomorrow', which is no time" in got,
                        f"a Release file whose Date is no time: {got!r}")
    failures += archive_times(snapshots, records)
    return failures


def archive_times(snapshots, records):
    """The package step's Build-Archive-Dates: the Date of the Release file
    of each suite of the family that apt has read (an archive of the test's
    own as the mirror), none of another suite; the recorded ones where the
    rebuild gives them."""
    failures = Failures()
    if shutil.which("apt-ftparchive") is None:
        return ["apt-ftparchive not found (Debian's apt-utils; scripts/install-deps installs it)"]
    with tempfile.TemporaryDirectory(prefix="vennocast-snapshots-") as tmp:
        tmp = Path(tmp)
        archives = Archives(tmp / "archives")
        deb = fake_deb(tmp, "vennocast-test-a", "1.0")
        mirror = archives.archive("mirror", [deb])
        # Another suite beside it, which is not of the family.
        backports = archives.archive("backports", [deb], suite=f"{SUITE}-backports")
        env = dict(os.environ, APT_CONFIG=str(archives.apt_config(
            mirror, (backports, f"{SUITE}-backports"))))
        release = (archives.folder / "served" / "mirror" / "dists" / SUITE /
                   "Release").read_text()
        date = re.search(r"^Date: (.*)$", release, re.MULTILINE)[1]
        stamp = subprocess.run(["date", "-u", "-d", date, "+%Y%m%dT%H%M%SZ"], check=True,
                               stdout=subprocess.PIPE, text=True).stdout.strip()
        got = run_in(env, lambda: snapshots.release_times(SUITE))
        failures.expect(got == [f"{SUITE} {stamp}"],
                        f"Build-Archive-Dates of the archive whose Release gives {date}: {got}")
        recorded = f"{SUITE} 20250517T093658Z,{SUITE}-security 20250518T000000Z"
        for given, expected in [(recorded, recorded.split(",")), ("", []),
                                (f"{SUITE} 20251317T000000Z",
                                 "VENNOCAST_ARCHIVE_DATES: Build-Archive-Dates gives")]:
            env[snapshots.DATES_VARIABLE] = given
            got = run_in(env, lambda: snapshots.release_times(SUITE))
            failures.expect(got == expected if isinstance(expected, list) else expected in got,
                            f"{snapshots.DATES_VARIABLE}={given!r}: {got}")
    return failures


def run_in(env, call):
    """call() with os.environ as `env`: its result, or its Failure's words."""
    from release import Failure
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        return call()
    except Failure as failure:
        return str(failure)
    finally:
        os.environ.clear()
        os.environ.update(saved)


# ---- verify-release before it makes a root ----

RECORDED = [("vennocast-test-a", "1.0"), ("vennocast-test-b", "1.0"),
            ("vennocast-test-c", "2.0")]


def up_front_rows(archives, debs, held):
    """(what, its snapshots as --snapshot, its VENNOCAST_SNAPSHOT, what it
    must say, what it must not, the snapshot's apt sources that the root
    must be given, or None where no root may be made)."""
    trusted = archives.archive("snapshot", [debs[entry] for entry in RECORDED])
    lacking = archives.archive("lacking", [debs[RECORDED[0]]])
    unsigned = archives.archive("unsigned", [debs[entry] for entry in RECORDED], sign=None)
    other = archives.archive("other-key", [debs[entry] for entry in RECORDED], sign="other")
    nowhere = f"file://{archives.folder}/served/nothing-here"
    b = "vennocast-test-b 1.0"
    # The mirror holds the root's own packages besides, at their versions.
    count, on = len(RECORDED) + held, len(RECORDED) - 1 + held

    def line(address):
        return f"deb [check-valid-until=no] {address} {SUITE} main"
    none_at = f"apt found none of {SUITE}, {SUITE}-updates, {SUITE}-security at the snapshot"
    return [
        ("the moved-on mirror alone", [], "",
         [f"of the {count} Debian packages that BUILDINFO records, {on} on the mirror, 1 not on "
          "it:",
          f"{b}: not on the mirror", "give a snapshot of Debian's archive that holds it with "
          "--snapshot ADDRESS or VENNOCAST_SNAPSHOT", f"not like for like: BUILDINFO records {b}, "
          "which is not on the mirror"], ["from the snapshot"], ""),
        ("a snapshot that holds it", [trusted], "",
         [f"{on} on the mirror, 1 only on a snapshot:", f"{b}: from the snapshot {trusted}"],
         ["not like for like", "give a snapshot"], line(trusted)),
        ("two snapshots in VENNOCAST_SNAPSHOT", [], f"{lacking} {trusted}",
         [f"{b}: from the snapshot {trusted}"], ["not like for like"],
         line(lacking) + "\n" + line(trusted)),
        ("--snapshot in place of VENNOCAST_SNAPSHOT", [trusted], nowhere,
         [f"{b}: from the snapshot {trusted}"], ["not like for like", nowhere], line(trusted)),
        ("a snapshot that lacks it", [lacking], "",
         [f"{on} on the mirror, 0 only on a snapshot, 1 on neither:",
          f"{b}: on neither the mirror nor a snapshot",
          f"not like for like: BUILDINFO records {b}, which is on neither the mirror nor a "
          "snapshot"],
         ["from the snapshot"], line(lacking)),
        ("two snapshots, the second of which holds it", [lacking, trusted], "",
         [f"{b}: from the snapshot {trusted}"], ["not like for like"],
         line(lacking) + "\n" + line(trusted)),
        ("an unsigned snapshot", [unsigned], "", [none_at, unsigned], [b, "W:"], None),
        ("a snapshot signed by a key that apt does not trust", [other], "",
         [none_at, other], [b, "W:"], None),
        ("a snapshot where there is none", [nowhere], "", [none_at], [b, "W:"], None),
        ("an address that is an apt source of its own", [f"{trusted} {SUITE} main"], "",
         ["holds U+0020"], [b], None),
    ]


def check_up_front(opts):
    require_root()
    import hostile
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-snapshots-") as tmp:
        tmp = Path(tmp)
        tmp.chmod(0o755)
        (tmp / "packages").mkdir()
        genuine = hostile.genuine_package(opts, tmp / "packages")
        if isinstance(genuine, str):
            return [genuine]
        archives = Archives(tmp / "archives")
        debs = {entry: fake_deb(tmp, *entry, priority="required") for entry in RECORDED}
        moved = (RECORDED[1][0], "1.1")
        held = root_debs(tmp)
        mirror = archives.archive("mirror", [
            debs[RECORDED[0]], fake_deb(tmp, *moved, priority="required"), debs[RECORDED[2]],
            *(deb for *_, deb in held)])
        config = archives.apt_config(mirror)
        fixture = hostile.Fixture(genuine, tmp / "packages")
        record = [*RECORDED, *((name, version) for name, version, _ in held)]
        entries = hostile.with_record(fixture.entries, recorded(record))
        package = fixture.packed("recorded", entries)
        package.chmod(0o644)
        scratch, stand_in = tmp / "scratch", tmp / "bin"
        scratch.mkdir(mode=0o777)
        stand_in.mkdir()
        started = tmp / "mmdebstrap-started"
        (stand_in / "mmdebstrap").write_text(hostile.STAND_IN.format(python=sys.executable,
                                                                     started=started))
        (stand_in / "mmdebstrap").chmod(0o755)
        for what, given, variable, says, not_says, sources in up_front_rows(archives, debs,
                                                                            len(held)):
            env = packager_env({"TMPDIR": str(scratch), "APT_CONFIG": str(config),
                                "PATH": f"{stand_in}:{os.environ['PATH']}",
                                "VENNOCAST_SNAPSHOT": variable})
            result = subprocess.run([str(ROOT / "scripts" / "verify-release"),
                                     *(f"--snapshot={address}" for address in given),
                                     str(package)], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            said = result.stdout
            roots = [json.loads(line) for line in started.read_text().splitlines()] \
                if started.exists() else []
            started.unlink(missing_ok=True)
            failures.expect(result.returncode == 1 and "Traceback" not in said,
                            f"{what}: exit {result.returncode}, expected 1:\n{said}")
            for words in says:
                failures.expect(words in said, f"{what}: it did not say {words!r}:\n{said}")
            for words in not_says:
                failures.expect(words not in said, f"{what}: it said {words!r}:\n{said}")
            rebuilding = said.find("verify-release: rebuilding")
            failures.expect(all(0 <= said.find(words) < rebuilding for words in says
                                if "not like for like" not in words) if sources is not None
                            else rebuilding < 0 and not roots,
                            f"{what}: a root was made, or it said the above only after it "
                            f"started one:\n{said}")
            if sources is not None and failures.expect(
                    len(roots) == 1, f"{what}: {len(roots)} roots were started"):
                apt_sources = roots[0]["args"][-1]
                # apt names a file: address file:/PATH.
                as_apt = mirror.replace("file://", "file:", 1)
                failures.expect(apt_sources.startswith(f"deb {as_apt} {SUITE} main\n") and
                                apt_sources.endswith(sources + "\n" if sources else "main\n")
                                and (sources or "check-valid-until" not in apt_sources),
                                f"{what}: the root's apt sources are\n{apt_sources}")
                failures.expect(roots[0]["plan"]["install"] == [list(e) for e in record],
                                f"{what}: the root is to install {roots[0]['plan']['install']}")
            failures.expect(not left_behind(scratch), f"{what}: left {left_behind(scratch)}")
            shown = next((line for line in said.splitlines() if re.search(
                r"of the \d+ |snapshot address|apt found", line)), said[-300:])
            print(f"{what}: {shown}")
        # A mirror that has gone since apt last read it: no root.
        served = archives.folder / "served"
        (served / "mirror").rename(served / "gone")
        result = subprocess.run([str(ROOT / "scripts" / "verify-release"), str(package)],
                                env=dict(env, VENNOCAST_SNAPSHOT=""), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        (served / "gone").rename(served / "mirror")
        failures.expect(result.returncode == 1 and f"apt could not read {SUITE} of the mirror "
                        f"{mirror.replace('file://', 'file:', 1)}: apt said E:" in result.stdout
                        and not started.exists() and "Traceback" not in result.stdout,
                        f"a mirror that has gone: exit {result.returncode}, roots started: "
                        f"{started.exists()}\n{result.stdout}")
        started.unlink(missing_ok=True)
        # A mirror without the packages that a root of these sources
        # installs by name: apt cannot work that root out, and nothing is
        # checked.
        archives.apt_config(archives.archive("bare", list(debs.values())))
        result = subprocess.run([str(ROOT / "scripts" / "verify-release"), str(package)],
                                env=dict(env, VENNOCAST_SNAPSHOT=""), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        failures.expect(result.returncode == 1 and "not checked: nothing was rebuilt or "
                        f"compared: apt cannot work out what a root of {SUITE} with these "
                        "sources' packages would hold: apt said E:" in result.stdout
                        and not started.exists() and "Traceback" not in result.stdout,
                        f"a mirror without the root's packages: exit {result.returncode}, roots "
                        f"started: {started.exists()}\n{result.stdout}")
        started.unlink(missing_ok=True)
    return failures


def recorded(packages):
    """A change of BUILDINFO that gives Installed-Build-Depends `packages`."""
    def change(text):
        nl = "\r\n" if "\r\n" in text else "\n"
        head, _, rest = text.partition(f"Installed-Build-Depends:{nl}")
        tail = re.sub(r"^(?: [^\r\n]*\r?\n)*", "", rest)
        return (f"{head}Installed-Build-Depends:{nl}" + f",{nl}".join(
            f" {name} (= {version})" for name, version in packages) + nl + tail)
    return change


# ---- A real release, a mirror that has moved on, and a snapshot ----

def check_verify(opts):
    require_root()
    require_git_history()
    import hostile
    from release import builds, records
    starting, release = Path(opts.root), Path(opts.made)
    if not starting.is_file() or not starting.stat().st_size:
        return [f"no starting root at {starting}: release.root makes it"]
    if not (release / "SHA256SUMS").is_file():
        return [f"no release in {release}: release.made makes it"]
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-snapshots-", dir="/var/tmp") as tmp:
        tmp = Path(tmp)
        tmp.chmod(0o755)
        scratch = tmp / "scratch"
        scratch.mkdir(mode=0o777)
        env = packager_env({"VENNOCAST_DEBIAN_ROOT": str(starting), "TMPDIR": str(scratch),
                            "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"})
        env.pop("VENNOCAST_SNAPSHOT", None)
        package = release / next(build.package(opts.version) for build in builds.released()
                                 if build.windows)
        subprocess.run(["tar", "-xzf", str(release / f"vennocast-{opts.version}-src.tar.gz"),
                        "-C", str(tmp)], check=True)
        sources = tmp / f"vennocast-{opts.version}"
        text = hostile.members(package)
        record = records.read(next(m.data for m in text if m.name.endswith("/BUILDINFO")))
        dates = record.get(records.ARCHIVE_DATES)
        shown = re.search(rf"^{records.ARCHIVE_DATES}:.*?(?=^\S)",
                          next(m.data for m in text if m.name.endswith("/BUILDINFO")).decode(),
                          re.MULTILINE | re.DOTALL)
        print(f"the release's BUILDINFO records:\n{shown[0] if shown else 'no archive dates'}")
        # Built in a root of the release's Debian release, whatever this
        # machine runs; its archives are of that release.
        suite = builds.debian()
        failures.expect(isinstance(dates, list) and suite in " ".join(dates) and all(
            re.fullmatch(rf"{suite}(-updates|-security)? [0-9]{{8}}T[0-9]{{6}}Z", entry)
            for entry in dates), f"the release's {records.ARCHIVE_DATES} is {dates!r}")
        installed = dict(records.installed(record["Installed-Build-Depends"]))
        if MOVED not in installed:
            return failures + [f"the release records no {MOVED}: choose another MOVED"]
        version = installed[MOVED]
        debs = download(installed, tmp / "debs")
        newer = rebuilt(debs[MOVED], version + NEWER, tmp / "newer")
        archives = Archives(tmp / "archives")
        archives.archive("snapshot", debs.values(), suite=suite)
        archives.archive("mirror", [deb for name, deb in debs.items() if name != MOVED] + [newer],
                         suite=suite)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(
            Quiet, directory=str(archives.folder / "served")))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        env["APT_CONFIG"] = str(archives.apt_config(f"{base}/mirror", suite=suite))
        try:
            failures += moved_on_runs(env, sources, package, base, version)
        finally:
            server.shutdown()
        failures.expect(not left_behind(scratch), f"verify-release left {left_behind(scratch)}")
    return failures


def moved_on_runs(env, sources, package, base, version):
    """verify-release, each time in a real root, with the moved-on mirror
    alone (the package named before the root; the rebuild not like for
    like, and the verdict naming it once, from the rebuilt BUILDINFO, which
    holds the moved-on mirror's version only where the root read the
    sources given, not the starting root's), then with the snapshot too
    (reproduced)."""
    failures = Failures()
    moved, newer = f"{MOVED} {version}", f"{version}{NEWER}"
    for what, options in [("the moved-on mirror alone", []),
                          ("the moved-on mirror and the snapshot",
                           ["--snapshot", f"{base}/snapshot"])]:
        began = time.monotonic()
        result = subprocess.run([str(sources / "scripts" / "verify-release"), *options,
                                 str(package)], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        said = result.stdout
        print(f"{what}: verify-release {' '.join(options)} took "
              f"{time.monotonic() - began:.0f} s and said:\n{said}")
        failures.expect("Traceback" not in said, f"{what}: a traceback:\n{said}")
        rebuilding = said.find("verify-release: rebuilding")
        if not options:
            named = said.find(f"  {moved}: not on the mirror")
            failures.expect(0 <= named < rebuilding and "--snapshot ADDRESS" in said[:rebuilding],
                            f"{what}: {moved} was not named before the root, with the way to "
                            f"give a snapshot:\n{said}")
            verdict = said[said.find(f"{package}: NOT reproduced: not the same bytes"):]
            verdict = verdict.partition("diffoscope shows how")[0]
            failures.expect(result.returncode == 1 and verdict.startswith(str(package)) and
                            verdict.count(moved) == 1 and
                            f"not like for like: BUILDINFO records {moved}; the rebuild had "
                            f"{newer}\n" in verdict,
                            f"{what}: the verdict does not name {moved} once, as the rebuild's "
                            f"{newer} (exit {result.returncode}):\n{said}")
        else:
            failures.expect(result.returncode == 0 and
                            f"{package}: reproduced: the same bytes" in said,
                            f"{what}: the release was not reproduced (exit "
                            f"{result.returncode}):\n{said}")
            failures.expect(0 <= said.find(f"  {moved}: from the snapshot {base}/snapshot")
                            < rebuilding and "not like for like" not in said,
                            f"{what}: it did not say that {moved} came from the snapshot:\n"
                            f"{said}")
    return failures


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


def download(installed, folder):
    """{package: its .deb} of the packages {name: version}: those that
    release.root's cache of apt's downloads holds (releases.CACHE), linked
    from there under its lock, the others downloaded from the machine's
    mirror, with apt's state in a folder of its own."""
    from releases import CACHE
    folder.mkdir()
    debs = {}
    if (CACHE / "lock").is_file():
        with open(CACHE / "lock") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            for deb in CACHE.glob("*.deb"):
                name, version = deb_fields(deb, "Package", "Version")
                if installed.get(name) == version and name not in debs:
                    try:
                        os.link(deb, folder / deb.name)
                    except OSError:  # on another file system
                        shutil.copyfile(deb, folder / deb.name)
                    debs[name] = folder / deb.name
    missing = {name: version for name, version in installed.items() if name not in debs}
    if missing:
        state = folder.parent / "apt-state"
        (state / "lists" / "partial").mkdir(parents=True)
        (state / "cache" / "archives" / "partial").mkdir(parents=True)
        apt = ["apt-get", "-q", f"-oDir::State::Lists={state}/lists",
               f"-oDir::Cache={state}/cache", f"-oAPT::Architectures={ARCH}",
               "-oAPT::Sandbox::User=root", "-oAcquire::Languages=none"]
        subprocess.run([*apt, "update"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([*apt, "download", *(f"{name}={version}" for name, version in
                                            missing.items())],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL)
        for deb in folder.glob("*.deb"):
            debs.setdefault(deb_fields(deb, "Package")[0], deb)
    print(f"{len(installed) - len(missing)} .deb files from release.root's cache, "
          f"{len(missing)} from the mirror")
    lacking = set(installed) - set(debs)
    if lacking:
        raise RuntimeError(f"the mirror gave no .deb of {sorted(lacking)}")
    return debs


def deb_fields(deb, *names):
    """The values of the .deb's control fields `names`, as dpkg-deb reads them."""
    shown = subprocess.run(["dpkg-deb", "--showformat",
                            "\\n".join(f"${{{name}}}" for name in names) + "\\n", "--show",
                            str(deb)], check=True, stdout=subprocess.PIPE, text=True).stdout
    return shown.split("\n")[:len(names)]


def rebuilt(deb, version, folder):
    """The .deb `deb` made again by dpkg-deb at `version`."""
    tree = folder / "tree"
    folder.mkdir()
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(),
                              flags=re.MULTILINE))
    out = folder / f"{deb.name.split('_')[0]}_{version}_all.deb"
    subprocess.run(["dpkg-deb", "-b", str(tree), str(out)], check=True, stdout=subprocess.DEVNULL)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    sub.add_parser("rules")
    front = sub.add_parser("up-front")
    for option in ("build-dir", "file", "binary", "cxx", "objdump", "preset", "version"):
        front.add_argument(f"--{option}", required=True)
    verify = sub.add_parser("verify")
    verify.add_argument("--root", required=True)
    verify.add_argument("--made", required=True)
    verify.add_argument("--version", required=True)
    opts = parser.parse_args()
    conclude({"rules": check_rules, "up-front": check_up_front,
              "verify": check_verify}[opts.action](opts))


if __name__ == "__main__":
    main()
