#!/usr/bin/env python3
"""Checks of what is shipped, not of what it does.

  release.py pe --exe EXE --machine i386|amd64 --version X.Y.Z
      a console program importing only the platform's DLLs, with version
      information and an asInvoker manifest, and no link time stamp
  release.py reproducible --preset P --binary FILE
      the same sources built in another folder give the same bytes
  release.py package --build-dir DIR --file NAME --binary FILE --member M ...
      the package target writes NAME holding each member, the first of them
      byte for byte the binary that was built, and NAME.sha256 beside it
"""

import argparse
import hashlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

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


def resources(pe, kind):
    """The data of every resource of one type, all names and languages."""
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    return [pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
            for entry in (root.entries if root else []) if entry.id == kind
            for name in entry.directory.entries for lang in name.directory.entries]


def version_strings(pe):
    """The StringFileInfo entries of the version resource, as text."""
    return {key.decode(): value.decode()
            for info in getattr(pe, "FileInfo", []) for block in info
            if block.Key == b"StringFileInfo"
            for table in block.StringTable for key, value in table.entries.items()}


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

    strings = version_strings(pe)
    for key, value in [("ProductName", "Vennocast"), ("OriginalFilename", "vennocast.exe"),
                       ("FileVersion", opts.version), ("ProductVersion", opts.version)]:
        expect(strings.get(key) == value,
               f"version information has {key} {strings.get(key)!r}, expected {value!r}")
    versions = resources(pe, pefile.RESOURCE_TYPE["RT_VERSION"])
    expect(len(versions) == 1, f"{len(versions)} version resources, expected 1")

    manifests = resources(pe, pefile.RESOURCE_TYPE["RT_MANIFEST"])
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
    package = build / opts.file
    checksum = build / f"{opts.file}.sha256"
    for old in (package, checksum):
        old.unlink(missing_ok=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "package"], check=True,
                   stdout=subprocess.DEVNULL)
    if not package.exists():
        return [f"{package} not written"]
    # One line as sha256sum writes it and `sha256sum -c` reads it.
    digest = hashlib.sha256(package.read_bytes()).hexdigest()
    expected = f"{digest}  {opts.file}\n"
    if not checksum.exists():
        return [f"{checksum.name} not written beside {opts.file}"]
    if checksum.read_text() != expected:
        return [f"{checksum.name} holds {checksum.read_text()!r}, expected {expected!r}"]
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
