#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The winget and Scoop manifests of a release: made by the release program
for the build's zip at a made-up address and home page, valid by each
manager's official schema (copies in fixtures/), naming the zip's hash as
SHA256SUMS gives it, its address, its version, the exe in it and the home
page; Scoop's checkver finding the version on a home page that links the
zip, and its autoupdate giving another version's address as that version's
release would have it; without a home page, none named and no update, as
the release program says; and the zip installed as each manager installs
it, its exe started under Wine from another folder.

  manifests.py --build-dir DIR --file NAME --version X.Y.Z --processor P --emulator W
               --waiter X --interrupter Y
      P: the build's processor as its toolchain file names it, Windows'
      name (x86, AMD64, ARM64)
"""

import argparse
import json
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import e2e
from checks import Failures, conclude, package_step, release_program, require_module

jsonschema = require_module("jsonschema", "python3-jsonschema")
yaml = require_module("yaml", "python3-yaml")
FIXTURES = Path(__file__).resolve().parent / "fixtures"
# Given without its last slash, as a maker may: the files are in it.  Each
# release has a folder of its own, named by its version.
BASE = "https://downloads.example.org/vennocast/{version}"
HOMEPAGE = "https://example.org/vennocast"
# A version that no release has, for the address that autoupdate gives it.
NEXT = "98.76.54"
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
        base = BASE.format(version=opts.version)
        # As a release makes them: the manifests, then SHA256SUMS of it all.
        for step in (["manifests", release, "--url", base, "--homepage", HOMEPAGE],
                     ["sums", release]):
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
        locale = winget["Vennocast.Vennocast.locale.en-US.yaml"]
        checkver, update = scoop.get("checkver") or {}, scoop.get("autoupdate") or {}
        # The home page as the project publishes it: the newest zip first.
        page = f'<a href="{base}/{opts.file}">{opts.file}</a>\n' \
            f'<a href="{BASE.format(version="0.9.0")}/{opts.file.replace(opts.version, "0.9.0")}">'
        found = re.search(checkver.get("regex") or "(?!)", page)
        for what, got, want in [
                ("winget's InstallerSha256", installer.get("InstallerSha256", "").lower(),
                 sums.get(opts.file)),
                ("Scoop's hash", scoop.get("hash"), sums.get(opts.file)),
                ("winget's InstallerUrl", installer.get("InstallerUrl"), f"{base}/{opts.file}"),
                ("Scoop's url", scoop.get("url"), f"{base}/{opts.file}"),
                ("winget's PackageUrl", locale.get("PackageUrl"), HOMEPAGE),
                ("Scoop's homepage", scoop.get("homepage"), HOMEPAGE),
                ("Scoop's checkver url", checkver.get("url"), HOMEPAGE),
                ("the version that Scoop's checkver finds on the home page",
                 found and found[1], opts.version),
                ("Scoop's autoupdate url, of another version",
                 str(update.get("url")).replace("$version", NEXT),
                 f"{BASE.format(version=NEXT)}/{opts.file.replace(opts.version, NEXT)}"),
                ("Scoop's autoupdate extract_dir, of this version",
                 str(update.get("extract_dir")).replace("$version", opts.version),
                 scoop.get("extract_dir")),
                ("Scoop's version", scoop.get("version"), opts.version),
                ("winget's architecture", installer.get("Architecture"),
                 WINGET_ARCHITECTURES.get(opts.processor, opts.processor)),
                ("winget's command", nested.get("PortableCommandAlias"), "vennocast"),
                *((f"{name}'s PackageVersion", manifest.get("PackageVersion"), opts.version)
                  for name, manifest in winget.items())]:
            failures.expect(got == want, f"{what} is {got!r}, expected {want!r}")

        failures += unupdated_failures(tmp, release, opts.file, opts.version)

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


def unupdated_failures(tmp, release, name, version):
    """The manifests made without a home page, or at an address that holds
    no version: Scoop's has nothing to update from, and the release program
    says what it leaves out; without a home page, winget's names none."""
    failures = Failures()
    for what, options, said_expected in [
            ("without a home page", ["--url", BASE.format(version=version)],
             "No VENNOCAST_HOMEPAGE"),
            ("at an address without the version",
             ["--url", BASE.format(version="latest"), "--homepage", HOMEPAGE],
             f"does not hold the version {version}")]:
        folder = tmp / what.replace(" ", "-")
        folder.mkdir()
        shutil.copyfile(release / name, folder / name)
        status, said = release_program("manifests", folder, *options)
        if not failures.expect(status == 0, f"the manifests {what} failed:\n{said}"):
            continue
        scoop = json.loads((folder / "manifests" / "scoop" / SCOOP[0]).read_text())
        locale = yaml.safe_load((folder / "manifests" / "winget" /
                                 "Vennocast.Vennocast.locale.en-US.yaml").read_text())
        failures += [f"{SCOOP[0]} {what}: {error}" for error in schema_errors(scoop, SCOOP[1])]
        failures.expect("checkver" not in scoop and "autoupdate" not in scoop,
                        f"{what}, Scoop's manifest updates by {scoop.get('checkver')!r}, "
                        f"{scoop.get('autoupdate')!r}")
        failures.expect(("PackageUrl" in locale) == ("--homepage" in options),
                        f"{what}, winget's PackageUrl is {locale.get('PackageUrl')!r}")
        failures.expect(said_expected in said and "no checkver or autoupdate" in said,
                        f"{what}, the release program does not say what it leaves out:\n{said}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("build-dir", "file", "version", "processor", "emulator", "waiter",
                   "interrupter"):
        parser.add_argument(f"--{option}", required=True)
    conclude(check_manifests(parser.parse_args()))


if __name__ == "__main__":
    main()
