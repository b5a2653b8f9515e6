#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of what is shipped, not of what it does.

Each command makes or reads what it checks once, then runs a table of
checks on it; a failure names the row it comes from.

  release.py pe --exe EXE --machine i386|amd64 --version X.Y.Z --icon ICO --objdump OBJDUMP
      a console program importing only the platform's DLLs, with ASLR, DEP
      and the other flags that Windows expects (on i386, NO_SEH, with no
      instruction that touches the SEH chain), the icon ICO, version
      information, an asInvoker manifest, and no link time stamp
  release.py elf --binary FILE
      a hardened position-independent executable (full RELRO, a stack
      canary, NX, PIE, as checksec sees them) that needs glibc's shared
      libraries only, and no newer glibc than the README promises
  release.py package --build-dir DIR --file NAME --binary FILE --cxx CXX --objdump OBJDUMP
                     --preset P --version X.Y.Z --member M[=SOURCE]... [--step-checks]
      the package target's NAME, dated SOURCE_DATE_EPOCH or the commit:
      PACKAGE_CHECKS below (and STEP_CHECKS)
  release.py signing --build-dir DIR --file NAME --emulator W --waiter X [--refusals]
      the exe signed and timestamped where a certificate is given, and
      BUILDINFO saying so (with --refusals: a bad certificate, password or
      timestamp server fails the step with its cause); no password on a
      command line, in the output or in a file.  The test makes its own
      certificates and timestamp server.
  release.py openpgp
      SHA256SUMS signed with a key of the test's own, and checked with gpg
  release.py reproducible --preset P --file NAME
      the same package from two clones, packaged by two users as unlike as
      can be
  release.py source
      the same source archive from two makers, holding the commit's files
  release.py root --output TAR
      a Debian root with the release's tools, for verify to start from
  release.py verify --root TAR --version X.Y.Z
      scripts/release and scripts/verify-release: VERIFY_CHECKS below

Where a check cannot run here (no root for root and verify; no git history,
in a tree unpacked from a source archive), it exits 77, which CTest reports
as a skipped test.
"""

import argparse
import calendar
import functools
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
import stat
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

SKIPPED = 77  # the exit status that CTest reports as a skipped test


class Failures(list):
    """What a check found wrong, in words."""

    def expect(self, ok, what):
        if not ok:
            self.append(what)
        return bool(ok)


def run_table(table, subject):
    """Each row (what, check) of a table on `subject`: its failures, named."""
    return [f"{what}: {failure}" for what, check in table for failure in check(subject)]


def output_of(*command, **options):
    """What a command that must succeed writes to its standard output."""
    return subprocess.run([str(word) for word in command], check=True, stdout=subprocess.PIPE,
                          text=True, **options).stdout


def git(*args, cwd=None):
    return output_of("git", "-C", cwd or ROOT, *args).strip()


def require_git_history():
    """Exit as a skipped test where the tree has no git history."""
    if (ROOT / "COMMIT").exists():
        print("skipped: this tree was unpacked from a source archive and has no git history")
        sys.exit(SKIPPED)


def require_root():
    if os.geteuid() != 0 or not shutil.which("mmdebstrap"):
        print("skipped: this needs root and mmdebstrap, to make a Debian root")
        sys.exit(SKIPPED)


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
    failures = Failures()
    expect = failures.expect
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
        code = output_of(opts.objdump, "--disassemble", "--no-show-raw-insn", opts.exe)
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
    found = re.search(r"glibc\s+(\d+)\.(\d+)\s+or\s+later", (ROOT / "README.md").read_text())
    if not found:
        sys.exit("README.md promises no glibc version (\"glibc X.Y or later\")")
    return int(found[1]), int(found[2])


def check_elf(opts):
    failures = []
    dynamic = output_of("readelf", "--dynamic", "--wide", opts.binary)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    others = [name for name in needed if not GLIBC_LIBRARIES.fullmatch(name)]
    if not needed or others:
        failures.append(f"{opts.binary} needs {needed}: expected glibc's libraries only")
    if not shutil.which("checksec"):
        sys.exit("release.py elf needs checksec: Debian's checksec (scripts/install-deps "
                 "installs it)")
    report = json.loads(output_of("checksec", "--output=json", f"--file={opts.binary}"))
    report = next(iter(report.values()))
    failures += [f"{opts.binary}: checksec finds {name} {report.get(name)!r}, expected {want!r}"
                 for name, want in ELF_HARDENING.items() if report.get(name) != want]
    versions = re.findall(r"Name: GLIBC_(\d+)\.(\d+)", output_of("readelf", "--version-info",
                                                                 "--wide", opts.binary))
    newest = max((tuple(map(int, v)) for v in versions), default=(0, 0))
    promised = glibc_promised()
    if newest > promised:
        failures.append(f"{opts.binary} needs glibc {newest[0]}.{newest[1]}, and README "
                        f"promises {promised[0]}.{promised[1]}")
    return failures


# ---- The package ----

SIGN_VARIABLES = ["VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_PASSWORD",
                  "VENNOCAST_SIGN_TIMESTAMP_URL", "VENNOCAST_SIGN_OPENPGP_KEY",
                  "VENNOCAST_SIGN_OPENPGP_PASSWORD"]
SBOM = "vennocast.spdx.json"
SCHEMA = Path(__file__).resolve().parent / "fixtures" / "spdx-2.3-schema.json"


def packager_env(extra=None):
    """This process's environment with nothing in it that changes what the
    package step makes (no signing variables, no SOURCE_DATE_EPOCH), and
    `extra` on top."""
    env = {name: value for name, value in os.environ.items()
           if name not in SIGN_VARIABLES + ["SOURCE_DATE_EPOCH"]}
    env.update(extra or {})
    return env


def package_step(build, env=None, trace=None, path_first=None):
    """The package target of the build folder, with `env` on top of
    packager_env(); under strace, which writes every command line that the
    step starts to `trace`, where given; with the folder `path_first` first
    on PATH.  Its exit status and output."""
    env = packager_env(dict(env or {}, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1"))
    if path_first:
        env["PATH"] = f"{path_first}{os.pathsep}{env['PATH']}"
    command = ["cmake", "--build", str(build), "--target", "package"]
    if trace:
        command = ["strace", "--follow-forks", "--quiet=all", "--string-limit=1000000",
                   "--trace=execve", "--signal=none", f"--output={trace}"] + command
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode(errors="replace")


class Entry:
    """A member of a package: its bytes (None for a folder), Unix mode,
    time stamp (a zip's read as UTC, as the package step writes it) and
    whether it is a symbolic link."""

    def __init__(self, data, mode, mtime, link=False):
        self.data, self.mode, self.mtime, self.link = data, mode, mtime, link


def package_entries(package):
    """{name: Entry} of a zip or tar.gz."""
    entries = {}
    if package.name.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            for info in archive.infolist():
                mode = info.external_attr >> 16
                entries[info.filename.rstrip("/")] = Entry(
                    None if info.is_dir() else archive.read(info), stat.S_IMODE(mode),
                    calendar.timegm(info.date_time + (0, 0, 0)), stat.S_ISLNK(mode))
    else:
        with tarfile.open(package) as archive:
            for info in archive.getmembers():
                entries[info.name.rstrip("/")] = Entry(
                    archive.extractfile(info).read() if info.isfile() else None, info.mode,
                    info.mtime, info.issym())
    return entries


def parse_record(text):
    """The fields of a BUILDINFO or COMMIT; a multi-line field's lines
    joined by newlines, the commas that end them gone."""
    fields, name = {}, None
    for line in text.replace("\r\n", "\n").splitlines():
        if line.startswith(" ") and name:
            fields[name] = "\n".join(filter(None, [fields[name], line.strip().rstrip(",")]))
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@functools.lru_cache(maxsize=None)
def dpkg_owner(path):
    """The installed package that holds path's bytes, with its architecture
    where dpkg gives one.  With /usr merged, dpkg knows some files by their
    path outside /usr."""
    real = os.path.realpath(path)
    for name in (os.path.normpath(path), real, re.sub(r"^/usr(?=/[^/]+/)", "", real)):
        found = subprocess.run(["dpkg-query", "--search", name], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout
        if found:
            return found.split(": ")[0].split(", ")[0]
    return None


@functools.lru_cache(maxsize=None)
def dpkg_show(field, package):
    return output_of("dpkg-query", "--show", f"--showformat=${{{field}}}", package)


def installed_packages():
    """What dpkg has installed, as Debian's .buildinfo names it, with the
    architecture where it is not the machine's own."""
    native = output_of("dpkg", "--print-architecture").strip()
    return sorted(f"{name}{'' if arch in (native, 'all') else ':' + arch} (= {version})"
                  for status, name, arch, version in
                  (line.split(" ") for line in output_of(
                      "dpkg-query", "--show",
                      "--showformat=${db:Status-Status} ${Package} ${Architecture} ${Version}\n")
                   .splitlines())
                  if status == "installed")


def map_inputs(link_map):
    """The files that put a section of some size into the program, as the
    memory map part of GNU ld's map file lists them (archives by name)."""
    memory_map = Path(link_map).read_text(errors="replace").split(
        "Linker script and memory map", 1)[-1]
    return sorted({os.path.normpath(re.sub(r"\(.*\)$", "", path)) for size, path in
                   re.findall(r"^ \S*\s+0x[0-9a-f]+\s+0x([0-9a-f]+) (/\S+)$", memory_map,
                              re.MULTILINE)
                   if int(size, 16)})


class Made:
    """One run of the package target, and what is known of its package."""

    def __init__(self, opts, epoch):
        self.opts, self.epoch = opts, epoch
        self.build = Path(opts.build_dir)
        self.package = self.build / opts.file
        self.top = opts.file.removesuffix(".zip").removesuffix(".tar.gz")
        self.zip = opts.file.endswith(".zip")
        self.status, self.said = package_step(
            self.build, {"SOURCE_DATE_EPOCH": str(epoch)} if epoch else None)
        if self.status != 0 or not self.package.exists():
            return
        self.entries = package_entries(self.package)
        self.record = parse_record(self.entry("BUILDINFO").decode())
        self.sbom = json.loads(self.entry(SBOM) or b"{}")
        self.binary = Path(opts.binary)
        self.exe = self.binary.name
        self.link_map = self.build / "vennocast.map"
        self.cxx = opts.cxx

    def entry(self, name):
        found = self.entries.get(f"{self.top}/{name}")
        return found.data if found else None


def commit_state():
    """The commit that the tree is, its time, and whether it holds changes
    that no commit holds."""
    record = ROOT / "COMMIT"
    if record.exists():
        fields = parse_record(record.read_text())
        return fields["Commit"], int(fields["Commit-Time"]), False
    return (git("rev-parse", "HEAD"), int(git("log", "-1", "--format=%ct", "HEAD")),
            bool(git("status", "--porcelain", "--untracked-files=all")))


def dated(made):
    """Every member is dated SOURCE_DATE_EPOCH where set, else the commit
    (a zip keeps even seconds), and BUILDINFO and the document say so."""
    failures = Failures()
    expected = made.epoch or commit_state()[1]
    stamp = expected - expected % 2 if made.zip else expected
    undated = sorted(name for name, entry in made.entries.items() if entry.mtime != stamp)
    failures.expect(not undated, f"with SOURCE_DATE_EPOCH {made.epoch or 'unset'}, {undated} are "
                                 f"not dated {time.strftime('%F %T', time.gmtime(stamp))} UTC")
    failures.expect(made.record.get("Source-Date-Epoch") == str(expected),
                    f"BUILDINFO gives Source-Date-Epoch {made.record.get('Source-Date-Epoch')}, "
                    f"expected {expected}")
    created = made.sbom.get("creationInfo", {}).get("created")
    failures.expect(created == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(expected)),
                    f"{SBOM} was created {created}, expected the package's time")
    return failures


