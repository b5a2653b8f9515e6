#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""How a root builds sources that it does not trust (build.workflow): each
row a workflow of a few lines that breaks one property of the confinement
and what must come of it: the package, or the words of a failure; and the
machine as it was: no file of its own read into a package, nothing
written outside the build's own file system, no process of the build
left running.  Run on this machine, as a root runs it, with the bounds
made small.

  confinement.py    every row (needs root)
"""

import os
import re
import secrets
import sys
import tempfile
import time
from pathlib import Path

from checks import ROOT, Failures, conclude, skip
from release import Failure, build, contents, plan

MIB = 1024 * 1024
PACKAGE = "out/pkg.zip"
BOUNDS = {"processes": 256, "memory": 1024 * MIB, "disk": 96 * MIB, "seconds": 20}
PRESETS = """{"version": 6,
 "configurePresets": [{"name": "p", "generator": "Ninja",
                       "binaryDir": "${sourceDir}/build/p"}],
 "workflowPresets": [{"name": "p", "steps": [{"type": "configure", "name": "p"}]}]}
"""
# The workflow's one step: the configure, which runs step.sh in the build
# folder, and fails where it fails.
LISTS = """cmake_minimum_required(VERSION 3.25)
project(t NONE)
execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/step.sh
                WORKING_DIRECTORY ${CMAKE_BINARY_DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "step.sh failed: ${failed}")
