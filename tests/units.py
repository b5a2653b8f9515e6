#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""Checks of one part of the release's code each, on a small fixture that
shows the fault it is for.

  units.py sums
      SHA256SUMS is the same bytes whatever order a folder lists its files in
  units.py apt
      apt_install --keep installs a new package, and refuses where apt would
      upgrade or remove one that the machine has (a stand-in apt-get), and
      installs a package whose status dpkg gives as anything but installed
  units.py licences
      each installed compiler's runtime has the licence that its Debian
      copyright file says, whatever its source package's name

Where a check cannot run here, it exits 77, which CTest reports as a
skipped test.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from checks import ROOT, Failures, conclude, dpkg_holder, release_program, skip, stdout_of


def check_sums(opts):
    """The same files, made in opposite orders in two folders of a file
    system that lists them in the order they were made (tmpfs: newest
    first), give the same SHA256SUMS: what GNU sha256sum writes of them in
    name order."""
    names = ["z.txt", "a.txt", "m.txt"]
    with tempfile.TemporaryDirectory(prefix="vennocast-sums-", dir="/dev/shm") as tmp:
        folders = [Path(tmp) / "one", Path(tmp) / "two"]
        for folder, order in zip(folders, (names, names[::-1])):
            folder.mkdir()
            for name in order:
                (folder / name).write_text(f"{name}\n")
        if os.listdir(folders[0]) == os.listdir(folders[1]):
            skip("/dev/shm lists both folders in one order here: it cannot show a SHA256SUMS "
                 "made in the order that a folder lists its files")
        failures = Failures()
        expected = subprocess.run(["sha256sum", *sorted(names)], cwd=folders[0], check=True,
                                  stdout=subprocess.PIPE, env=dict(os.environ, LC_ALL="C")).stdout
        for folder in folders:
            status, said = release_program("sums", folder)
            failures.expect(status == 0, f"SHA256SUMS of {folder.name} failed:\n{said}")
            made = (folder / "SHA256SUMS").read_bytes() if status == 0 else b""
            failures.expect(made == expected, f"SHA256SUMS of the folder {folder.name} is "
                                              f"{made!r}, and sha256sum says {expected!r}")
    return failures


# What `apt-get install -s` says, and whether apt_install --keep may go on.
SIMULATED = [
    ("a new package", "Inst newpkg (1.0 Debian:12/stable [amd64])\n"
                      "Conf newpkg (1.0 Debian:12/stable [amd64])\n", None),
    ("a new package that upgrades one", "Inst libc6 [2.36-9] (2.36-9+deb12u9 Debian:12/stable "
                                        "[amd64])\nInst newpkg (1.0 Debian:12/stable [amd64])\n",
     "libc6"),
    ("a new package that removes one", "Remv oldpkg [1.0]\n"
                                       "Inst newpkg (1.0 Debian:12/stable [amd64])\n", "oldpkg"),
]


# What dpkg-query says of the package's status (None: it knows no such
# package), and whether apt_install must install it: anything but
# "installed" leaves its files missing.
STATUSES = [("a package that dpkg does not know", None, True),
            ("a package removed, its configuration kept", "config-files", True),
            ("a package half installed", "half-installed", True),
            ("an installed package", "installed", False)]
# Two packages at once, their statuses, and those that apt_install must
# install: dpkg-query, asked of both, fails where it knows one not, and
# gives a line of each that it knows.
BOTH = [("one that dpkg does not know, one installed", {"newpkg": None, "oldpkg": "installed"},
         ["newpkg"]),
        ("one removed, one installed", {"newpkg": "config-files", "oldpkg": "installed"},
         ["newpkg"]),
        ("both installed", {"newpkg": "installed", "oldpkg": "installed"}, [])]


