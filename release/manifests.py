# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The manifests that let Windows' package managers install a release, made
with it where its maker says where its files will be published
(VENNOCAST_PUBLISH_URL, the base address of the release page's files):

  manifests/winget/   a winget manifest, version 1.10.0, in the multi-file
                      form of the community repository: version, installer
                      and default locale
  manifests/scoop/    vennocast.json, a Scoop app manifest

Both install the Windows zip as it is, a portable program with no
installer.  What they say that the project says elsewhere is read there:
the version, the exe's name and the time from the zip's BUILDINFO, its architecture
from its exe, its hash from its bytes (the zip read once, by contents.read),
the rest from the sources (project.py).  The winget files name their
schema, as the community repository's do, by the official schema's $id
(SCHEMA), which the tests check against the schema itself."""

import datetime
import json
import os
import re
import urllib.parse
from pathlib import Path

from release import Failure, builds, project, records

PUBLISH_URL = "VENNOCAST_PUBLISH_URL"
IDENTIFIER = f"{project.NAME}.{project.NAME}"
MANIFEST_VERSION = "1.10.0"
LOCALE = "en-US"
# The $id of the official schema of each kind of winget file.
SCHEMA = "https://aka.ms/winget-manifest.{kind}.{version}.schema.json"
# winget's and Scoop's names of a PE file's machine (IMAGE_FILE_MACHINE_*).
ARCHITECTURES = {0x014C: ("x86", "32bit"), 0x8664: ("x64", "64bit"), 0xAA64: ("arm64", "arm64")}


def checked_url(url):
    """The base address, ending with a slash, of a release's files; Failure
    for anything but an https address with a host, and no user, query or
    fragment (not even an empty one), blank or control character."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.hostname or "@" in parts.netloc or \
            re.search(r"[\s\x00-\x1f\x7f?#]", url) or len(url) > 1500:
        raise Failure(f"{PUBLISH_URL} is {url!r}: give the https address of the folder that the "
                      "release's files are published in")
    return url if url.endswith("/") else f"{url}/"


def _installer(package):
    """What the manifests say of one Windows package (contents.Package)."""
    import pefile  # here, so that the maker's machine needs it not: this runs in the root
    fields = records.read(package.buildinfo())
    exe = f"{package.listing.top()}/{fields['Exe']}"
    machine = pefile.PE(data=package.exe(fields["Exe"]), fast_load=True).FILE_HEADER.Machine
    if machine not in ARCHITECTURES:
        raise Failure(f"{exe} is for a machine ({machine:#x}) that the manifests do not name")
    return {"file": Path(package.path).name, "sha256": package.sha256,
            "version": fields["Version"],
            "top": package.listing.top(), "exe": fields["Exe"],
            "architecture": ARCHITECTURES[machine],
            "date": datetime.datetime.fromtimestamp(int(fields["Source-Date-Epoch"]),
                                                    datetime.timezone.utc).date().isoformat()}


def _yaml(fields, kind):
    import yaml  # here, so that the maker's machine needs it not: this runs in the root
    schema = SCHEMA.format(kind=kind.lower(), version=MANIFEST_VERSION)
    return (f"# yaml-language-server: $schema={schema}\n\n" +
            yaml.safe_dump(fields, sort_keys=False, allow_unicode=True, width=1000))


def write(folder, url, packages, top=builds.TOP):
    """folder/manifests/ of the release in `folder`, published at `url`,
    of its Windows packages (contents.Package), from the sources in `top`;
    returns what to say of it."""
    url = checked_url(url)
    windows = [_installer(package) for package in packages]
    version = windows[0]["version"]
    common = {"PackageIdentifier": IDENTIFIER, "PackageVersion": version}
    winget = {
        "": {**common, "DefaultLocale": LOCALE, "ManifestType": "version",
             "ManifestVersion": MANIFEST_VERSION},
        ".installer": {
            **common, "InstallerType": "zip", "NestedInstallerType": "portable",
            "ReleaseDate": windows[0]["date"],
            "Installers": [{
                "Architecture": each["architecture"][0],
                "NestedInstallerFiles": [{"RelativeFilePath": f"{each['top']}\\{each['exe']}",
                                          "PortableCommandAlias": "vennocast"}],
                "InstallerUrl": url + each["file"],
                "InstallerSha256": each["sha256"].upper()} for each in windows],
            "ManifestType": "installer", "ManifestVersion": MANIFEST_VERSION},
        f".locale.{LOCALE}": {
            **common, "PackageLocale": LOCALE, "Publisher": project.holder(top),
            "PackageName": project.NAME, "PackageUrl": url, "License": project.licence(top),
            "Copyright": project.copyright_line(top), "ShortDescription": project.summary(top),
            "Description": project.description(top), "Moniker": "vennocast",
            "ReleaseNotes": "CHANGELOG.md, beside vennocast.exe in the zip, says what changed "
                            "in this release and each before it; LICENSE, beside it, is the "
                            "licence.",
            "ManifestType": "defaultLocale", "ManifestVersion": MANIFEST_VERSION}}
    kinds = {"": "version", ".installer": "installer", f".locale.{LOCALE}": "defaultLocale"}
    out = Path(folder) / "manifests"
    (out / "winget").mkdir(parents=True)
    (out / "scoop").mkdir()
    for suffix, fields in winget.items():
        (out / "winget" / f"{IDENTIFIER}{suffix}.yaml").write_text(
            _yaml(fields, kinds[suffix]))
    app = {"version": version, "description": project.summary(top), "homepage": url,
           "license": project.licence(top)}
    packages = {each["architecture"][1]: {"url": url + each["file"], "hash": each["sha256"],
                                          "extract_dir": each["top"], "bin": each["exe"]}
                for each in windows}
    app.update(next(iter(packages.values())) if len(packages) == 1 else {"architecture": packages})
    (out / "scoop" / "vennocast.json").write_text(json.dumps(app, indent=4) + "\n")
    return f"Made the winget and Scoop manifests of {', '.join(w['file'] for w in windows)} " \
        f"at {url}"


def publish_url():
    """The base address that the maker gives, checked, or None."""
    url = os.environ.get(PUBLISH_URL)
    return checked_url(url) if url else None