endif()
"""


class Host:
    """What a row may try to reach on this machine: a file that root alone
    may read, one that anyone may, and a folder that anyone may write."""

    def __init__(self, tmp):
        self.secret = secrets.token_hex(16)
        self.shared = tmp / "shared"
        self.shared.mkdir(mode=0o755)
        self.shared.chmod(0o755)
        tmp.chmod(0o755)
        self.root_only = self.shared / "root-only"
        self.root_only.write_text(f"root's {self.secret}\n")
        self.root_only.chmod(0o600)
        self.readable = self.shared / Path(PACKAGE).name
        self.readable.write_text(f"anyone's {self.secret}\n")
        self.readable.chmod(0o644)
        self.writable = Path(tempfile.gettempdir()) / f"vennocast-outside-{self.secret}"

    def failures(self):
        failures = Failures()
        failures.expect(self.root_only.read_text() == f"root's {self.secret}\n",
                        "the root-only file was changed")
        failures.expect(not self.writable.exists(), f"the build wrote {self.writable}")
        left = builders()
        failures.expect(not left, f"processes of the build are still running: {left}")
        return failures


def builders():
    """The processes that run as a builder's user: this row's, whatever
    other builds run on the machine meanwhile (main() gives each row a
    user of its own)."""
    found = []
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            uid = int(re.search(r"^Uid:\s+(\d+)", status.read_text(), re.M)[1])
        except (OSError, TypeError):
            continue
        if uid in build.BUILDER_UIDS:
            found.append(status.parent.name)
    return found


def workflow(tmp, step, number, bounds=BOUNDS):
    """build.workflow on a tree whose configure runs the shell commands
    `step`: (the package's bytes, or None, and the failure's words)."""
    tree = tmp / f"tree-{number}"
    tree.mkdir()
    (tree / "CMakePresets.json").write_text(PRESETS)
    (tree / "CMakeLists.txt").write_text(LISTS)
    (tree / "step.sh").write_text(f"set -eu\nmkdir out\n{step}\n")
    work = tmp / f"work-{number}"
    work.mkdir()
    job = plan.Build("c0ffee", "p", 1234567890, PACKAGE, PACKAGE)
    try:
        made = build.workflow(tree, job, work, number, bounds)
    except Failure as failure:
        return None, str(failure)
    return made.read_bytes(), ""


def in_temp_place_failures():
    """A build's folder in one of the places that a build gets a file
    system of its own for would be hidden by it: refused, with nothing
    built."""
    found = []
    for place in build.TEMP_PLACES:
        if not os.path.isdir(place):
            continue
        with tempfile.TemporaryDirectory(prefix="confinement.", dir=place) as name:
            tree, work = Path(name) / "tree", Path(name) / "deep" / "work"
            tree.mkdir()
            work.mkdir(parents=True)
            job = plan.Build("c0ffee", "p", 1234567890, PACKAGE, PACKAGE)
            try:
                build.workflow(tree, job, work, 0, BOUNDS)
                got = "built"
            except Failure as failure:
                got = str(failure)
            if not got.startswith(f"a build's folder cannot lie in {place},") or \
                    (work / "building").exists():
                found.append(f"a build's folder in {place}: {got}")
    return found


def made(expected):
    """The row's package must be made, and be `expected` (bytes, or a
    test of them)."""
    def judge(package, said, host):
        if package is None:
            return [f"no package: {said}"]
        ok = expected(package, host) if callable(expected) else package == expected
        return [] if ok else [f"the package is {package[:200]!r}"]
    return judge


def refused(*words):
    """The row must fail, in `words`, with no package."""
    def judge(package, said, host):
        failures = Failures()
        failures.expect(package is None, f"a package was made: {(package or b'')[:200]!r}")
        failures.expect(all(word in said for word in words),
                        f"the failure does not say {words}:\n{said[-2000:]}")
        failures.expect(host.secret not in said, "the failure shows a file of the machine's")
        return failures
    return judge


def within_bounds(package, host):
    lines = dict(line.split("=", 1) for line in package.decode().splitlines())
    return (int(lines["uid"]) in build.BUILDER_UIDS and lines["caps"] == "0000000000000000"
            and lines["net"] == "lo" and lines["procs"] == str(BOUNDS["processes"]))


def environment(package, host):
    names = {line.split("=", 1)[0] for line in package.decode().splitlines()}
    return host.secret not in package.decode() and names <= {
        "HOME", "PATH", "LC_ALL", "SOURCE_DATE_EPOCH", "PWD", "OLDPWD", "SHLVL", "_"}


ROWS = [
    ("a package", f"printf made >{PACKAGE}", made(b"made")),
    ("a package of a package's bound",
     f"head -c {contents.LIMITS['download']} /dev/zero >{PACKAGE}",
     made(lambda package, host: package == bytes(contents.LIMITS["download"]))),
    ("a package one byte over its bound",
     f"head -c {contents.LIMITS['download'] + 1} /dev/zero >{PACKAGE}",
     refused(f"of more than {contents.LIMITS['download']} bytes")),
    ("no package", "true", refused(f"made no {PACKAGE}")),
    ("a package that is a folder", f"mkdir {PACKAGE}", refused(f"made no {PACKAGE}")),
    ("a package that is a FIFO", f"mkfifo {PACKAGE}", refused(f"made no {PACKAGE}")),
    ("a package that links to /dev/zero", f"ln -s /dev/zero {PACKAGE}",
     refused(f"made no {PACKAGE}")),
    ("a package that links to a file anyone may read",
     "ln -s {readable} " + PACKAGE, refused(f"made no {PACKAGE}")),
    ("a package that links to a root-only file through /proc/1/root",
     "ln -s /proc/1/root{root_only} " + PACKAGE, refused(f"made no {PACKAGE}")),
    ("a package in a folder that links outside the copy",
     "rmdir out && ln -s {shared} out", refused(f"made no {PACKAGE}")),
    ("a package, and a process left running",
     f"printf made >{PACKAGE}; sleep 600 >/dev/null 2>&1 &",
     made(b"made")),
    ("a build of no capabilities, its own user, its own network and its bound of "
     "processes", f"""{{ echo uid=$(id -u)
  echo caps=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
  echo net=$(sed -n 's/^ *\\([^:]*\\):.*/\\1/p' /proc/net/dev | tr '\\n' ' ' | sed 's/ $//')
  echo procs=$(ulimit -p); }} >{PACKAGE}""", made(within_bounds)),
    ("an environment of its own", f"env >{PACKAGE}", made(environment)),
    ("a build that writes its sources", "rm ../../step.sh && printf made >" + PACKAGE,
     made(b"made")),
    ("a build that fills its disk", "cat /dev/zero >/tmp/fill",
     refused(f"filled the {BOUNDS['disk'] // MIB} MiB that a build may write")),
    ("a build that writes outside its disk", "printf x >{writable} || true; "
     "printf x >/var/tmp/outside; printf x >/dev/shm/outside; printf made >" + PACKAGE,
     made(b"made")),
    ("a build that writes without end", "cat /dev/zero",
     refused(f"filled the {BOUNDS['disk'] // MIB} MiB that a build may write, with its log")),
    ("a fork bomb", "while :; do sleep 600 >/dev/null 2>&1 & done",
     refused(f"reached the {BOUNDS['processes']} processes that a build may run")),
    ("a build that takes too long", "sleep 600",
     refused(f"longer than the {BOUNDS['seconds']} s that a build may take")),
]


# The builder's users of the rows, none of them a real build's
# (build.BUILDER_UIDS), which may run beside this test.
ROW_UIDS = range(build.BUILDER_UIDS.stop, build.BUILDER_UIDS.stop + 0x1000)


def main():
    if os.geteuid() != 0:
        skip("this needs root: a build's namespaces are made by root")
    failures = Failures()
    # Not in /tmp, /var/tmp or /dev/shm, which the build has its own of;
    # and where a builder, of no account, may reach its copy of the
    # sources: not in a clone in root's home (mode 0700), as
    # scripts/check-fresh makes one, nor in a clone under /tmp.
    place = ROOT / "build"
    place.mkdir(exist_ok=True)
    real = os.path.realpath(place)
    if any(real == temp or real.startswith(f"{temp}/") for temp in build.TEMP_PLACES) or \
            not all(folder.stat().st_mode & 0o001 for folder in [place, *place.parents]):
        place = Path("/run")
    with tempfile.TemporaryDirectory(prefix="vennocast-confinement.", dir=place) as name:
        tmp = Path(name)
        failures += in_temp_place_failures()
        host = Host(tmp)
        # As a signing variable would be: the build must not see it.
        os.environ["VENNOCAST_SIGN_PASSWORD"] = host.secret
        fields = {"readable": host.readable, "root_only": host.root_only,
                  "shared": host.shared, "writable": host.writable}
        for number, (what, step, judge) in enumerate(ROWS):
            started = time.monotonic()
            build.BUILDER_UIDS = range(ROW_UIDS.start + number, ROW_UIDS.start + number + 1)
            for name, value in fields.items():
                step = step.replace(f"{{{name}}}", str(value))
            package, said = workflow(tmp, step, number)
            found = judge(package, said, host) + host.failures()
            if not (tmp / f"tree-{number}" / "step.sh").exists():
                found.append("the build changed the tree it was given")
            failures += [f"{what}: {failure}" for failure in found]
            print(f"{what}: {'ok' if not found else 'FAILED'} "
                  f"({time.monotonic() - started:.1f} s)", file=sys.stderr)
    conclude(failures)


if __name__ == "__main__":
    main()