def check_apt(opts):
    """scripts/apt.sh's apt_install --keep against a stand-in apt-get that
    says what it would do (SIMULATED), and records what it is asked, and a
    stand-in dpkg-query that gives the package's status (STATUSES)."""
    if os.geteuid() != 0:
        skip("apt_install installs only as root")
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="vennocast-apt-") as tmp:
        tmp = Path(tmp)
        simulated, asked, status = tmp / "simulated", tmp / "asked", tmp / "status"
        status.mkdir()
        (tmp / "apt-get").write_text(f'#!/bin/sh\necho "$*" >>{asked}\n'
                                     f'case " $* " in *" -s "*) cat {simulated} ;; esac\n')
        (tmp / "dpkg-query").write_text(f"""#!/bin/sh
known=0
for name; do
  case $name in -*) continue ;; esac
  if [ -f {status}/"$name" ]; then cat {status}/"$name"; echo; else known=1; fi
done
exit $known
""")
        for stand_in in ("apt-get", "dpkg-query"):
            (tmp / stand_in).chmod(0o755)

        def apt_install(said, states):
            """apt_install --keep of the packages `states` names, each with
            its status; its result, and the packages that it installed."""
            simulated.write_text(said)
            asked.unlink(missing_ok=True)
            for name, state in states.items():
                (status / name).unlink(missing_ok=True)
                if state is not None:
                    (status / name).write_text(state)
            result = subprocess.run(["bash", "-c", '. scripts/apt.sh && apt_install test --keep '
                                     + " ".join(states)], cwd=ROOT, stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, PATH=f"{tmp}:{os.environ['PATH']}"),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            lines = asked.read_text().splitlines() if asked.exists() else []
            installed = [word for line in lines if " -y " in f" {line} "
                         for word in line.split() if word in states]
            return result, installed

        for what, said, changed in SIMULATED:
            result, installed = apt_install(said, {"newpkg": None})
            if changed is None:
                failures.expect(result.returncode == 0 and installed,
                                f"{what}: apt_install --keep did not install it: exit "
                                f"{result.returncode}\n{result.stdout}")
            else:
                failures.expect(result.returncode == 1 and not installed and
                                f"would upgrade or remove {changed}" in result.stdout,
                                f"{what}: apt_install --keep did not refuse, naming {changed}: "
                                f"exit {result.returncode}, installed: {installed}\n"
                                f"{result.stdout}")
        for what, state, install in STATUSES:
            result, installed = apt_install(SIMULATED[0][1], {"newpkg": state})
            failures.expect(result.returncode == 0 and bool(installed) == install,
                            f"{what}: apt_install --keep "
                            f"{'did not install' if install else 'installed'} it: exit "
                            f"{result.returncode}\n{result.stdout}")
        for what, states, install in BOTH:
            result, installed = apt_install(SIMULATED[0][1], states)
            failures.expect(result.returncode == 0 and installed == install,
                            f"{what}: apt_install --keep installed {installed}, not {install}: "
                            f"exit {result.returncode}\n{result.stdout}")
    return failures


# The licence of the compiler's runtime (libstdc++ and libgcc), as SPDX
# names it, and what its Debian copyright file says of it.
RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
RUNTIME_WORDS = ["either version 3, or (at your option) any later",
                 "GCC RUNTIME LIBRARY EXCEPTION", "Version 3.1, 31 March 2009"]


def check_licences(opts):
    """The bill of materials names the licence of each installed compiler's
    runtime by what it is, whatever the name of the Debian source package
    that holds it (gcc-12 on Debian 12, gcc-mingw-w64): the package that
    holds the runtime and its source as dpkg's database says, the licence
    as its copyright file says."""
    from release import licences, toolchain
    failures = Failures()
    compilers = [c for c in ["g++", *sorted(p.name for p in Path("/usr/bin").glob(
        "*-w64-mingw32-g++-win32"))] if shutil.which(c)]
    for compiler in compilers:
        runtime = os.path.realpath(stdout_of(compiler, "-print-file-name=libstdc++.a").strip())
        holder = dpkg_holder(runtime)
        if not failures.expect(holder, f"{runtime}, {compiler}'s runtime, is in no package"):
            continue
        source = stdout_of("dpkg-query", "--show", "--showformat=${source:Package}", holder)
        notice = Path(f"/usr/share/doc/{holder.split(':')[0]}/copyright").read_text()
        failures.expect(all(words in notice for words in RUNTIME_WORDS),
                        f"the copyright file of {holder} does not say {RUNTIME_WORDS}: is its "
                        f"runtime still under {RUNTIME}?")
        try:
            found = licences.expression(source, toolchain.compiler_source(compiler))
        except Exception as error:  # the fault this is for: no licence known
            found = error
        failures.expect(found == RUNTIME, f"the runtime of {compiler}, from the Debian source "
                                          f"package {source}, is under {found!r}, not {RUNTIME}")
    failures.expect(compilers, "no compiler here to check")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=["sums", "apt", "licences"])
    opts = parser.parse_args()
    conclude({"sums": check_sums, "apt": check_apt, "licences": check_licences}[opts.check](opts))


if __name__ == "__main__":
    main()
