#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of the packages and the source archive: each command makes what
it checks once, then runs a table of checks on it, each against the system
itself (dpkg, git, the program, the archive as tar and unzip unpack it);
a failure names the row it comes from.

  packages.py package --build-dir DIR --file NAME --binary FILE --cxx CXX --objdump OBJDUMP
                      --preset P --version X.Y.Z --member M[=SOURCE]... [--step-checks]
      the package target's NAME, dated SOURCE_DATE_EPOCH or the commit:
      PACKAGE_CHECKS below (and STEP_CHECKS)
  packages.py uncommitted --build-dir DIR --binary FILE --cxx CXX --objdump OBJDUMP
                          --preset P --version X.Y.Z
      BUILDINFO's Uncommitted-Changes of a clean clone and a changed one
  packages.py reproducible --preset P --file NAME
      the same package from two clones, packaged by two users as unlike as
      can be
  packages.py source --version X.Y.Z
      the same source archive from two makers, holding the commit's files
  packages.py sources --version X.Y.Z
      CHANGELOG.md's form, and README's table of the release's files

Where a check cannot run here (no git history, in a tree unpacked from a
source archive), it exits 77, which CTest reports as a skipped test.
"""

import argparse
import functools
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse
import uuid
from pathlib import Path

import e2e
from checks import (ROOT, Failures, clone_of_tree, conclude, dpkg_holder, git, os_release,
                    package_step, packager_env, release_program, require_git_history,
                    require_module, run_table, same_text, stdout_of, unpacked)
from release import builds, records

deb822 = require_module("debian.deb822", "python3-debian")
jsonschema = require_module("jsonschema", "python3-jsonschema")
license_expression = require_module("license_expression", "python3-license-expression")
pefile = require_module("pefile", "python3-pefile")

SBOM = "vennocast.spdx.json"
SCHEMA = Path(__file__).resolve().parent / "fixtures" / "spdx-2.3-schema.json"


@functools.lru_cache(maxsize=None)
def dpkg_show(field, package):
    return stdout_of("dpkg-query", "--show", f"--showformat=${{{field}}}", package)


def release_dates(suite):
    """Each apt suite of `suite`'s release whose InRelease file apt keeps
    here, with the time that it gives (GNU date reads it), as
    BUILDINFO's Build-Archive-Dates gives them; None where there are none."""
    dates = []
    for release in sorted((suite, f"{suite}-updates", f"{suite}-security")):
        found = sorted(Path("/var/lib/apt/lists").glob(f"*_dists_{release}_InRelease"))
        if found:
            date = re.search(r"^Date: (.*)$", found[-1].read_text(errors="replace"), re.M)[1]
            dates.append(f"{release} {stdout_of('date', '-u', '-d', date, '+%Y%m%dT%H%M%SZ')}"
                         .strip())
    return dates or None


def dpkg_installed():
    """What dpkg says is installed ("ii": wanted and installed), each as
    dpkg names it unambiguously (binary:Package: "libc6:amd64" where another
    architecture could have it too) with its version and architecture."""
    shown = stdout_of("dpkg-query", "--show", "--showformat",
                      "${db:Status-Abbrev}|${binary:Package}|${Version}|${Architecture}\n")
    return sorted(tuple(line.split("|")[1:]) for line in shown.splitlines()
                  if line.startswith("ii"))


def installed_failures(entries):
    """How Installed-Build-Depends' entries ("name[:arch] (= version)", as
    Debian's .buildinfo names them: an architecture only where it is not
    the machine's, which dpkg's own package has, nor all) differ from what
    dpkg says is installed."""
    native = dpkg_show("Architecture", "dpkg")
    expected = set()
    for package, version, architecture in dpkg_installed():
        name = package.split(":")[0]
        expected.add(f"{name} (= {version})" if architecture in (native, "all") else
                     f"{name}:{architecture} (= {version})")
    entries = entries if isinstance(entries, list) else []
    failures = Failures()
    failures.expect(len(entries) == len(set(entries)), "Installed-Build-Depends lists a "
                                                       "package twice")
    failures += [f"Installed-Build-Depends lists {entry!r}, which dpkg does not have installed"
                 for entry in sorted(set(entries) - expected)[:10]]
    failures += [f"Installed-Build-Depends lacks {entry!r}, which dpkg has installed"
                 for entry in sorted(expected - set(entries))[:10]]
    return failures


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
        self.entries = unpacked(self.package)
        self.record = records.read(self.entry("BUILDINFO"))
        self.sbom = json.loads(self.entry(SBOM) or b"{}")
        self.binary = Path(opts.binary)
        self.exe = self.binary.name
        self.link_map = self.build / "vennocast.map"
        self.cxx = opts.cxx

    def entry(self, name):
        found = self.entries.get(f"{self.top}/{name}")
        return found.data if found else None


