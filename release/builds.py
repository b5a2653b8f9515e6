# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The builds that a release is made of, and what a root needs to make
them.  CMakePresets.json is their one home: its vendor field "vennocast"
lists the released workflows and names the Debian release whose root
builds them ("debian"), and each build's configure preset gives its
package's file suffix (VENNOCAST_PACKAGE_SUFFIX, which CMake names the
package with) and the Debian package of its compiler
(VENNOCAST_TOOLCHAIN_PACKAGE)."""

import functools
import json
import re
from dataclasses import dataclass
from pathlib import Path

from release import Failure
from release.project import TOP
# What the release program needs to run: records, PE files, the signing
# certificate, and signatures (osslsigncode and openssl make and read them).
PROGRAM = ["python3", "python3-debian", "python3-pefile", "python3-cryptography",
           "osslsigncode", "openssl"]
# What the release's root holds besides the compilers.
TOOLS = PROGRAM + [
    "cmake", "ninja-build",    # the build
    "python3-yaml",            # the winget manifests
    "gpg", "gpg-agent",        # OpenPGP signing of SHA256SUMS
]


@dataclass(frozen=True)
class Build:
    preset: str       # the release workflow, which is also its configure preset's name
    suffix: str       # of the package's name: vennocast-VERSION-SUFFIX
    toolchain: str    # the Debian package of its compiler

    def package(self, version):
        """The package's file name: the one place where it is worked out
        in the release program (CMakeLists.txt names the file that it
        makes by the same rule, and the build in a root checks that it
        made this one)."""
        return f"vennocast-{version}-{self.suffix}"

    @property
    def windows(self):
        """A Windows build: its package is a zip, its exe is signed, and
        the manifests name it."""
        return self.suffix.endswith(".zip")


def _presets(top):
    return json.loads((Path(top) / "CMakePresets.json").read_text())


def _cache(presets, name):
    """A configure preset's cache variables, with those it inherits (the
    first preset it names first, as CMake has it)."""
    preset = next(p for p in presets["configurePresets"] if p["name"] == name)
    parents = preset.get("inherits", [])
    variables = {}
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        variables.update(_cache(presets, parent))
    variables.update(preset.get("cacheVariables", {}))
    return variables


def released(top=TOP):
    """The released builds, in the order that the release makes them."""
    return list(_released(str(top)))


@functools.lru_cache(maxsize=None)
def _released(top):
    """CMakePresets.json read once in a run, for each tree."""
    presets = _presets(top)
    builds = []
    for name in presets["vendor"]["vennocast"]["released"]:
        cache = _cache(presets, name)
        builds.append(Build(name, cache["VENNOCAST_PACKAGE_SUFFIX"],
                            cache["VENNOCAST_TOOLCHAIN_PACKAGE"]))
    return tuple(builds)


def debian(top=TOP):
    """The code name of the Debian release that the release is built in,
    whatever the maker's machine runs (the glibc that the native package
    needs is that release's), and that a package is rebuilt in where its
    BUILDINFO names none."""
    from release import records  # which needs python3-debian, and the build does not
    suite = _presets(top)["vendor"]["vennocast"].get("debian")
    if not isinstance(suite, str) or not re.fullmatch(records.FORMS["Build-Suite"], suite):
        raise Failure(f"CMakePresets.json gives the release's Debian release (vendor, "
                      f"vennocast, debian) as {suite!r:.40}, which is not a code name")
    return suite


def by_preset(preset, top=TOP):
    return next((build for build in released(top) if build.preset == preset), None)


def toolchains(top=TOP):
    """The Debian packages of every build's compiler, released or not."""
    presets = _presets(top)
    return sorted({_cache(presets, preset["name"]).get("VENNOCAST_TOOLCHAIN_PACKAGE")
                   for preset in presets["configurePresets"]} - {None})


def root_packages(top=TOP):
    """The Debian packages that a root which makes a release holds."""
    return TOOLS + sorted({build.toolchain for build in released(top)})
