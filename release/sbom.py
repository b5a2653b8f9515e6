# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""vennocast.spdx.json: the SPDX 2.3 bill of materials of the program, of
what the link map shows linked into it and what it says it loads, and no
more."""

import json
import re
import time
import uuid

from release import licences, project

NAME = "vennocast.spdx.json"
# A Debian maintainer that is a team or a list, not a person.
TEAM = re.compile(r"Maintainers|Team|Group|Project")


def supplier(maintainer):
    """SPDX's supplier of a Debian package by its Maintainer field: a
    person, or a team as an organisation."""
    named = re.sub(r" *<(.*)>$", r" (\1)", maintainer)
    return f"{'Organization' if TEAM.search(named) else 'Person'}: {named}"


def purl_part(text):
    return text.replace("+", "%2B").replace(":", "%3A")


def document(name, version, exe_name, exe_sha256, epoch, top, static, dynamic, facts,
             notices, compiler, distro, described):
    """The document, as JSON text.  `static` and `dynamic` map a Debian
    package (None: a part of Windows) to the file names it links in or
    that the program loads; `facts` are the packages' (toolchain), `notices`
    the notices' texts (licences.write_notices), `compiler` the compiler's
    source package, `distro` os-release's fields; `top` is the sources'
    folder, and `described` [(path, SHA-256)] of the package's files, which
    name the document."""
    owner = f"Organization: {project.holder(top)}"
    licence = project.licence(top)
    packages = [{
        "SPDXID": "SPDXRef-vennocast", "name": "vennocast", "versionInfo": version,
        "packageFileName": exe_name, "supplier": owner,
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_sha256}],
        "licenseConcluded": licence, "licenseDeclared": licence,
        "copyrightText": project.copyright_line(top),
        "comment": "The checksum is that of the program as built, before it is signed: "
                   "BUILDINFO's Unsigned-Exe-SHA256.",
        "primaryPackagePurpose": "APPLICATION"}]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-vennocast"}]
    refs = set()

    def relate(link, spdx_id):
        relationships.append({"spdxElementId": "SPDXRef-vennocast", "relationshipType": link,
                              "relatedSpdxElement": spdx_id})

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
                    relate(link, packages[-1]["SPDXID"])
                continue
            fact = facts[package]
            source = fact["source:Package"]
            expression = licences.expression(source, compiler, dynamic=link == "DYNAMIC_LINK")
            refs |= set(re.findall(r"LicenseRef-[\w.-]+", expression))
            spdx_id = re.sub(r"[^A-Za-z0-9.-]", "-",
                             f"SPDXRef-deb-{fact['Package']}-{fact['Architecture']}")
            how = f"Linked into {exe_name}" if link == "STATIC_LINK" \
                else f"Loaded by {exe_name} at run time"
            packages.append({
                "SPDXID": spdx_id, "name": fact["Package"], "versionInfo": fact["Version"],
                "supplier": supplier(fact["Maintainer"]), "downloadLocation": "NOASSERTION",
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
            relate(link, spdx_id)
    extracted = []
    for ref in sorted(refs):
        ref_name, text = licences.text_of(ref, notices)
        extracted.append({"licenseId": ref, "name": ref_name, "extractedText": text})
    # The namespace is a name-based UUID of what the document describes: the
    # same for every build of the same package, another for any other.
    named = "".join(f"{part}\n" for part in [name, epoch] +
                    sorted(f"{digest}  {path}" for path, digest in described))
    result = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, named)}",
        "creationInfo": {"created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
                         "creators": [owner, "Tool: vennocast-release"]},
        "packages": packages, "relationships": relationships}
    if extracted:
        result["hasExtractedLicensingInfos"] = extracted
    return json.dumps(result, indent=2, ensure_ascii=False) + "\n"