def members_from_sources(made):
    """The package holds the program as built, each source file given (line
    ends aside), its records and licences, and nothing else; folders and
    the program 0755, all else 0644; no link."""
    failures = Failures()
    members = {name: source or name for name, _, source in
               (member.partition("=") for member in made.opts.member)}
    expected = {made.top, *(f"{made.top}/{name}" for name in
                            [made.exe, *members, "BUILDINFO", SBOM, "licenses"])}
    expected |= {f"{made.top}/{'/'.join(Path(name).parts[:n])}" for name in members
                 for n in range(1, len(Path(name).parts))}
    unexpected = sorted(name for name in made.entries
                        if name not in expected and not name.startswith(f"{made.top}/licenses/"))
    failures.expect(not unexpected, f"it holds {unexpected}, which no one put there")
    missing = sorted(expected - set(made.entries))
    failures.expect(not missing, f"it lacks {missing}")
    failures.expect(made.entry(made.exe) == made.binary.read_bytes(),
                    f"{made.exe} is not the program built")
    for member, source in members.items():
        data = made.entry(member)
        failures.expect(data is not None and same_text(data, (ROOT / source).read_bytes()),
                        f"{member} is not the source tree's {source}, line ends aside")
    for name, entry in made.entries.items():
        want = 0o755 if entry.data is None or name == f"{made.top}/{made.exe}" else 0o644
        failures.expect(entry.mode == want and not entry.link,
                        f"{name} has mode {entry.mode:o}{' and is a link' * entry.link}, "
                        f"expected {want:o}")
    return failures


def same_text(one, other):
    """Whether two texts are the same, line ends aside."""
    return one.replace(b"\r\n", b"\n") == other.replace(b"\r\n", b"\n")


def line_ends(made):
    """Every text member of a zip ends its lines in CR LF, as Windows' own
    tools expect; of a tar.gz, in LF."""
    failures = Failures()
    for name, entry in sorted(made.entries.items()):
        if entry.data is None or name == f"{made.top}/{made.exe}":
            continue
        lines, crlf = entry.data.count(b"\n"), entry.data.count(b"\r\n")
        if made.zip:
            failures.expect(lines and crlf == lines, f"{name} has {lines - crlf} of {lines} lines "
                                                     "ended by a bare LF, expected CR LF")
        else:
            failures.expect(not crlf, f"{name} has {crlf} lines ended by CR LF, expected LF")
    return failures


def buildinfo(made):
    """BUILDINFO's facts, each from its own source."""
    failures = Failures()
    commit, _, uncommitted = commit_state()
    os_name = re.search(r'^PRETTY_NAME="?([^"\n]*)', Path("/etc/os-release").read_text(),
                        re.MULTILINE)[1]
    for name, value in [
            ("Version", made.opts.version), ("Package", made.top),
            ("Preset", made.opts.preset), ("Commit", commit),
            ("Uncommitted-Changes", "yes" if uncommitted else "no"),
            ("Build-OS", os_name),
            ("Build-Architecture", output_of("dpkg", "--print-architecture").strip()),
            ("Host", output_of(made.cxx, "-dumpmachine").strip()), ("Exe", made.exe),
            ("Unsigned-Exe-SHA256", hashlib.sha256(made.binary.read_bytes()).hexdigest()),
            ("Exe-Signature", "none"),
            ("Installed-Build-Depends", "\n".join(installed_packages()))]:
        failures.expect(made.record.get(name) == value,
                        f"BUILDINFO gives {name} {made.record.get(name)!r:.200}, expected "
                        f"{value!r:.200}")
    return failures


def notices(made):
    """licenses/ holds the Debian copyright file of every package that the
    link map shows linked in, each licence text that they give by its path
    on a Debian system, and a README that says which is which."""
    failures = Failures()
    licenses = f"{made.top}/licenses"
    readme = (made.entry("licenses/README.txt") or b"").decode()
    for path in map_inputs(made.link_map):
        owner = dpkg_owner(path)
        if not failures.expect(owner, f"{path}, linked in, is in no package"):
            continue
        notice = f"{dpkg_show('source:Package', owner)}.txt"
        copyright = Path(f"/usr/share/doc/{owner.split(':')[0]}/copyright").read_bytes()
        failures.expect(same_text(made.entry(f"licenses/{notice}") or b"", copyright),
                        f"licenses/{notice}, the notice of {os.path.basename(path)}, is not "
                        f"/usr/share/doc/{owner.split(':')[0]}/copyright")
        library = re.escape(os.path.basename(path))
        failures.expect(re.search(rf"{re.escape(notice)} covers .*\b{library}\b", readme),
                        f"licenses/README.txt does not say that {notice} covers "
                        f"{os.path.basename(path)}")
    for name, entry in made.entries.items():
        if not re.fullmatch(rf"{re.escape(licenses)}/[^/]+\.txt", name) or \
                name.endswith("/README.txt"):
            continue
        for path in sorted(set(re.findall(rb"/usr/share/common-licenses/[\w+-]+(?:\.[\w+-]+)*",
                                          entry.data))):
            path = Path(path.decode())
            failures.expect(same_text(made.entry(f"licenses/common/{path.name}.txt") or b"",
                                      path.read_bytes()),
                            f"{name} refers to {path}, but licenses/common/{path.name}.txt is not "
                            "that text")
            # GPL and LGPL are links to a version of the licence: say which.
            if path.is_symlink():
                failures.expect(f"common/{path.name}.txt: version " in readme,
                                f"licenses/README.txt does not say which version "
                                f"common/{path.name}.txt is ({path} links to "
                                f"{os.readlink(path)})")
    return failures