def tree_commit():
    """The commit that the tree is, its time, and whether it holds changes
    that no commit holds, as git's plumbing shows them: the commit object's
    committer line, the differences from it and the files that git would
    track; or, in a tree unpacked from a source archive, what its COMMIT
    says, read as text."""
    record = ROOT / "COMMIT"
    if record.exists():
        text = record.read_text()
        return (re.search(r"^Commit: (\S+)$", text, re.MULTILINE)[1],
                int(re.search(r"^Commit-Time: (\d+)$", text, re.MULTILINE)[1]), False)
    commit = git("show-ref", "--head", "--hash", "HEAD").split()[0]
    committer = re.search(r"^committer .* (\d+) [+-]\d{4}$", git("cat-file", "commit", commit),
                          re.MULTILINE)
    changed = subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "HEAD", "--"]).returncode
    untracked = git("ls-files", "--others", "--exclude-standard")
    return commit, int(committer[1]), bool(changed or untracked)


def dated(made):
    """Every member is dated SOURCE_DATE_EPOCH where set, else the commit
    (a zip keeps even seconds), and BUILDINFO and the document say so."""
    failures = Failures()
    expected = made.epoch or tree_commit()[1]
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


def compiler_target(cxx):
    """The system that the compiler builds for, as its own -v says it."""
    said = subprocess.run([cxx, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, check=True).stdout
    return re.search(r"^Target: (\S+)$", said, re.MULTILINE)[1]


def buildinfo(made):
    """BUILDINFO's facts, each from a source of its own, asked otherwise
    than the package step asks: git's plumbing, /etc/os-release, dpkg's own
    package, the compiler's -v, sha256sum and dpkg's list of what is
    installed."""
    failures = Failures()
    commit, _, uncommitted = tree_commit()
    distro = os_release()
    for name, value in [
            ("Version", made.opts.version), ("Package", made.top),
            ("Preset", made.opts.preset), ("Commit", commit),
            ("Uncommitted-Changes", "yes" if uncommitted else "no"),
            ("Build-OS", distro["PRETTY_NAME"]),
            ("Build-Suite", distro["VERSION_CODENAME"]),
            ("Build-Archive-Dates", release_dates(distro["VERSION_CODENAME"])),
            ("Build-Architecture", dpkg_show("Architecture", "dpkg")),
            ("Host", compiler_target(made.cxx)), ("Exe", made.exe),
            ("Unsigned-Exe-SHA256", stdout_of("sha256sum", made.binary).split()[0]),
            ("Exe-Signature", "none")]:
        failures.expect(made.record.get(name) == value,
                        f"BUILDINFO gives {name} {made.record.get(name)!r:.200}, expected "
                        f"{value!r:.200}")
    return failures + installed_failures(made.record.get("Installed-Build-Depends"))


def notices(made):
    """licenses/ holds the Debian copyright file of every package that the
    link map shows linked in, each licence text that they give by its path
    on a Debian system, and a README that says which is which."""
    failures = Failures()
    licenses = f"{made.top}/licenses"
    readme = (made.entry("licenses/README.txt") or b"").decode()
    for path in map_inputs(made.link_map):
        owner = dpkg_holder(path)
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
                        stdout_of("readelf", "--dynamic", "--wide", made.binary))
    paths = [line.split(" => ")[-1].strip() for line in stdout_of("ldconfig", "-p").splitlines()
             if " => " in line]
    return {name: dpkg_holder(next((path for path in paths if os.path.basename(path) == name),
                                   f"/lib64/{name}")) for name in needed}


# Debian's maintainers of what the builds link in, as SPDX names suppliers:
# a team (a mailing list) is an organisation.
SUPPLIERS = {"Debian GCC Maintainers": "Organization", "GNU Libc Maintainers": "Organization",
             "Stephen Kitt": "Person"}
