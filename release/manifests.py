# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The manifests that let Windows' package managers install a release, made
with it where its maker says where its files will be published
(VENNOCAST_PUBLISH_URL, the base address of the release page's files):

  manifests/winget/   a winget manifest, version 1.10.0, in the multi-file
                      form of the community repository: version, installer
                      and default locale
  manifests/scoop/    vennocast.json, a Scoop app manifest for a bucket

Both install the Windows zip as it is, a portable program with no
installer.  The project's home page (VENNOCAST_HOMEPAGE), which stays the
same from one release to the next, is winget's PackageUrl and Scoop's
homepage; Scoop's checkver reads the newest version there, from the name
of the zip that it links to first.  Scoop's autoupdate gives the next
release's address, which is this one's with the version replaced: where
the base address does not hold the version, there is none.  Without a home
page, winget's manifest names none and Scoop's names the release's folder,
with neither checkver nor autoupdate; write() says what it leaves out.

What they say that the project says elsewhere is read there:
the version, the exe's name and the time from the zip's BUILDINFO, its architecture
from its exe, its hash from its bytes (each read by contents.read),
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
HOMEPAGE = "VENNOCAST_HOMEPAGE"
# A version in the zip's name on the home page, for Scoop's checkver.
VERSION_PATTERN = r"(\d+\.\d+\.\d+)"
IDENTIFIER = f"{project.NAME}.{project.NAME}"
MANIFEST_VERSION = "1.10.0"
LOCALE = "en-US"
# The $id of the official schema of each kind of winget file.
SCHEMA = "https://aka.ms/winget-manifest.{kind}.{version}.schema.json"
# winget's and Scoop's names of a PE file's machine (IMAGE_FILE_MACHINE_*).
ARCHITECTURES = {0x014C: ("x86", "32bit"), 0x8664: ("x64", "64bit"), 0xAA64: ("arm64", "arm64")}


def _https(url):
    """Whether `url` is an https address with a host, and no user, query or
    fragment (not even an empty one), blank or control character."""
    parts = urllib.parse.urlsplit(url)
    return parts.scheme == "https" and bool(parts.hostname) and "@" not in parts.netloc and \
        not re.search(r"[\s\x00-\x1f\x7f?#]", url) and len(url) <= 1500


def checked_url(url):
    """The base address, ending with a slash, of a release's files, or
    Failure (_https)."""
    if not _https(url):
        raise Failure(f"{PUBLISH_URL} is {url!r}: give the https address of the folder that the "
                      "release's files are published in")
    return url if url.endswith("/") else f"{url}/"


def checked_homepage(url):
    """The project's home page, or Failure (_https)."""
    if not _https(url):
        raise Failure(f"{HOMEPAGE} is {url!r}: give the https address of the project's home "
                      "page, which links to the newest release's zip")
    return url


def update_url(url, version):
    """The base address with `version` as Scoop's $version, or None where
    the address does not hold the version, and so cannot give the next."""
    return url.replace(version, "$version") if version in url else None


def _installer(package):
    """What the manifests say of one Windows package (contents.Package)."""
    import pefile  # here, so that the maker's machine needs it not: this runs in the root
    fields = records.read(package.buildinfo())
    exe = f"{package.top}/{fields['Exe']}"
    machine = pefile.PE(data=package.exe(fields["Exe"]), fast_load=True).FILE_HEADER.Machine
    if machine not in ARCHITECTURES:
        raise Failure(f"{exe} is for a machine ({machine:#x}) that the manifests do not name")
    return {"file": Path(package.path).name, "sha256": package.sha256,
            "version": fields["Version"],
            "top": package.top, "exe": fields["Exe"],
            "architecture": ARCHITECTURES[machine],
            "date": datetime.datetime.fromtimestamp(int(fields["Source-Date-Epoch"]),
                                                    datetime.timezone.utc).date().isoformat()}


def _yaml(fields, kind):
    import yaml  # here, so that the maker's machine needs it not: this runs in the root
    schema = SCHEMA.format(kind=kind.lower(), version=MANIFEST_VERSION)
    return (f"# yaml-language-server: $schema={schema}\n\n" +
            yaml.safe_dump(fields, sort_keys=False, allow_unicode=True, width=1000))


def write(folder, url, packages, top=builds.TOP, homepage=None):
    """folder/manifests/ of the release in `folder`, published at `url`,
    of its Windows packages (contents.Package), from the sources in `top`,
    the project's home page `homepage` (or none); returns what to say of
    it."""
    url = checked_url(url)
    homepage = checked_homepage(homepage) if homepage else None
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
            "PackageName": project.NAME, **({"PackageUrl": homepage} if homepage else {}),
            "License": project.licence(top),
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
    app = {"version": version, "description": project.summary(top),
           "homepage": homepage or url, "license": project.licence(top)}
    packages = {each["architecture"][1]: {"url": url + each["file"], "hash": each["sha256"],
                                          "extract_dir": each["top"], "bin": each["exe"]}
                for each in windows}
    app.update(_one_or_each(packages))
    said = [f"Made the winget and Scoop manifests of {', '.join(w['file'] for w in windows)} "
            f"at {url}"]
    base = update_url(url, version)
    if not homepage:
        said.append(f"No {HOMEPAGE}: the winget manifest names no home page, and the Scoop "
                    "manifest names the release's folder as its home page and cannot update "
                    "itself (no checkver or autoupdate)")
    elif not base:
        said.append(f"{PUBLISH_URL} does not hold the version {version}: the Scoop manifest "
                    "cannot give the next release's address (no checkver or autoupdate)")
    else:
        before, after = windows[0]["file"].split(version, 1)
        app["checkver"] = {"url": homepage, "regex": re.escape(before) + VERSION_PATTERN +
                           re.escape(after)}
        app["autoupdate"] = _one_or_each({
            each["architecture"][1]: {"url": base + each["file"].replace(version, "$version"),
                                      "extract_dir": each["top"].replace(version, "$version")}
            for each in windows})
    (out / "scoop" / "vennocast.json").write_text(json.dumps(app, indent=4) + "\n")
    return "\n".join(said)


def _one_or_each(by_architecture):
    """Scoop's fields of one architecture as they are, of several under
    `architecture`."""
    if len(by_architecture) == 1:
        return next(iter(by_architecture.values()))
    return {"architecture": by_architecture}


def publish_url():
    """The base address that the maker gives, checked, or None."""
    url = os.environ.get(PUBLISH_URL)
    return checked_url(url) if url else None


def homepage():
    """The home page that the maker gives, checked, or None."""
    url = os.environ.get(HOMEPAGE)
    return checked_homepage(url) if url else None