def sbom_schema(made):
    """The bill of materials is a valid SPDX 2.3 document, by the official
    schema."""
    try:
        import jsonschema
    except ImportError:
        sys.exit("release.py needs jsonschema: Debian's python3-jsonschema (scripts/install-deps "
                 "installs it)")
    validator = jsonschema.Draft7Validator(json.loads(SCHEMA.read_text()))
    return [f"{'/'.join(map(str, error.path))}: {error.message}"
            for error in validator.iter_errors(made.sbom)]


def loaded(made):
    """{name of a library that the program loads: the Debian package that
    holds it, None for a part of Windows}, read from the program itself."""
    if made.zip:
        pe = pefile.PE(str(made.binary), fast_load=True)
        pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
        return {entry.dll.decode(): None for entry in pe.DIRECTORY_ENTRY_IMPORT}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                        output_of("readelf", "--dynamic", "--wide", made.binary))
    paths = [line.split(" => ")[-1].strip() for line in output_of("ldconfig", "-p").splitlines()
             if " => " in line]
    return {name: dpkg_owner(next((path for path in paths if os.path.basename(path) == name),
                                  f"/lib64/{name}")) for name in needed}


def sbom_contents(made):
    """The document describes the program, as built, and lists exactly the
    Debian packages that the link map shows linked in, and what the program
    loads, each with its version, a full package URL and its link."""
    failures = Failures()
    expect = failures.expect
    for key, value in [("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"),
                       ("SPDXID", "SPDXRef-DOCUMENT"), ("name", made.top)]:
        expect(made.sbom.get(key) == value, f"{key} is {made.sbom.get(key)!r}, expected {value!r}")
    namespace = made.sbom.get("documentNamespace", "")
    expect(re.fullmatch(r"urn:uuid:[0-9a-f-]{36}", namespace) and
           uuid.UUID(namespace[9:]).version == 5,
           f"documentNamespace is {namespace!r}, expected a name-based urn:uuid")
    packages = {package.get("SPDXID"): package for package in made.sbom.get("packages", [])}
    links = {(r.get("spdxElementId"), r.get("relationshipType"), r.get("relatedSpdxElement"))
             for r in made.sbom.get("relationships", [])}
    program = packages.get("SPDXRef-vennocast", {})
    sha256 = hashlib.sha256(made.binary.read_bytes()).hexdigest()
    expect(("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-vennocast") in links,
           "the document does not describe the program")
    expect((program.get("name"), program.get("versionInfo"), program.get("licenseDeclared"),
            program.get("checksums")) ==
           ("vennocast", made.opts.version, "MIT", [{"algorithm": "SHA256",
                                                     "checksumValue": sha256}]),
           f"the program is {program.get('name')} {program.get('versionInfo')} under "
           f"{program.get('licenseDeclared')} with {program.get('checksums')}, expected "
           f"vennocast {made.opts.version} under MIT with the SHA-256 of the program built")

    distro = dict(re.findall(r'^(\w+)="?([^"\n]*)', Path("/etc/os-release").read_text(),
                             re.MULTILINE))
    expected = {}
    for path in map_inputs(made.link_map):
        expected.setdefault((dpkg_owner(path), "STATIC_LINK"), []).append(os.path.basename(path))
    for name, owner in loaded(made).items():
        expected.setdefault((owner, "DYNAMIC_LINK"), []).append(name)
    listed = {(kind, related) for element, kind, related in links
              if element == "SPDXRef-vennocast"}
    count = sum(len(files) if owner is None else 1 for (owner, _), files in expected.items())
    expect(len(listed) == count and len(packages) == count + 1,
           f"it relates the program to {len(listed)} packages and lists {len(packages) - 1}, "
           f"expected {count}: {sorted(map(str, expected.items()))}")
    for (owner, kind), files in expected.items():
        if owner is None:  # parts of Windows
            for dll in files:
                found = [p for p in packages.values() if p.get("name") == dll]
                expect(len(found) == 1 and (kind, found[0]["SPDXID"]) in listed,
                       f"{dll}, which the program loads, is not listed once with {kind}")
            continue
        name = owner.split(":")[0]
        found = [p for p in packages.values() if p.get("name") == name]
        if not expect(len(found) == 1, f"{owner} ({', '.join(files)}) is listed {len(found)} "
                                       "times, expected once"):
            continue
        entry = found[0]
        version, arch = dpkg_show("Version", owner), dpkg_show("Architecture", owner)
        purl = (f"pkg:deb/{distro['ID']}/{name.replace('+', '%2B')}@"
                f"{version.replace('+', '%2B').replace(':', '%3A')}?arch={arch}"
                f"&distro={distro['VERSION_CODENAME']}")
        expect(entry.get("versionInfo") == version,
               f"{owner} is at {entry.get('versionInfo')}, dpkg-query says {version}")
        purls = [ref.get("referenceLocator") for ref in entry.get("externalRefs", [])]
        expect(purls == [purl], f"{owner}'s package URL is {purls}, expected {purl}")
        expect(re.match(r"(Organization|Person): \S", entry.get("supplier", "")),
               f"{owner} has no supplier")
        expect(all(name in entry.get("comment", "") for name in files),
               f"{owner}'s comment does not name {files}")
        expect((kind, entry["SPDXID"]) in listed, f"no {kind} from the program to {owner}")
    return failures


def sbom_licences(made):
    """Licences: valid SPDX expressions of identifiers from the SPDX list,
    a LicenseRef- only for a licence whose text the document gives; and no
    (L)GPL without its exception on what is linked in, which a scanner
    would report as such."""
    try:
        import license_expression
    except ImportError:
        sys.exit("release.py needs license_expression: Debian's python3-license-expression "
                 "(scripts/install-deps installs it)")
    failures = Failures()
    licensing = license_expression.get_spdx_licensing()
    extracted = {info.get("licenseId"): info.get("extractedText")
                 for info in made.sbom.get("hasExtractedLicensingInfos", [])}
    static = {related for element, kind, related in
              ((r.get("spdxElementId"), r.get("relationshipType"), r.get("relatedSpdxElement"))
               for r in made.sbom.get("relationships", [])) if kind == "STATIC_LINK"}
    for package in made.sbom.get("packages", []):
        expression = package.get("licenseDeclared", "")
        if expression == "NOASSERTION":
            failures.expect(package["SPDXID"] not in static,
                            f"{package.get('name')}, linked in, has no licence")
            continue
        refs = set(re.findall(r"LicenseRef-[\w.-]+", expression))
        failures.expect(all(extracted.get(ref) for ref in refs),
                        f"{package.get('name')} names {sorted(refs - set(extracted))}, whose text "
                        "the document does not give")
        # Each given LicenseRef stands in for a licence; the rest must be
        # the SPDX list's own identifiers.
        info = licensing.validate(re.sub(r"LicenseRef-[\w.-]+", "MIT", expression))
        failures.expect(not info.errors and not info.invalid_symbols,
                        f"{package.get('name')}'s licence {expression!r} is not a valid SPDX "
                        f"expression: {info.errors}")
        failures.expect(package["SPDXID"] not in static or
                        not re.search(r"\bL?GPL-[\d.]+(-only|-or-later)?(?![\w.+-])(?! WITH)",
                                      expression),
                        f"{package.get('name')} is linked in under {expression!r}, which a "
                        "scanner reports as a static (L)GPL link")
    return failures


MARKDOWN_LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)|^\[[^\]]+\]: (\S+)", re.MULTILINE)


