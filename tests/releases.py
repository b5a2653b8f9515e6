#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release as its makers and checkers see it: scripts/release makes it
in a new Debian root, twice (unsigned, and signed with keys of the test's
own), and scripts/verify-release, from the release's unpacked source
archive, rebuilds it in another and compares: VERIFY_CHECKS below.

  releases.py root --output TAR
      a Debian root with the release's tools, for the others to start from
  releases.py made --root TAR --version X.Y.Z --output FOLDER
      the unsigned release, made in a root from TAR, checked, and kept in
      FOLDER for the tests that check releases
  releases.py verify --root TAR --made FOLDER --version X.Y.Z
      the signed release, and VERIFY_CHECKS on both, in roots made from TAR

Where a check cannot run here (no root; no git history, in a tree unpacked
from a source archive), or cannot look where it is (a mirror with no older
HELD), it exits 77, which CTest reports as a skipped test.
"""

import argparse
import gzip
import hashlib
import io
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import threading
import time
import zipfile
from pathlib import Path

from checks import (Failures, clone_of_tree, conclude, glibc_failures, left_behind,
                    mounts_under, packager_env, release_program, require_git_history,
                    require_root, run_table, skip, unpacked)
from e2e import CACHES
from pki import gpg_verify_failures, throwaway_signing
from release import builds, records

# A package of the root held at a version older than the mirror's newest,
# as in a root of some months ago: verify-release must install the one that
# BUILDINFO records, not the newest.  (tzdata makes no byte of a package.)
# The root's tarball has beside it TAR.held, which names the package and
# version held, if the mirror has an older one.
HELD = "tzdata"
# The suffixes of the released builds' packages: the zip's and the tar.gz's.
ZIP, TAR = (next(build.suffix for build in builds.released() if build.suffix.endswith(kind))
            for kind in (".zip", ".tar.gz"))
# Where release.root keeps apt's downloads from one run to the next, outside
# any clone: the root is made from the mirror's indexes each time, and
# downloads only the packages that the cache lacks.  verify-release's own
# roots never use it.
CACHE = CACHES / "debian-root"
# Where the signed release says it is published (no request goes there).
PUBLISHED = "https://downloads.example.org/vennocast/1.0.0/"


def check_root(opts):
    """The Debian root with the release's tools that the others start from,
    made once for them all."""
    require_root()
    output, held = Path(opts.output), Path(f"{opts.output}.held")
    for path in (output, held):
        path.unlink(missing_ok=True)
    with tempfile.TemporaryDirectory(prefix="vennocast-root-") as tmp:
        hook = Path(tmp) / "hold"
        hook.write_text(f"""#!/bin/sh
set -e
older=$(chroot "$1" apt-cache madison {HELD} | sed -n '2s/^[^|]*| *\\([^ ]*\\) *|.*/\\1/p')
[ -n "$older" ] || exit 0
chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --allow-downgrades \\
  "{HELD}=$older" >/dev/null
