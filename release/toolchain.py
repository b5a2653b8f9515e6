# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Facts of the toolchain that built the program, from the system itself:
what the link put into it (GNU ld's map), what it loads (objdump), which
Debian package holds each file, and those packages' versions (dpkg)."""

import functools
import os
import platform
import re
import shutil
import subprocess
from pathlib import Path

from release import Failure, in_c_locale, output_of

# What dpkg-query --search says of a file a package holds: "PACKAGE: PATH",
# or "PACKAGE, PACKAGE: PATH".  Of a diverted file it says more, in lines
# that name no holder ("diversion by PACKAGE from: PATH", "local diversion
# to: PATH"), which a merged /usr has for the dynamic loader.
HOLDERS = re.compile(r"[a-z0-9][a-z0-9+.-]*(:[a-z0-9-]+)?(, [a-z0-9][a-z0-9+.-]*(:[a-z0-9-]+)?)*")


def os_release():
    """/etc/os-release's fields: ID, VERSION_CODENAME, PRETTY_NAME, ..."""
    return platform.freedesktop_os_release()


@functools.lru_cache(maxsize=None)
def architecture():
    """dpkg's architecture of this machine, asked once in a run."""
    return output_of("dpkg", "--print-architecture").strip()


def installed_packages():
    """Every installed package as Debian's .buildinfo names it:
    "name (= version)", with ":arch" for a foreign architecture."""
    native = architecture()
    shown = output_of("dpkg-query", "--show", "--showformat",
                      "${db:Status-Status} ${Package} ${Architecture} ${Version}\n")
    entries = set()
    for line in shown.splitlines():
        status, name, arch, version = line.split(" ")
        if status == "installed":
            entries.add(f"{name if arch in (native, 'all') else f'{name}:{arch}'} (= {version})")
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
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=in_c_locale())
    if found.returncode not in (0, 1):  # 1: some path in no package
        raise Failure(f"dpkg-query failed ({found.returncode}): {found.stderr.strip()}")
    holder = {}
    for line in found.stdout.splitlines():
        packages, _, name = line.partition(": ")
        if HOLDERS.fullmatch(packages):
            holder[name] = packages.split(", ")[0]
    result = {}
    for path, candidates in wanted.items():
        result[path] = next((holder[name] for name in candidates if name in holder), None)
        if result[path] is None:
            raise Failure(f"{path} is in no installed package: what holds it is unknown")
    return result


FACTS = ["binary:Package", "Package", "Version", "Architecture", "source:Package", "Maintainer"]


def package_facts(names):
    """{name: {field: value}} of installed packages (FACTS), from one dpkg
    query."""
    shown = output_of("dpkg-query", "--show", "--showformat",
                      "\t".join(f"${{{key}}}" for key in FACTS) + "\n", *names)
    # In the order of dpkg's database, each named as dpkg-query --search names it.
    facts = {line.split("\t")[0]: dict(zip(FACTS, line.split("\t")))
             for line in shown.splitlines()}
    return {name: facts[name] for name in names}


def compiler_source(cxx):
    """The Debian source package of the compiler `cxx` (gcc-12 for g++ on
    Debian 12), whose runtime libraries it links into the program: of the
    file that it is, not of a link to it (/usr/bin/g++ is gcc-defaults')."""
    path = os.path.realpath(shutil.which(cxx) or cxx)
    package = owners([path])[path]
    return package_facts([package])[package]["source:Package"]


# The headings of GNU ld's map, in the C locale, that linked_files reads.
MEMBERS = "Archive member included to satisfy reference by file (symbol)"
MEMORY_MAP = "Linker script and memory map"


def linked_files(link_map, build_dir):
    """The files of which the link put something into the program, as GNU
    ld's map shows them: every object file it loaded but the program's own,
    and every archive of which it took a member.  A map without the
    headings that ld writes in the C locale is refused, not read as one of
    a link that took nothing."""
    text = Path(link_map).read_text(errors="replace")
    if MEMORY_MAP not in text:
        raise Failure(f"{link_map} has no heading {MEMORY_MAP!r}: it is no map that GNU ld "
                      "wrote in the C locale")
    taken = text.split(MEMBERS, 1)
    loaded = re.findall(r"^LOAD (\S+\.a)$", text, re.MULTILINE)
    if len(taken) == 1 and loaded:
        raise Failure(f"{link_map} loads {os.path.basename(loaded[0])} and has no heading "
                      f"{MEMBERS!r}: which archive members the link took is unknown")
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
    imports), each with the file that the link found for it, if any.
    objdump's words that are not those of the C locale are refused: of a
    PE, whose imports are never none, an import table with a DLL in it."""
    said = output_of(objdump, "--private-headers", program)
    shown = re.search(r"^\S.*:\s+file format (\S+)$", said, re.MULTILINE)
    if not shown:
        raise Failure(f"{objdump} names no file format of {program}: its words are not those "
                      "of GNU objdump in the C locale")
    names = re.findall(r"^\s+NEEDED\s+(\S+)$|^\s+DLL Name: (\S+)$", said, re.MULTILINE)
    if shown[1].startswith("pe"):
        if not re.search(r"^The Import Tables ", said, re.MULTILINE):
            raise Failure(f"{objdump} shows no import table of {program}, a PE image "
                          f"({shown[1]})")
        if not names:
            raise Failure(f"{objdump} shows an import table of {program} with no DLL Name in it")
    loads = re.findall(r"^LOAD (/\S+)$", Path(link_map).read_text(errors="replace"), re.MULTILINE)
    return {name: next((path for path in loads if os.path.basename(path) == name), None)
            for name in (first or second for first, second in names)}