def links(made):
    """Every link in a Markdown file of the package leads to a member of
    it, or to a heading of one."""
    failures = Failures()
    for name, entry in made.entries.items():
        if not name.endswith(".md") or entry.data is None:
            continue
        text = entry.data.decode()
        for target in (first or second for first, second in MARKDOWN_LINK.findall(text)):
            if re.match(r"\w+:", target):
                failures.append(f"{name} links out of the package, to {target}")
                continue
            path, _, anchor = target.partition("#")
            linked = f"{os.path.dirname(name)}/{path}" if path else name
            linked = os.path.normpath(linked)
            if not failures.expect(linked in made.entries, f"{name} links to {target}, which the "
                                                           "package does not hold"):
                continue
            headings = {re.sub(r"[^\w\- ]", "", heading).strip().lower().replace(" ", "-")
                        for heading in re.findall(r"^#+ (.+)$",
                                                  made.entries[linked].data.decode(), re.MULTILINE)}
            failures.expect(not anchor or anchor in headings,
                            f"{name} links to {target}, and {path or name} has no such heading")
    return failures


def changelog(made):
    """CHANGELOG.md is in Keep a Changelog form: it says so, has an
    Unreleased section, a dated section for this version, and a link for
    each section's name."""
    failures = Failures()
    text = (ROOT / "CHANGELOG.md").read_text()
    failures.expect("Keep a Changelog" in text, "it does not say which convention it follows")
    sections = re.findall(r"^## \[([^]]+)\](?: - (\d{4}-\d\d-\d\d))?$", text, re.MULTILINE)
    failures.expect(sections[:1] == [("Unreleased", "")], f"its first section is {sections[:1]}, "
                                                          "expected Unreleased")
    failures.expect(sections[1:2] and sections[1][0] == made.opts.version and sections[1][1],
                    f"its newest release is {sections[1:2]}, expected a dated {made.opts.version}")
    defined = set(re.findall(r"^\[([^]]+)\]: \S+$", text, re.MULTILINE))
    failures.expect({name for name, _ in sections} <= defined,
                    f"no link definition for {sorted({n for n, _ in sections} - defined)}")
    return failures


def untracked_files(opts):
    """BUILDINFO's Uncommitted-Changes: no for a clean clone, yes where it
    holds a changed file or one that git would track."""
    failures = Failures()
    build = Path(opts.build_dir)
    if (ROOT / "COMMIT").exists():
        return []  # no git to make a clone with
    with tempfile.TemporaryDirectory(prefix="vennocast-uncommitted-") as tmp:
        clone = Path(tmp) / "clone"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(clone)], check=True)
        for what, change, expected in [
                ("a clean clone", None, "no"),
                ("an untracked file", lambda: (clone / "notes.txt").write_text("notes\n"), "yes"),
                ("a changed file", lambda: (clone / "README.md").write_text("changed\n"), "yes")]:
            if change:
                change()
            output = Path(tmp) / f"vennocast-{expected}.tar.gz"
            subprocess.run(
                [sys.executable, str(ROOT / "scripts" / "package.py"), "package",
                 "--build-dir", str(build), "--source-dir", str(clone), "--exe", opts.binary,
                 "--link-map", str(build / "vennocast.map"), "--objdump", opts.objdump,
                 "--cxx", opts.cxx, "--preset", opts.preset,
                 "--version", opts.version, "--output", str(output)],
                check=True, env=packager_env(), stdout=subprocess.DEVNULL)
            record = next(entry.data for name, entry in package_entries(output).items()
                          if name.endswith("/BUILDINFO"))
            said = parse_record(record.decode()).get("Uncommitted-Changes")
            failures.expect(said == expected, f"with {what}, BUILDINFO says "
                                              f"Uncommitted-Changes: {said}, expected {expected}")
    return failures


def failed_step(opts):
    """A tool of the package step fails (a stand-in first on PATH): the step
    must fail, say so, and leave no package, not even one from an earlier
    run."""
    build = Path(opts.build_dir)
    package = build / opts.file
    with tempfile.TemporaryDirectory(prefix="vennocast-stand-in-") as stand_in:
        script = Path(stand_in) / "dpkg-query"
        script.write_text("#!/bin/sh\necho 'stand-in: failing on purpose' >&2\nexit 3\n")
        script.chmod(0o755)
        package.write_text("left by an earlier run\n")
        status, said = package_step(build, path_first=stand_in)
    failures = Failures()
    failures.expect(status != 0, "with a failing dpkg-query, the package step succeeded")
    failures.expect("dpkg-query failed (3): stand-in: failing on purpose" in said,
                    f"with a failing dpkg-query, the package step did not say so:\n{said}")
    failures.expect(not package.exists(), f"with a failing dpkg-query, {package.name} is left")
    return failures


# Each run of the package target, once with SOURCE_DATE_EPOCH and once with
# the commit's time.  (A zip keeps even seconds only: the epoch is even.)
PACKAGE_CHECKS = [
    ("time stamps", dated),
    ("members", members_from_sources),
    ("line ends", line_ends),
    ("BUILDINFO", buildinfo),
    ("licence notices", notices),
    ("bill of materials, by the SPDX schema", sbom_schema),
    ("bill of materials, against the link map", sbom_contents),
    ("bill of materials, its licences", sbom_licences),
    ("links in Markdown", links),
    ("CHANGELOG.md", changelog),
]
EPOCHS = [1234567890, None]
# Once each, on the build folder, of one build: they check the package
# step, which is the same for every build.
STEP_CHECKS = [
    ("BUILDINFO's Uncommitted-Changes", untracked_files),
    ("a failing tool", failed_step),
]


def check_package(opts):
    failures, namespaces = Failures(), set()
    for epoch in EPOCHS:
        made = Made(opts, epoch)
        if made.status != 0 or not made.package.exists():
            return [f"the package step failed:\n{made.said}"]
        failures += [f"{failure} (SOURCE_DATE_EPOCH {epoch or 'unset'})"
                     for failure in run_table(PACKAGE_CHECKS, made)]
        namespaces.add(made.sbom.get("documentNamespace"))
    # Two packages with other time stamps have other contents.
    failures.expect(len(namespaces) == 2, f"{SBOM} has one namespace, {namespaces}, for packages "
                                          "of different contents (other time stamps)")
    return failures + (run_table(STEP_CHECKS, opts) if opts.step_checks else [])


# ---- Signing ----

def check_signing(opts):
    build = Path(opts.build_dir)
    package = build / opts.file
    with tempfile.TemporaryDirectory(prefix="vennocast-signing-") as tmp:
        tmp = Path(tmp)
        pki = TestPki(tmp)
        good = pki.pkcs12("code", "code_signing")
        with TimestampServer(pki) as server:
            sign = {"VENNOCAST_SIGN_PKCS12": str(good), "VENNOCAST_SIGN_PASSWORD": pki.password,
                    "VENNOCAST_SIGN_TIMESTAMP_URL": server.url}
            failures = signed_package(opts, pki, sign, server, tmp)
            wrong_password = "pw-" + secrets.token_urlsafe(24)
            # The step's refusals are the same for every build: where asked.
            refusals = [
                    ("a wrong password", {"VENNOCAST_SIGN_PASSWORD": wrong_password},
                     "the password in VENNOCAST_SIGN_PASSWORD does not open"),
                    ("a web server's certificate",
                     {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("web", "web_server"))},
                     "not for code signing"),
                    ("an expired certificate",
                     {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12(
                         "expired", "code_signing", "20200101000000Z", "20210101000000Z"))},
                     "expired on 2021-01-01"),
                    ("a timestamp server that is not there",
                     {"VENNOCAST_SIGN_TIMESTAMP_URL": closed_port_url()},
                     "no timestamp from the timestamp server")] if opts.refusals else []
            for what, change, cause in refusals:
                status, output = package_step(build, dict(sign, **change))
                failures.expect(status != 0, f"with {what}, the package step succeeded")
                failures.expect(status == 0 or cause in output,
                                f"with {what}, the package step did not say {cause!r}:\n{output}")
                failures.expect(pki.password not in output and wrong_password not in output,
                                f"with {what}, the output shows a password")
                # Nothing signed or half-signed is left to be shipped.
                failures.expect(not package.exists(), f"with {what}, {package.name} is left")
        for secret in (pki.password, wrong_password):
            failures += [f"{path} holds a password" for path in
                         files_holding(build, secret.encode())]
    return failures


