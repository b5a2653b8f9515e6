# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The package step, which CMake's package target runs with what CMake
knows: what install() puts in the package, with BUILDINFO, the licence
notices and the bill of materials, packed the same bytes whoever packs it.
The exe in it is never signed here: authenticode.sign_package signs a
package made here."""

import hashlib
import os
import tempfile
from pathlib import Path

from release import (Failure, archives, licences, output_of, records, sbom, snapshots, source,
                     toolchain)

# The DLLs that every Windows has; the exe loads them, and nothing else.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}


def windows_text(data):
    """A text file as Windows' own tools expect it: CR LF line ends
    (Notepad on Windows 7 shows a file with bare LF as one line)."""
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def make(build_dir, source_dir, exe, link_map, objdump, cxx, preset, version, output):
    """The package at `output` of the build in `build_dir`."""
    output, build_dir, exe = Path(output), Path(build_dir).resolve(), Path(exe)
    name = output.name.removesuffix(".zip").removesuffix(".tar.gz")
    output.unlink(missing_ok=True)  # one left by an earlier run must not pass for this one's
    commit, commit_time, uncommitted = source.commit_of(source_dir)
    epoch = os.environ.get("SOURCE_DATE_EPOCH", str(commit_time))
    if not epoch.isdigit():
        raise Failure(f"SOURCE_DATE_EPOCH is {epoch!r}: it must be a time in seconds since 1970")
    epoch = int(epoch)
    if output.name.endswith(".zip") and not records.ZIP_EPOCH <= epoch <= records.ZIP_LAST:
        raise Failure(f"SOURCE_DATE_EPOCH is {epoch}: a zip dates its members from 1980 to "
                      "2107")
    with tempfile.TemporaryDirectory(prefix="vennocast-package-", dir=build_dir) as work:
        staged = Path(work) / name
        output_of("cmake", "--install", build_dir, "--prefix", staged)
        staged_exe = staged / exe.name
        exe_sha256 = hashlib.sha256(staged_exe.read_bytes()).hexdigest()

        linked = toolchain.linked_files(link_map, build_dir)
        loaded = toolchain.loaded_libraries(exe, objdump, link_map)
        for library, path in loaded.items():
            if path is None and not (exe.suffix == ".exe" and library.lower() in WINDOWS_DLLS):
                raise Failure(f"{exe.name} loads {library}, which neither Windows nor the link "
                              "accounts for")
        holders = toolchain.owners(linked + [path for path in loaded.values() if path])
        static, dynamic = {}, {}
        for path in linked:
            static.setdefault(holders[path], []).append(os.path.basename(path))
        for library, path in loaded.items():  # a part of Windows where no path
            dynamic.setdefault(holders.get(path), []).append(library)
        facts = toolchain.package_facts(sorted({*static, *dynamic} - {None}))
        compiler = toolchain.compiler_source(cxx)
        notices = licences.write_notices(staged / "licenses", exe.name, static, facts)
        distro = toolchain.os_release()
        dates = snapshots.release_times(distro["VERSION_CODENAME"])
        described = [(str(path.relative_to(staged)), exe_sha256 if path == staged_exe
                      else hashlib.sha256(path.read_bytes()).hexdigest())
                     for path in staged.rglob("*") if path.is_file()]
        # Of the program as built: the same document for a signed package.
        (staged / sbom.NAME).write_text(sbom.document(
            name, version, exe.name, exe_sha256, epoch, source_dir, static, dynamic, facts, notices,
            compiler, distro, described))
        (staged / records.BUILDINFO).write_text(records.write([
            ("Format", "1.0"), ("Source", "vennocast"), ("Version", version),
            ("Package", name), ("Preset", preset), ("Commit", commit),
            ("Uncommitted-Changes", "yes" if uncommitted else "no"),
            ("Source-Date-Epoch", epoch), ("Build-OS", distro.get("PRETTY_NAME", "unknown")),
            ("Build-Suite", distro["VERSION_CODENAME"]),
            *([(records.ARCHIVE_DATES, dates)] if dates else []),
            ("Build-Architecture", toolchain.architecture()),
            ("Host", output_of(cxx, "-dumpmachine").strip()), ("Exe", exe.name),
            ("Unsigned-Exe-SHA256", exe_sha256), ("Exe-Signature", "none"),
            ("Installed-Build-Depends", toolchain.installed_packages())]))
        convert = windows_text if output.name.endswith(".zip") else None
        archives.pack(archives.entries_of(staged, lambda path: path == staged_exe, convert),
                      output, epoch)
    print(f"Made {output}")
