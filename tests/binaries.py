#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of the program files that the packages ship, not of what they do.

  binaries.py pe --exe EXE --machine i386|amd64 --version X.Y.Z --icon ICO --objdump OBJDUMP
      a console program importing only the platform's DLLs, with ASLR, DEP
      and the other flags that Windows expects (on i386, NO_SEH, with no
      instruction that touches the SEH chain), the icon ICO, version
      information, an asInvoker manifest, and no link time stamp
  binaries.py elf --binary FILE
      a hardened position-independent executable (full RELRO, a stack
      canary, NX, PIE, as checksec sees them) that needs glibc's shared
      libraries only, and, built on the Debian release that the release is
      built in, no newer glibc than the README promises
"""

import argparse
import json
import re
import shutil
import struct
from pathlib import Path

from checks import (ROOT, Failures, conclude, glibc_failures, os_release, stdout_of,
                    require_module, skip)
from release import builds

pefile = require_module("pefile", "python3-pefile")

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
    # Who holds the copyright of the program's source, since when, as its
    # REUSE header says (scripts/lint has reuse check it; the tag is written
    # in two, so that REUSE does not take it for this file's own).
    year, holder = re.search("SPDX-FileCopyright" r"Text: (\d[\d, -]*) (.+)",
                             (ROOT / "main.cpp").read_text()).groups()
    copyright = f"Copyright (c) {year} {holder}"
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


def check_elf(opts):
    failures = []
    dynamic = stdout_of("readelf", "--dynamic", "--wide", opts.binary)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    others = [name for name in needed if not GLIBC_LIBRARIES.fullmatch(name)]
    if not needed or others:
        failures.append(f"{opts.binary} needs {needed}: expected glibc's libraries only")
    if not shutil.which("checksec"):
        skip("needs checksec: Debian's checksec (scripts/install-deps installs it)")
    report = json.loads(stdout_of("checksec", "--output=json", f"--file={opts.binary}"))
    report = next(iter(report.values()))
    failures += [f"{opts.binary}: checksec finds {name} {report.get(name)!r}, expected {want!r}"
                 for name, want in ELF_HARDENING.items() if report.get(name) != want]
    # The promise is of the released binary, which the release's Debian
    # release builds (release.made checks it): a build on a newer one may
    # need its newer glibc.  On the release's own, this build is the one
    # that the release makes, and shows a regression without a root.
    here = os_release()["VERSION_CODENAME"]
    if here == builds.debian():
        failures += glibc_failures(opts.binary)
    else:
        print(f"the glibc that {opts.binary} needs is not checked: it is built on {here}, and "
              f"the release on {builds.debian()}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    pe = sub.add_parser("pe")
    for option in ("exe", "version", "icon", "objdump"):
        pe.add_argument(f"--{option}", required=True)
    pe.add_argument("--machine", choices=MACHINES, required=True)
    sub.add_parser("elf").add_argument("--binary", required=True)
    opts = parser.parse_args()
    conclude({"pe": check_pe, "elf": check_elf}[opts.action](opts))


if __name__ == "__main__":
    main()