def signed_package(opts, pki, sign, server, tmp):
    """The package step with a good certificate and timestamp server."""
    build = Path(opts.build_dir)
    package = build / opts.file
    failures = Failures()
    status, output = package_step(build)
    if status != 0 or not package.exists():
        return [f"the unsigned package step failed:\n{output}"]
    unsigned = package_entries(package)
    trace = tmp / "commands.log"
    status, output = package_step(build, sign, trace)
    if status != 0 or not package.exists():
        return [f"signing with a good certificate failed:\n{output}"]
    signed = package_entries(package)
    top = opts.file.removesuffix(".zip")
    exe, record = f"{top}/vennocast.exe", f"{top}/BUILDINFO"
    # Signing changes the exe and what BUILDINFO says of it, and nothing
    # else: not a name, a time or a mode.
    failures.expect(sorted(signed) == sorted(unsigned),
                    f"the signed package holds {sorted(signed)}, the unsigned one "
                    f"{sorted(unsigned)}")
    failures += [f"{name} differs between the signed and the unsigned package"
                 for name in signed if name not in (exe, record) and
                 vars(signed[name]) != vars(unsigned.get(name, Entry(None, 0, 0)))]
    failures.expect((signed[exe].mode, signed[exe].mtime) == (unsigned[exe].mode,
                                                              unsigned[exe].mtime),
                    f"{exe}'s time or mode differs between the signed and the unsigned package")
    said = parse_record(signed[record].data.decode())
    plain = parse_record(unsigned[record].data.decode())
    failures += [f"BUILDINFO's {name} differs between the signed and the unsigned package"
                 for name in set(said) | set(plain) if not name.startswith("Exe-Sign")
                 and name != "Exe-Timestamp" and said.get(name) != plain.get(name)]
    failures.expect(pki.password not in output, "the package step's output shows the password")
    commands = trace.read_text(errors="replace")
    failures.expect("osslsigncode" in commands,
                    "strace saw no osslsigncode started: the trace proves nothing")
    failures.expect(pki.password not in commands,
                    "the password is on a command line that the package step started")

    path = tmp / "vennocast.exe"
    path.write_bytes(signed[exe].data)
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(pki.ca),
                             "-TSA-CAfile", str(pki.ca), "-in", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failures.expect(verify.returncode == 0 and
                    "Timestamp Server Signature verification: ok" in verify.stdout,
                    f"the exe in the package does not verify with its timestamp:\n{verify.stdout}")
    # BUILDINFO names the signer, and the time that the timestamp authority gave.
    for name, value in [("Exe-Signature", "Authenticode, SHA-256"),
                        ("Exe-Signer", "/CN=Vennocast Test code")]:
        failures.expect(said.get(name) == value,
                        f"BUILDINFO gives {name} {said.get(name)!r}, expected {value!r}")
    failures.expect(len(pki.stamped) == 1 and said.get("Exe-Timestamp") == pki.stamped[0],
                    f"BUILDINFO gives Exe-Timestamp {said.get('Exe-Timestamp')!r}, and the "
                    f"timestamp authority gave {pki.stamped}")
    failures.expect(plain.get("Exe-Signature") == "none" and "Exe-Signer" not in plain,
                    f"the unsigned package's BUILDINFO says {plain.get('Exe-Signature')!r}")
    stripped = tmp / "stripped.exe"
    remove = subprocess.run(["osslsigncode", "remove-signature", "-in", str(path),
                             "-out", str(stripped)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if failures.expect(remove.returncode == 0,
                       f"osslsigncode cannot remove the signature:\n{remove.stdout}"):
        failures.expect(stripped.read_bytes() == unsigned[exe].data,
                        "the exe in the package, its signature removed, is not the exe built")

    # The signed exe runs as the unsigned one does.
    wine = e2e.Wine(opts.emulator, opts.waiter)
    for case in (c for c in e2e.CASES if c.name in ("crlf", "command-writes-file")):
        failures += [f"signed exe, e2e case {case.name}: {failure}"
                     for failure in e2e.run_case(case, path, wine)]
    return failures


def check_openpgp(opts):
    """package.py sums signs SHA256SUMS with a key of the test's own, which
    gpg checks; a wrong passphrase fails with its cause; the passphrase is
    on no command line and in no output."""
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-openpgp-") as tmp:
        tmp = Path(tmp)
        passphrase = "pp-" + secrets.token_urlsafe(24)
        key, public = openpgp_key(tmp, passphrase)
        folder = tmp / "release"
        folder.mkdir()
        (folder / "vennocast-1.0.0-src.tar.gz").write_bytes(b"not really\n")

        def sums(env, trace=None):
            command = [sys.executable, str(ROOT / "scripts" / "package.py"), "sums", str(folder)]
            if trace:
                command = ["strace", "--follow-forks", "--quiet=all", "--string-limit=1000000",
                           "--trace=execve", "--signal=none", f"--output={trace}"] + command
            (folder / "SHA256SUMS.asc").unlink(missing_ok=True)
            result = subprocess.run(command, env=packager_env(env), stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            return result.returncode, result.stdout

        status, said = sums({})
        failures.expect(status == 0 and not (folder / "SHA256SUMS.asc").exists() and
                        "Not signing SHA256SUMS" in said,
                        f"without a key, package.py sums did not say so:\n{said}")
        checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        failures.expect(checked.returncode == 0, f"sha256sum --check fails:\n{checked.stdout}")
        trace = tmp / "commands.log"
        status, said = sums({"VENNOCAST_SIGN_OPENPGP_KEY": str(key),
                             "VENNOCAST_SIGN_OPENPGP_PASSWORD": passphrase}, trace)
        failures.expect(status == 0, f"signing with a good key failed:\n{said}")
        failures.expect(passphrase not in said, "the output shows the passphrase")
        failures.expect("gpg" in trace.read_text() and passphrase not in trace.read_text(),
                        "the passphrase is on a command line, or strace saw no gpg")
        failures += gpg_verify_failures(public, folder, tmp)
        status, said = sums({"VENNOCAST_SIGN_OPENPGP_KEY": str(key),
                             "VENNOCAST_SIGN_OPENPGP_PASSWORD": "wrong"})
        failures.expect(status != 0 and "does not unlock the key" in said,
                        f"with a wrong passphrase, package.py sums did not say so:\n{said}")
        failures.expect(not (folder / "SHA256SUMS.asc").exists(),
                        "with a wrong passphrase, SHA256SUMS.asc is left")
    return failures


def openpgp_key(folder, passphrase):
    """A throwaway OpenPGP key, its secret part armored in a file under the
    passphrase, and its public part: (secret file, public file)."""
    home = folder / "maker"
    home.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(home))
    gpg = ["gpg", "--batch", "--quiet", "--pinentry-mode", "loopback", "--passphrase-fd", "0"]
    subprocess.run(gpg + ["--quick-generate-key", "Vennocast Test <test@vennocast.invalid>",
                          "ed25519", "sign", "1d"], input=passphrase.encode(), env=env,
                   check=True, stderr=subprocess.DEVNULL)
    secret, public = folder / "secret.asc", folder / "public.asc"
    secret.write_bytes(subprocess.run(gpg + ["--armor", "--export-secret-keys"],
                                      input=passphrase.encode(), env=env, check=True,
                                      stdout=subprocess.PIPE).stdout)
    public.write_bytes(subprocess.run(["gpg", "--batch", "--armor", "--export"], env=env,
                                      check=True, stdout=subprocess.PIPE).stdout)
    subprocess.run(["gpgconf", "--kill", "all"], env=env)
    return secret, public


def gpg_verify_failures(public, folder, tmp):
    """`gpg --verify SHA256SUMS.asc SHA256SUMS` with only the public key."""
    home = Path(tempfile.mkdtemp(prefix="user-", dir=tmp))
    home.chmod(0o700)
    env = dict(os.environ, GNUPGHOME=str(home))
    try:
        subprocess.run(["gpg", "--batch", "--quiet", "--import", str(public)], env=env,
                       check=True, stderr=subprocess.DEVNULL)
        verify = subprocess.run(["gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"],
                                cwd=folder, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=env)
    return [] if verify.returncode == 0 and "Good signature" in verify.stdout else \
        [f"gpg --verify SHA256SUMS.asc SHA256SUMS fails with the public key:\n{verify.stdout}"]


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
        self.stamped = []  # the times the timestamp authority gave, as BUILDINFO writes them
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
            self.openssl("ts", "-reply", "-in", f"{tmp}/reply", "-text", "-out", f"{tmp}/text")
            when = re.search(r"^Time stamp: (.+) GMT$", (Path(tmp) / "text").read_text(), re.M)
            self.stamped.append(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.strptime(
                " ".join(when[1].split()), "%b %d %H:%M:%S %Y")))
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


# ---- The same bytes, whoever makes them ----

def other_file_system():
    """A folder for temporary files on another file system than the default
    one, where there is one: tmpfs lists a folder in another order than
    ext4, which shows files packed in the order they are listed."""
    shm = "/dev/shm"
    return shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None


def run_as(user, command, cwd, env, umask):
    """Run `command` as `user` (None: this process's user) with `umask`;
    raise with its output if it fails."""
    # A locale that the user cannot read falls back to C without a word.
    said = subprocess.run(e2e.as_user(user) + ["locale"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True).stderr
    if said:
        raise RuntimeError(f"the locale does not work for {user or 'this user'}: {said}")
    result = subprocess.run(e2e.as_user(user) + command, cwd=cwd, env=env,
                            preexec_fn=lambda: os.umask(umask), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed in {cwd}:\n"
                           f"{result.stdout.decode(errors='replace')}")
    return result.stdout


# Two makers as unlike as can be: the second works on another file system,
# in a deeper folder of another name, as another user, with another umask,
# time zone and locale, and a git that would turn line ends into CR LF and
# archives into its own umask.
def makers(one, two):
    config = Path(two) / "gitconfig"
    config.write_text("[core]\n\tautocrlf = true\n[tar]\n\tumask = 0077\n")
    return [(Path(one) / "vennocast", 0o022, {"TZ": "UTC", "LC_ALL": "C.UTF-8"}, None),
            (Path(two) / "deeper" / "other-name", 0o077,
             {"TZ": "XYZ-13:45", "GIT_CONFIG_GLOBAL": str(config),
              **e2e.locale_env("en_US.UTF-8", Path(two) / "locale")},
             "nobody" if os.geteuid() == 0 else None)]


def check_reproducible(opts):
    """The release workflow in two clones of the commit, by two makers."""
    require_git_history()
    made = []
    with tempfile.TemporaryDirectory(prefix="vennocast-repro-") as one, \
            tempfile.TemporaryDirectory(prefix="vennocast-repro-", dir=other_file_system()) as two:
        Path(two).chmod(0o755)
        for folder, umask, env, user in makers(one, two):
            folder.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(folder)],
                           check=True)
            if user:
                subprocess.run(["chown", "-R", user, str(folder)], check=True)
            run_as(user, ["cmake", "--workflow", "--preset", opts.preset], folder,
                   packager_env(env), umask)
            made.append((folder / "build" / opts.preset / opts.file).read_bytes())
            time.sleep(1)
    failures = Failures()
    failures.expect(made[0] == made[1], f"{opts.file} differs between the two makers")
    return failures


