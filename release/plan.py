# SPDX-FileCopyrightText: 2026 The Vennocast authors
# SPDX-License-Identifier: MIT

"""What one Debian root builds: the one record that goes into it (WORK/
plan.json); its files (WORK/out/) are all that comes back.  Paths in it are
relative to WORK, which is /work in the root.

A plan names the packages to install at the versions that a BUILDINFO
records (to check a release) or none (to make one, with the mirror's); the
sources of each commit, as a tree with its COMMIT; and each package to
build, from which commit, with which workflow and time stamp, under which
name, and whether to sign its exe, or which signature to put on it."""

import json
from dataclasses import asdict, dataclass
from pathlib import Path

NAME = "plan.json"
# Beside a package's place under out/, where its build failed and the plan
# keeps each build's failure apart: why.
FAILED = ".failed"


@dataclass
class Sources:
    commit: str
    time: int
    tree: str                # the commit's files, with its COMMIT


@dataclass
class Build:
    commit: str
    preset: str
    source_date: int
    package: str             # the file that its workflow makes
    output: str              # where its package goes, under out/
    sign: bool = False       # sign its exe with the signing variables
    signature: str = None    # or put this signature (DER) onto it
    archive_dates: list = None   # BUILDINFO's Build-Archive-Dates, as recorded (None: as read)


@dataclass
class Plan:
    sources: list
    builds: list
    install: list = None     # [[package, version]] to install, or None
    source_archives: bool = False   # the source archive of each commit into out/
    publish_url: str = ""           # where the release is published, for the manifests
    homepage: str = ""              # the project's home page, for the manifests
    sums: bool = False              # SHA256SUMS of out/, and its signature
    apart: bool = False             # a build's failure is its package's (FAILED), not the root's

    def save(self, work):
        (Path(work) / NAME).write_text(json.dumps(asdict(self), indent=1) + "\n")

    @classmethod
    def load(cls, work):
        fields = json.loads((Path(work) / NAME).read_text())
        fields["sources"] = [Sources(**entry) for entry in fields["sources"]]
        fields["builds"] = [Build(**entry) for entry in fields["builds"]]
        return cls(**fields)
