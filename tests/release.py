#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of what is shipped, not of what it does.

  release.py pe --exe EXE --machine i386|amd64 --version X.Y.Z --icon ICO --objdump OBJDUMP
      a console program importing only the platform's DLLs, with ASLR, DEP
      and the other flags that Windows expects (on i386, NO_SEH, with no
      instruction that touches the SEH chain), the icon ICO, version
      information, an asInvoker manifest, and no link time stamp
  release.py icon --ico ICO
      ICO is what scripts/make-icon makes of the SVG it is drawn from
  release.py elf --binary FILE
      a hardened position-independent executable (full RELRO, a stack
      canary, NX, PIE, as checksec sees them) that needs glibc's shared
      libraries only (libstdc++ and libgcc are inside), and no newer glibc
      than the README promises
  release.py reproducible --preset P --binary FILE --file NAME
      the commit, cloned into two folders and packaged there by different
      users, with different umasks, time zones and locales, seconds apart,
      gives the same binary and the same package NAME, byte for byte
  release.py package --build-dir DIR --file NAME --binary FILE --cxx CXX --version X.Y.Z
                     --runtime LIB... [--shared-runtime LIB...] --member M[=SOURCE]...
      the package target writes NAME holding each member M, the first of
      them byte for byte the binary that was built, the others the source
      tree's file M (or SOURCE) line ends aside, with CR LF in a zip and LF
      in a tar.gz, and NAME.sha256 beside it; BUILDINFO records the commit,
      the binary's SHA-256, and the packages that made the binary and the
      package, as dpkg-query reports them; licenses/ holds the notice of
      every runtime library LIB, every licence text that they refer to, and
      a README that says which notice covers which library;
      vennocast.spdx.json is an SPDX 2.3 bill of materials of the binary and
      each library LIB linked into it (or, SHARED, loaded by it), with
      valid licence expressions; CHANGELOG.md's newest version is X.Y.Z;
      every time stamp is SOURCE_DATE_EPOCH's, or the commit's; a step
      whose normalising tool fails leaves no package and no NAME.sha256
  release.py signing --build-dir DIR --file NAME --binary FILE --member EXE
                     --emulator W
      given a certificate, the package target signs and timestamps EXE in
      NAME, and the signature comes off to give the binary built; a bad
      certificate, password or timestamp server fails it with its cause;
      the password is on no command line, in no output and in no file of
      the build; the signed package differs from the unsigned one only in
      the exe.  The test makes its own certificates and timestamp server.
  release.py source --version X.Y.Z
      scripts/source-archive makes the same bytes for two makers with
      different git settings, umasks, time zones and file systems: every
      tracked file of the commit as committed, and COMMIT, its record,
      dated by the commit, with no owner, and a gzip header with no name
      or time
  release.py tree --record FILE | --compare FILE
      what git status says of the source tree, written to FILE before the
      tests, is what it says after them: the tests change no file that git
      sees, and leave none that it does not ignore
  release.py verify --version X.Y.Z
      scripts/release makes the release of the commit, signed, with its
      SHA256SUMS; scripts/verify-release, run from the unpacked source
      archive, finds the zip and the tar.gz reproduced, names the members
      changed in a tampered zip, refuses what it cannot check (a package of
      another commit among them), and leaves nothing behind, also when
      interrupted.  Needs root and mmdebstrap.