def check_source(opts):
    """The source archive that scripts/release makes, made twice by two
    makers, and what it holds."""
    require_git_history()
    commit, commit_time, _ = commit_state()
    made = []
    with tempfile.TemporaryDirectory(prefix="vennocast-source-") as one, \
            tempfile.TemporaryDirectory(prefix="vennocast-source-", dir=other_file_system()) as two:
        Path(two).chmod(0o755)
        for folder, umask, env, user in makers(one, two):
            # Each maker in a clone of its own, with this tree's scripts,
            # which may be newer than the commit's.
            clone = folder / "clone"
            folder.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(clone)],
                           check=True)
            subprocess.run(["git", "-C", str(clone), "checkout", "-q", commit], check=True)
            for script in ("debian-root.sh", "apt.sh", "package.py"):
                shutil.copy(ROOT / "scripts" / script, clone / "scripts")
            if user:
                subprocess.run(["chown", "-R", user, str(folder)], check=True)
            # As scripts/release makes it: git's tar, and the rest in its root.
            run_as(user, ["bash", "-c", '. scripts/debian-root.sh && sources_tar "$0" | '
                          'python3 scripts/package.py source-archive --commit "$0" '
                          '--time "$1" --output ..', commit, str(commit_time)],
                   clone, dict(os.environ, **env), umask)
            made.append(next(folder.glob("*-src.tar.gz")).read_bytes())
            time.sleep(1)
    failures = Failures()
    failures.expect(made[0] == made[1], "the source archive differs between the two makers")
    data = made[0]
    # gzip's header: no file name (FLG.FNAME) and no time (MTIME 0).
    failures.expect(not data[3] & 0x08 and data[4:8] == bytes(4),
                    "the gzip header holds a file name or a time")
    top = f"vennocast-{opts.version}"
    tracked = {line.split("\t")[1]: line.split()[0]
               for line in git("ls-tree", "-r", "--full-tree", commit).splitlines()}
    expected = {f"{top}/{name}": (git_show(commit, name), 0o755 if mode == "100755" else 0o644)
                for name, mode in tracked.items()}
    expected[f"{top}/COMMIT"] = (f"Commit: {commit}\nCommit-Time: {commit_time}\n".encode(), 0o644)
    got = {}
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(data))) as archive:
        for info in archive.getmembers():
            failures.expect(info.mtime == commit_time and not (info.uid or info.gid or
                                                               info.uname or info.gname),
                            f"{info.name} is dated {info.mtime} and owned by "
                            f"{info.uname or info.uid}:{info.gname or info.gid}, expected the "
                            f"commit's time, {commit_time}, and no owner")
            if info.isfile():
                got[info.name] = (archive.extractfile(info).read(), info.mode)
    failures += [f"the source archive lacks {name}" for name in sorted(set(expected) - set(got))]
    failures += [f"the source archive holds {name}, which the commit does not"
                 for name in sorted(set(got) - set(expected))]
    for name, (content, mode) in sorted(got.items()):
        want = expected.get(name)
        if want:
            failures.expect(content == want[0], f"{name} is not the committed file")
            failures.expect(mode == want[1], f"{name} has mode {mode:o}, expected {want[1]:o}")
    return failures


def git_show(commit, name):
    """The bytes of a file as the commit holds it."""
    return subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}:{name}"], check=True,
                          stdout=subprocess.PIPE).stdout


# ---- The release, as scripts/release makes it and scripts/verify-release checks it ----

# A package of the root held at a version older than the mirror's newest,
# as in a root of some months ago: verify-release must install the one that
# BUILDINFO records, not the newest.  (tzdata makes no byte of a package.)
# The root's tarball has beside it TAR.held, which names the package and
# version held, if the mirror has an older one.
HELD = "tzdata"


def check_root(opts):
    """The Debian root with the release's tools that verify starts from,
    made once for both scripts."""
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
        subprocess.run(["bash", "-c", '. "$0/scripts/debian-root.sh" && work=$(mktemp -d) && '
                        'trap \'remove_tree "$work"\' EXIT && debian_root "$work" "$1" '
                        '--include="$(release_tools)" --customize-hook="$2"',
                        ROOT, str(output), str(hook)], check=True, stdin=subprocess.DEVNULL)
    return []


def mounts_under(folder):
    return [line.split()[1] for line in Path("/proc/self/mounts").read_text().splitlines()
            if line.split()[1].startswith(f"{folder}/")]


def left_behind(scratch):
    """What a script left: files in its scratch folder, mounts under it."""
    return sorted(path.name for path in scratch.iterdir()) + mounts_under(scratch)


