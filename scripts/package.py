#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release's files and the records that describe them.

Makes each of them the same bytes whoever makes it, and reads them back:
a package (zip or tar.gz) with its BUILDINFO, licence notices and bill of
materials; the source archive with its COMMIT; SHA256SUMS.  Python's own
library alone, so that it runs in a minimal Debian root with python3.

  package.py package --build-dir B --source-dir S --exe F --link-map M --objdump O
                     --cxx C --preset P --version V --output FILE
      the package target: FILE, of what `cmake --install` puts in it
  package.py source-archive --commit C --time T --output DIR < GIT-ARCHIVE-TAR
      the source archive of commit C from `git archive --format=tar C`
  package.py sums DIR
      DIR/SHA256SUMS of the files there, and SHA256SUMS.asc where a key is given
  package.py release WORK --preset P...
      in a Debian root: the source archive of WORK/sources.tar, the packages
      that the release workflows P make of it, and SHA256SUMS, in WORK/out
  package.py plan --sources DIR --work WORK PACKAGE...
      reads each package's BUILDINFO, refuses one that DIR's sources cannot
      rebuild, and lays out in WORK/plan what each Debian root rebuilds
  package.py rebuild WORK ROOT
      in that root: the recorded packages installed, and each package rebuilt
  package.py compare PACKAGE REBUILT
      every member, as a user unpacks it, and the tar.gz as a whole file