Where a check cannot run here (verify without root; those that need git
history, in a tree unpacked from a source archive), it exits 77, which
CTest reports as a skipped test.
"""

import argparse
import calendar
import gzip
import hashlib
import io
import json
import os
import re
import secrets
import signal
import shutil
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import uuid
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import e2e

try:
    import pefile
except ImportError:
    sys.exit("release.py needs pefile: Debian's python3-pefile (scripts/install-deps installs it)")

ROOT = Path(__file__).resolve().parent.parent
# machine, optional header magic
MACHINES = {
    "i386": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], pefile.OPTIONAL_HEADER_MAGIC_PE),
    "amd64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
              pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS),
}
CONSOLE = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
PLATFORM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# What no toolchain change may drop silently: ASLR, DEP, and the mark that
# Microsoft's linker puts on every application.  64-bit ASLR also wants the
# whole address space (amd64 only); a 32-bit image that registers no SEH
# handler says so (i386 only), in place of a SafeSEH table.
HARDENING = ["DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"]
HARDENING_BY_MACHINE = {"amd64": ["HIGH_ENTROPY_VA"], "i386": ["NO_SEH"]}
# An instruction that reads or writes the head of the SEH chain, the TEB's
# first word (%fs:0 on i386), as objdump shows it.
SEH_CHAIN = re.compile(r"%fs:0x0\b")
SKIPPED = 77  # the exit status that CTest reports as a skipped test
ICON_SIZES = [16, 24, 32, 48, 256]
PNG = b"\x89PNG\r\n\x1a\n"


def resources(pe, kind):
    """Every resource of one type, all names and languages, as (ID, data)."""
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    return [(name.id, pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size))
            for entry in (root.entries if root else []) if entry.id == kind
            for name in entry.directory.entries for lang in name.directory.entries]


def version_strings(pe):
    """The StringFileInfo entries of the version resource, as text."""
    return {key.decode(): value.decode()
            for info in getattr(pe, "FileInfo", []) for block in info
            if block.Key == b"StringFileInfo"
            for table in block.StringTable for key, value in table.entries.items()}


def icon_images(ico):
    """The images of an .ico file, by their width in pixels."""
    _, kind, count = struct.unpack_from("<HHH", ico)
    if kind != 1:
        return {}
    images = {}
    for i in range(count):
        width, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images[width or 256] = ico[offset:offset + size]
    return images


def exe_icon_images(pe):
    """The images of the exe's first icon group (the one Explorer shows),
    by their width in pixels."""
    groups = resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    if not groups:
        return {}
    group = groups[0][1]
    icons = dict(resources(pe, pefile.RESOURCE_TYPE["RT_ICON"]))
    _, _, count = struct.unpack_from("<HHH", group)
    images = {}
    for i in range(count):
        width, *_, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images[width or 256] = icons.get(icon_id)
    return images


def check_pe(opts):
    try:
        pe = pefile.PE(opts.exe)
    except pefile.PEFormatError as error:
        return [f"{opts.exe} is not a PE file: {error}"]
    machine, magic = MACHINES[opts.machine]
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    expect(pe.FILE_HEADER.Machine == machine,
           f"machine {pe.FILE_HEADER.Machine:#x}, expected {machine:#x}")
    expect(pe.OPTIONAL_HEADER.Magic == magic,
           f"optional header magic {pe.OPTIONAL_HEADER.Magic:#x}, expected {magic:#x}")
    expect(pe.OPTIONAL_HEADER.Subsystem == CONSOLE,
           f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, expected {CONSOLE} (console)")
    expect(pe.FILE_HEADER.TimeDateStamp == 0,
           f"link time stamp {pe.FILE_HEADER.TimeDateStamp}, expected none (0)")
    expect(pe.OPTIONAL_HEADER.CheckSum != 0 and pe.verify_checksum(),
           f"PE checksum {pe.OPTIONAL_HEADER.CheckSum:#x}, expected "
           f"{pe.generate_checksum():#x}")
    imports = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    expect(imports == PLATFORM_DLLS, f"imports {sorted(imports)}, expected {sorted(PLATFORM_DLLS)}")

    for flag in HARDENING + HARDENING_BY_MACHINE[opts.machine]:
        expect(getattr(pe.OPTIONAL_HEADER, f"IMAGE_DLLCHARACTERISTICS_{flag}"),
               f"DllCharacteristics lacks {flag}")
    if opts.machine == "i386":
        # NO_SEH is a promise about the code: nothing may register a handler.
        code = stdout_of(opts.objdump, "--disassemble", "--no-show-raw-insn", opts.exe)
        touching = [line.strip() for line in code.splitlines() if SEH_CHAIN.search(line)]
        expect(not touching, f"marked NO_SEH, but the code touches the SEH chain (%fs:0) in "
                             f"{len(touching)} places, such as: {touching[:3]}")
    # ASLR moves only an image that can be relocated.
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    expect(relocations.Size > 0 and not pe.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED,
           "no base relocations: ASLR cannot move the image")

    icon = exe_icon_images(pe)
    expect(sorted(icon) == ICON_SIZES, f"icon sizes {sorted(icon)}, expected {ICON_SIZES}")
    expect((icon.get(256) or b"").startswith(PNG), "the 256-pixel icon is not PNG-compressed")
    expect(icon == icon_images(Path(opts.icon).read_bytes()),
           f"the exe's icon is not the images of {opts.icon}")

    strings = version_strings(pe)
    copyright = next(line for line in (ROOT / "LICENSE").read_text().splitlines()
                     if line.startswith("Copyright "))
    for key, value in [("ProductName", "Vennocast"), ("OriginalFilename", "vennocast.exe"),
                       ("FileVersion", opts.version), ("ProductVersion", opts.version),
                       ("LegalCopyright", f"{copyright}. MIT License.")]:
        expect(strings.get(key) == value,
               f"version information has {key} {strings.get(key)!r}, expected {value!r}")
    versions = resources(pe, pefile.RESOURCE_TYPE["RT_VERSION"])
    expect(len(versions) == 1, f"{len(versions)} version resources, expected 1")

    manifests = resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
    expect(len(manifests) == 1, f"{len(manifests)} manifests, expected 1")
    manifest = manifests[0][1].decode("utf-8") if manifests else ""
    expect('requestedExecutionLevel level="asInvoker"' in manifest, "manifest is not asInvoker")
    expect("<activeCodePage" not in manifest, "manifest sets an active code page")
    expect(manifest.count("<supportedOS ") == 4, "manifest does not name Windows 7 to 11")
    return failures


# What a Linux program may need of the system: glibc's own libraries.
GLIBC_LIBRARIES = re.compile(
    r"(libc|libm|libdl|libpthread|librt|libmvec)\.so\.\d+|ld-linux[-\w.]*\.so\.\d+")
# checksec's verdict on each protection that the build asks for.
ELF_HARDENING = {"relro": "full", "canary": "yes", "nx": "yes", "pie": "yes"}


def glibc_promised():
    """The oldest glibc that README promises the native package runs with."""
    found = re.search(r"glibc (\d+)\.(\d+) or later", (ROOT / "README.md").read_text())
    if not found:
        sys.exit("README.md promises no glibc version (\"glibc X.Y or later\")")
    return int(found[1]), int(found[2])


def check_elf(opts):
    failures = []
    dynamic = stdout_of("readelf", "--dynamic", "--wide", opts.binary)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    others = [name for name in needed if not GLIBC_LIBRARIES.fullmatch(name)]
    if not needed or others:
        failures.append(f"{opts.binary} needs {needed}: expected glibc's libraries only")
    if not shutil.which("checksec"):
        sys.exit("release.py elf needs checksec: Debian's checksec (scripts/install-deps "
                 "installs it)")
    report = json.loads(stdout_of("checksec", "--output=json", f"--file={opts.binary}"))
    report = next(iter(report.values()))
    failures += [f"{opts.binary}: checksec finds {name} {report.get(name)!r}, expected {want!r}"
                 for name, want in ELF_HARDENING.items() if report.get(name) != want]
    versions = re.findall(r"Name: GLIBC_(\d+)\.(\d+)", stdout_of("readelf", "--version-info",
                                                                 "--wide", opts.binary))
    newest = max((tuple(map(int, v)) for v in versions), default=(0, 0))
    promised = glibc_promised()
    if newest > promised:
        failures.append(f"{opts.binary} needs glibc {newest[0]}.{newest[1]}, and README "
                        f"promises {promised[0]}.{promised[1]}")
    return failures


def check_icon(opts):
    with tempfile.TemporaryDirectory(prefix="vennocast-icon-") as tmp:
        made = Path(tmp) / "made.ico"
        subprocess.run([ROOT / "scripts" / "make-icon", made], check=True)
        if made.read_bytes() != Path(opts.ico).read_bytes():
            return [f"{opts.ico} is not what scripts/make-icon makes: run it and commit the "
                    "result"]
    return []


def stdout_of(*command):
    """What a command that must succeed writes to its standard output."""
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


def git(*args, cwd=ROOT):
    return stdout_of("git", "-C", str(cwd), *args).strip()


def unpacked_source_archive():
    """This tree's COMMIT record, {field: value}, where it was unpacked from
    a source archive (which has no git history); None in a clone."""
    record = ROOT / "COMMIT"
    return parse_buildinfo(record.read_text()) if record.exists() else None


def require_git_history():
    """Exit as a skipped test where the tree has no git history."""
    if unpacked_source_archive() is not None:
        print("skipped: this tree was unpacked from a source archive and has no git history")
        sys.exit(SKIPPED)


def source_commit():
    """The commit that the tree is, its time, and whether it holds changes
    that the commit does not, as the package step records them."""
    record = unpacked_source_archive()
    if record is not None:
        return record["Commit"], int(record["Commit-Time"]), False
    return (git("rev-parse", "HEAD"), int(git("log", "-1", "--format=%ct", "HEAD")),
            bool(git("status", "--porcelain")))


SIGN_VARIABLES = ["VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_PASSWORD",
                  "VENNOCAST_SIGN_TIMESTAMP_URL"]


def packager_env(extra=None):
    """This process's environment with nothing in it that changes what the
    package step makes (no signing variables, no SOURCE_DATE_EPOCH), and
    `extra` on top."""
    env = {name: value for name, value in os.environ.items()
           if name not in SIGN_VARIABLES + ["SOURCE_DATE_EPOCH"]}
    env.update(extra or {})
    return env


def clone_and_package(folder, preset, *, umask=0o022, env=None, user=None):
    """This repository's HEAD cloned into `folder`, built and packaged there
    with the preset (no tests), by `user` with `umask` and `env`; return the
    preset's build folder."""
    folder.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(folder)], check=True)
    if user:
        subprocess.run(["chown", "-R", user, str(folder)], check=True)
    full_env = packager_env(env)
    # A locale that the user cannot read falls back to C without a word.
    said = subprocess.run(e2e.as_user(user) + ["locale"], env=full_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True).stderr
    if said:
        raise RuntimeError(f"the packager's locale does not work for {user or 'this user'}: "
                           f"{said}")
    for step in (["cmake", "--preset", preset, "-DBUILD_TESTING=OFF", "--no-warn-unused-cli",
                  "--log-level=WARNING"],
                 ["cmake", "--build", "--preset", preset],
                 ["cmake", "--build", "--preset", preset, "--target", "package"]):
        result = subprocess.run(e2e.as_user(user) + step, cwd=folder, env=full_env,
                                preexec_fn=lambda: os.umask(umask),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(step)} failed in {folder}:\n"
                               f"{result.stdout.decode(errors='replace')}")
    return folder / "build" / preset