class Release:
    """The releases of the commit that the verify test makes, unsigned and
    signed, the sources unpacked from the archive, and verify-release's
    verdicts on them and on packages made from them."""

    def __init__(self, tmp, version, root):
        self.tmp, self.version, self.root = tmp, version, root
        self.env = packager_env({"VENNOCAST_DEBIAN_ROOT": str(root),
                                 "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"})
        self.scratch = tmp / "scratch"
        self.scratch.mkdir()
        self.scratch.chmod(0o777)
        self.clone = tmp / "clone" / "vennocast"
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(self.clone)],
                       check=True)
        self.names = {kind: f"vennocast-{version}-{kind}" for kind in
                      ("win32.zip", "linux-x86_64.tar.gz", "src.tar.gz")}

    def make(self, name, sign):
        """scripts/release, with `sign` among its variables; the release in
        tmp/NAME, and what the script said."""
        made = subprocess.run([str(self.clone / "scripts" / "release")],
                              env=dict(self.env, **sign), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if made.returncode != 0:
            raise RuntimeError(f"scripts/release failed:\n{made.stdout}")
        folder = self.tmp / name
        shutil.move(self.clone / "build" / "release", folder)
        return folder, made.stdout

    def verify(self, packages, scripts=None, user=None, env=None):
        """scripts/verify-release (from the folder `scripts`, else the
        unpacked sources) on the packages, its folders in the scratch one."""
        scripts = scripts or self.sources / "scripts"
        return subprocess.run(e2e.as_user(user) + [str(scripts / "verify-release"),
                                                   *map(str, packages)],
                              env=dict(self.env, TMPDIR=str(self.scratch), **(env or {})),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)


def verdicts(said):
    """verify-release's verdict on each package: {path: (reproduced, the
    lines that it says under it)}."""
    found, current = {}, None
    for line in said.splitlines():
        match = re.match(r"^(/\S+): (reproduced|NOT reproduced)(.*)$", line)
        if match:
            current = match[1]
            found[current] = (match[2] == "reproduced", [match[3]])
        elif current and line.startswith("  "):
            found[current][1].append(line.strip())
    return found


def repack_tar(source, target, change):
    """The tar.gz `source` written anew as `target`, each member's TarInfo
    and bytes passed through change(info, data) -> (info, data)."""
    with tarfile.open(source) as old, tarfile.open(target, "w:gz") as new:
        for info in old.getmembers():
            data = old.extractfile(info).read() if info.isfile() else None
            info, data = change(info, data)
            new.addfile(info, io.BytesIO(data) if data is not None else None)


def repack_zip(source, target, change):
    """The zip `source` written anew as `target`, each member's ZipInfo and
    bytes passed through change(info, data) -> (info, data)."""
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w") as new:
        for info in old.infolist():
            info, data = change(info, old.read(info))
            new.writestr(info, data)


def tampered(release, unsigned, signed):
    """Packages changed after the release, as a user would not see without
    unpacking them, and what verify-release must name of each: {path:
    [words that one of its lines must hold]}."""
    zip_, targz = unsigned / release.names["win32.zip"], unsigned / release.names[
        "linux-x86_64.tar.gz"]
    top_zip = release.names["win32.zip"].removesuffix(".zip")
    top_tar = release.names["linux-x86_64.tar.gz"].removesuffix(".tar.gz")
    made = {}

    def zip_change(name, what, change, source=zip_):
        path = release.tmp / f"{name}.zip"
        repack_zip(source, path, change)
        made[path] = what

    def tar_change(name, what, change):
        path = release.tmp / f"{name}.tar.gz"
        repack_tar(targz, path, change)
        made[path] = what

    def flip_exe_byte(info, data):
        if info.filename.endswith("/vennocast.exe"):
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 1]) + data[middle + 1:]
        if info.filename.endswith("/README.md"):
            data = data.replace(b"# Vennocast\r\n", b"# Vennocast, changed\r\n", 1)
        return info, data
    zip_change("bytes-changed", [f"{top_zip}/vennocast.exe: its bytes differ",
                                 f"{top_zip}/README.md: its bytes differ"], flip_exe_byte)

    def setuid(info, data):
        if info.name.endswith("/vennocast"):
            info.mode = 0o6777
        if info.name.endswith("/README.md"):
            info.mode = 0o666
        return info, data
    tar_change("setuid", [f"{top_tar}/vennocast: mode is 6777, the rebuild's 0755",
                          f"{top_tar}/README.md: mode is 0666, the rebuild's 0644"], setuid)

    def zip_mode(info, data):
        if info.filename.endswith("/LICENSE"):
            info.external_attr = (stat.S_IFREG | 0o777) << 16
        return info, data
    zip_change("mode-changed", [f"{top_zip}/LICENSE: mode is 0777, the rebuild's 0644"], zip_mode)

    def zip_time(info, data):
        if info.filename.endswith("/CHANGELOG.md"):
            info.date_time = (2030, 1, 1, 0, 0, 0)
        return info, data
    zip_change("time-changed", [f"{top_zip}/CHANGELOG.md: time is 1893456000"], zip_time)

    def symlink(info, data):
        if info.name.endswith("/README.md"):
            info.type, info.linkname, info.size, data = tarfile.SYMTYPE, "/etc/shadow", 0, None
        return info, data
    tar_change("symlink", [f"{top_tar}/README.md: type is symbolic link, the rebuild's file",
                           f"{top_tar}/README.md: link target is /etc/shadow"], symlink)

    # Every member as it was, in another tar format.
    tar_change("repacked", ["the tar.gz differs from the rebuild's as a whole file"],
               lambda info, data: (info, data))

    def other_signer(info, data):
        if info.filename.endswith("/BUILDINFO"):
            data = data.replace(b"Exe-Signer: /CN=Vennocast Test code",
                                b"Exe-Signer: /CN=Someone Else")
        return info, data
    zip_change("signer-changed", [f"{top_zip}/BUILDINFO: says the exe is signed by /CN=Someone "
                                  "Else"], other_signer, signed / release.names["win32.zip"])
    return made


def check_verify(opts):
    require_root()
    require_git_history()
    tmp = Path(tempfile.mkdtemp(prefix="vennocast-verify-test-"))
    try:
        return verify_failures(Release(tmp, opts.version, Path(opts.root)))
    finally:
        # A root that a script failed to take down has this machine's /dev
        # and /sys mounted in it: never remove files through a mount.
        mounted = mounts_under(tmp)
        if mounted:
            subprocess.run(["umount", "--recursive", *sorted(mounted, reverse=True)],
                           stderr=subprocess.DEVNULL)
        if mounts_under(tmp):
            print(f"{tmp} is left in place: {mounts_under(tmp)} are still mounted")
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", str(tmp)], check=True)


def verify_failures(release):
    failures = Failures()
    unsigned, said_unsigned = release.make("unsigned", {})
    (release.tmp / "pki").mkdir()
    pki = TestPki(release.tmp / "pki")
    passphrase = "pp-" + secrets.token_urlsafe(24)
    key, public = openpgp_key(release.tmp, passphrase)
    with TimestampServer(pki) as server:
        signed, said_signed = release.make("signed", {
            "VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("code", "code_signing")),
            "VENNOCAST_SIGN_PASSWORD": pki.password,
            "VENNOCAST_SIGN_TIMESTAMP_URL": server.url,
            "VENNOCAST_SIGN_OPENPGP_KEY": str(key),
            "VENNOCAST_SIGN_OPENPGP_PASSWORD": passphrase})
    # What the scripts said and made.
    for folder, said, files, words in [
            (unsigned, said_unsigned, [], ["Not signing vennocast.exe", "Not signing SHA256SUMS"]),
            (signed, said_signed, ["SHA256SUMS.asc"],
             ["Signed vennocast.exe as /CN=Vennocast Test code", "Signed SHA256SUMS"])]:
        names = sorted([*release.names.values(), "SHA256SUMS", *files])
        failures.expect(sorted(p.name for p in folder.iterdir()) == names,
                        f"scripts/release made {sorted(p.name for p in folder.iterdir())}, "
                        f"expected {names}")
        failures += [f"scripts/release did not say {word!r}:\n{said}" for word in words
                     if word not in said]
        failures.expect(pki.password not in said and passphrase not in said,
                        "scripts/release's output shows a password")
        checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=folder,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        listed = re.findall(r"^[0-9a-f]{64}  (\S+)$", (folder / "SHA256SUMS").read_text(),
                            re.MULTILINE)
        failures.expect(checked.returncode == 0 and
                        sorted(listed) == sorted(release.names.values()),
                        f"SHA256SUMS does not check out for the three files:\n{checked.stdout}")
    failures += gpg_verify_failures(public, signed, release.tmp)
    held = Path(f"{release.root}.held")
    if held.exists():
        name, version = held.read_text().split()
        record = parse_record(package_entries(unsigned / release.names["win32.zip"])[
            f"{release.names['win32.zip'].removesuffix('.zip')}/BUILDINFO"].data.decode())
        failures.expect(f"{name} (= {version})" in record["Installed-Build-Depends"].splitlines(),
                        f"BUILDINFO does not record {name} {version}, which the root held")
    for name in ("linux-x86_64.tar.gz", "src.tar.gz"):
        failures.expect((signed / release.names[name]).read_bytes() ==
                        (unsigned / release.names[name]).read_bytes(),
                        f"{release.names[name]} differs between the signed and unsigned release")

    # The sources as the release's users get them: no clone, no git history.
    with tarfile.open(unsigned / release.names["src.tar.gz"]) as archive:
        archive.extractall(release.tmp / "unpacked")
    release.sources = release.tmp / "unpacked" / f"vennocast-{release.version}"
    return failures + run_table(VERIFY_CHECKS, release)