# What a package URL may hold unencoded (the package URL standard has a
# version's "+" and ":" percent-encoded).
PURL_SAFE = re.compile(r"[A-Za-z0-9.~_%-]+")


def read_purl(purl):
    """(type, namespace, name, version, qualifiers) of a package URL, its
    parts percent-decoded; None where a part holds what it must encode."""
    found = re.fullmatch(r"pkg:([a-z]+)/([^/@?]+)/([^/@?]+)@([^?]+)\?(.*)", purl)
    if not found or not all(PURL_SAFE.fullmatch(part) for part in found.groups()[1:4]):
        return None
    qualifiers = urllib.parse.parse_qs(found[5], strict_parsing=True)
    return (found[1], *(urllib.parse.unquote(part) for part in found.groups()[1:4]),
            {key: value[0] for key, value in qualifiers.items()})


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

    distro = os_release()
    expected = {}
    for path in map_inputs(made.link_map):
        expected.setdefault((dpkg_holder(path), "STATIC_LINK"), []).append(os.path.basename(path))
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
        expect(entry.get("versionInfo") == version,
               f"{owner} is at {entry.get('versionInfo')}, dpkg-query says {version}")
        purls = [ref.get("referenceLocator") for ref in entry.get("externalRefs", [])]
        expect(len(purls) == 1 and read_purl(purls[0]) ==
               ("deb", distro["ID"], name, version, {"arch": arch,
                                                     "distro": distro["VERSION_CODENAME"]}),
               f"{owner}'s package URL is {purls}, which does not name {distro['ID']}'s {name} "
               f"{version} for {arch} on {distro['VERSION_CODENAME']}, percent-encoded")
        maintainer = dpkg_show("Maintainer", owner)
        person = next((said for who, said in SUPPLIERS.items() if maintainer.startswith(who)),
                      None)
        expect(person, f"{owner}'s maintainer, {maintainer}, is not in SUPPLIERS: say there "
                       "whether it is a person or an organisation")
        expect(entry.get("supplier", "").startswith(f"{person}: {maintainer.split(' <')[0]}"),
               f"{owner}'s supplier is {entry.get('supplier')!r}, expected the {person} "
               f"{maintainer}")
        expect(all(name in entry.get("comment", "") for name in files),
               f"{owner}'s comment does not name {files}")
        expect((kind, entry["SPDXID"]) in listed, f"no {kind} from the program to {owner}")
    return failures


def sbom_licences(made):
    """Licences: valid SPDX expressions of identifiers from the SPDX list,
    a LicenseRef- only for a licence whose text the document gives; and no
    (L)GPL without its exception on what is linked in, which a scanner
    would report as such."""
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


def changelog(version):
    """CHANGELOG.md is in Keep a Changelog form: it says so, has an
    Unreleased section, a dated section for this version, and a link for
    each section's name."""
    failures = Failures()
    text = (ROOT / "CHANGELOG.md").read_text()
    failures.expect("Keep a Changelog" in text, "it does not say which convention it follows")
    sections = re.findall(r"^## \[([^]]+)\](?: - (\d{4}-\d\d-\d\d))?$", text, re.MULTILINE)
    failures.expect(sections[:1] == [("Unreleased", "")], f"its first section is {sections[:1]}, "
                                                          "expected Unreleased")
    failures.expect(sections[1:2] and sections[1][0] == version and sections[1][1],
                    f"its newest release is {sections[1:2]}, expected a dated {version}")
    defined = set(re.findall(r"^\[([^]]+)\]: \S+$", text, re.MULTILINE))
    failures.expect({name for name, _ in sections} <= defined,
                    f"no link definition for {sorted({n for n, _ in sections} - defined)}")
    return failures


def check_uncommitted(opts):
    """BUILDINFO's Uncommitted-Changes: no for a clean clone, yes where it
    holds a changed file or one that git would track."""
    require_git_history()
    failures = Failures()
    build = Path(opts.build_dir)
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
            status, said = release_program(
                "package", "--build-dir", build, "--source-dir", clone, "--exe", opts.binary,
                "--link-map", build / "vennocast.map", "--objdump", opts.objdump, "--cxx", opts.cxx,
                "--preset", opts.preset, "--version", opts.version, "--output", output)
            if not failures.expect(status == 0, f"with {what}, the package step failed:\n{said}"):
                continue
            record = next(entry.data for name, entry in unpacked(output).items()
                          if name.endswith("/BUILDINFO"))
            said = records.read(record).get("Uncommitted-Changes")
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