def other_file_system():
    """A folder for temporary files on another file system than the default
    one, where there is one: tmpfs lists a folder in another order than
    ext4, which shows files packed in the order they are listed."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


def check_reproducible(opts):
    """Package the commit in two clones, as differently as two packagers
    might, and compare."""
    require_git_history()
    relative = Path(opts.binary).resolve().relative_to(ROOT / "build" / opts.preset)
    builds = []
    # The second packager works on another file system, as another user.
    with tempfile.TemporaryDirectory(prefix="vennocast-repro-") as one, \
            tempfile.TemporaryDirectory(prefix="vennocast-repro-", dir=other_file_system()) as two:
        Path(two).chmod(0o755)
        for folder, umask, env, user in [
                (Path(one) / "vennocast", 0o022, {"TZ": "UTC", "LC_ALL": "C.UTF-8"}, None),
                (Path(two) / "deeper" / "other-name", 0o077,
                 {"TZ": "XYZ-13:45", **e2e.locale_env("en_US.UTF-8", Path(two) / "locale")},
                 "nobody" if os.geteuid() == 0 else None)]:
            builds.append(clone_and_package(folder, opts.preset, umask=umask, env=env,
                                            user=user))
        failures = []
        for name in (relative, Path(opts.file), Path(f"{opts.file}.sha256")):
            one, two = ((build / name).read_bytes() for build in builds)
            if one != two:
                failures.append(f"{name} differs between {builds[0]} and {builds[1]}")
        # The build under test is of the commit only if nothing is uncommitted.
        if not git("status", "--porcelain") and \
                (builds[0] / relative).read_bytes() != Path(opts.binary).read_bytes():
            failures.append(f"{relative} of the commit differs from {opts.binary}, built from "
                            "the same sources")
        return failures


def package_step(build, sign=None, trace=None, epoch=None, path_first=None):
    """Run the package target, signing with the variables in `sign` (none:
    unsigned, whatever this process's environment holds), dated `epoch`
    (SOURCE_DATE_EPOCH; none: the commit's time), with the folder
    `path_first` first on PATH; with `trace`, under strace, which writes
    there every command line that the step starts.  Return its exit status
    and output."""
    env = packager_env(dict(sign or {}, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1"))
    if path_first:
        env["PATH"] = f"{path_first}{os.pathsep}{env['PATH']}"
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    command = ["cmake", "--build", str(build), "--target", "package"]
    if trace:
        command = ["strace", "--follow-forks", "--quiet=all", "--string-limit=1000000",
                   "--trace=execve", "--signal=none", f"--output={trace}"] + command
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode(errors="replace")


def checksum_failures(package):
    """NAME.sha256 beside the package: one line as sha256sum writes it and
    `sha256sum -c` reads it."""
    checksum = package.with_name(f"{package.name}.sha256")
    expected = f"{hashlib.sha256(package.read_bytes()).hexdigest()}  {package.name}\n"
    if not checksum.exists():
        return [f"{checksum.name} not written beside {package.name}"]
    if checksum.read_text() != expected:
        return [f"{checksum.name} holds {checksum.read_text()!r}, expected {expected!r}"]
    return []


def package_entries(package):
    """Every entry of a zip or tar.gz: {name: (bytes, or None for a folder,
    time stamp)}.  A zip's times are read as UTC, as the package step
    writes them."""
    entries = {}
    if package.suffix == ".zip":
        with zipfile.ZipFile(package) as archive:
            for info in archive.infolist():
                entries[info.filename.rstrip("/")] = (
                    None if info.is_dir() else archive.read(info),
                    calendar.timegm(info.date_time + (0, 0, 0)))
    else:
        with tarfile.open(package) as archive:
            for info in archive.getmembers():
                entries[info.name.rstrip("/")] = (
                    archive.extractfile(info).read() if info.isfile() else None, info.mtime)
    return entries


def parse_buildinfo(text):
    """The fields of a BUILDINFO; a multi-line field's lines joined by newlines."""
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] = "\n".join(filter(None, [fields[name], line.strip()]))
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def dpkg_owner(path):
    """The installed package that holds path's bytes, without its architecture.
    With /usr merged, dpkg knows some files by their path outside /usr."""
    real = os.path.realpath(path)
    outside = re.sub(r"^/usr(?=/[^/]+/)", "", real)
    found = subprocess.run(["dpkg-query", "--search", real, outside], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout
    return found.split(":")[0].split(",")[0]


def dpkg_show(field, package):
    """A field of an installed package: of the machine's own architecture
    (or all) where it is installed for several, as BUILDINFO names it."""
    native = stdout_of("dpkg", "--print-architecture").strip()
    shown = stdout_of("dpkg-query", "--show", f"--showformat=${{Architecture}} ${{{field}}}\n",
                      package).splitlines()
    return next((line.split(" ", 1)[1] for line in shown
                 if line.split(" ", 1)[0] in (native, "all")), None)


def runtime_file(cxx, name):
    return stdout_of(cxx, f"-print-file-name={name}").strip()


def failed_step_failures(build, package):
    """The tool that makes the package the same bytes for everyone fails
    (a stand-in first on PATH): the step must fail, say so, and leave no
    package and no checksum, not even one from an earlier run."""
    tool = "strip-nondeterminism" if package.suffix == ".zip" else "gzip"
    checksum = package.with_name(f"{package.name}.sha256")
    with tempfile.TemporaryDirectory(prefix="vennocast-stand-in-") as stand_in:
        script = Path(stand_in) / tool
        script.write_text("#!/bin/sh\necho 'stand-in: failing on purpose' >&2\nexit 3\n")
        script.chmod(0o755)
        checksum.write_text("left by an earlier run\n")
        status, said = package_step(build, path_first=stand_in)
    failures = []
    if status == 0:
        failures.append(f"with a failing {tool}, the package step succeeded")
    elif f"{tool} (3) failed" not in " ".join(said.split()):
        failures.append(f"with a failing {tool}, the package step did not say so:\n{said}")
    failures += [f"with a failing {tool}, the package step left {path.name}"
                 for path in (package, checksum) if path.exists()]
    return failures


def same_text(one, other):
    """Whether two texts are the same, line ends aside."""
    return one.replace(b"\r\n", b"\n") == other.replace(b"\r\n", b"\n")


def line_end_failures(package, entries, binary):
    """Every text member of a zip ends its lines in CR LF, as Windows' own
    tools expect; of a tar.gz, in LF."""
    failures = []
    for name, (data, _) in sorted(entries.items()):
        if data is None or name == binary:
            continue
        lines, crlf = data.count(b"\n"), data.count(b"\r\n")
        if package.suffix == ".zip" and (not lines or crlf != lines):
            failures.append(f"{name} has {lines - crlf} of {lines} lines ended by a bare LF, "
                            "expected CR LF in a zip")
        elif package.suffix != ".zip" and crlf:
            failures.append(f"{name} has {crlf} lines ended by CR LF, expected LF in a tar.gz")
    return failures


def check_package(opts):
    build = Path(opts.build_dir)
    package = build / opts.file
    top = opts.file.removesuffix(".zip").removesuffix(".tar.gz")
    commit, commit_time, uncommitted = source_commit()
    members = {name: source or name
               for name, _, source in (member.partition("=") for member in opts.member)}
    exe = next(iter(members))
    failures = []
    namespaces = set()
    # Dated by SOURCE_DATE_EPOCH when it is set, else by the commit.  (A zip
    # keeps even seconds only: the epoch here is even.)
    for epoch in (1234567890, None):
        for old in (package, package.with_name(f"{package.name}.sha256")):
            old.unlink(missing_ok=True)
        status, said = package_step(build, epoch=epoch)
        if status != 0:
            return [f"the package step failed:\n{said}"]
        if not package.exists():
            return [f"{package} not written"]
        failures += checksum_failures(package)
        entries = package_entries(package)
        expected = epoch or commit_time
        if package.suffix == ".zip":
            expected -= expected % 2
        undated = sorted(name for name, (_, stamp) in entries.items() if stamp != expected)
        if undated:
            failures.append(f"with SOURCE_DATE_EPOCH {epoch or 'unset'}, {undated} are not "
                            f"dated {time.strftime('%F %T', time.gmtime(expected))} UTC")
        record = parse_buildinfo((entries.get(f"{top}/BUILDINFO") or (b"",))[0].decode())
        if record.get("Source-Date-Epoch") != str(epoch or commit_time):
            failures.append(f"BUILDINFO gives Source-Date-Epoch "
                            f"{record.get('Source-Date-Epoch')}, expected {epoch or commit_time}")
        sbom = (entries.get(f"{top}/{SBOM}") or (b"{}",))[0]
        namespaces.add(json.loads(sbom).get("documentNamespace"))
    # The bill of materials names the contents it describes.
    if len(namespaces) != 2:
        failures.append(f"{SBOM} has the namespace {namespaces} for two packages of different "
                        "contents (other time stamps), expected one each")

    failures += [f"{opts.file} lacks {member} (holds {sorted(entries)})"
                 for member in list(members) + ["BUILDINFO", SBOM]
                 if f"{top}/{member}" not in entries]
    if failures:
        return failures
    binary = Path(opts.binary).read_bytes()
    if entries[f"{top}/{exe}"][0] != binary:
        failures.append(f"{exe} in {opts.file} is not the binary built")
    failures += [f"{member} in {opts.file} is not the source tree's {source}, line ends aside"
                 for member, source in members.items()
                 if member != exe and not same_text(entries[f"{top}/{member}"][0],
                                                    (ROOT / source).read_bytes())]
    failures += line_end_failures(package, entries, f"{top}/{exe}")
    changelog = re.search(r"^## \[([^]]+)\] - \d{4}-\d\d-\d\d$",
                          (ROOT / "CHANGELOG.md").read_text(), re.MULTILINE)
    if not changelog or changelog[1] != opts.version:
        failures.append(f"CHANGELOG.md's newest section is for {changelog and changelog[1]}, "
                        f"expected a dated section for {opts.version}")

    for name, value in [("Version", opts.version), ("Commit", commit),
                        ("Uncommitted-Changes", "yes" if uncommitted else "no"),
                        ("Exe", exe), ("Unsigned-Exe-SHA256", hashlib.sha256(binary).hexdigest())]:
        if record.get(name) != value:
            failures.append(f"BUILDINFO gives {name} {record.get(name)!r}, expected {value!r}")
    # Toolchain: what made the exe's bytes; Package-Tools: what made the
    # package's own.  Each entry is a package at the version installed.
    listed = {}
    for field in ("Toolchain", "Package-Tools"):
        listed[field] = {}
        for entry in record.get(field, "").splitlines():
            match = re.fullmatch(r"(\S+) \(= (\S+)\),?", entry)
            if not match:
                failures.append(f"BUILDINFO's {field} has {entry!r}, not a package and its "
                                "version")
                continue
            listed[field][match[1]] = match[2]
            if dpkg_show("Version", match[1]) != match[2]:
                failures.append(f"BUILDINFO's {field} gives {match[1]} {match[2]}, dpkg-query "
                                f"{dpkg_show('Version', match[1])}")
    # What surely makes bytes of the exe (the compiler and the libraries it
    # is linked with) and of the package (the tools that
    # package-finish.cmake runs).
    cxx = shutil.which(opts.cxx) or opts.cxx
    tools = ["strip-nondeterminism"] if package.suffix == ".zip" else ["tar", "gzip"]
    for field, path in [("Toolchain", cxx)] + \
            [("Toolchain", runtime_file(cxx, name))
             for name in opts.runtime + opts.shared_runtime] + \
            [("Package-Tools", shutil.which(tool)) for tool in tools]:
        if dpkg_owner(path) not in listed[field]:
            failures.append(f"BUILDINFO's {field} lacks {dpkg_owner(path)}, which holds {path}")

    failures += failed_step_failures(build, package)

    # The notice of every runtime library linked in, as its package holds it.
    for name in opts.runtime:
        owner = dpkg_owner(runtime_file(cxx, name))
        notice = f"{top}/licenses/{dpkg_show('source:Package', owner)}.txt"
        own = Path(f"/usr/share/doc/{owner}/copyright").read_bytes()
        if not same_text((entries.get(notice) or (b"",))[0], own):
            failures.append(f"{notice}, the notice of {name}, is not "
                            f"/usr/share/doc/{owner}/copyright, line ends aside")

    # A notice that gives a licence by its path on a Debian system has the
    # text beside it; README.txt says what each notice covers.
    licenses = f"{top}/licenses"
    notices = [name for name in entries
               if re.fullmatch(rf"{re.escape(licenses)}/[^/]+\.txt", name)
               and name != f"{licenses}/README.txt"]
    readme = (entries.get(f"{licenses}/README.txt") or (b"",))[0].decode()
    for notice in notices:
        if f"{notice.removeprefix(licenses + '/')} covers " not in readme:
            failures.append(f"{licenses}/README.txt does not say what {notice} covers")
        for path in sorted(set(re.findall(rb"/usr/share/common-licenses/[\w+-]+(?:\.[\w+-]+)*",
                                          entries[notice][0]))):
            path = Path(path.decode())
            text = f"{licenses}/common/{path.name}.txt"
            if not same_text((entries.get(text) or (b"",))[0], path.read_bytes()):
                failures.append(f"{notice} refers to {path}, but {text} is not that text")
            # GPL and LGPL are links to a version of the licence: say which.
            if path.is_symlink() and f"common/{path.name}.txt: version " not in readme:
                failures.append(f"{licenses}/README.txt does not say which version "
                                f"common/{path.name}.txt is ({path} links to "
                                f"{os.readlink(path)})")

    failures += sbom_failures(opts, json.loads(entries[f"{top}/{SBOM}"][0]), record, binary,
                              epoch_iso=time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                      time.gmtime(commit_time)))
    return failures


SBOM = "vennocast.spdx.json"


def sbom_failures(opts, sbom, record, binary, epoch_iso):
    """The bill of materials, SPDX 2.3: the program and each library it is
    linked with, by the facts that dpkg-query gives, and licences by the
    SPDX list."""
    try:
        import license_expression
    except ImportError:
        sys.exit("release.py needs license_expression: Debian's python3-license-expression "
                 "(scripts/install-deps installs it)")
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(f"{SBOM}: {what}")

    for key, value in [("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"),
                       ("SPDXID", "SPDXRef-DOCUMENT")]:
        expect(sbom.get(key) == value, f"{key} is {sbom.get(key)!r}, expected {value!r}")
    namespace = sbom.get("documentNamespace", "")
    expect(re.fullmatch(r"urn:uuid:[0-9a-f-]{36}", namespace) and
           uuid.UUID(namespace[9:]).version == 5,
           f"documentNamespace is {namespace!r}, expected a name-based urn:uuid")
    created = sbom.get("creationInfo", {}).get("created")
    expect(created == epoch_iso, f"created {created!r}, expected the package's time {epoch_iso}")

    packages = {package.get("SPDXID"): package for package in sbom.get("packages", [])}
    links = {(r.get("spdxElementId"), r.get("relationshipType"), r.get("relatedSpdxElement"))
             for r in sbom.get("relationships", [])}
    program = [pid for (doc, kind, pid) in links
               if doc == "SPDXRef-DOCUMENT" and kind == "DESCRIBES"]
    expect(len(program) == 1 and program[0] in packages,
           f"the document DESCRIBES {program}, expected the program alone")
    if failures:
        return failures
    program = packages[program[0]]
    sha256 = hashlib.sha256(binary).hexdigest()
    expect(program.get("name") == "vennocast" and program.get("versionInfo") == opts.version,
           f"the program is {program.get('name')} {program.get('versionInfo')}, expected "
           f"vennocast {opts.version}")
    expect(program.get("checksums") == [{"algorithm": "SHA256", "checksumValue": sha256}] and
           record.get("Unsigned-Exe-SHA256") == sha256,
           f"the program's checksums are {program.get('checksums')}, expected its SHA-256 as "
           f"built, BUILDINFO's {record.get('Unsigned-Exe-SHA256')}")
    expect(program.get("licenseDeclared") == "MIT", "the program is not declared MIT")

    # Each library: the Debian package that holds it, at its version, with
    # a package URL, a supplier, and the right kind of link to the program.
    os_id = re.search(r"^ID=(\S+)", Path("/etc/os-release").read_text(), re.MULTILINE)[1]
    cxx = shutil.which(opts.cxx) or opts.cxx
    for names, kind in [(opts.runtime, "STATIC_LINK"), (opts.shared_runtime, "DYNAMIC_LINK")]:
        for name in names:
            owner = dpkg_owner(runtime_file(cxx, name))
            version = dpkg_show("Version", owner)
            found = [package for package in packages.values() if package.get("name") == owner]
            expect(len(found) == 1, f"{name}'s package {owner} is listed {len(found)} times, "
                                    "expected once")
            if len(found) != 1:
                continue
            library = found[0]
            expect(library.get("versionInfo") == version,
                   f"{owner} is at {library.get('versionInfo')}, dpkg-query says {version}")
            purls = [ref.get("referenceLocator") for ref in library.get("externalRefs", [])
                     if ref.get("referenceType") == "purl"]
            purl = (f"pkg:deb/{os_id}/{owner.replace('+', '%2B')}@"
                    f"{version.replace('+', '%2B').replace(':', '%3A')}?arch=")
            expect(len(purls) == 1 and purls[0].startswith(purl),
                   f"{owner}'s package URL is {purls}, expected {purl}...")
            expect(re.match(r"(Organization|Person): \S", library.get("supplier", "")),
                   f"{owner} has no supplier")
            expect(name in library.get("comment", ""), f"{owner}'s comment does not name {name}")
            expect((program["SPDXID"], kind, library["SPDXID"]) in links,
                   f"no {kind} from the program to {owner}")

    # Licences: valid SPDX expressions, of identifiers from the SPDX list,
    # and LicenseRef- only for a licence whose text the document gives.
    licensing = license_expression.get_spdx_licensing()
    extracted = {info.get("licenseId"): info.get("extractedText")
                 for info in sbom.get("hasExtractedLicensingInfos", [])}
    for package in packages.values():
        for field in ("licenseDeclared", "licenseConcluded"):
            expression = package.get(field, "")
            refs = set(re.findall(r"LicenseRef-[\w.-]+", expression))
            # Each given LicenseRef stands in for a licence; the rest must
            # be the SPDX list's own identifiers.
            stand_in = re.sub(r"LicenseRef-[\w.-]+",
                              lambda ref: "MIT" if extracted.get(ref[0]) else ref[0], expression)
            info = licensing.validate(stand_in)
            expect(not info.errors and not info.invalid_symbols and
                   not any(ref.startswith("LicenseRef-scancode-") for ref in refs),
                   f"{package.get('name')}'s {field} {expression!r} is not a valid SPDX "
                   f"expression: {info.errors}")
    return failures


OPENSSL_CONFIG = """\
[ca]
default_ca = test_ca
[test_ca]
database = {dir}/index.txt
new_certs_dir = {dir}
certificate = {dir}/ca.crt
private_key = {dir}/ca.key
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[code_signing]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[web_server]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[timestamping]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {dir}/tsa.serial
signer_cert = {dir}/tsa.crt
signer_key = {dir}/tsa.key
certs = {dir}/ca.crt
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TestPki:
    """A throwaway certificate authority in `folder`, with a timestamp
    authority and PKCS#12 files of signing certificates, all protected by one
    random password.  Made with openssl; nothing of it outlives the test."""

    def __init__(self, folder):
        self.dir = folder
        self.password = "pw-" + secrets.token_urlsafe(24)
        self.config = folder / "openssl.cnf"
        self.config.write_text(OPENSSL_CONFIG.format(dir=folder))
        (folder / "index.txt").write_text("")
        (folder / "tsa.serial").write_text("01\n")
        self.ca = folder / "ca.crt"
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                     "-out", "ca.crt", "-subj", "/CN=Vennocast Test CA", "-days", "2",
                     "-addext", "basicConstraints=critical,CA:true",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.issue("tsa", "timestamping")

    def openssl(self, *args, env=None):
        result = subprocess.run(["openssl", *args], cwd=self.dir, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")

    def issue(self, name, extensions, start=None, end=None):
        """A key and a certificate for it, NAME.key and NAME.crt, signed by
        the CA; valid from now for a day unless `start` and `end` are given
        (YYYYMMDDHHMMSSZ)."""
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                     "-out", f"{name}.csr", "-subj", f"/CN=Vennocast Test {name}")
        dates = ["-startdate", start, "-enddate", end] if start else ["-days", "1"]
        self.openssl("ca", "-batch", "-config", str(self.config), "-extensions", extensions,
                     "-notext", "-in", f"{name}.csr", "-out", f"{name}.crt", *dates)

    def pkcs12(self, name, extensions, start=None, end=None):
        """NAME.p12: a new certificate, its key and the CA's, under the password."""
        self.issue(name, extensions, start, end)
        env = dict(os.environ, TEST_PASSWORD=self.password)
        self.openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.crt",
                     "-certfile", "ca.crt", "-passout", "env:TEST_PASSWORD",
                     "-out", f"{name}.p12", env=env)
        return self.dir / f"{name}.p12"

    def timestamp(self, query):
        """The reply of the timestamp authority to an RFC 3161 query."""
        with tempfile.TemporaryDirectory(dir=self.dir) as tmp:
            (Path(tmp) / "query").write_bytes(query)
            self.openssl("ts", "-reply", "-config", str(self.config),
                         "-queryfile", f"{tmp}/query", "-out", f"{tmp}/reply")
            return (Path(tmp) / "reply").read_bytes()


