#!/usr/bin/env python3
"""Checks of what is shipped, not of what it does.

  release.py pe --exe EXE --machine i386|amd64 --version X.Y.Z
      a console program importing only the platform's DLLs, with version
      information and an asInvoker manifest, and no link time stamp
  release.py reproducible --preset P --binary FILE
      the same sources built in another folder give the same bytes
  release.py package --build-dir DIR --file NAME --binary FILE --member M ...
      the package target writes NAME holding each member, the first of them
      byte for byte the binary that was built
"""

import argparse
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MACHINES = {"i386": (0x14C, 0x10B), "amd64": (0x8664, 0x20B)}  # machine, optional header magic
RT_VERSION, RT_MANIFEST = 16, 24
PLATFORM_DLLS = {"kernel32.dll", "msvcrt.dll"}


class Pe:
    """Just enough of a PE file's layout to read its headers, imports and resources."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, _, _, opt_size, _) = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        directories = opt + (96 if self.magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        table = opt + opt_size
        self.sections = [struct.unpack_from("<IIII", data, table + 40 * i + 8)
                         for i in range(sections)]

    def offset(self, rva):
        for vsize, vaddr, rawsize, rawptr in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} in no section")

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        rva = self.dirs[1][0]
        names = []
        while rva:
            descriptor = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if not any(descriptor):
                break
            names.append(self.cstring(descriptor[3]))
            rva += 20
        return names

    def resources(self, kind):
        """The data of every resource of one type, all names and languages."""
        if not self.dirs[2][0]:
            return []
        base = self.offset(self.dirs[2][0])

        def entries(table):
            named, numbered = struct.unpack_from("<HH", self.data, base + table + 12)
            for i in range(named + numbered):
                yield struct.unpack_from("<II", self.data, base + table + 16 + 8 * i)

        def leaves(table):
            for _, target in entries(table):
                if target & 0x80000000:
                    yield from leaves(target & 0x7FFFFFFF)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    yield self.data[self.offset(rva):self.offset(rva) + size]

        return [leaf for ident, target in entries(0) if ident == kind
                for leaf in leaves(target & 0x7FFFFFFF)]


def check_pe(opts):
    pe = Pe(Path(opts.exe).read_bytes())
    machine, magic = MACHINES[opts.machine]
    failures = []

    def expect(ok, what):
        if not ok:
            failures.append(what)

    expect(pe.machine == machine, f"machine {pe.machine:#x}, expected {machine:#x}")
    expect(pe.magic == magic, f"optional header magic {pe.magic:#x}, expected {magic:#x}")
    expect(pe.subsystem == 3, f"subsystem {pe.subsystem}, expected 3 (console)")
    expect(pe.timestamp == 0, f"link time stamp {pe.timestamp}, expected none (0)")
    imports = {name.lower() for name in pe.imports()}
    expect(imports == PLATFORM_DLLS, f"imports {sorted(imports)}, expected {sorted(PLATFORM_DLLS)}")

    versions = pe.resources(RT_VERSION)
    expect(len(versions) == 1, f"{len(versions)} version resources, expected 1")
    info = versions[0].decode("utf-16-le", "replace") if versions else ""
    for key, value in [("ProductName", "Vennocast"), ("OriginalFilename", "vennocast.exe"),
                       ("FileVersion", opts.version), ("ProductVersion", opts.version)]:
        # A String entry is the key, NULs up to a 4-byte boundary, the value.
        pattern = f"{key}\0"
        at = info.find(pattern)
        value_at = info.find(value + "\0", at)
        expect(at >= 0 and 0 <= value_at - at - len(pattern) <= 1,
               f"version information lacks {key} {value!r}")

    manifests = pe.resources(RT_MANIFEST)
    expect(len(manifests) == 1, f"{len(manifests)} manifests, expected 1")
    manifest = manifests[0].decode("utf-8") if manifests else ""
    expect('requestedExecutionLevel level="asInvoker"' in manifest, "manifest is not asInvoker")
    expect("<activeCodePage" not in manifest, "manifest sets an active code page")
    expect(manifest.count("<supportedOS ") == 4, "manifest does not name Windows 7 to 11")
    return failures


def check_reproducible(opts):
    """Copy the sources elsewhere, build the same preset there, compare."""
    binary = Path(opts.binary).resolve()
    relative = binary.relative_to(ROOT)
    with tempfile.TemporaryDirectory(prefix="vennocast-repro-") as tmp:
        copy = Path(tmp) / "elsewhere"
        shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns(".git", "build"))
        for step in (["cmake", "--preset", opts.preset, "-DBUILD_TESTING=OFF",
                      "--no-warn-unused-cli", "--log-level=WARNING"],
                     ["cmake", "--build", "--preset", opts.preset]):
            subprocess.run(step, cwd=copy, check=True, stdout=subprocess.DEVNULL)
        if (copy / relative).read_bytes() != binary.read_bytes():
            return [f"{relative} built in {copy} differs from the one in {ROOT}"]
    return []


def check_package(opts):
    build = Path(opts.build_dir)
    subprocess.run(["cmake", "--build", str(build), "--target", "package"], check=True,
                   stdout=subprocess.DEVNULL)
    package = build / opts.file
    if not package.exists():
        return [f"{package} not written"]
    top = opts.file.removesuffix(".zip").removesuffix(".tar.gz")
    if package.suffix == ".zip":
        archive = zipfile.ZipFile(package)
        names = archive.namelist()
        read = lambda member: archive.read(f"{top}/{member}")
    else:
        archive = tarfile.open(package)
        names = archive.getnames()
        read = lambda member: archive.extractfile(f"{top}/{member}").read()
    failures = [f"{opts.file} lacks {member} (holds {names})"
                for member in opts.member if f"{top}/{member}" not in names]
    if not failures and read(opts.member[0]) != Path(opts.binary).read_bytes():
        failures.append(f"{opts.member[0]} in {opts.file} is not the binary built")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    pe = sub.add_parser("pe")
    pe.add_argument("--exe", required=True)
    pe.add_argument("--machine", choices=MACHINES, required=True)
    pe.add_argument("--version", required=True)
    repro = sub.add_parser("reproducible")
    repro.add_argument("--preset", required=True)
    repro.add_argument("--binary", required=True)
    package = sub.add_parser("package")
    package.add_argument("--build-dir", required=True)
    package.add_argument("--file", required=True)
    package.add_argument("--binary", required=True)
    package.add_argument("--member", action="append", required=True)
    opts = parser.parse_args()

    check = {"pe": check_pe, "reproducible": check_reproducible, "package": check_package}
    failures = check[opts.action](opts)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