echo "{HELD} $older" >"{held}"
""")
        hook.chmod(0o755)
        status, said = release_program("root", output, "--hook", f'{hook} "$1"', "--cache", CACHE,
                                       stdin=subprocess.DEVNULL)
    return [] if status == 0 else [f"the root could not be made:\n{said}"]


class Release:
    """The releases of the commit that the tests make, unsigned and signed,
    the sources unpacked from the archive, and verify-release's verdicts on
    them and on packages made from them."""

    def __init__(self, tmp, version, root):
        self.tmp, self.version, self.root = tmp, version, root
        self.env = packager_env({"VENNOCAST_DEBIAN_ROOT": str(root),
                                 "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"})
        self.scratch = tmp / "scratch"
        self.scratch.mkdir()
        self.scratch.chmod(0o777)
        self.clone = clone_of_tree(tmp / "clone" / "vennocast")
        self.names = {build.suffix: build.package(version) for build in builds.released()}
        self.names["src.tar.gz"] = f"vennocast-{version}-src.tar.gz"

    def make_release(self, name, sign):
        """scripts/release, with `sign` among its variables, its work in the
        scratch folder; the release in tmp/NAME, and what the script said."""
        made = subprocess.run([str(self.clone / "scripts" / "release")],
                              env=dict(self.env, TMPDIR=str(self.scratch), **sign),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        if made.returncode != 0:
            raise RuntimeError(f"scripts/release failed:\n{made.stdout}")
        folder = self.tmp / name
        shutil.move(self.clone / "build" / "release", folder)
        return folder, made.stdout

    def run_verify(self, packages, env=None):
        """scripts/verify-release of the unpacked sources on the packages,
        its folders in the scratch one."""
        return subprocess.run([str(self.sources / "scripts" / "verify-release"),
                               *map(str, packages)],
                              env=dict(self.env, TMPDIR=str(self.scratch), **(env or {})),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)


def verdicts(said):
    """verify-release's verdict on each package: {path: (reproduced, the
    lines that it says under it)}."""
    found, current = {}, None
    for line in said.splitlines():
        match = re.match(r"^(/\S+): (reproduced|NOT reproduced|refused)(.*)$", line)
        if match:
            current = match[1]
            found[current] = (match[2] == "reproduced", [match[3]])
        elif current and line.startswith("  "):
            found[current][1].append(line.strip())
    return found


def retar(source, target, modes=None, level=9):
    """The tar.gz `source` as `target`: its tar archive with the mode of
    each member named in `modes` ({name: mode}) set in its header (and the
    header's checksum with it), gzipped anew at `level`, with no name or
    time."""
    tar = bytearray(gzip.decompress(source.read_bytes()))
    with tarfile.open(fileobj=io.BytesIO(bytes(tar))) as archive:
        headers = {info.name: info.offset for info in archive.getmembers()}
    for name, mode in (modes or {}).items():
        at = headers[name]
        tar[at + 100:at + 108] = f"{mode:07o}\0".encode()
        tar[at + 148:at + 156] = b" " * 8
        tar[at + 148:at + 156] = f"{sum(tar[at:at + 512]):06o}\0 ".encode()
    with open(target, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                          compresslevel=level) as packed:
        packed.write(tar)


def repack_zip(source, target, change, level=None):
    """The zip `source` written anew as `target`, each member's ZipInfo and
    bytes passed through change(info, data) -> (info, data), or left out
    where that gives None; deflated at `level` where given."""
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w") as new:
        for info in old.infolist():
            changed = change(info, old.read(info))
            if changed:
                new.writestr(*changed, compresslevel=level)


def in_member(suffix, change):
    """A change of the member whose name ends with `suffix`."""
    def changing(info, data):
        return change(info, data) if info.filename.endswith(suffix) else (info, data)
    return changing


def flip_byte(info, data):
    middle = len(data) // 2
    return info, data[:middle] + bytes([data[middle] ^ 1]) + data[middle + 1:]


def changed_heading(info, data):
    return info, data.replace(b"# Vennocast\r\n", b"# Vennocast, changed\r\n", 1)


def both(*changes):
    def changing(info, data):
        for change in changes:
            info, data = change(info, data)
        return info, data
    return changing


def tampered(release, unsigned, signed):
    """Packages changed after the release, as a user would not see without
    unpacking them, and what verify-release must name of each: {path:
    [words that one of its lines must hold, or a tuple of words that one
    line must hold together]}: BUILDINFO's fields that differ, in its own
    words; the members, in diffoscope's."""
    zip_, targz = unsigned / release.names[ZIP], unsigned / release.names[TAR]
    signed_zip = signed / release.names[ZIP]
    top_zip = release.names[ZIP].removesuffix(".zip")
    top_tar = release.names[TAR].removesuffix(".tar.gz")
    exe, readme, record = (f"{top_zip}/vennocast.exe", f"{top_zip}/README.md",
                           f"{top_zip}/BUILDINFO")
    made = {}

    def zip_change(name, what, change, source=zip_, level=None):
        path = release.tmp / f"{name}.zip"
        repack_zip(source, path, change, level)
        made[path] = what

    def tar_change(name, what, modes=None, level=9):
        path = release.tmp / f"{name}.tar.gz"
        retar(targz, path, modes, level)
        made[path] = what

    exe_and_readme = both(in_member("/vennocast.exe", flip_byte),
                          in_member("/README.md", changed_heading))
    zip_change("bytes-changed", ["its SHA-256 is", ("── ", exe), ("── ", readme)],
               exe_and_readme)
    # The signature stays, and no longer signs what the exe holds.
    # Refused before it is rebuilt, with the other packages rebuilt all the same.
    zip_change("signed-bytes-changed", [f"{exe}: osslsigncode finds its signature broken"],
               exe_and_readme, signed_zip)

    tar_change("mode-changed", [("-rwxr-xr-x", f"{top_tar}/README.md")],
               {f"{top_tar}/README.md": 0o755})

    def zip_mode(info, data):
        info.external_attr = (stat.S_IFREG | 0o755) << 16
        return info, data
    zip_change("zip-mode-changed", [("-rwxr-xr-x", f"{top_zip}/LICENSE")],
               in_member("/LICENSE", zip_mode))

    def zip_time(info, data):
        info.date_time = (2030, 1, 1, 0, 0, 0)
        return info, data
    zip_change("time-changed", [("30-Jan-01", f"{top_zip}/CHANGELOG.md")],
               in_member("/CHANGELOG.md", zip_time))
    zip_change("member-removed", [("+-rw-r--r--", f"{top_zip}/examples/hello/run.bat")],
               in_member("/run.bat", lambda info, data: None))
    # Every member as it was, compressed otherwise.
    tar_change("regzipped", ["its SHA-256 is", "gzip compressed data, max speed"], level=1)
    zip_change("recompressed", ["its SHA-256 is", "-Zip file size"],
               lambda info, data: (info, data), level=1)

    def claim(field, value):
        def change(info, data):
            return info, re.sub(rf"^{field}: .*?\r$".encode(), f"{field}: {value}\r".encode(),
                                data, flags=re.MULTILINE)
        return in_member("/BUILDINFO", change)
    zip_change("signer-changed", [f"{record}: Exe-Signer is CN=Someone Else, the rebuild's "
                                  "/CN=Vennocast Test code"],
               claim("Exe-Signer", "CN=Someone Else"), signed_zip)
    zip_change("timestamp-changed", [f"{record}: Exe-Timestamp is 2020-01-01T00:00:00Z"],
               claim("Exe-Timestamp", "2020-01-01T00:00:00Z"), signed_zip)
    return made


class Watcher:
    """What the scripts that this test starts run while the with block
    lasts, as /proc shows it: each build process (cmake, ninja, the
    compilers and the linker; none runs outside a root) with its user, its
    PID and network namespaces, whether its environment holds a value of
    `signing`, and the mode of its root's /dev/console; and when a file
    system of the signing files is mounted in one of this test's roots,
    whether a build process runs.  (A process is
    this test's by its parents, which /proc gives across PID namespaces;
    its root's path may not be shown where the machine is itself a
    chroot.)"""

    TOOLS = {"cmake", "ninja", "cc1plus", "cc1", "as", "ld", "collect2"}

    def __init__(self, signing, under):
        self.values = [v.encode() for v in signing.values()]
        # The signing files' file systems of this test's roots, not of
        # another's that runs on the machine at the same time.
        self.under = f"{under}/"
        self.host = {name: os.readlink(f"/proc/self/ns/{name}") for name in ("pid", "net")}
        self.seen, self.mounted, self.overlap = {}, False, False
        self.stop = threading.Event()

    def __enter__(self):
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()

    def watch(self):
        while not self.stop.is_set():
            building = False
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    comm = Path(f"/proc/{pid}/comm").read_text().strip()
                    if comm not in self.TOOLS or not self.ours(pid):
                        continue
                    uid = int(re.search(r"^Uid:\s+(\d+)", Path(f"/proc/{pid}/status")
                                        .read_text(), re.M)[1])
                    spaces = {name: os.readlink(f"/proc/{pid}/ns/{name}") for name in self.host}
                    environ = Path(f"/proc/{pid}/environ").read_bytes()
                    console = os.stat(f"/proc/{pid}/root/dev/console").st_mode & 0o777
                except (OSError, TypeError):
                    continue  # it ended meanwhile
                building = True
                self.seen.setdefault((comm, uid, spaces["pid"] == self.host["pid"],
                                      spaces["net"] == self.host["net"],
                                      any(value in environ for value in self.values),
                                      console), pid)
            mounted = any(line.split()[0] == "vennocast-secrets" and
                          line.split()[1].startswith(self.under)
                          for line in Path("/proc/self/mounts").read_text().splitlines())
            self.mounted |= mounted
            self.overlap |= mounted and building
            time.sleep(0.02)

    @staticmethod
    def ours(pid):
        """Whether the process `pid` descends from this one."""
        while pid not in ("0", "1"):
            if pid == str(os.getpid()):
                return True
            pid = re.search(r"^PPid:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M)[1]
        return False

    def failures(self, secrets_mounted):
        """Where a build process ran as root, in this machine's PID or
        network namespace, or with a signing value; where the signing files
        were mounted while one ran, or at all unless `secrets_mounted`
        (which says that they must have been)."""
        failures = Failures()
        failures.expect({"cmake", "cc1plus"} <= {comm for comm, *_ in self.seen},
                        f"no build was seen in the root (only {sorted(self.seen)})")
        for (comm, uid, host_pid, host_net, secret, console), pid in \
                sorted(self.seen.items()):
            # The console is the machine's (5,1): only root may open it.
            shared = bool(console & 0o066)
            failures.expect(uid != 0 and not host_pid and not host_net and not secret
                            and not shared, f"{comm} (pid {pid}) ran as uid {uid}"
                            f"{', in the PID namespace of the machine' * host_pid}"
                            f"{', in its network namespace' * host_net}"
                            f"{', with a signing value in its environment' * secret}"
                            f"{f', with /dev/console of mode {console:04o}' * shared}")
        failures.expect(self.mounted == secrets_mounted,
                        "the signing files were mounted" if self.mounted else
                        "the signing files were never mounted for the step that signs")
        failures.expect(not self.overlap, "the signing files were mounted while a build ran")
        users = sorted({f"{comm} as uid {uid}" for comm, uid, *_ in self.seen})
        print(f"seen in the roots: {', '.join(users)}; the signing files "
              f"{'mounted' if self.mounted else 'never mounted'}")
        return failures


def in_scratch(check):
    """check(tmp) in a new folder, removed after it, whose roots' mounts
    are taken down first: a root that a script failed to take down has this
    machine's /dev and /sys mounted in it, and no file is removed through a
    mount."""
    tmp = Path(tempfile.mkdtemp(prefix="vennocast-release-test-"))
    try:
        return check(tmp)
    finally:
        mounted = mounts_under(tmp)
        if mounted:
            subprocess.run(["umount", "--recursive", *sorted(mounted, reverse=True)],
                           stderr=subprocess.DEVNULL)
        if mounts_under(tmp):
            print(f"{tmp} is left in place: {mounts_under(tmp)} are still mounted")
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", str(tmp)], check=True)


def made_failures(release, folder, said, files=(), listed=(), words=(), hidden=()):
    """What scripts/release said and made in `folder`: the release's files
    and `files`, SHA256SUMS of them and of `listed`, `words` said, and
    nothing of `hidden` nor a program's warning; and nothing left in its
    TMPDIR."""
    failures = Failures()
    failures.expect(not left_behind(release.scratch),
                    f"scripts/release left {left_behind(release.scratch)} in its TMPDIR")
    names = sorted([*release.names.values(), "SHA256SUMS", *files])
    failures.expect(sorted(p.name for p in folder.iterdir()) == names,
                    f"scripts/release made {sorted(p.name for p in folder.iterdir())}, "
                    f"expected {names}")
    failures += [f"scripts/release did not say {word!r}:\n{said}" for word in words
                 if word not in said]
    failures.expect(not any(value in said for value in hidden),
                    "scripts/release's output shows a password")
    # Perl's warnings, as mmdebstrap would pass them on: "... at FILE line N."
    failures.expect(not re.search(r" at \S+ line \d+\.$", said, re.MULTILINE),
                    f"scripts/release passed on a warning of a program's own:\n{said}")
    checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = re.findall(r"^[0-9a-f]{64}  (\S+)$", (folder / "SHA256SUMS").read_text(),
                       re.MULTILINE)
    failures.expect(checked.returncode == 0 and
                    sorted(found) == sorted([*release.names.values(), *listed]),
                    f"SHA256SUMS does not check out for the release's files:\n"
                    f"{checked.stdout}")
    return failures


def released_failures(release, folder):
    """The packages in `folder` as the release's Debian release built them,
    whatever this machine runs: their BUILDINFO says so, and the native
    program needs no newer glibc than README promises."""
    failures = Failures()
    suite = builds.debian()
    for name in (ZIP, TAR):
        top = release.names[name].removesuffix(".zip").removesuffix(".tar.gz")
        members = unpacked(folder / release.names[name])
        record = records.read(members[f"{top}/BUILDINFO"].data)
        failures.expect(record.get("Build-Suite") == suite,
                        f"{release.names[name]} was built in a root of "
                        f"{record.get('Build-Suite')}, not of {suite}")
        if name == TAR:
            program = release.tmp / record["Exe"]
            program.write_bytes(members[f"{top}/{record['Exe']}"].data)
            failures += glibc_failures(program)
    return failures


def check_made(opts):
    """The unsigned release, made once for the tests that check releases:
    what scripts/release said and made, that it was built in the release's
    Debian release, and that BUILDINFO records the version of HELD that the
    root held."""
    require_root()
    require_git_history()
    output = Path(opts.output)
    shutil.rmtree(output, ignore_errors=True)

    def make(tmp):
        release = Release(tmp, opts.version, Path(opts.root))
        unsigned, said = release.make_release("unsigned", {})
        failures = made_failures(release, unsigned, said,
                                 words=["Not signing the exe in", "Not signing SHA256SUMS"])
        failures += released_failures(release, unsigned)
        held = Path(f"{opts.root}.held")
        if held.exists():
            name, version = held.read_text().split()
            top = release.names[ZIP].removesuffix(".zip")
            record = records.read(unpacked(unsigned / release.names[ZIP])[
                f"{top}/BUILDINFO"].data)
            failures.expect(f"{name} (= {version})" in record["Installed-Build-Depends"],
                            f"BUILDINFO does not record {name} {version}, which the root held")
        shutil.move(unsigned, output)
        return failures
    return in_scratch(make)


def check_verify(opts):
    require_root()
    require_git_history()
    made = Path(opts.made)
    if not (made / "SHA256SUMS").is_file():
        return [f"no unsigned release in {made}: release.made makes it"]
    failures = in_scratch(lambda tmp: verify_failures(
        Release(tmp, opts.version, Path(opts.root)), made))
    if not failures and not Path(f"{opts.root}.held").exists():
        skip(f"all else passed; but the mirror has no {HELD} older than its newest, so whether "
             f"the release's BUILDINFO records the one that the root held could not be seen")
    return failures


def verify_failures(release, unsigned):
    failures = Failures()
    with throwaway_signing(release.tmp) as (sign, pki, public), Watcher({
            "password": sign["VENNOCAST_SIGN_PASSWORD"],
            "passphrase": sign["VENNOCAST_SIGN_OPENPGP_PASSWORD"]}, release.tmp) as watched:
        signed, said = release.make_release("signed",
                                            {**sign, "VENNOCAST_PUBLISH_URL": PUBLISHED})
    failures += watched.failures(secrets_mounted=True)
    # The manifests where told where the release is published (release.made
    # shows that there are none without).
    manifests = ["manifests/scoop/vennocast.json", "manifests/winget/Vennocast.Vennocast.yaml",
                 "manifests/winget/Vennocast.Vennocast.installer.yaml",
                 "manifests/winget/Vennocast.Vennocast.locale.en-US.yaml"]
    failures += made_failures(release, signed, said, ["SHA256SUMS.asc", "manifests"], manifests,
                              [f"Signed vennocast.exe as {pki.subject('code')}",
                               "Signed SHA256SUMS",
                               f"manifests of {release.names[ZIP]} at {PUBLISHED}"],
                              [pki.password, sign["VENNOCAST_SIGN_OPENPGP_PASSWORD"]])
    failures += gpg_verify_failures(public, signed, release.tmp)
    for name in (TAR, "src.tar.gz"):
        failures.expect((signed / release.names[name]).read_bytes() ==
                        (unsigned / release.names[name]).read_bytes(),
                        f"{release.names[name]} differs between the signed and unsigned release")

    # The sources as the release's users get them: no clone, no git history.
    subprocess.run(["tar", "-xzf", str(unsigned / release.names["src.tar.gz"]), "-C",
                    str(release.tmp)], check=True)
    release.sources = release.tmp / f"vennocast-{release.version}"
    release.unsigned = unsigned
    return failures + run_table(VERIFY_CHECKS, release)


def verify_rebuilds(release):
    """From the unpacked source archive, in one run that shares the
    rebuilds, both releases are reproduced, in truthful words, and each
    tampered package is named with what differs.  The machine's openssl is
    no help to it: a stand-in that fails is first on PATH."""
    failures = Failures()
    unsigned, signed = release.unsigned, release.tmp / "signed"
    changed = tampered(release, unsigned, signed)
    good = {unsigned / release.names[ZIP]: [],
            unsigned / release.names[TAR]: [],
            signed / release.names[ZIP]: [
                "with the package's signature put onto the rebuilt exe: a signature that says "
                "it is by /CN=Vennocast Test code, timestamped", ": not verified"]}
    commit = (release.sources / "COMMIT").read_text().split()[1]
    # Unpacked, the sources are named by the archive they came from, and
    # the commit only as its COMMIT claims.
    archive = hashlib.sha256((unsigned / release.names["src.tar.gz"]).read_bytes()).hexdigest()
    for words in good.values():
        words += [f"from these sources, the source archive of SHA-256 {archive} ",
                  f"whose COMMIT says it is of commit {commit}"]
    no_openssl = release.tmp / "no-openssl"
    no_openssl.mkdir()
    (no_openssl / "openssl").write_text("#!/bin/sh\necho 'stand-in: no openssl here' >&2\n"
                                        "exit 127\n")
    (no_openssl / "openssl").chmod(0o755)
    # Signing variables set, as on a release manager's machine: they must
    # reach nothing in the root.
    secret = release.tmp / "secret.p12"
    secret.write_bytes(secrets.token_bytes(64))
    signing = {"VENNOCAST_SIGN_PKCS12": str(secret),
               "VENNOCAST_SIGN_PASSWORD": "pw-" + secrets.token_urlsafe(16)}
    # The good ones last: the exit status is of every package, not the last.
    with Watcher(signing, release.tmp) as watched:
        result = release.run_verify([*changed, *good],
                                    env={"PATH": f"{no_openssl}:{os.environ['PATH']}", **signing})
    failures += watched.failures(secrets_mounted=False)
    said = f"{result.stdout}{result.stderr}"
    failures.expect(result.returncode == 1, f"verify-release exited {result.returncode} on good "
                                            f"and tampered packages, expected 1:\n{said}")
    failures.expect("Traceback" not in said, f"verify-release showed a traceback:\n{said}")
    found = verdicts(result.stdout)
    for package, words in good.items():
        reproduced, lines = found.get(str(package), (False, []))
        failures.expect(reproduced and all(word in " ".join(lines) for word in words),
                        f"verify-release did not find {package.name} of {package.parent.name} "
                        f"reproduced, in words with {words}:\n{said}")
        failures.expect(words or "signature" not in " ".join(lines),
                        f"verify-release speaks of a signature of the unsigned "
                        f"{package.name}:\n{said}")
    for package, words in changed.items():
        reproduced, lines = found.get(str(package), (True, []))
        failures.expect(not reproduced and all(
            any(all(part in line for part in (word if isinstance(word, tuple) else (word,)))
                for line in lines) for word in words),
                        f"verify-release did not name {words} in {package.name}:\n{said}")
    failures.expect(not left_behind(release.scratch),
                    f"verify-release left {left_behind(release.scratch)}")
    print(f"verify-release said:\n{said}")
    return failures


def verify_interrupted(release):
    """Interrupted as soon as a file system is mounted in its root (while
    mmdebstrap sets it up), verify-release leaves nothing behind."""
    failures = Failures()
    proc = subprocess.Popen([str(release.sources / "scripts" / "verify-release"),
                             str(release.unsigned / release.names[ZIP])],
                            env=dict(release.env, TMPDIR=str(release.scratch)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    while proc.poll() is None and not mounts_under(release.scratch):
        time.sleep(0.05)
    if failures.expect(proc.poll() is None,
                       "verify-release ended before anything was mounted in its root"):
        os.killpg(proc.pid, signal.SIGINT)
    failures.expect(proc.wait(timeout=300) != 0, "verify-release, interrupted, exited 0")
    failures.expect(not left_behind(release.scratch),
                    f"verify-release left {left_behind(release.scratch)}")
    return failures


VERIFY_CHECKS = [
    ("rebuilt and compared", verify_rebuilds),
    ("interrupted", verify_interrupted),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    sub.add_parser("root").add_argument("--output", required=True)
    made = sub.add_parser("made")
    verify = sub.add_parser("verify")
    verify.add_argument("--made", required=True)
    for action in (made, verify):
        action.add_argument("--root", required=True)
        action.add_argument("--version", required=True)
    made.add_argument("--output", required=True)
    opts = parser.parse_args()
    conclude({"root": check_root, "made": check_made,
              "verify": check_verify}[opts.action](opts))


if __name__ == "__main__":
    main()
