# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""The release program: makes a release's files and checks them.

`python3 -P -m release` runs it (scripts/release and scripts/verify-release
are its two commands for users; __main__ lists all).  Each published fact
is made in the module named after it:

  builds      the released builds, from CMakePresets.json
  records     BUILDINFO and COMMIT
  toolchain   what the link put in, what the program loads, and their packages
  licences    the notices in licenses/
  sbom        the bill of materials
  authenticode, openpgp
              signing the exe, and SHA256SUMS
  archives    zip and tar.gz, written the same bytes by anyone
  contents    what is read of a package, within bounds: its hash, BUILDINFO
              and exe
  package     the package step that CMake's package target runs
  source      the source archive and COMMIT
  sums        SHA256SUMS
  manifests   the winget and Scoop manifests
  plan        what one Debian root builds: the one record passed into it
  root        the Debian root, made by mmdebstrap, whose hooks run the steps
  snapshots   the archive's times, and the snapshots that verify-release takes
              the recorded Debian packages from where the mirror lacks them
  build       the steps inside a root
  compare     how a package differs from its rebuild
  changelog   the release checklist: VERSION against CHANGELOG.md and tags
  make, verify
              scripts/release and scripts/verify-release
"""

import os
import subprocess
import unicodedata


class Failure(Exception):
    """What stops a step, in words for the person who ran it."""


def printable(text):
    """`text` as a terminal may show it: each control, format or
    unassigned character, line or paragraph break, and each byte that was
    not UTF-8 (Python's surrogate escapes) written as an escape, so that
    no name from a package can move the cursor or fake a line."""
    return "".join(c if unicodedata.category(c)[0] != "C" and c not in "\u2028\u2029"
                   else f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) <= 0xDCFF
                   else f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}"
                   for c in str(text))


def in_c_locale(env=None):
    """`env` (this process's environment where None) in the C locale, with
    no LANGUAGE: what the tools whose output the release program reads
    run with, so that they write it in the words it knows, whoever runs
    them.  (GNU gettext heeds LANGUAGE over LC_ALL in any locale but C,
    C.UTF-8 included.)"""
    env = {name: value for name, value in (os.environ if env is None else env).items()
           if name != "LANGUAGE"}
    env["LC_ALL"] = "C"
    return env


def as_user(uid, gid):
    """The prefix of a command that runs it as the user `uid` and group
    `gid`, with no other group and no capability, now or by anything it
    runs: how the release program runs what a package or its sources
    bring (the build, osslsigncode, diffoscope)."""
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--no-new-privs",
            "--inh-caps=-all", "--bounding-set=-all", "--"]


def output_of(*command, stdin=None, env=None, cwd=None):
    """What a command that must succeed writes to its standard output, run
    in_c_locale()."""
    result = subprocess.run([str(word) for word in command], input=stdin, env=in_c_locale(env),
                            cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise Failure(f"{command[0]} failed ({result.returncode}): "
                      f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode(errors="replace")