def verify_rebuilds(release):
    """From the unpacked source archive, in one run that shares the
    rebuilds, both releases are reproduced, in truthful words, and each
    tampered package is named with what differs."""
    failures = Failures()
    unsigned, signed = release.tmp / "unsigned", release.tmp / "signed"
    changed = tampered(release, unsigned, signed)
    good = {unsigned / release.names["win32.zip"]: [],
            unsigned / release.names["linux-x86_64.tar.gz"]: ["the tar.gz, byte for byte"],
            signed / release.names["win32.zip"]: ["compared with its signature removed"]}
    result = release.verify([*good, *changed])
    said = f"{result.stdout}{result.stderr}"
    failures.expect(result.returncode == 1, f"verify-release exited {result.returncode} on good "
                                            f"and tampered packages, expected 1:\n{said}")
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
        failures.expect(not reproduced and all(any(word in line for line in lines)
                                               for word in words),
                        f"verify-release did not name {words} in {package.name}:\n{said}")
    return failures


def verify_refusals(release):
    """What verify-release cannot check, it refuses before it makes a root
    or builds anything (a stand-in mmdebstrap, first on PATH, would tell),
    saying why."""
    failures = Failures()
    unsigned = release.tmp / "unsigned"
    zip_, targz = unsigned / release.names["win32.zip"], unsigned / release.names[
        "linux-x86_64.tar.gz"]
    top = release.names["win32.zip"].removesuffix(".zip")
    not_package = release.tmp / "notes.txt"
    not_package.write_text("not a package\n")
    no_record, unknown = release.tmp / "no-buildinfo.zip", release.tmp / "unknown-commit.zip"
    repack_zip(zip_, no_record, lambda info, data: (
        zipfile.ZipInfo(f"{top}/OTHER") if info.filename == f"{top}/BUILDINFO" else info, data))
    repack_zip(zip_, unknown, lambda info, data: (info, re.sub(
        rb"Commit: \w+", b"Commit: " + b"0" * 40, data) if info.filename.endswith("BUILDINFO")
        else data))
    # A record that would hand apt-get an option of its own choosing.
    hostile = release.tmp / "hostile-record.zip"
    repack_zip(zip_, hostile, lambda info, data: (info, data.replace(
        b"Installed-Build-Depends:\r\n", b"Installed-Build-Depends:\r\n"
        b" -oAPT::Update::Pre-Invoke::=touch\x20/tmp/vennocast-owned (= 1),\r\n"))
        if info.filename.endswith("BUILDINFO") else (info, data))
    # Another user may not reach this clone (root's home is 0700): that one
    # runs a copy of the scripts in a folder that every user can read.
    with tempfile.TemporaryDirectory(prefix="vennocast-scripts-") as shared:
        shared = Path(shared)
        shared.chmod(0o755)
        shutil.copytree(ROOT / "scripts", shared / "scripts")
        stand_in = shared / "bin"
        stand_in.mkdir()
        started = shared / "mmdebstrap-started"
        (stand_in / "mmdebstrap").write_text(f"#!/bin/sh\ntouch {started}\nexit 1\n")
        (stand_in / "mmdebstrap").chmod(0o755)
        for packages, scripts, user, cause in [
                ([not_package], ROOT, None, "is neither a zip nor a tar.gz"),
                ([no_record], ROOT, None, "holds no BUILDINFO"),
                ([zip_, unknown], ROOT, None, "which this clone of the sources lacks"),
                ([hostile], release.sources, None, "not Debian packages with their versions"),
                ([targz, unknown], release.sources, None, "and these sources are of commit"),
                ([zip_], shared, "nobody", "needs root")]:
            result = release.verify(packages, scripts / "scripts", user,
                                    {"PATH": f"{stand_in}:{os.environ['PATH']}"})
            who = f"from {scripts} on {[package.name for package in packages]}" + \
                (f" as {user}" if user else "")
            failures.expect(result.returncode == 1 and cause in result.stderr,
                            f"verify-release {who} did not refuse, saying {cause!r}: exit "
                            f"{result.returncode}\n{result.stderr}")
            failures.expect(not started.exists(), f"verify-release {who} made a root")
            failures.expect(not left_behind(release.scratch),
                            f"verify-release {who} left {left_behind(release.scratch)}")
            started.unlink(missing_ok=True)
    return failures


def release_refusals(release):
    """scripts/release refuses a tree that holds what no commit does, before
    it makes a root (a stand-in mmdebstrap, first on PATH, would tell)."""
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-stand-in-") as stand_in:
        started = Path(stand_in) / "started"
        (Path(stand_in) / "mmdebstrap").write_text(f"#!/bin/sh\ntouch {started}\nexit 1\n")
        (Path(stand_in) / "mmdebstrap").chmod(0o755)
        for what, change, undo in [
                ("an untracked file", lambda: (release.clone / "notes.txt").write_text("x\n"),
                 lambda: (release.clone / "notes.txt").unlink()),
                ("a changed file", lambda: (release.clone / "LICENSE").write_text("x\n"),
                 lambda: git("checkout", "--", "LICENSE", cwd=release.clone))]:
            change()
            result = subprocess.run([str(release.clone / "scripts" / "release")],
                                    env=dict(release.env, PATH=f"{stand_in}:{os.environ['PATH']}"),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            undo()
            failures.expect(result.returncode == 1 and "holds what no commit does" in result.stdout,
                            f"with {what}, scripts/release did not refuse: exit "
                            f"{result.returncode}\n{result.stdout}")
            failures.expect(not started.exists(), f"with {what}, scripts/release made a root")
            started.unlink(missing_ok=True)
    return failures


def verify_interrupted(release):
    """Interrupted as soon as a file system is mounted in its root (while
    mmdebstrap sets it up), verify-release leaves nothing behind."""
    failures = Failures()
    proc = subprocess.Popen([str(release.sources / "scripts" / "verify-release"),
                             str(release.tmp / "unsigned" / release.names["win32.zip"])],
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
    ("refused", verify_refusals),
    ("interrupted", verify_interrupted),
    ("scripts/release refused", release_refusals),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    pe = sub.add_parser("pe")
    for option in ("exe", "version", "icon", "objdump"):
        pe.add_argument(f"--{option}", required=True)
    pe.add_argument("--machine", choices=MACHINES, required=True)
    sub.add_parser("elf").add_argument("--binary", required=True)
    package = sub.add_parser("package")
    for option in ("build-dir", "file", "binary", "cxx", "objdump", "preset", "version"):
        package.add_argument(f"--{option}", required=True)
    package.add_argument("--member", action="append", required=True)
    package.add_argument("--step-checks", action="store_true")
    signing = sub.add_parser("signing")
    for option in ("build-dir", "file", "emulator", "waiter"):
        signing.add_argument(f"--{option}", required=True)
    signing.add_argument("--refusals", action="store_true")
    sub.add_parser("openpgp")
    repro = sub.add_parser("reproducible")
    repro.add_argument("--preset", required=True)
    repro.add_argument("--file", required=True)
    sub.add_parser("source").add_argument("--version", required=True)
    sub.add_parser("root").add_argument("--output", required=True)
    verify = sub.add_parser("verify")
    verify.add_argument("--root", required=True)
    verify.add_argument("--version", required=True)
    opts = parser.parse_args()

    check = {"pe": check_pe, "elf": check_elf, "package": check_package, "signing": check_signing,
             "openpgp": check_openpgp, "reproducible": check_reproducible,
             "source": check_source, "root": check_root, "verify": check_verify}
    failures = check[opts.action](opts)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