def other_contents(opts):
    """Packages of one name and time stamp whose contents differ have bills
    of materials of other namespaces: the second is made with a link map
    that lacks glibc's start-up files, so without their notice."""
    build = Path(opts.build_dir)
    link_map = build / "vennocast.map"
    with tempfile.TemporaryDirectory(prefix="vennocast-namespace-") as tmp:
        lacking = Path(tmp) / "lacking.map"
        lines = link_map.read_text(errors="replace").splitlines(keepends=True)
        kept = [line for line in lines if not re.match(r"LOAD /\S+/(S?crt1|crti|crtn)\.o$", line)]
        lacking.write_text("".join(kept))
        namespaces, failures = {}, Failures()
        for what, given in (("the link map", link_map), ("one without glibc", lacking)):
            output = Path(tmp) / what.replace(" ", "-") / opts.file
            output.parent.mkdir()
            status, said = release_program(
                "package", "--build-dir", build, "--source-dir", ROOT, "--exe", opts.binary,
                "--link-map", given, "--objdump", opts.objdump, "--cxx", opts.cxx,
                "--preset", opts.preset, "--version", opts.version, "--output", output,
                env=packager_env({"SOURCE_DATE_EPOCH": "1234567890"}))
            if not failures.expect(status == 0, f"with {what}, the package step failed:\n{said}"):
                return failures
            entries = unpacked(output)
            namespaces[what] = json.loads(entries[f"{opts.file.removesuffix('.tar.gz')}/{SBOM}"]
                                          .data)["documentNamespace"]
            notice = f"{opts.file.removesuffix('.tar.gz')}/licenses/glibc.txt"
            failures.expect((notice in entries) == (given == link_map),
                            f"with {what}, licenses/glibc.txt is {'not ' * (notice not in entries)}"
                            "in the package: the two do not differ as they must")
    failures.expect(len(set(namespaces.values())) == 2,
                    f"{SBOM} has one namespace, {namespaces}, for packages of other contents")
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
]
EPOCHS = [1234567890, None]
# Once, on the build folder of one build: it checks the package step,
# which is the same for every build.
STEP_CHECKS = [
    ("a failing tool", failed_step),
    ("the namespace of other contents", other_contents),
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
# time zone, locale and language (whose words every tool with a French
# catalogue, binutils' among them, then writes), and a git that would turn
# line ends into CR LF and archives into its own umask.
def makers(one, two):
    config = Path(two) / "gitconfig"
    config.write_text("[core]\n\tautocrlf = true\n[tar]\n\tumask = 0077\n")
    return [(Path(one) / "vennocast", 0o022, {"TZ": "UTC", "LC_ALL": "C.UTF-8", "LANGUAGE": ""},
             None),
            (Path(two) / "deeper" / "other-name", 0o077,
             {"TZ": "XYZ-13:45", "GIT_CONFIG_GLOBAL": str(config), "LANGUAGE": "fr",
              **e2e.locale_env("en_US.UTF-8", Path(two) / "locale")},
             "nobody" if os.geteuid() == 0 else None)]


def binutils_words(user, env):
    """What objdump says, as `user` under `env`, of a file that is not
    there: the words of the maker's language, where binutils has them."""
    return subprocess.run(e2e.as_user(user) + ["objdump", "--private-headers", "/nonexistent"],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout


def check_reproducible(opts):
    """The release workflow in two clones of the tree, by two makers."""
    require_git_history()
    made = []
    with tempfile.TemporaryDirectory(prefix="vennocast-repro-") as one, \
            tempfile.TemporaryDirectory(prefix="vennocast-repro-", dir=other_file_system()) as two:
        Path(two).chmod(0o755)
        for folder, umask, env, user in makers(one, two):
            folder.parent.mkdir(parents=True, exist_ok=True)
            clone_of_tree(folder)
            if user:
                subprocess.run(["chown", "-R", user, str(folder)], check=True)
            if env["LANGUAGE"] and binutils_words(user, packager_env(env)) == binutils_words(
                    user, packager_env({"LC_ALL": "C"})):
                raise RuntimeError(f"binutils speaks no other language under LANGUAGE="
                                   f"{env['LANGUAGE']} here (no catalogue of binutils-common's "
                                   "in /usr/share/locale?): the makers differ in no words "
                                   "that the package step reads")
            run_as(user, ["cmake", "--workflow", "--preset", opts.preset], folder,
                   packager_env(env), umask)
            made.append((folder / "build" / opts.preset / opts.file).read_bytes())
            time.sleep(1)
    failures = Failures()
    failures.expect(made[0] == made[1], f"{opts.file} differs between the two makers")
    return failures


# The source archive as scripts/release makes it, of a clone's commit: the
# commit's tree with its COMMIT record (release/make.py), and in the root
# the archive of that tree (release/build.py).
MAKE_SOURCES = """import sys
from pathlib import Path
from release import source
clone, commit, commit_time, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), Path(sys.argv[4])
tree, _ = source.tree_of_commit(clone, commit, commit_time, out / "tree")
source.archive(tree, out, commit_time)
"""


def check_source(opts):
    """The source archive that scripts/release makes, made twice by two
    makers, and what it holds."""
    require_git_history()
    commit, commit_time, _ = tree_commit()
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
            shutil.rmtree(clone / "release")
            shutil.copytree(ROOT / "release", clone / "release",
                            ignore=shutil.ignore_patterns("__pycache__"))
            if user:
                subprocess.run(["chown", "-R", user, str(folder)], check=True)
            run_as(user, [sys.executable, "-P", "-c", MAKE_SOURCES, clone, commit,
                          str(commit_time), folder], clone,
                   dict(os.environ, **env, PYTHONPATH=str(clone)), umask)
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
    # COMMIT, a record of Debian's control-file form, as Debian's own
    # library reads one: the commit, and its time as git's commit object
    # gives it.
    commit_record = f"{top}/COMMIT"
    expected[commit_record] = ({"Commit": commit, "Commit-Time": str(commit_time)}, 0o644)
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
            if name == commit_record:
                paragraphs = list(deb822.Deb822.iter_paragraphs(content.decode()))
                said = dict(paragraphs[0]) if len(paragraphs) == 1 else paragraphs
                failures.expect(said == want[0] and content.endswith(b"\n"),
                                f"COMMIT says {content!r}, expected {want[0]} in one paragraph")
                continue
            failures.expect(content == want[0], f"{name} is not the committed file")
            failures.expect(mode == want[1], f"{name} has mode {mode:o}, expected {want[1]:o}")
    return failures


def git_show(commit, name):
    """The bytes of a file as the commit holds it."""
    return subprocess.run(["git", "-C", str(ROOT), "show", f"{commit}:{name}"], check=True,
                          stdout=subprocess.PIPE).stdout


def check_sources(opts):
    """What the sources say of the release, once: CHANGELOG.md's form, and
    README's table of a release's files, which names each released build's
    package as the list of released builds names it."""
    failures = Failures(f"CHANGELOG.md: {failure}" for failure in changelog(opts.version))
    readme = (ROOT / "README.md").read_text()
    table = re.findall(r"^\| `(vennocast-<version>-[^`]+)` *\|", readme, re.MULTILINE)
    expected = [build.package("<version>") for build in builds.released()] + \
        ["vennocast-<version>-src.tar.gz"]
    failures.expect(sorted(table) == sorted(expected),
                    f"README's table of files names {table}, and the release makes {expected}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    package = sub.add_parser("package")
    for option in ("build-dir", "file", "binary", "cxx", "objdump", "preset", "version"):
        package.add_argument(f"--{option}", required=True)
    package.add_argument("--member", action="append", required=True)
    package.add_argument("--step-checks", action="store_true")
    uncommitted = sub.add_parser("uncommitted")
    for option in ("build-dir", "binary", "cxx", "objdump", "preset", "version"):
        uncommitted.add_argument(f"--{option}", required=True)
    repro = sub.add_parser("reproducible")
    repro.add_argument("--preset", required=True)
    repro.add_argument("--file", required=True)
    sub.add_parser("source").add_argument("--version", required=True)
    sub.add_parser("sources").add_argument("--version", required=True)
    opts = parser.parse_args()
    conclude({"package": check_package, "uncommitted": check_uncommitted,
              "reproducible": check_reproducible, "source": check_source,
              "sources": check_sources}[opts.action](opts))


if __name__ == "__main__":
    main()
