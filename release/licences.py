# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The licences of what the link put into the program: the notices in
licenses/, and each one's SPDX expression for the bill of materials."""

import os
import re
from pathlib import Path

from release import Failure

# The compiler's own source package, whatever its name (gcc-12, gcc-14,
# gcc-mingw-w64): its runtime libraries, libstdc++ and libgcc.
COMPILER = "the compiler"
# The licence of what each Debian source package links into the program,
# as an SPDX expression.  LicenseRef-SOURCE-NAME stands for a licence that
# the SPDX list lacks: the paragraph "License: NAME" of that source
# package's Debian copyright file (its notice in licenses/) gives its text,
# or TEXTS below.
STATIC = {
    COMPILER: "GPL-3.0-or-later WITH GCC-exception-3.1",
    # The C runtime's start-up code, its printf and strtod (gdtoa), and the
    # rest of the runtime library.
    "mingw-w64": "ZPL-2.1 AND LicenseRef-mingw-w64-public-domain AND LicenseRef-mingw-w64-Lucent "
                 "AND LicenseRef-mingw-w64-David-Gay AND LicenseRef-mingw-w64-Keith-Marshall",
    # Only the start-up files, which carry an exception to the LGPL.
    "glibc": "LicenseRef-glibc-start-files",
}
# Where the library that a program loads is a shared one (glibc's).
DYNAMIC = {"glibc": "LGPL-2.1-or-later"}
# A licence text that no Debian copyright file gives: glibc's start-up
# files (crt1.o, crti.o, crtn.o) say it in their sources.
TEXTS = {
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
COMMON = "/usr/share/common-licenses"


def expression(source, compiler, dynamic=False):
    """The SPDX expression of what the Debian source package `source` puts
    into the program (loads, where `dynamic`); `compiler` is the compiler's
    own source package."""
    table = {**STATIC, **DYNAMIC} if dynamic else STATIC
    found = table.get(COMPILER if source == compiler else source)
    if found is None:
        raise Failure(f"no SPDX licence is known for the Debian source package {source}: "
                      "release/licences.py names one for each")
    return found


def write_notices(folder, exe_name, static, facts):
    """folder/ (licenses/): the Debian copyright file of each source package
    that links something into the program, the licence texts they refer to
    by their path on a Debian system, and a README that says which is
    which.  `static` maps each such binary package to the file names it
    links in; `facts` are the packages' (toolchain.package_facts).  Returns
    {source package: its notice's text}."""
    covers, notices, texts = {}, {}, set()
    folder.mkdir()
    for package, names in static.items():
        source = facts[package]["source:Package"]
        copyright = Path(f"/usr/share/doc/{package.split(':')[0]}/copyright")  # no :arch
        if not copyright.exists():
            raise Failure(f"{copyright} is missing: it holds the licence notice of "
                          f"{', '.join(names)}, linked into {exe_name}")
        data = copyright.read_bytes()
        (folder / f"{source}.txt").write_bytes(data)
        notices[source] = data.decode(errors="replace")
        covers.setdefault(source, []).extend(names)
        texts |= set(re.findall(rf"{COMMON}/[\w+-]+(?:\.[\w+-]+)*", notices[source]))
        # A text of our own may refer to one of Debian's too.
        for ref in re.findall(r"LicenseRef-[\w.-]+", STATIC.get(source, "")):
            texts |= {f"{COMMON}/{name}" for name in
                      re.findall(r"licenses/common/(\S+)\.txt", TEXTS.get(ref, ("", ""))[1])}
    common = []
    for path in map(Path, sorted(texts)):
        if not path.exists():
            raise Failure(f"{path} is missing: a notice in licenses/ refers to it (Debian's "
                          "base-files holds it)")
        (folder / "common").mkdir(exist_ok=True)
        (folder / "common" / f"{path.name}.txt").write_bytes(path.read_bytes())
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
        f"a licence by its path on a Debian system, {COMMON}/NAME, the text\n"
        "is here as common/NAME.txt:\n\n" + "\n".join(common) + "\n")
    return notices


def text_of(ref, notices):
    """The name and text of a LicenseRef: its own, or the paragraph
    "License: NAME" of the notice of its source package (`notices`, as
    write_notices returns them)."""
    if ref in TEXTS:
        return TEXTS[ref]
    for source in sorted(notices, key=len, reverse=True):
        if ref.startswith(f"LicenseRef-{source}-"):
            paragraph = ref.removeprefix(f"LicenseRef-{source}-")
            found = re.search(rf"^License: {re.escape(paragraph)}\n((?: .*\n)*)",
                              notices[source], re.MULTILINE)
            if not found:
                raise Failure(f"licenses/{source}.txt has no paragraph \"License: "
                              f"{paragraph}\" for {ref}")
            body = "\n".join("" if line.strip() == "." else line[1:]
                             for line in found[1].splitlines()).strip()
            return (f"{paragraph}, as the Debian copyright file of {source} gives it",
                    body or f"The licence that licenses/{source}.txt names \"{paragraph}\", "
                    "which it gives no text of its own: the files that it names are under no "
                    "copyright.")
    raise Failure(f"{ref} names no notice in licenses/")
