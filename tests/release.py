#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of what is shipped, not of what it does.

  release.py pe --exe EXE --machine i386|amd64 --version X.Y.Z --icon ICO
      a console program importing only the platform's DLLs, with ASLR, DEP
      and the other flags that Windows expects, the icon ICO, version
      information, an asInvoker manifest, and no link time stamp
  release.py icon --ico ICO
      ICO is what scripts/make-icon makes of the SVG it is drawn from
  release.py elf --binary FILE
      a position-independent executable that needs glibc's shared libraries
      only (libstdc++ and libgcc are inside), and no newer glibc than the
      README promises
  release.py reproducible --preset P --binary FILE --file NAME
      the commit, cloned into two folders and packaged there by different
      users, with different umasks, time zones and locales, seconds apart,
      gives the same exe and the same package NAME, byte for byte
  release.py package --build-dir DIR --file NAME --binary FILE --cxx CXX
                     --version X.Y.Z --member M ...
      the package target writes NAME holding each member, the first of them
      byte for byte the binary that was built, the others the source tree's
      files, and NAME.sha256 beside it; BUILDINFO records the commit, the
      binary's SHA-256, and the packages that made the binary and the
      package, as dpkg-query reports them; licenses/ holds the runtime's own
      notices, every licence text that they refer to, and a README that
      says which notice covers which library; every time stamp is
      SOURCE_DATE_EPOCH's, or the commit's; a step whose normalising tool
      fails leaves no package and no NAME.sha256
  release.py signing --build-dir DIR --file NAME --binary FILE --member EXE
                     --emulator W
      given a certificate, the package target signs and timestamps EXE in
      NAME, and the signature comes off to give the binary built; a bad
      certificate, password or timestamp server fails it with its cause;
      the password is on no command line, in no output and in no file of
      the build; the signed package differs from the unsigned one only in
      the exe.  The test makes its own certificates and timestamp server.
  release.py tree --record FILE | --compare FILE
      what git status says of the source tree, written to FILE before the
      tests, is what it says after them: the tests change no file that git
      sees, and leave none that it does not ignore
  release.py verify --preset P
      scripts/verify-release finds a signed package of the commit
      reproduced, names the members changed in a tampered one, refuses
      what it cannot check, and leaves nothing behind, also when
      interrupted.  Needs root and mmdebstrap; else exits 77 (skipped).