docs/development.md, "Packaging" and "Checking a release", tells more.
"""

import argparse
import calendar
import datetime
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import uuid
import zipfile
import zlib
from pathlib import Path

# The signing variables: read here and nowhere else, and no password goes
# on a command line.  docs/development.md, "Signing", tells how.
PKCS12, PASSWORD, TIMESTAMP_URL = ("VENNOCAST_SIGN_PKCS12", "VENNOCAST_SIGN_PASSWORD",
                                   "VENNOCAST_SIGN_TIMESTAMP_URL")
OPENPGP_KEY, OPENPGP_PASSWORD = "VENNOCAST_SIGN_OPENPGP_KEY", "VENNOCAST_SIGN_OPENPGP_PASSWORD"
SBOM = "vennocast.spdx.json"
SUMS = "SHA256SUMS"
# BUILDINFO's fields about the exe's signature: a rebuild, never signed,
# says "none" where a signed package names the signer.
SIGNATURE_FIELDS = ("Exe-Signature", "Exe-Signer", "Exe-Timestamp")


class Failure(Exception):
    """What stops a step, in words for the person who ran it."""


def output_of(*command, stdin=None, env=None):
    """What a command that must succeed writes to its standard output."""
    result = subprocess.run([str(word) for word in command], input=stdin, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise Failure(f"{command[0]} failed ({result.returncode}): "
                      f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode(errors="replace")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# ---- Records: BUILDINFO and COMMIT, in the form of Debian's .buildinfo ----

def parse_record(text):
    """The fields of a record, a multi-line field's lines joined by
    newlines, with the commas that end them gone.  CR LF as LF (a zip's)."""
    fields, name = {}, None
    for line in text.replace("\r\n", "\n").splitlines():
        if line.startswith(" ") and name:
            fields[name] = "\n".join(filter(None, [fields[name], line.strip().rstrip(",")]))
        elif ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def format_record(fields):
    """A record from (name, value) pairs; a list is a multi-line field."""
    lines = []
    for name, value in fields:
        if isinstance(value, list):
            lines.append(f"{name}:")
            lines += [f" {entry}," for entry in value[:-1]] + [f" {entry}" for entry in value[-1:]]
        else:
            lines.append(f"{name}: {value}")
    return "\n".join(lines) + "\n"


def read_record(found, name):
    """The record NAME (BUILDINFO) at the top of a package's members, or None."""
    for member in found.values():
        if member.name.count("/") == 1 and member.name.endswith(f"/{name}") and member.data:
            return parse_record(member.data.decode(errors="replace"))
    return None


# What a package's BUILDINFO may say, where verify-release hands it on to
# git, apt-get and cmake: anything else could make them do something else.
RECORD_FORMS = {"Commit": r"[0-9a-f]{40}", "Preset": r"release-[a-z0-9-]+",
                "Source-Date-Epoch": r"[0-9]+", "Uncommitted-Changes": r"yes|no"}
INSTALLED = r"[a-z0-9][a-z0-9+.-]*(?::[a-z0-9]+)? \(= [0-9][A-Za-z0-9.+~:-]*\)"


# ---- Facts of the machine that builds: Debian's packages ----

def os_release():
    fields = {}
    for line in Path("/etc/os-release").read_text().splitlines():
        name, _, value = line.partition("=")
        fields[name] = value.strip('"')
    return fields


def installed_packages():
    """Every installed package as Debian's .buildinfo names it:
    "name (= version)", with ":arch" for a foreign architecture."""
    native = output_of("dpkg", "--print-architecture").strip()
    shown = output_of("dpkg-query", "--show", "--showformat",
                      "${db:Status-Status} ${Package} ${Architecture} ${Version}\n")
    entries = set()
    for line in shown.splitlines():
        status, name, architecture, version = line.split(" ")
        if status == "installed":
            qualified = name if architecture in (native, "all") else f"{name}:{architecture}"
            entries.add(f"{qualified} (= {version})")
    return sorted(entries)


def owners(paths):
    """{path: the installed package that holds the file at path, with its
    architecture where dpkg gives one (libc6:amd64)}, from one dpkg query.
    dpkg knows a file by the path it was installed at, which with /usr
    merged may lie outside /usr (/lib/x86_64-linux-gnu/libc.so.6), or be a
    link's."""
    def names(path):
        normal, real = os.path.normpath(path), os.path.realpath(path)
        return list(dict.fromkeys([normal, real, re.sub(r"^/usr(?=/[^/]+/)", "", real),
                                   re.sub(r"^/usr(?=/[^/]+/)", "", normal)]))
    wanted = {path: names(path) for path in paths}
    found = subprocess.run(["dpkg-query", "--search", *{n for ns in wanted.values() for n in ns}],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if found.returncode not in (0, 1):  # 1: some path in no package
        raise Failure(f"dpkg-query failed ({found.returncode}): {found.stderr.strip()}")
    holder = {}
    for line in found.stdout.splitlines():
        packages, _, name = line.partition(": ")
        holder[name] = packages.split(", ")[0]
    result = {}
    for path, candidates in wanted.items():
        result[path] = next((holder[name] for name in candidates if name in holder), None)
        if result[path] is None:
            raise Failure(f"{path} is in no installed package: what holds it is unknown")
    return result


def package_facts(names):
    """{name: {Package, Version, Architecture, source:Package, Maintainer}}
    of installed packages, from one dpkg query."""
    keys = ["binary:Package", "Package", "Version", "Architecture", "source:Package",
            "Maintainer"]
    shown = output_of("dpkg-query", "--show", "--showformat",
                      "\t".join(f"${{{key}}}" for key in keys) + "\n", *names)
    # In the order of dpkg's database, each named as dpkg-query --search names it.
    facts = {line.split("\t")[0]: dict(zip(keys, line.split("\t"))) for line in shown.splitlines()}
    return {name: facts[name] for name in names}


# ---- What the link put into the program, and what it loads ----

def linked_files(link_map, build_dir):
    """The files of which the link put something into the program, as GNU
    ld's map shows them: every object file it loaded but the program's own,
    and every archive of which it took a member."""
    text = Path(link_map).read_text(errors="replace")
    taken = text.split("Archive member included to satisfy reference by file (symbol)", 1)
    archives = set()
    if len(taken) == 2:
        section = re.split(r"\n\n(?=[A-Z])", taken[1].lstrip("\n"), maxsplit=1)[0]
        archives = {os.path.normpath(path)
                    for path in re.findall(r"^(/\S+?\.a)\(", section, re.MULTILINE)}
    objects = {os.path.normpath(path)
               for path in re.findall(r"^LOAD (/\S+\.o)$", text, re.MULTILINE)
               if not os.path.normpath(path).startswith(str(build_dir) + "/")}
    return sorted(objects | archives)


def loaded_libraries(program, objdump, link_map):
    """The shared libraries the program names to be loaded (ELF NEEDED, PE
    imports), each with the file that the link found for it, if any."""
    said = output_of(objdump, "--private-headers", program)
    names = re.findall(r"^\s+NEEDED\s+(\S+)$|^\s+DLL Name: (\S+)$", said, re.MULTILINE)
    loads = re.findall(r"^LOAD (/\S+)$", Path(link_map).read_text(errors="replace"), re.MULTILINE)
    found = {}
    for name in (first or second for first, second in names):
        found[name] = next((path for path in loads if os.path.basename(path) == name), None)
    return found


# ---- Signing the exe ----

def exe_signature(exe):
    """(signer, timestamp) of an exe's Authenticode signature, as
    osslsigncode reads them, or None where it has none.  Nothing is trusted
    here: the signature's own certificates serve as the ones that
    osslsigncode (2.5 and later) insists on being given."""
    with tempfile.TemporaryDirectory(prefix="vennocast-signature-") as work:
        signature, certificates = Path(work) / "signature.pem", Path(work) / "certificates.pem"
        if subprocess.run(["osslsigncode", "extract-signature", "-pem", "-in", str(exe),
                           "-out", str(signature)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return None
        output_of("openssl", "pkcs7", "-print_certs", "-in", signature, "-out", certificates)
        said = subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificates),
                               "-TSA-CAfile", str(certificates), "-in", str(exe)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    signer = re.search(r"Signer's certificate:\s*(?:-+\s*)?Signer #0:\s*Subject: (.+)", said)
    if not signer:
        raise Failure(f"osslsigncode names no signer of {exe.name}:\n{said}")
    stamped = re.search(r"(?:Timestamp time|The signature is timestamped): "
                        r"(\w+ +\d+ [\d:]+ \d+) GMT", said)
    when = "none"
    if stamped:
        when = time.strftime("%Y-%m-%dT%H:%M:%SZ",
                             time.strptime(" ".join(stamped[1].split()), "%b %d %H:%M:%S %Y"))
    return signer[1].strip(), when


def sign_exe(exe, work):
    """Signs the exe in place where VENNOCAST_SIGN_PKCS12 names a
    certificate; returns BUILDINFO's fields that say so."""
    pkcs12 = os.environ.get(PKCS12, "")
    if not pkcs12:
        print(f"Not signing {exe.name}: no certificate in {PKCS12}")
        return [("Exe-Signature", "none")]
    for tool in ("osslsigncode", "openssl"):
        if not shutil.which(tool):
            raise Failure(f"cannot sign {exe.name}: {tool} not found (Debian's {tool}; "
                          "scripts/install-deps installs it)")
    # The step may run anywhere; the release manager stands somewhere else.
    if not os.path.isabs(pkcs12):
        raise Failure(f"{PKCS12} is {pkcs12}: give the PKCS#12 file's absolute path")
    if not os.path.isfile(pkcs12):
        raise Failure(f"{PKCS12} names {pkcs12}, which is not a file")
    if not os.environ.get(PASSWORD):
        raise Failure(f"{PASSWORD} is empty or not set: it holds the password of {pkcs12}")

    # openssl names the causes that osslsigncode lumps together; files that
    # older tools exported need its legacy algorithms.
    for legacy in ([], ["-legacy"]):
        read = subprocess.run(["openssl", "pkcs12", "-in", pkcs12, "-nokeys", "-clcerts",
                               "-passin", f"env:{PASSWORD}", *legacy],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if read.returncode == 0 or "invalid password" in read.stderr:
            break
    if "invalid password" in read.stderr:
        raise Failure(f"the password in {PASSWORD} does not open {pkcs12}")
    if read.returncode != 0:
        raise Failure(f"{pkcs12} holds no certificate that openssl can read: {read.stderr}")
    shown = output_of("openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253",
                      "-dateopt", "iso_8601", "-startdate", "-enddate",
                      "-ext", "extendedKeyUsage,keyUsage", stdin=read.stdout.encode())
    subject = re.search(r"subject=(.*)", shown)[1]
    start, end = (datetime.datetime.strptime(re.search(rf"{name}=(.*)", shown)[1],
                                             "%Y-%m-%d %H:%M:%SZ")
                  for name in ("notBefore", "notAfter"))
    extended = re.search(r"Extended Key Usage:[^\n]*\n *([^\n]*)", shown)
    usage = re.search(r"X509v3 Key Usage:[^\n]*\n *([^\n]*)", shown)
    now = datetime.datetime.utcnow()
    if now > end:
        raise Failure(f"the certificate of {subject} expired on {end:%Y-%m-%d}")
    if now < start:
        raise Failure(f"the certificate of {subject} is not valid before {start:%Y-%m-%d}")
    if not extended or "Code Signing" not in extended[1]:
        raise Failure(f"the certificate of {subject} is not for code signing (extended key "
                      f"usage: {extended[1] if extended else 'none given'})")
    if usage and "Digital Signature" not in usage[1]:
        raise Failure(f"the certificate of {subject} may not make signatures (key usage: "
                      f"{usage[1]})")

    signed, stamped = work / "signed.exe", work / "stamped.exe"
    sign = subprocess.run(["osslsigncode", "sign", "-pkcs12", pkcs12, "-readpass", "/dev/stdin",
                           "-h", "sha256", "-n", "Vennocast", "-in", str(exe), "-out", str(signed)],
                          input=os.environ[PASSWORD].encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if sign.returncode != 0:
        raise Failure(f"osslsigncode could not sign {exe.name}: "
                      f"{sign.stdout.decode(errors='replace')}")
    url = os.environ.get(TIMESTAMP_URL, "")
    if url:
        add = subprocess.run(["osslsigncode", "add", "-ts", url, "-h", "sha256",
                              "-in", str(signed), "-out", str(stamped)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if add.returncode != 0:
            raise Failure(f"no timestamp from the timestamp server {url}: "
                          f"{add.stdout.decode(errors='replace')}")
        signed = stamped
    signer, when = exe_signature(signed)
    signed.replace(exe)
    print(f"Signed {exe.name} as {signer}, " +
          (f"timestamped {when} by {url}" if url else f"with no timestamp (no {TIMESTAMP_URL})"))
    return [("Exe-Signature", "Authenticode, SHA-256"), ("Exe-Signer", signer),
            ("Exe-Timestamp", when)]


# ---- Licence notices and the bill of materials ----

# The licence of what each Debian source package links into the program,
# as an SPDX expression.  LicenseRef-SOURCE-NAME stands for a licence that
# the SPDX list lacks: the paragraph "License: NAME" of that source
# package's Debian copyright file (its notice in licenses/) gives its text,
# or LICENSE_TEXTS below.
LICENSES = {
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
    # The C runtime's start-up code, its printf and strtod (gdtoa), and the
    # rest of the runtime library.
    "mingw-w64": "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-mingw-w64-Lucent "
                 "AND LicenseRef-mingw-w64-David-Gay AND LicenseRef-mingw-w64-Keith-Marshall",
    # Only the start-up files, which carry an exception to the LGPL.
    "glibc": "LicenseRef-glibc-start-files",
}
# Where the library that a program loads is a shared one (glibc's).
DYNAMIC_LICENSES = {"glibc": "LGPL-2.1-or-later"}
# A licence text that no Debian copyright file gives: glibc's start-up
# files (crt1.o, crti.o, crtn.o) say it in their sources.
LICENSE_TEXTS = {
    "LicenseRef-glibc-start-files": (
        "glibc's start-up files, as their sources give it",
        "The GNU Lesser General Public License, version 2.1 or any later version "
        "(licenses/common/LGPL-2.1.txt), with this exception:\n\n"
        "In addition to the permissions in the GNU Lesser General Public License, the Free "
        "Software Foundation gives you unlimited permission to link the compiled version of "
        "this file with other programs, and to distribute those programs without any "
        "restriction coming from the use of this file.  (The GNU Lesser General Public "
        "License restrictions do apply in other respects; for example, they cover "
        "modification of the file, and distribution when not linked into another program.)"),
}
# The DLLs that every Windows has; the program loads them, and nothing else.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}


def write_notices(staged, exe_name, static, facts):
    """licenses/: the Debian copyright file of each source package that
    links something into the program, the licence texts they refer to by
    their path on a Debian system, and a README that says which is which.
    `static` maps each such package to the file names it links in; `facts`
    are the packages' (package_facts)."""
    folder = staged / "licenses"
    covers, texts = {}, set()
    for package, names in static.items():
        source = facts[package]["source:Package"]
        copyright = Path(f"/usr/share/doc/{package.split(':')[0]}/copyright")  # no :arch
        if not copyright.exists():
            raise Failure(f"{copyright} is missing: it holds the licence notice of "
                          f"{', '.join(names)}, linked into {exe_name}")
        folder.mkdir(exist_ok=True)
        shutil.copyfile(copyright, folder / f"{source}.txt")
        covers.setdefault(source, []).extend(names)
        texts |= set(re.findall(r"/usr/share/common-licenses/[\w+-]+(?:\.[\w+-]+)*",
                                copyright.read_text(errors="replace")))
    if "LicenseRef-glibc-start-files" in (LICENSES.get(source) for source in covers):
        texts.add("/usr/share/common-licenses/LGPL-2.1")
    common = []
    for path in map(Path, sorted(texts)):
        if not path.exists():
            raise Failure(f"{path} is missing: a notice in licenses/ refers to it (Debian's "
                          "base-files holds it)")
        (folder / "common").mkdir(exist_ok=True)
        shutil.copyfile(path, folder / "common" / f"{path.name}.txt")
        target = os.readlink(path) if path.is_symlink() else ""
        link = re.fullmatch(rf"{re.escape(path.name)}-([\d.]+)", target)
        common.append(f"  common/{path.name}.txt" +
                      (f": version {link[1]} ({path} links to {target})" if link else ""))
    (folder / "README.txt").write_text(
        f"The licences of {exe_name}\n\n"
        f"{exe_name} is Vennocast's own code, under the MIT License (see LICENSE, one folder\n"
        "up), linked with these runtime files of its toolchain, which are under licences of\n"
        "their own:\n\n" +
        "".join(f"  {source}.txt covers {', '.join(names)}\n" for source, names in covers.items()) +
        "\nvennocast.spdx.json names each of them, and what the program loads, with its\n"
        "licence; BUILDINFO lists the packages that built it.  Each notice is the copyright\n"
        "file of the Debian source package that those files come from.  Where a notice gives\n"
        "a licence by its path on a Debian system, /usr/share/common-licenses/NAME, the text\n"
        "is here as common/NAME.txt:\n\n" + "\n".join(common) + "\n")
    return covers


def license_text(ref, staged):
    """The name and text of a LicenseRef: its own, or the paragraph
    "License: NAME" of the notice of its source package."""
    if ref in LICENSE_TEXTS:
        return LICENSE_TEXTS[ref]
    for notice in sorted((staged / "licenses").glob("*.txt"), key=lambda p: -len(p.stem)):
        if ref.startswith(f"LicenseRef-{notice.stem}-"):
            paragraph = ref.removeprefix(f"LicenseRef-{notice.stem}-")
            text = notice.read_text(errors="replace")
            found = re.search(rf"^License: {re.escape(paragraph)}\n((?: .*\n)*)", text,
                              re.MULTILINE)
            if not found:
                raise Failure(f"licenses/{notice.name} has no paragraph \"License: "
                              f"{paragraph}\" for {ref}")
            body = "\n".join("" if line.strip() == "." else line[1:]
                             for line in found[1].splitlines()).strip()
            return (f"{paragraph}, as the Debian copyright file of {notice.stem} gives it",
                    body or f"The licence that licenses/{notice.name} names \"{paragraph}\", "
                    "which it gives no text of its own: the files that it names are under no "
                    "copyright.")
    raise Failure(f"{ref} names no notice in licenses/")


def purl_part(text):
    return text.replace("+", "%2B").replace(":", "%3A")


def bill_of_materials(name, version, exe_name, exe_sha256, epoch, static, dynamic, facts,
                      staged):
    """The SPDX 2.3 document of the program: itself, the Debian package of
    each file linked into it, and each library it loads.  `static` and
    `dynamic` map a Debian package (None: a part of Windows) to file names;
    `facts` are the packages' (package_facts)."""
    distro = os_release()
    holder = next(line for line in (staged / "LICENSE").read_text().splitlines()
                  if line.startswith("Copyright "))
    organisation = "Organization: " + re.sub(r"^Copyright \([cC]\) [\d, -]+ ", "", holder)
    packages = [{
        "SPDXID": "SPDXRef-vennocast", "name": "vennocast", "versionInfo": version,
        "packageFileName": exe_name, "supplier": organisation,
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_sha256}],
        "licenseConcluded": "MIT", "licenseDeclared": "MIT", "copyrightText": holder,
        "comment": "The checksum is that of the program as built, before it is signed: "
                   "BUILDINFO's Unsigned-Exe-SHA256.",
        "primaryPackagePurpose": "APPLICATION"}]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-vennocast"}]
    refs = set()
    for link, found in (("STATIC_LINK", static), ("DYNAMIC_LINK", dynamic)):
        for package, files in sorted(found.items(), key=lambda item: item[0] or ""):
            if package is None:  # parts of Windows
                for dll in files:
                    packages.append({
                        "SPDXID": f"SPDXRef-windows-{re.sub(r'[^A-Za-z0-9.-]', '-', dll)}",
                        "name": dll, "supplier": "Organization: Microsoft Corporation",
                        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
                        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION",
                        "copyrightText": "NOASSERTION",
                        "comment": f"A part of Windows, which {exe_name} loads at run time.",
                        "primaryPackagePurpose": "LIBRARY"})
                    relationships.append({"spdxElementId": "SPDXRef-vennocast",
                                          "relationshipType": link,
                                          "relatedSpdxElement": packages[-1]["SPDXID"]})
                continue
            fact = facts[package]
            source = fact["source:Package"]
            table = LICENSES if link == "STATIC_LINK" else {**LICENSES, **DYNAMIC_LICENSES}
            if source not in table:
                raise Failure(f"no SPDX licence is known for the Debian source package {source}, "
                              f"which {package} comes from: scripts/package.py names one for "
                              "each")
            expression = table[source]
            refs |= set(re.findall(r"LicenseRef-[\w.-]+", expression))
            maintainer = re.sub(r" *<(.*)>$", r" (\1)", fact["Maintainer"])
            kind = "Organization" if re.search(r"Maintainers|Team|Group|Project",
                                               maintainer) else "Person"
            spdx_id = re.sub(r"[^A-Za-z0-9.-]", "-",
                             f"SPDXRef-deb-{fact['Package']}-{fact['Architecture']}")
            how = f"Linked into {exe_name}" if link == "STATIC_LINK" \
                else f"Loaded by {exe_name} at run time"
            packages.append({
                "SPDXID": spdx_id, "name": fact["Package"], "versionInfo": fact["Version"],
                "supplier": f"{kind}: {maintainer}", "downloadLocation": "NOASSERTION",
                "filesAnalyzed": False,
                "sourceInfo": f"built from the Debian source package {source}",
                "licenseConcluded": expression, "licenseDeclared": expression,
                "copyrightText": "NOASSERTION", "comment": f"{how}: {', '.join(files)}.",
                "externalRefs": [{
                    "referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                    "referenceLocator":
                        f"pkg:deb/{distro['ID']}/{purl_part(fact['Package'])}@"
                        f"{purl_part(fact['Version'])}?arch={fact['Architecture']}"
                        f"&distro={distro['VERSION_CODENAME']}"}],
                "primaryPackagePurpose": "LIBRARY"})
            relationships.append({"spdxElementId": "SPDXRef-vennocast", "relationshipType": link,
                                  "relatedSpdxElement": spdx_id})
    extracted = []
    for ref in sorted(refs):
        ref_name, text = license_text(ref, staged)
        extracted.append({"licenseId": ref, "name": ref_name, "extractedText": text})
    # The namespace is a name-based UUID of what the document describes: the
    # same for every build of the same package, another for any other.
    described = "".join(f"{part}\n" for part in [name, epoch] +
                        sorted(f"{sha256(path.read_bytes())}  {path.relative_to(staged)}"
                               for path in staged.rglob("*") if path.is_file()))
    document = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, described)}",
        "creationInfo": {"created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
                         "creators": [organisation, "Tool: vennocast-package.py"]},
        "packages": packages, "relationships": relationships}
    if extracted:
        document["hasExtractedLicensingInfos"] = extracted
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


# ---- Packing: every member's bytes, type, mode, time and order fixed ----

class Member:
    """One entry of a package as a user unpacks it."""

    def __init__(self, name, kind, mode, mtime, data=b"", target=""):
        self.name, self.kind, self.mode, self.mtime = name, kind, mode, mtime
        self.data, self.target = data, target

    def fields(self):
        return {"type": self.kind, "mode": f"{self.mode:04o}", "time": str(self.mtime),
                "link target": self.target}


def members(package):
    """{name: Member} of a zip or tar.gz.  A zip's times are read as UTC,
    as they are written."""
    found = {}
    if zipfile.is_zipfile(package):
        with zipfile.ZipFile(package) as archive:
            for info in archive.infolist():
                mode = info.external_attr >> 16
                kind = "directory" if info.is_dir() else \
                    "symbolic link" if stat.S_ISLNK(mode) else "file"
                data = archive.read(info) if kind != "directory" else b""
                found[info.filename.rstrip("/")] = Member(
                    info.filename.rstrip("/"), kind, stat.S_IMODE(mode),
                    calendar.timegm(info.date_time + (0, 0, 0)), data if kind == "file" else b"",
                    data.decode() if kind == "symbolic link" else "")
        return found
    with tarfile.open(package) as archive:
        for info in archive.getmembers():
            kind = {tarfile.DIRTYPE: "directory", tarfile.SYMTYPE: "symbolic link",
                    tarfile.LNKTYPE: "hard link"}.get(info.type, "file" if info.isfile() else
                                                      f"special file ({info.type!r})")
            found[info.name.rstrip("/")] = Member(
                info.name.rstrip("/"), kind, info.mode, info.mtime,
                archive.extractfile(info).read() if info.isfile() else b"", info.linkname)
    return found


def pack(staged, output, epoch, executable):
    """The folder `staged` as a zip or tar.gz at `output`: members in name
    order, dated `epoch`, no owner, folders and each file that
    executable(path) picks 0755, all else 0644; in a zip, every other file
    with CR LF line ends, as Windows' own tools expect of text.  Written
    beside `output`, then renamed: a failure leaves no package."""
    paths = sorted([staged, *staged.rglob("*")],
                   key=lambda path: path.relative_to(staged.parent).parts)
    partial = output.with_name(f".{output.name}.partial")
    try:
        if output.suffix == ".zip":
            with zipfile.ZipFile(partial, "w") as archive:
                for path in paths:
                    name = str(path.relative_to(staged.parent))
                    info = zipfile.ZipInfo(name + "/" if path.is_dir() else name,
                                           time.gmtime(epoch - epoch % 2)[:6])
                    info.create_system = 3  # Unix, so that the modes are read
                    wide = path.is_dir() or executable(path)
                    info.external_attr = ((stat.S_IFDIR if path.is_dir() else stat.S_IFREG) |
                                          (0o755 if wide else 0o644)) << 16
                    if path.is_dir():
                        info.external_attr |= 0x10  # MS-DOS's folder bit
                        archive.writestr(info, b"")
                        continue
                    data = path.read_bytes()
                    if not wide:
                        data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
                    info.compress_type = zipfile.ZIP_DEFLATED
                    archive.writestr(info, data, compresslevel=9)
        else:
            with open(partial, "wb") as raw, \
                    gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                                  compresslevel=9) as compressed, \
                    tarfile.open(fileobj=compressed, mode="w",
                                 format=tarfile.GNU_FORMAT) as archive:
                for path in paths:
                    info = archive.gettarinfo(str(path), str(path.relative_to(staged.parent)))
                    info.mtime, info.uid, info.gid, info.uname, info.gname = epoch, 0, 0, "", ""
                    info.mode = 0o755 if path.is_dir() or executable(path) else 0o644
                    if path.is_file():
                        with open(path, "rb") as data:
                            archive.addfile(info, data)
                    else:
                        archive.addfile(info)
        partial.replace(output)
    finally:
        partial.unlink(missing_ok=True)


# ---- The package step ----

def source_commit(source_dir):
    """The commit that the tree is, its time, and whether the tree holds
    anything that the commit does not (a changed file, or one that git
    would track): from git in a clone, from COMMIT in a tree unpacked from a
    source archive."""
    record = source_dir / "COMMIT"
    if record.exists():
        fields = parse_record(record.read_text())
        if not re.fullmatch(r"[0-9a-f]{40}", fields.get("Commit", "")) or \
                not fields.get("Commit-Time", "").isdigit():
            raise Failure(f"{record} names no Commit and Commit-Time")
        return fields["Commit"], int(fields["Commit-Time"]), False
    if not shutil.which("git"):
        raise Failure("git not found: the package records the commit it is made from")
    git = ["git", "-C", source_dir]
    return (output_of(*git, "rev-parse", "--verify", "HEAD").strip(),
            int(output_of(*git, "log", "-1", "--format=%ct", "HEAD")),
            bool(output_of(*git, "status", "--porcelain", "--untracked-files=all").strip()))


def make_package(opts):
    output = Path(opts.output)
    name = output.name.removesuffix(".zip").removesuffix(".tar.gz")
    build_dir, exe = Path(opts.build_dir).resolve(), Path(opts.exe)
    output.unlink(missing_ok=True)  # one left by an earlier run must not pass for this one's
    commit, commit_time, uncommitted = source_commit(Path(opts.source_dir))
    epoch = os.environ.get("SOURCE_DATE_EPOCH", str(commit_time))
    if not epoch.isdigit():
        raise Failure(f"SOURCE_DATE_EPOCH is {epoch!r}: it must be a time in seconds since 1970")
    epoch = int(epoch)
    with tempfile.TemporaryDirectory(prefix="vennocast-package-", dir=build_dir) as work:
        work = Path(work)
        staged = work / name
        output_of("cmake", "--install", build_dir, "--prefix", staged)
        staged_exe = staged / exe.name
        exe_sha256 = sha256(staged_exe.read_bytes())

        linked = linked_files(opts.link_map, build_dir)
        loaded = loaded_libraries(exe, opts.objdump, opts.link_map)
        for library, path in loaded.items():
            if path is None and not (exe.suffix == ".exe" and library.lower() in WINDOWS_DLLS):
                raise Failure(f"{exe.name} loads {library}, which neither Windows nor the link "
                              "accounts for")
        holders = owners(linked + [path for path in loaded.values() if path])
        static, dynamic = {}, {}
        for path in linked:
            static.setdefault(holders[path], []).append(os.path.basename(path))
        for library, path in loaded.items():  # a part of Windows where no path
            dynamic.setdefault(holders.get(path), []).append(library)
        facts = package_facts(sorted({*static, *dynamic} - {None}))
        write_notices(staged, exe.name, static, facts)
        # Of the program as built: the same document for a signed package.
        sbom = bill_of_materials(name, opts.version, exe.name, exe_sha256, epoch, static,
                                 dynamic, facts, staged)
        (staged / SBOM).write_text(sbom)

        signature = sign_exe(staged_exe, work) if output.suffix == ".zip" \
            else [("Exe-Signature", "none")]
        distro = os_release()
        (staged / "BUILDINFO").write_text(format_record([
            ("Format", "1.0"), ("Source", "vennocast"), ("Version", opts.version),
            ("Package", name), ("Preset", opts.preset), ("Commit", commit),
            ("Uncommitted-Changes", "yes" if uncommitted else "no"),
            ("Source-Date-Epoch", epoch), ("Build-OS", distro.get("PRETTY_NAME", "unknown")),
            ("Build-Architecture", output_of("dpkg", "--print-architecture").strip()),
            ("Host", output_of(opts.cxx, "-dumpmachine").strip()), ("Exe", exe.name),
            ("Unsigned-Exe-SHA256", exe_sha256), *signature,
            ("Installed-Build-Depends", installed_packages())]))
        pack(staged, output, epoch, lambda path: path == staged_exe)
    print(f"Made {output}")


# ---- The source archive ----

def project_version(cmakelists):
    found = re.search(rb"^project\(vennocast VERSION ([0-9.]+)", cmakelists, re.MULTILINE)
    if not found:
        raise Failure("CMakeLists.txt names no version in project()")
    return found[1].decode()


def source_archive(git_tar, commit, commit_time, folder):
    """The source archive of a commit, in `folder`: every file of `git
    archive`'s tar of it, as the commit holds it, under vennocast-VERSION/,
    and COMMIT, which names the commit and its time for a build where there
    is no git; packed as the packages are.  Returns its path."""
    tree = tarfile.open(fileobj=io.BytesIO(git_tar.read()))
    files = {info.name: info for info in tree.getmembers() if info.isfile()}
    top = f"vennocast-{project_version(tree.extractfile(files['CMakeLists.txt']).read())}"
    with tempfile.TemporaryDirectory(prefix="vennocast-source-") as work:
        staged = Path(work) / top
        for name, info in files.items():
            path = staged / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(tree.extractfile(info).read())
            path.chmod(0o755 if info.mode & 0o100 else 0o644)
        (staged / "COMMIT").write_text(format_record([("Commit", commit),
                                                      ("Commit-Time", commit_time)]))
        output = Path(folder) / f"{top}-src.tar.gz"
        pack(staged, output, int(commit_time), lambda path: path.stat().st_mode & 0o100)
    return output


# ---- SHA256SUMS, and its OpenPGP signature ----

def write_sums(folder):
    """folder/SHA256SUMS of the files there, as sha256sum --check reads it,
    signed as folder/SHA256SUMS.asc where an OpenPGP key is given."""
    files = sorted(path for path in folder.iterdir()
                   if path.is_file() and path.name not in (SUMS, f"{SUMS}.asc"))
    (folder / SUMS).write_text("".join(f"{sha256(path.read_bytes())}  {path.name}\n"
                                       for path in files))
    key = os.environ.get(OPENPGP_KEY, "")
    if not key:
        print(f"Not signing {SUMS}: no OpenPGP key in {OPENPGP_KEY}")
        return
    if not os.path.isfile(key):
        raise Failure(f"{OPENPGP_KEY} names {key}, which is not a file")
    if not shutil.which("gpg"):
        raise Failure("gpg not found: it signs SHA256SUMS (Debian's gpg and gpg-agent)")
    with tempfile.TemporaryDirectory(prefix="vennocast-gnupg-") as home:
        env = dict(os.environ, GNUPGHOME=home)
        gpg = ["gpg", "--batch", "--no-tty", "--quiet"]
        try:
            imported = subprocess.run(gpg + ["--import-options", "import-show", "--with-colons",
                                             "--import", key], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            fingerprints = re.findall(r"^fpr:+([0-9A-F]+):", imported.stdout, re.MULTILINE)
            if imported.returncode != 0 or not fingerprints:
                raise Failure(f"{key} holds no OpenPGP key that gpg can import: "
                              f"{imported.stderr.strip()}")
            signed = subprocess.run(gpg + ["--pinentry-mode", "loopback", "--passphrase-fd", "0",
                                           "--local-user", fingerprints[0], "--armor",
                                           "--detach-sign", "--output", str(folder / f"{SUMS}.asc"),
                                           str(folder / SUMS)],
                                    input=os.environ.get(OPENPGP_PASSWORD, "").encode(), env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if signed.returncode != 0:
                said = signed.stdout.decode(errors="replace")
                if "Bad passphrase" in said or "No passphrase" in said:
                    raise Failure(f"the passphrase in {OPENPGP_PASSWORD} does not unlock the key "
                                  f"in {key}")
                raise Failure(f"gpg could not sign {SUMS}: {said}")
        finally:
            subprocess.run(["gpgconf", "--kill", "all"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    print(f"Signed {SUMS} with the OpenPGP key {fingerprints[0]}")


# ---- Building in a Debian root: scripts/release and scripts/verify-release ----

def unpacked(archive, folder):
    """The sources of a source archive, unpacked into `folder`: its one top folder."""
    folder.mkdir(parents=True, exist_ok=True)
    with tarfile.open(archive) as sources:
        sources.extractall(folder)
    tops = list(folder.iterdir())
    if len(tops) != 1 or not tops[0].is_dir():
        raise Failure(f"{archive} does not hold its files in one folder")
    return tops[0]


def build_preset(top, preset, out, epoch=None):
    """The package that the release workflow `preset` makes of the sources
    in `top`, dated `epoch` (SOURCE_DATE_EPOCH) where given, copied into
    `out`; the workflow's output goes to out/PRESET.log."""
    env = dict(os.environ)
    if epoch:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    out.mkdir(parents=True, exist_ok=True)
    log = out / f"{preset}.log"
    print(f"Building and packaging {preset}", flush=True)
    with open(log, "wb") as said:
        status = subprocess.run(["cmake", "--workflow", "--preset", preset], cwd=top, env=env,
                                stdout=said, stderr=subprocess.STDOUT).returncode
    if status != 0:
        raise Failure(f"the workflow {preset} failed:\n" +
                      log.read_text(errors="replace")[-6000:])
    made = [path for path in (top / "build" / preset).iterdir()
            if path.name.startswith("vennocast-") and path.name.endswith((".zip", ".tar.gz"))]
    if len(made) != 1:
        raise Failure(f"the workflow {preset} made {[path.name for path in made]}, "
                      "expected one package")
    print("".join(line for line in log.read_text(errors="replace").splitlines(keepends=True)
                  if line.startswith(("Signed ", "Not signing "))), end="")
    shutil.copy2(made[0], out / made[0].name)
    log.unlink()
    return out / made[0].name


def release(opts):
    """In a root: the source archive of /work/sources.tar, the packages of
    the presets built from it, SHA256SUMS; all in WORK/out."""
    work = Path(opts.work)
    commit, commit_time = (work / "commit").read_text().split()
    out = work / "out"
    out.mkdir()
    with open(work / "sources.tar", "rb") as git_tar:
        archive = source_archive(git_tar, commit, commit_time, out)
    top = unpacked(archive, work / "build")
    for preset in opts.preset:
        build_preset(top, preset, out)
    write_sums(out)


def rebuild(opts):
    """In a root: installs the packages that ROOT/record lists, and rebuilds
    each package of ROOT/builds from its commit's sources in WORK/sources,
    into ROOT/out/N (N: its line, from 1); ROOT/out/notes says where the
    root could not follow the record."""
    work = Path(opts.work)
    folder = work / "plan" / opts.root
    out = folder / "out"
    out.mkdir()
    notes = install_recorded(folder / "record")
    (out / "notes").write_text("".join(f"{note}\n" for note in notes))
    made = {}
    for n, line in enumerate((folder / "builds").read_text().splitlines(), 1):
        _, commit, preset, epoch, _ = line.split("\t")
        if (commit, preset, epoch) not in made:
            archive = next((work / "sources" / commit).glob("*.tar.gz"))
            top = work / "build" / commit
            top = unpacked(archive, top) if not top.exists() else next(top.iterdir())
            made[commit, preset, epoch] = build_preset(top, preset, out / "built", epoch)
        (out / str(n)).mkdir()
        shutil.copy2(made[commit, preset, epoch], out / str(n))


# ---- Checking a release: what to rebuild, and how it compares ----

def plan(opts):
    """Reads each package and its BUILDINFO, and refuses, before anything is
    built, one that these sources cannot rebuild.  Lays out in WORK/plan one
    folder per Debian root (packages whose BUILDINFO lists the same Debian
    packages share one), holding `record`, the Debian packages to install,
    and in `builds` one line per package: the package, the commit, the
    preset and the time stamp to rebuild it with, and whether the tree it
    was built from held changes.  Prints whether an exe among them is
    signed."""
    sources, work = Path(opts.sources), Path(opts.work)
    record = sources / "COMMIT"
    sources_commit = parse_record(record.read_text()).get("Commit") if record.exists() else None
    if record.exists() and not sources_commit:
        raise Failure(f"{record} names no commit")
    roots, signed = {}, False
    for package in opts.packages:
        path = Path(package)
        if not path.is_file():
            raise Failure(f"{package}: no such file")
        try:
            found = members(path)
        except (zipfile.BadZipFile, tarfile.TarError, EOFError, OSError, zlib.error) as error:
            raise Failure(f"{package} is neither a zip nor a tar.gz that can be unpacked: {error}")
        fields = read_record(found, "BUILDINFO")
        if fields is None:
            raise Failure(f"{package} holds no BUILDINFO: it is not a release that can be rebuilt")
        fields.setdefault("Uncommitted-Changes", "no")
        for field, form in RECORD_FORMS.items():
            if not re.fullmatch(form, fields.get(field, "")):
                raise Failure(f"{package}: its BUILDINFO gives {field} "
                              f"{fields.get(field, 'not at all')!r}, not of the form {form}")
        wrong = [entry for entry in fields.get("Installed-Build-Depends", "").splitlines()
                 if not re.fullmatch(INSTALLED, entry)]
        if wrong or not fields.get("Installed-Build-Depends"):
            raise Failure(f"{package}: its BUILDINFO's Installed-Build-Depends lists "
                          f"{wrong[:1] or 'nothing'}, not Debian packages with their versions")
        commit = fields["Commit"]
        if sources_commit and commit != sources_commit:
            raise Failure(f"{package} was built from commit {commit}, and these sources are of "
                          f"commit {sources_commit} (their COMMIT file): check it with the "
                          "source archive of its release")
        if not sources_commit and subprocess.run(
                ["git", "-C", str(sources), "cat-file", "-e", f"{commit}^{{commit}}"],
                stderr=subprocess.DEVNULL).returncode != 0:
            raise Failure(f"{package} was built from commit {commit}, which this clone of the "
                          "sources lacks (git fetch it)")
        signed |= any(m.name.endswith(".exe") and exe_signature_present(m.data)
                      for m in found.values())
        roots.setdefault(fields["Installed-Build-Depends"], []).append((path, fields))
    for n, (listed, packages) in enumerate(roots.items(), 1):
        folder = work / "plan" / f"root-{n}"
        folder.mkdir(parents=True)
        (folder / "record").write_text(format_record(
            [("Installed-Build-Depends", listed.splitlines())]))
        (folder / "builds").write_text("".join(
            f"{path.resolve()}\t{fields['Commit']}\t{fields['Preset']}\t"
            f"{fields['Source-Date-Epoch']}\t{fields['Uncommitted-Changes']}\n"
            for path, fields in packages))
    # What the script needs besides: osslsigncode, to take a signature off.
    print("signed" if signed else "unsigned")


def exe_signature_present(data):
    """Whether a PE image's security directory holds a signature."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return False
    pe = int.from_bytes(data[0x3C:0x40], "little")
    magic = int.from_bytes(data[pe + 24:pe + 26], "little")
    directories = pe + 24 + (96 if magic == 0x10B else 112)
    security = directories + 4 * 8
    return int.from_bytes(data[security + 4:security + 8], "little") > 0


def install_recorded(record):
    """In a Debian root: every package that the record lists, at the version
    it gives, where the mirror still has it, else the mirror's; returns
    where it could not follow the record: the rebuild is then not like for
    like."""
    wanted = [re.fullmatch(r"(\S+) \(= (\S+)\)", entry).groups()
              for entry in parse_record(Path(record).read_text())
              ["Installed-Build-Depends"].splitlines()]
    madison = output_of("apt-cache", "madison", *sorted({name for name, _ in wanted}))
    available = {tuple(part.strip() for part in line.split("|")[:2])
                 for line in madison.splitlines()}
    installs, notes = [], []
    for name, version in wanted:
        if (name.split(":")[0], version) in available:
            installs.append(f"{name}={version}")
        else:
            notes.append(f"{name} {version} is not on the mirror; the rebuild used the mirror's")
            installs.append(name)
    print(f"Installing the {len(wanted)} packages that BUILDINFO records", flush=True)
    output_of("apt-get", "install", "-y", "-q", "--no-install-recommends", "--allow-downgrades",
              *installs, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return notes


def compare(opts):
    """Tells how the package differs from its rebuild, member by member and
    field by field, and the tar.gz as a whole file; exits 1 if it does."""
    package, rebuilt = Path(opts.package), Path(opts.rebuilt)
    ours, theirs = members(package), members(rebuilt)
    differences, notes = [], []
    for name in sorted(set(ours) | set(theirs)):
        if name not in theirs:
            differences.append(f"{name}: only in the package")
            continue
        if name not in ours:
            differences.append(f"{name}: only in the rebuild")
            continue
        mine, built = ours[name], theirs[name]
        for field, value in mine.fields().items():
            if value != built.fields()[field]:
                differences.append(f"{name}: {field} is {value or 'none'}, the rebuild's "
                                   f"{built.fields()[field] or 'none'}")
        data, built_data = mine.data, built.data
        if name.endswith(".exe") and exe_signature_present(data):
            data = unsigned(data)
            notes.append(f"{name} is compared with its signature removed")
        if name.endswith("/BUILDINFO"):
            data, built_data, said = signature_claims(data, built_data, ours)
            differences += [f"{name}: {claim}" for claim in said]
        if data != built_data:
            differences.append(f"{name}: its bytes differ from the rebuild's")
    if package.suffix != ".zip" and not differences and \
            package.read_bytes() != rebuilt.read_bytes():
        differences.append("the tar.gz differs from the rebuild's as a whole file, though "
                           "every member is the same")
    if differences:
        print(f"{opts.package}: NOT reproduced:")
        print("".join(f"  {line}\n" for line in differences), end="")
        if shutil.which("diffoscope"):
            shown = subprocess.run(["diffoscope", "--text", "-", "--max-text-report-size",
                                    "200000", str(package), str(rebuilt)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            print("  diffoscope shows how:")
            print("".join(f"    {line}\n" for line in shown.stdout.splitlines()), end="")
        return 1
    what = "bytes, type, mode, link target and time" + \
        ("" if package.suffix == ".zip" else "; the tar.gz, byte for byte")
    print(f"{opts.package}: reproduced: every member is the rebuild's ({what})" +
          "".join(f"; {note}" for note in notes))
    return 0


def unsigned(exe):
    """The exe with its signature taken off by osslsigncode."""
    with tempfile.TemporaryDirectory(prefix="vennocast-unsign-") as work:
        signed, plain = Path(work) / "signed.exe", Path(work) / "unsigned.exe"
        signed.write_bytes(exe)
        output_of("osslsigncode", "remove-signature", "-in", signed, "-out", plain)
        return plain.read_bytes()


def signature_claims(data, built_data, ours):
    """BUILDINFO's bytes without the lines about the exe's signature, which a
    rebuild cannot repeat, and what those lines claim that the exe does
    not bear out."""
    def without(text):
        return b"".join(line for line in text.splitlines(keepends=True)
                        if not line.startswith(tuple(f"{f}:".encode() for f in SIGNATURE_FIELDS)))
    claims = parse_record(data.decode(errors="replace"))
    exe = next((m for m in ours.values() if m.name.endswith(".exe")), None)
    said = []
    if claims.get("Exe-Signature", "none") == "none":
        if exe and exe_signature_present(exe.data):
            said.append("says the exe is not signed, and it is")
    elif exe is None or not exe_signature_present(exe.data):
        said.append("says the exe is signed, and it is not")
    else:
        with tempfile.TemporaryDirectory(prefix="vennocast-signed-") as work:
            path = Path(work) / "signed.exe"
            path.write_bytes(exe.data)
            signer, when = exe_signature(path) or (None, None)
        if (signer, when) != (claims.get("Exe-Signer"), claims.get("Exe-Timestamp")):
            said.append(f"says the exe is signed by {claims.get('Exe-Signer')}, timestamped "
                        f"{claims.get('Exe-Timestamp')}; its signature says {signer}, {when}")
    return without(data), without(built_data), said


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="action", required=True)
    package = sub.add_parser("package")
    for option in ("build-dir", "source-dir", "exe", "link-map", "objdump", "cxx", "preset",
                   "version", "output"):
        package.add_argument(f"--{option}", required=True)
    source = sub.add_parser("source-archive")
    for option in ("commit", "time", "output"):
        source.add_argument(f"--{option}", required=True)
    sub.add_parser("sums").add_argument("folder")
    releaser = sub.add_parser("release")
    releaser.add_argument("work")
    releaser.add_argument("--preset", action="append", required=True)
    planner = sub.add_parser("plan")
    planner.add_argument("--sources", required=True)
    planner.add_argument("--work", required=True)
    planner.add_argument("packages", nargs="+")
    rebuilder = sub.add_parser("rebuild")
    rebuilder.add_argument("work")
    rebuilder.add_argument("root")
    comparer = sub.add_parser("compare")
    comparer.add_argument("package")
    comparer.add_argument("rebuilt")
    opts = parser.parse_args()
    actions = {"package": make_package, "sums": lambda opts: write_sums(Path(opts.folder)),
               "source-archive": lambda opts: print(source_archive(
                   sys.stdin.buffer, opts.commit, opts.time, opts.output)),
               "release": release, "plan": plan, "rebuild": rebuild, "compare": compare}
    try:
        sys.exit(actions[opts.action](opts) or 0)
    except Failure as failure:
        what = {"package": f"cannot package {getattr(opts, 'output', '')}",
                "sums": "cannot sign"}.get(opts.action, opts.action)
        sys.exit(f"package.py: {what}: {failure}")


if __name__ == "__main__":
    main()
