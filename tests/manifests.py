#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The winget and Scoop manifests of a release: made by the release program
for the build's zip at a made-up address, valid by each manager's official
schema (copies in fixtures/), naming the zip's hash as SHA256SUMS gives it,
its address, its version and the exe in it; and the zip installed as each
manager installs it, its exe started under Wine from another folder.

  manifests.py --build-dir DIR --file NAME --version X.Y.Z --processor P --emulator W
               --waiter X --interrupter Y
      P: the build's processor as its toolchain file names it, Windows'
      name (x86, AMD64, ARM64)
"""

import argparse
import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import e2e
from checks import Failures, conclude, package_step, release_program, require_module

jsonschema = require_module("jsonschema", "python3-jsonschema")
yaml = require_module("yaml", "python3-yaml")
FIXTURES = Path(__file__).resolve().parent / "fixtures"
# Given without its last slash, as a maker may: the files are in it.
BASE = "https://downloads.example.org/vennocast/releases"
# winget's names of the processors whose names it does not take from Windows.
WINGET_ARCHITECTURES = {"AMD64": "x64", "ARM64": "arm64"}
WINGET = {"Vennocast.Vennocast.yaml": "winget-manifest.version.1.10.0.json",
          "Vennocast.Vennocast.installer.yaml": "winget-manifest.installer.1.10.0.json",
          "Vennocast.Vennocast.locale.en-US.yaml": "winget-manifest.defaultLocale.1.10.0.json"}
SCOOP = ("vennocast.json", "scoop-schema.json")


def schema_errors(document, schema):
    validator = jsonschema.Draft7Validator(json.loads((FIXTURES / schema).read_text()))
    return [f"{'/'.join(map(str, error.path))}: {error.message}"
            for error in validator.iter_errors(document)]


def check_manifests(opts):
    build = Path(opts.build_dir)
    status, said = package_step(build)
    if status != 0:
        return [f"the package step failed:\n{said}"]
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-manifests-") as tmp:
        tmp = Path(tmp)
        release = tmp / "release"
        release.mkdir()
        shutil.copyfile(build / opts.file, release / opts.file)
        # As a release makes them: the manifests, then SHA256SUMS of it all.
        for step in (["manifests", release, "--url", BASE], ["sums", release]):
            status, said = release_program(*step)
            if status != 0:
                return [f"{step[0]} failed:\n{said}"]
        sums = dict(reversed(line.split("  ", 1)) for line in
                    (release / "SHA256SUMS").read_text().splitlines())
        checked = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=release,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        failures.expect(checked.returncode == 0, f"sha256sum --check fails:\n{checked.stdout}")
        listed = sorted(name for name in sums if name.startswith("manifests/"))
        expected = sorted([*(f"manifests/winget/{name}" for name in WINGET),
                           f"manifests/scoop/{SCOOP[0]}"])
        failures.expect(listed == expected, f"SHA256SUMS lists the manifests {listed}, "
                                            f"expected {expected}")
        winget = {}
        for name, schema in WINGET.items():
            text = (release / "manifests" / "winget" / name).read_text()
            schema_id = json.loads((FIXTURES / schema).read_text())["$id"]
            failures.expect(text.startswith(f"# yaml-language-server: $schema={schema_id}\n"),
                            f"{name} does not start by naming its schema, {schema_id}")
            winget[name] = yaml.safe_load(text)
            failures += [f"{name}: {error}" for error in schema_errors(winget[name], schema)]
        scoop = json.loads((release / "manifests" / "scoop" / SCOOP[0]).read_text())
        failures += [f"{SCOOP[0]}: {error}" for error in schema_errors(scoop, SCOOP[1])]

        installers = winget["Vennocast.Vennocast.installer.yaml"]
        installer = (installers.get("Installers") or [{}])[0]
        nested = (installer.get("NestedInstallerFiles") or [{}])[0]
        for what, got, want in [
                ("winget's InstallerSha256", installer.get("InstallerSha256", "").lower(),
                 sums.get(opts.file)),
                ("Scoop's hash", scoop.get("hash"), sums.get(opts.file)),
                ("winget's InstallerUrl", installer.get("InstallerUrl"), f"{BASE}/{opts.file}"),
                ("Scoop's url", scoop.get("url"), f"{BASE}/{opts.file}"),
                ("Scoop's version", scoop.get("version"), opts.version),
                ("winget's architecture", installer.get("Architecture"),
                 WINGET_ARCHITECTURES.get(opts.processor, opts.processor)),
                ("winget's command", nested.get("PortableCommandAlias"), "vennocast"),
                *((f"{name}'s PackageVersion", manifest.get("PackageVersion"), opts.version)
                  for name, manifest in winget.items())]:
            failures.expect(got == want, f"{what} is {got!r}, expected {want!r}")

        # Installed as each manager installs a portable zip.
        unpacked = tmp / "unpacked"
        subprocess.run(["unzip", "-q", str(release / opts.file), "-d", str(unpacked)],
                       check=True)
        # winget: the zip's files in the package's folder; the nested exe on
        # PATH under its alias, a link to it.
        portable = unpacked / nested.get("RelativeFilePath", "").replace("\\", "/")
        links = tmp / "winget-links"
        links.mkdir()
        if failures.expect(portable.is_file() and portable.read_bytes().startswith(b"MZ"),
                           f"winget's RelativeFilePath {nested.get('RelativeFilePath')!r} is "
                           "no exe in the zip"):
            (links / "vennocast.exe").symlink_to(portable)
        # Scoop: what is in extract_dir becomes the app's folder.
        app = tmp / "scoop" / "apps" / "vennocast" / "current"
        extracted = unpacked / scoop.get("extract_dir", "")
        if failures.expect(extracted.is_dir() and (extracted / scoop.get("bin", "")).is_file(),
                           f"Scoop's extract_dir {scoop.get('extract_dir')!r} and bin "
                           f"{scoop.get('bin')!r} name no exe in the zip"):
            shutil.copytree(extracted, app)
        wine = e2e.Wine(opts.emulator, opts.waiter, opts.interrupter)
        case = e2e.windows_line("installed", b"echo x> ran.txt", {"ran.txt": b"x\r\n"},
                                e2e.ANSI_1252)
        for manager, exe in (("winget", links / "vennocast.exe"),
                             ("Scoop", app / scoop.get("bin", "vennocast.exe"))):
            if exe.exists():
                failures += [f"the exe that {manager} installs, started from a folder with a "
                             f"run.bat: {failure}" for failure in e2e.run_case(case, exe, wine)]
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("build-dir", "file", "version", "processor", "emulator", "waiter",
                   "interrupter"):
        parser.add_argument(f"--{option}", required=True)
    conclude(check_manifests(parser.parse_args()))


if __name__ == "__main__":
    main()