class TimestampServer:
    """The test's timestamp authority over HTTP, on 127.0.0.1 only, for as
    long as the with block lasts (and no longer than this process)."""

    def __init__(self, pki):
        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                reply = pki.timestamp(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()


def closed_port_url():
    """A URL on 127.0.0.1 where nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{sock.getsockname()[1]}/"


def files_holding(folder, secret):
    """The files under `folder` that hold `secret`."""
    return [path for path in folder.rglob("*")
            if path.is_file() and not path.is_symlink() and secret in path.read_bytes()]


def check_signing(opts):
    build = Path(opts.build_dir)
    package = build / opts.file
    binary = Path(opts.binary).read_bytes()
    with tempfile.TemporaryDirectory(prefix="vennocast-signing-") as tmp:
        tmp = Path(tmp)
        pki = TestPki(tmp)
        good = pki.pkcs12("code", "code_signing")
        with TimestampServer(pki) as server:
            sign = {"VENNOCAST_SIGN_PKCS12": str(good), "VENNOCAST_SIGN_PASSWORD": pki.password,
                    "VENNOCAST_SIGN_TIMESTAMP_URL": server.url}
            failures = check_signed_package(opts, pki, sign, tmp)
            wrong_password = "pw-" + secrets.token_urlsafe(24)
            broken = [
                ("a wrong password", {"VENNOCAST_SIGN_PASSWORD": wrong_password},
                 "the password in VENNOCAST_SIGN_PASSWORD does not open"),
                ("a web server's certificate",
                 {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("web", "web_server"))},
                 "not for code signing"),
                ("an expired certificate",
                 {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("expired", "code_signing",
                                                          "20200101000000Z", "20210101000000Z"))},
                 "expired on 2021-01-01"),
                ("a timestamp server that is not there",
                 {"VENNOCAST_SIGN_TIMESTAMP_URL": closed_port_url()},
                 "no timestamp from the timestamp server"),
            ]
            for what, change, cause in broken:
                status, output = package_step(build, dict(sign, **change))
                if status == 0:
                    failures.append(f"with {what}, the package step succeeded")
                elif cause not in " ".join(output.split()):  # CMake wraps its messages
                    failures.append(f"with {what}, the package step did not say {cause!r}:\n"
                                    f"{output}")
                for secret in (pki.password, wrong_password):
                    if secret in output:
                        failures.append(f"with {what}, the output shows a password")
                # Nothing signed or half-signed is left to be shipped.
                left = [path.name for path in (package, package.with_name(f"{opts.file}.sha256"))
                        if path.exists()]
                left += [str(path) for path in build.glob(f"_CPack_Packages/**/{opts.member}*")
                         if path.read_bytes() != binary]
                if left:
                    failures.append(f"with {what}, the failed step left {left}")
        for secret in (pki.password, wrong_password):
            failures += [f"{path} holds a password" for path in
                         files_holding(build, secret.encode())]
    return failures


def zip_members(package):
    """{name: (bytes, time, attributes, compression)} of every zip member."""
    with zipfile.ZipFile(package) as archive:
        return {info.filename: (archive.read(info), info.date_time, info.external_attr,
                                info.compress_type) for info in archive.infolist()}


def check_signed_package(opts, pki, sign, tmp):
    """The package step with a good certificate and timestamp server."""
    build = Path(opts.build_dir)
    package = build / opts.file
    status, output = package_step(build)
    if status != 0 or not package.exists():
        return [f"the unsigned package step failed:\n{output}"]
    unsigned = zip_members(package)
    trace = tmp / "commands.log"
    status, output = package_step(build, sign, trace)
    if status != 0 or not package.exists():
        return [f"signing with a good certificate failed:\n{output}"]
    failures = checksum_failures(package)
    # Signing changes the exe and nothing else: not a name, a time or a mode.
    signed = zip_members(package)
    exe = f"{opts.file.removesuffix('.zip')}/{opts.member}"
    if sorted(signed) != sorted(unsigned):
        failures.append(f"the signed package holds {sorted(signed)}, the unsigned one "
                        f"{sorted(unsigned)}")
    failures += [f"{name} differs between the signed and the unsigned package"
                 for name in signed if name != exe and signed[name] != unsigned.get(name)]
    if signed[exe][1:] != unsigned[exe][1:]:
        failures.append(f"{exe}'s time or mode differs between the signed and the unsigned "
                        "package")
    if pki.password in output:
        failures.append("the package step's output shows the password")
    commands = trace.read_text(errors="replace")
    if "osslsigncode" not in commands:
        failures.append("strace saw no osslsigncode started: the trace proves nothing")
    if pki.password in commands:
        failures.append("the password is on a command line that the package step started")

    signed = tmp / opts.member
    member = f"{opts.file.removesuffix('.zip')}/{opts.member}"
    signed.write_bytes(zipfile.ZipFile(package).read(member))
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(pki.ca),
                             "-TSA-CAfile", str(pki.ca), "-in", str(signed)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if verify.returncode != 0 or "Timestamp Server Signature verification: ok" not in verify.stdout:
        failures.append(f"the exe in the package does not verify with its timestamp:\n"
                        f"{verify.stdout}")
    stripped = tmp / "stripped.exe"
    remove = subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed),
                             "-out", str(stripped)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if remove.returncode != 0:
        failures.append(f"osslsigncode cannot remove the signature:\n{remove.stdout}")
    elif stripped.read_bytes() != Path(opts.binary).read_bytes():
        failures.append("the exe in the package, its signature removed, is not the exe built")

    # The signed exe runs as the unsigned one does.
    for case in (c for c in e2e.CASES if c.name in ("crlf", "command-writes-file")):
        failures += [f"signed exe, e2e case {case.name}: {failure}"
                     for failure in e2e.run_case(case, signed, [opts.emulator], windows=True)]
    return failures


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def check_source(opts):
    """scripts/source-archive, made twice by two makers as unlike as can be,
    and what the archive holds."""
    require_git_history()
    commit, commit_time, _ = source_commit()
    top = f"vennocast-{opts.version}"
    with tempfile.TemporaryDirectory(prefix="vennocast-source-") as one, \
            tempfile.TemporaryDirectory(prefix="vennocast-source-", dir=other_file_system()) as two:
        # The second maker has its own clone on another file system, a git
        # set to turn line ends into CR LF and archives into its own umask,
        # another umask, time zone and locale, and comes a second later.
        clone = Path(two) / "clone"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
        subprocess.run(["git", "-C", str(clone), "checkout", "-q", commit], check=True)
        # This tree's script, which may be newer than the commit's.
        shutil.copy(ROOT / "scripts" / "source-archive", clone / "scripts")
        config = Path(two) / "gitconfig"
        config.write_text("[core]\n\tautocrlf = true\n[tar]\n\tumask = 0077\n")
        made = []
        for scripts, folder, umask, env in [
                (ROOT / "scripts", Path(one), 0o022, {"TZ": "UTC", "LC_ALL": "C.UTF-8"}),
                (clone / "scripts", Path(two), 0o077,
                 {"TZ": "XYZ-13:45", "LC_ALL": "C", "GIT_CONFIG_GLOBAL": str(config)})]:
            archive = folder / f"{top}-src.tar.gz"
            subprocess.run([str(scripts / "source-archive"), commit, str(archive)], check=True,
                           env=dict(os.environ, **env), preexec_fn=lambda: os.umask(umask))
            made.append(archive.read_bytes())
            time.sleep(1)
    failures = []
    if made[0] != made[1]:
        failures.append("scripts/source-archive made different bytes for two makers")
    data = made[0]
    # gzip's header: no file name (FLG.FNAME) and no time (MTIME 0).
    if data[3] & 0x08 or data[4:8] != bytes(4):
        failures.append("the gzip header holds a file name or a time")
    tracked = {line.split("\t")[1]: line.split()[0]
               for line in git("ls-tree", "-r", "--full-tree", commit).splitlines()}
    expected = {f"{top}/{name}": (git_show(commit, name), 0o755 if mode == "100755" else 0o644)
                for name, mode in tracked.items()}
    expected[f"{top}/COMMIT"] = (f"Commit: {commit}\nCommit-Time: {commit_time}\n".encode(),
                                 0o644)
    got = {}
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as archive:
        for info in archive.getmembers():
            if info.mtime != commit_time or info.uid or info.gid or info.uname or info.gname:
                failures.append(f"{info.name} is dated {info.mtime} and owned by "
                                f"{info.uname or info.uid}:{info.gname or info.gid}, expected "
                                f"the commit's time, {commit_time}, and no owner")
            if info.isfile():
                got[info.name] = (archive.extractfile(info).read(), info.mode)
    failures += [f"the source archive lacks {name}" for name in sorted(set(expected) - set(got))]
    failures += [f"the source archive holds {name}, which the commit does not"
                 for name in sorted(set(got) - set(expected))]
    for name, (content, mode) in sorted(got.items()):
        want = expected.get(name)
        if want and content != want[0]:
            failures.append(f"{name} in the source archive is not the committed file")
        elif want and mode != want[1]:
            failures.append(f"{name} in the source archive has mode {mode:o}, expected "
                            f"{want[1]:o}")
    return failures


def git_show(commit, name):
    """The bytes of a file as the commit holds it."""
    return subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}:{name}"], check=True,
                          stdout=subprocess.PIPE).stdout


def run_verify(packages, scratch, scripts=ROOT / "scripts", user=None):
    """scripts/verify-release (from the folder `scripts`) on the packages,
    its folders in `scratch`."""
    return subprocess.run(e2e.as_user(user) + [str(scripts / "verify-release"),
                                               *map(str, packages)],
                          env=dict(os.environ, TMPDIR=str(scratch)), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def mounts_under(folder):
    return [line.split()[1] for line in Path("/proc/self/mounts").read_text().splitlines()
            if line.split()[1].startswith(f"{folder}/")]


def left_behind(scratch):
    """What verify-release left: files in its scratch folder, mounts under it."""
    return sorted(path.name for path in scratch.iterdir()) + mounts_under(scratch)


def check_verify(opts):
    """scripts/release and scripts/verify-release on the commit."""
    if os.geteuid() != 0 or not shutil.which("mmdebstrap"):
        print("skipped: scripts/verify-release needs root and mmdebstrap")
        sys.exit(SKIPPED)
    require_git_history()
    tmp = Path(tempfile.mkdtemp(prefix="vennocast-verify-test-"))
    try:
        return verify_failures(tmp, opts.version)
    finally:
        # A root that verify-release failed to take down has this machine's
        # /dev and /sys mounted in it: never remove files through a mount.
        mounted = mounts_under(tmp)
        if mounted:
            subprocess.run(["umount", "--recursive", *sorted(mounted, reverse=True)],
                           stderr=subprocess.DEVNULL)
        if mounts_under(tmp):
            print(f"{tmp} is left in place: {mounts_under(tmp)} are still mounted")
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", str(tmp)], check=True)


def verify_verdicts(said, package):
    """verify-release's verdict on a package: None if none, else (reproduced,
    the members it names as differing)."""
    lines = said.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(f"{package}: reproduced"):
            return True, []
        if line.startswith(f"{package}: NOT reproduced"):
            names = []
            for more in lines[i + 1:]:
                if not more.startswith("  "):
                    break
                names.append(more.strip())
            return False, names
    return None


def verify_failures(tmp, version):
    """The release of the commit made in `tmp` by scripts/release, signed,
    and checked there from its unpacked source archive."""
    scratch = tmp / "scratch"
    scratch.mkdir()
    scratch.chmod(0o777)
    (tmp / "pki").mkdir()
    pki = TestPki(tmp / "pki")
    sign = {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("code", "code_signing")),
            "VENNOCAST_SIGN_PASSWORD": pki.password}
    clone = tmp / "clone" / "vennocast"
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(clone)], check=True)
    made = subprocess.run([str(clone / "scripts" / "release")], env=packager_env(sign),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0:
        return [f"scripts/release failed:\n{made.stdout}"]
    release = clone / "build" / "release"
    names = {kind: f"vennocast-{version}-{kind}" for kind in
             ("win32.zip", "linux-x86_64.tar.gz", "src.tar.gz")}
    failures = []
    if sorted(path.name for path in release.iterdir()) != sorted([*names.values(), "SHA256SUMS"]):
        failures.append(f"scripts/release made {sorted(os.listdir(release))}, expected "
                        f"{sorted(names.values())} and SHA256SUMS")
        return failures
    checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=release,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    listed = re.findall(r"^[0-9a-f]{64}  (\S+)$", (release / "SHA256SUMS").read_text(),
                        re.MULTILINE)
    if checked.returncode != 0 or sorted(listed) != sorted(names.values()):
        failures.append(f"SHA256SUMS does not check out for all three files:\n{checked.stdout}")
    if "Signed vennocast.exe" not in made.stdout:
        failures.append(f"scripts/release did not say that it signed the exe:\n{made.stdout}")
    # The sources as the release's users get them: no clone, no git history.
    unpacked = tmp / "unpacked"
    unpacked.mkdir()
    with tarfile.open(release / names["src.tar.gz"]) as archive:
        archive.extractall(unpacked)
    sources = unpacked / f"vennocast-{version}"
    zip_, targz = release / names["win32.zip"], release / names["linux-x86_64.tar.gz"]

    # One byte of the exe and one line of README.md changed.
    top = names["win32.zip"].removesuffix(".zip")
    exe, readme, record = (f"{top}/{name}"
                           for name in ("vennocast.exe", "README.md", "BUILDINFO"))
    members = {name: data for name, (data, *_) in zip_members(zip_).items()}
    tampered = tmp / "tampered.zip"
    middle = len(members[exe]) // 2
    write_zip(tampered, dict(members, **{
        exe: members[exe][:middle] + bytes([members[exe][middle] ^ 1]) +
        members[exe][middle + 1:],
        readme: members[readme].replace(b"# Vennocast\r\n", b"# Vennocast, changed\r\n", 1)}))
    result = run_verify([zip_, tampered, targz], scratch, sources / "scripts")
    if result.returncode != 1:
        failures.append(f"verify-release exited {result.returncode} on a good zip and tar.gz and "
                        f"a tampered zip, expected 1:\n{result.stdout}{result.stderr}")
    for package, verdict in [(zip_, (True, [])), (targz, (True, [])),
                             (tampered, (False, [readme, exe]))]:
        if verify_verdicts(result.stdout, package) != verdict:
            failures.append(f"verify-release's verdict on {package.name} is "
                            f"{verify_verdicts(result.stdout, package)}, expected {verdict} "
                            f"(reproduced, differing members):\n{result.stdout}{result.stderr}")

    # What it cannot check, it refuses at once.
    not_package = tmp / "notes.txt"
    not_package.write_text("not a package\n")
    no_record = tmp / "no-buildinfo.zip"
    write_zip(no_record, {name: data for name, data in members.items() if name != record})
    unknown = tmp / "unknown-commit.zip"
    write_zip(unknown, dict(members, **{record: re.sub(
        rb"Commit: \w+", b"Commit: " + b"0" * 40, members[record])}))
    # Another user may not reach this clone (root's home is 0700): that one
    # runs a copy of the scripts in a folder that every user can read.
    with tempfile.TemporaryDirectory(prefix="vennocast-scripts-") as shared:
        Path(shared).chmod(0o755)
        shutil.copytree(ROOT / "scripts", Path(shared) / "scripts")
        for packages, scripts, user, cause in [
                ([not_package], ROOT, None, "is neither a zip nor a tar.gz"),
                ([no_record], ROOT, None, "holds no BUILDINFO"),
                ([zip_, unknown], ROOT, None, "which this clone of the sources lacks"),
                ([targz, unknown], sources, None, "and these sources are of commit"),
                ([zip_], Path(shared), "nobody", "needs root")]:
            started = time.monotonic()
            result = run_verify(packages, scratch, scripts / "scripts", user)
            if result.returncode == 0 or cause not in result.stderr or \
                    time.monotonic() - started > 10:
                failures.append(f"verify-release from {scripts} on "
                                f"{[package.name for package in packages]}"
                                f"{' as ' + user if user else ''} did not fail at once saying "
                                f"{cause!r}: exit {result.returncode}\n{result.stderr}")

    # Interrupted as soon as a file system is mounted in its root (while
    # mmdebstrap installs packages there): nothing is left.
    proc = subprocess.Popen([str(ROOT / "scripts" / "verify-release"), str(zip_)],
                            env=dict(os.environ, TMPDIR=str(scratch)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    while proc.poll() is None and not mounts_under(scratch):
        time.sleep(0.05)
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGINT)
    else:
        failures.append("verify-release ended before anything was mounted in its root")
    if proc.wait(timeout=300) == 0:
        failures.append("verify-release, interrupted, exited 0")
    if left_behind(scratch):
        failures.append(f"verify-release left {left_behind(scratch)} in {scratch}")
    return failures


def check_tree(opts):
    require_git_history()
    status = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                             "--untracked-files=all"], check=True, stdout=subprocess.PIPE,
                            text=True).stdout
    if opts.record:
        Path(opts.record).write_text(status)
        return []
    before = set(Path(opts.compare).read_text().splitlines())
    return [f"the tests left the tree changed: {line}" for line in status.splitlines()
            if line not in before]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    pe = sub.add_parser("pe")
    pe.add_argument("--exe", required=True)
    pe.add_argument("--machine", choices=MACHINES, required=True)
    pe.add_argument("--version", required=True)
    pe.add_argument("--icon", required=True)
    pe.add_argument("--objdump", required=True)
    elf = sub.add_parser("elf")
    elf.add_argument("--binary", required=True)
    icon = sub.add_parser("icon")
    icon.add_argument("--ico", required=True)
    repro = sub.add_parser("reproducible")
    repro.add_argument("--preset", required=True)
    repro.add_argument("--binary", required=True)
    repro.add_argument("--file", required=True)
    package = sub.add_parser("package")
    package.add_argument("--build-dir", required=True)
    package.add_argument("--file", required=True)
    package.add_argument("--binary", required=True)
    package.add_argument("--cxx", required=True)
    package.add_argument("--version", required=True)
    package.add_argument("--runtime", nargs="+", required=True)
    package.add_argument("--shared-runtime", nargs="*", default=[])
    package.add_argument("--member", action="append", required=True)
    signing = sub.add_parser("signing")
    signing.add_argument("--build-dir", required=True)
    signing.add_argument("--file", required=True)
    signing.add_argument("--binary", required=True)
    signing.add_argument("--member", required=True)
    signing.add_argument("--emulator", required=True)
    source = sub.add_parser("source")
    source.add_argument("--version", required=True)
    tree = sub.add_parser("tree").add_mutually_exclusive_group(required=True)
    tree.add_argument("--record")
    tree.add_argument("--compare")
    sub.add_parser("verify").add_argument("--version", required=True)
    opts = parser.parse_args()

    check = {"pe": check_pe, "elf": check_elf, "icon": check_icon,
             "reproducible": check_reproducible, "package": check_package,
             "signing": check_signing, "source": check_source, "verify": check_verify,
             "tree": check_tree}
    failures = check[opts.action](opts)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