"""

import argparse
import calendar
import hashlib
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
    "amd64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS),
}
CONSOLE = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
PLATFORM_DLLS = {"kernel32.dll", "msvcrt.dll"}
# What no toolchain change may drop silently: ASLR, DEP, and the mark that
# Microsoft's linker puts on every application.  64-bit ASLR also wants the
# whole address space (amd64 only).
HARDENING = ["DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"]
HARDENING_64 = ["HIGH_ENTROPY_VA"]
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

    for flag in HARDENING + (HARDENING_64 if opts.machine == "amd64" else []):
        expect(getattr(pe.OPTIONAL_HEADER, f"IMAGE_DLLCHARACTERISTICS_{flag}"),
               f"DllCharacteristics lacks {flag}")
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
# README promises the native package runs with this glibc or any later one.
GLIBC_PROMISED = (2, 35)


def check_elf(opts):
    failures = []
    dynamic = output("readelf", "--dynamic", "--wide", opts.binary)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    others = [name for name in needed if not GLIBC_LIBRARIES.fullmatch(name)]
    if not needed or others:
        failures.append(f"{opts.binary} needs {needed}: expected glibc's libraries only")
    if not re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic):
        failures.append(f"{opts.binary} is not a position-independent executable: ASLR cannot "
                        "move it")
    versions = re.findall(r"Name: GLIBC_(\d+)\.(\d+)", output("readelf", "--version-info",
                                                              "--wide", opts.binary))
    newest = max((tuple(map(int, v)) for v in versions), default=(0, 0))
    if newest > GLIBC_PROMISED:
        failures.append(f"{opts.binary} needs glibc {newest[0]}.{newest[1]}, and README promises "
                        f"{GLIBC_PROMISED[0]}.{GLIBC_PROMISED[1]}")
    return failures


def check_icon(opts):
    with tempfile.TemporaryDirectory(prefix="vennocast-icon-") as tmp:
        made = Path(tmp) / "made.ico"
        subprocess.run([ROOT / "scripts" / "make-icon", made], check=True)
        if made.read_bytes() != Path(opts.ico).read_bytes():
            return [f"{opts.ico} is not what scripts/make-icon makes: run it and commit the result"]
    return []


def output(*command):
    """What a command that must succeed writes to its standard output."""
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout


def git(*args, cwd=ROOT):
    return output("git", "-C", str(cwd), *args).strip()


def as_user(user):
    """The prefix that runs a command as `user` (none: as this process's)."""
    return ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups"] if user else []


def clone_and_package(folder, preset, *, umask=0o022, env=None, user=None):
    """This repository's HEAD cloned into `folder`, built and packaged there
    with the preset (no tests), by `user` with `umask` and `env`; return the
    preset's build folder."""
    folder.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", str(ROOT), str(folder)], check=True)
    if user:
        subprocess.run(["chown", "-R", user, str(folder)], check=True)
    full_env = {name: value for name, value in os.environ.items()
                if name not in SIGN_VARIABLES + ["SOURCE_DATE_EPOCH"]}
    full_env.update(env or {})
    # A locale that the user cannot read falls back to C without a word.
    said = subprocess.run(as_user(user) + ["locale"], env=full_env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True).stderr
    if said:
        raise RuntimeError(f"the packager's locale does not work for {user or 'this user'}: {said}")
    for step in (["cmake", "--preset", preset, "-DBUILD_TESTING=OFF", "--no-warn-unused-cli",
                  "--log-level=WARNING"],
                 ["cmake", "--build", "--preset", preset],
                 ["cmake", "--build", "--preset", preset, "--target", "package"]):
        result = subprocess.run(as_user(user) + step, cwd=folder, env=full_env,
                                preexec_fn=lambda: os.umask(umask),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(step)} failed in {folder}:\n"
                               f"{result.stdout.decode(errors='replace')}")
    return folder / "build" / preset


def check_reproducible(opts):
    """Package the commit in two clones, as differently as two packagers
    might, and compare."""
    relative = Path(opts.binary).resolve().relative_to(ROOT / "build" / opts.preset)
    builds = []
    # The second packager works on another file system where there is one
    # (tmpfs lists a folder in another order than ext4), as another user.
    elsewhere = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) \
        else None
    with tempfile.TemporaryDirectory(prefix="vennocast-repro-") as one, \
            tempfile.TemporaryDirectory(prefix="vennocast-repro-", dir=elsewhere) as two:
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


SIGN_VARIABLES = ["VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_PASSWORD",
                  "VENNOCAST_SIGN_TIMESTAMP_URL"]


def package_step(build, sign=None, trace=None, epoch=None, path_first=None):
    """Run the package target, signing with the variables in `sign` (none:
    unsigned, whatever this process's environment holds), dated `epoch`
    (SOURCE_DATE_EPOCH; none: the commit's time), with the folder
    `path_first` first on PATH; with `trace`, under strace, which writes
    there every command line that the step starts.  Return its exit status
    and output."""
    env = {name: value for name, value in os.environ.items()
           if name not in SIGN_VARIABLES + ["SOURCE_DATE_EPOCH"]}
    env.update(sign or {}, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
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
    native = output("dpkg", "--print-architecture").strip()
    shown = output("dpkg-query", "--show", f"--showformat=${{Architecture}} ${{{field}}}\n",
                   package).splitlines()
    return next((line.split(" ", 1)[1] for line in shown
                 if line.split(" ", 1)[0] in (native, "all")), None)


def runtime_file(cxx, name):
    return output(cxx, f"-print-file-name={name}").strip()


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


def check_package(opts):
    build = Path(opts.build_dir)
    package = build / opts.file
    top = opts.file.removesuffix(".zip").removesuffix(".tar.gz")
    failures = []
    # Dated by SOURCE_DATE_EPOCH when it is set, else by the commit.  (A zip
    # keeps even seconds only: the epoch here is even.)
    commit_time = int(git("log", "-1", "--format=%ct", "HEAD"))
    for epoch in (1234567890, None):
        for old in (package, package.with_name(f"{package.name}.sha256")):
            old.unlink(missing_ok=True)
        status, output = package_step(build, epoch=epoch)
        if status != 0:
            return [f"the package step failed:\n{output}"]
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
            failures.append(f"BUILDINFO gives Source-Date-Epoch {record.get('Source-Date-Epoch')},"
                            f" expected {epoch or commit_time}")

    failures += [f"{opts.file} lacks {member} (holds {sorted(entries)})"
                 for member in opts.member + ["BUILDINFO"] if f"{top}/{member}" not in entries]
    if failures:
        return failures
    binary = Path(opts.binary).read_bytes()
    if entries[f"{top}/{opts.member[0]}"][0] != binary:
        failures.append(f"{opts.member[0]} in {opts.file} is not the binary built")
    failures += [f"{member} in {opts.file} is not the source tree's {member}"
                 for member in opts.member[1:]
                 if entries[f"{top}/{member}"][0] != (ROOT / member).read_bytes()]

    for name, value in [("Version", opts.version), ("Commit", git("rev-parse", "HEAD")),
                        ("Uncommitted-Changes", "yes" if git("status", "--porcelain") else "no"),
                        ("Exe", opts.member[0]),
                        ("Exe-SHA256", hashlib.sha256(binary).hexdigest())]:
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
    # What surely makes bytes of the exe (the compiler and its C++ library)
    # and of the package (the tools that package-finish.cmake runs).
    cxx = shutil.which(opts.cxx) or opts.cxx
    tools = ["strip-nondeterminism"] if package.suffix == ".zip" else ["tar", "gzip"]
    for field, path in [("Toolchain", cxx), ("Toolchain", runtime_file(cxx, "libstdc++.a"))] + \
            [("Package-Tools", shutil.which(tool)) for tool in tools]:
        if dpkg_owner(path) not in listed[field]:
            failures.append(f"BUILDINFO's {field} lacks {dpkg_owner(path)}, which holds {path}")

    failures += failed_step_failures(build, package)

    # The notices of libstdc++, libgcc and the C runtime, as their packages
    # hold them.
    c_runtime = "crt2.o" if package.suffix == ".zip" else "Scrt1.o"
    for name in ("libstdc++.a", "libgcc.a", c_runtime):
        owner = dpkg_owner(runtime_file(cxx, name))
        notice = f"{top}/licenses/{dpkg_show('source:Package', owner)}.txt"
        own = Path(f"/usr/share/doc/{owner}/copyright").read_bytes()
        if (entries.get(notice) or (None,))[0] != own:
            failures.append(f"{notice}, the notice of {name}, is not /usr/share/doc/{owner}/copyright")

    # A notice that gives a licence by its path on a Debian system has the
    # text beside it, byte for byte; README.txt says what each notice covers.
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
            text = f"{licenses}/common/{os.path.basename(path.decode())}.txt"
            if (entries.get(text) or (None,))[0] != Path(path.decode()).read_bytes():
                failures.append(f"{notice} refers to {path.decode()}, but {text} is not "
                                "that text")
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
    signed.write_bytes(zipfile.ZipFile(package).read(f"{opts.file.removesuffix('.zip')}/"
                                                      f"{opts.member}"))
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


SKIPPED = 77  # the exit status that CTest reports as a skipped test


def write_zip(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


def run_verify(zips, scratch, scripts=ROOT / "scripts", user=None):
    """scripts/verify-release (from the folder `scripts`) on the zips, its
    folders in `scratch`."""
    return subprocess.run(as_user(user) + [str(scripts / "verify-release"), *map(str, zips)],
                          env=dict(os.environ, TMPDIR=str(scratch)), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def mounts_under(folder):
    return [line.split()[1] for line in Path("/proc/self/mounts").read_text().splitlines()
            if line.split()[1].startswith(f"{folder}/")]


def left_behind(scratch):
    """What verify-release left: files in its scratch folder, mounts under it."""
    return sorted(path.name for path in scratch.iterdir()) + mounts_under(scratch)


def check_verify(opts):
    """scripts/verify-release on packages of the commit, made here."""
    if os.geteuid() != 0 or not shutil.which("mmdebstrap"):
        print("skipped: scripts/verify-release needs root and mmdebstrap")
        sys.exit(SKIPPED)
    tmp = Path(tempfile.mkdtemp(prefix="vennocast-verify-test-"))
    try:
        return verify_failures(opts, tmp)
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


def verify_failures(opts, tmp):
    """scripts/verify-release on zips of the commit made in `tmp`."""
    scratch = tmp / "scratch"
    scratch.mkdir()
    scratch.chmod(0o777)
    (tmp / "pki").mkdir()
    pki = TestPki(tmp / "pki")
    sign = {"VENNOCAST_SIGN_PKCS12": str(pki.pkcs12("code", "code_signing")),
            "VENNOCAST_SIGN_PASSWORD": pki.password}
    build = clone_and_package(tmp / "src" / "vennocast", opts.preset, env=sign)
    signed = tmp / "signed.zip"
    shutil.copy(build / opts.file, signed)
    top = opts.file.removesuffix(".zip")
    exe, readme, record = (f"{top}/{name}" for name in ("vennocast.exe", "README.md",
                                                       "BUILDINFO"))
    members = {name: data for name, (data, *_) in zip_members(signed).items()}

    # One byte of the exe and one line of README.md changed.
    tampered = tmp / "tampered.zip"
    middle = len(members[exe]) // 2
    write_zip(tampered, dict(members, **{
        exe: members[exe][:middle] + bytes([members[exe][middle] ^ 1]) +
        members[exe][middle + 1:],
        readme: members[readme].replace(b"# Vennocast\n", b"# Vennocast, changed\n", 1)}))
    result = run_verify([signed, tampered], scratch)
    failures = []
    said = result.stdout.splitlines()
    if result.returncode != 1:
        failures.append(f"verify-release exited {result.returncode} on a good and a tampered "
                        f"zip, expected 1:\n{result.stdout}{result.stderr}")
    if f"{signed}: reproduced" not in " ".join(said):
        failures.append(f"verify-release did not find {signed} reproduced:\n{result.stdout}")
    verdict = next((i for i, line in enumerate(said)
                    if line.startswith(f"{tampered}: NOT reproduced")), None)
    differ = []
    for line in said[verdict + 1:] if verdict is not None else []:
        if not line.startswith("  "):
            break
        differ.append(line.strip())
    if differ != [readme, exe]:
        failures.append(f"verify-release did not name {readme} and {exe} alone as the "
                        f"members of {tampered} that differ:\n{result.stdout}")

    # What it cannot check, it refuses at once.
    not_zip = tmp / "notes.txt"
    not_zip.write_text("not a zip\n")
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
        for zips, user, cause in [([not_zip], None, "is not a zip file"),
                                  ([no_record], None, "holds no BUILDINFO"),
                                  ([signed, unknown], None,
                                   "which this clone of the sources lacks"),
                                  ([signed], "nobody", "needs root")]:
            started = time.monotonic()
            result = run_verify(zips, scratch,
                                Path(shared) / "scripts" if user else ROOT / "scripts", user)
            if result.returncode == 0 or cause not in result.stderr or \
                    time.monotonic() - started > 10:
                failures.append(f"verify-release on {[z.name for z in zips]}"
                                f"{' as ' + user if user else ''} did not fail at once saying "
                                f"{cause!r}: exit {result.returncode}\n{result.stderr}")

    # Interrupted as soon as a file system is mounted in its root (while
    # mmdebstrap installs packages there): nothing is left.
    proc = subprocess.Popen([str(ROOT / "scripts" / "verify-release"), str(signed)],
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
    package.add_argument("--member", action="append", required=True)
    signing = sub.add_parser("signing")
    signing.add_argument("--build-dir", required=True)
    signing.add_argument("--file", required=True)
    signing.add_argument("--binary", required=True)
    signing.add_argument("--member", required=True)
    signing.add_argument("--emulator", required=True)
    tree = sub.add_parser("tree").add_mutually_exclusive_group(required=True)
    tree.add_argument("--record")
    tree.add_argument("--compare")
    verify = sub.add_parser("verify")
    verify.add_argument("--preset", required=True)
    verify.add_argument("--file", required=True)
    opts = parser.parse_args()

    check = {"pe": check_pe, "elf": check_elf, "icon": check_icon,
             "reproducible": check_reproducible, "package": check_package,
             "signing": check_signing, "verify": check_verify, "tree": check_tree}
    failures = check[opts.action](opts)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
